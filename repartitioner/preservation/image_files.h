#pragma once

// The image files of the backup directory: where they are, how a finished
// image is made durable under its own name, and their removal once the
// repartition they served is complete.
//
// An image is written under the one temporary name ".bak.tmp.img" and moved
// to ".bak.<partition>.img" only when it is complete and synced, so a file
// with an image name always holds a whole image, also after a power loss.

#include <cstddef>

#include "gpt_data.h"

// Paths are built in buffers of this size (at most 255 characters).
constexpr size_t kImagePathSize = 256;

// Appends '/' to the backup directory in its 256-byte buffer unless it ends
// in one already. False when the directory is empty or has no room left.
bool EnsureTrailingSlash(char* backup_dir);

// ".bak.<name>.img" into `out` (kImagePathSize bytes). False, with `out`
// empty, when it does not fit.
bool ImageFileName(const char* name, char* out);

// backup_dir + ".bak.<name>.img" into `out` (kImagePathSize bytes). The
// directory must end in '/'. False when the whole path does not fit: a cut
// path could name another partition's image.
bool ImagePath(const char* backup_dir, const char* name, char* out);

// backup_dir + ".bak.tmp.img" into `out`; false when it does not fit.
bool TempImagePath(const char* backup_dir, char* out);

// Makes a complete image durable under its name: the temporary file's data
// is synced, the file renamed, and the directory synced so that the rename
// itself survives a power loss. `temp_fd` is the open temporary file, or -1
// to open it for the sync (an image written by a child program). Logs (a
// failed rename also as a standard error report with the prefix "rename:"
// when `report_rename_error`) and returns false on failure.
bool CommitImage(const char* backup_dir, int temp_fd, const char* temp_path, const char* final_path,
                 bool report_rename_error);

// Deletes the image of every configured partition, and the record of the
// write-backs. Runs only after the
// progress flag has been cleared: until then a resumed run needs every
// image, also those already written back. A failed deletion is logged; the
// next fresh run removes what is left.
void RemoveBackupImages(GPTData* pData);
