#pragma once

// The image files of the backup directory: where they are, how a finished
// image is made durable under its own name, and their removal once the
// repartition they served is complete.
//
// An image is written under the one temporary name ".bak.tmp.img" and moved
// to ".bak.<partition>.img" only when it is complete and synced, so a file
// with an image name always holds a whole image, also after a power loss.
//
// A directory whose file system ends its files short of an image (FAT32 at
// 4 GiB - 1 bytes: it refuses to go on with EFBIG) keeps the image in
// pieces. The first piece is ".bak.<partition>.img", the others
// ".bak.<partition>.img.1", ".2", ...; every piece but the last is as long
// as the first, the last no longer. The later pieces are written under
// ".bak.tmp.piece.img" and each is synced and named in its turn; the first
// stays under ".bak.tmp.img" until every other one is durable under its
// name, and is named last. So a file with an image's name has all its
// pieces beside it, whole, also after a power loss; pieces without it are
// left-overs of an image that was never completed, and go.
//
// Removing an image removes its name first (from then on nothing adopts
// the pieces) and then the pieces from the last one down, so that a
// removal cut short leaves pieces 1 to k and never a gap that a later set
// could be read across.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Piece `piece` of partition `name`'s image: the image's own path for piece
// 0, ".img.<piece>" after it for the others. False when it does not fit.
bool ImagePiecePath(const char* backup_dir, const char* name, unsigned piece, char* out);

// Removes partition `name`'s image with all its pieces, in the order that
// keeps what a cut-short removal leaves harmless (above); a missing file is
// no failure. The directory is synced when anything went. False (logged)
// when a file could not be removed.
bool RemoveImage(const char* backup_dir, const char* name);

// An image being written, in one piece or in several.
struct ImageWriter {
  std::string dir;         // the backup directory, ending in '/'
  std::string name;        // the partition
  std::string temp_path;   // ".bak.tmp.img": the first piece
  std::string piece_temp;  // ".bak.tmp.piece.img": the piece being written after it
  int first = -1;          // the first piece, open
  int current = -1;        // the piece being written (the first until there is a second)
  unsigned piece = 0;      // its number
  uint64_t in_piece = 0;   // bytes in it
  uint64_t piece_bytes = 0;  // the length of a piece; 0 while no file was refused its growth
};

// Starts partition `name`'s image in `backup_dir` (ending in '/'): pieces
// left by an image that was never completed go first. Logs the failure.
bool StartImage(const char* backup_dir, const char* name, ImageWriter* w);

// Appends `count` bytes to the image. When the file system refuses to grow
// the piece (EFBIG), the piece ends at the bytes written so far and the
// next one begins. False with errno set (logged by the caller) on failure.
bool WriteImageChunk(ImageWriter* w, const void* buffer, size_t count);

// Makes the written image durable under its name(s), in the order above.
// Logs the failure.
bool FinishImage(ImageWriter* w);

// Closes what is still open of an image that was not finished.
void AbandonImage(ImageWriter* w);

// A named image, read from its start through all its pieces.
struct ImageReader {
  std::vector<std::string> paths;  // its pieces in order
  std::vector<uint64_t> sizes;
  uint64_t total = 0;              // the image's bytes
  size_t piece = 0;                // the piece being read
  uint64_t in_piece = 0;           // bytes read of it
  int fd = -1;                     // open on it
};

// Opens partition `name`'s image: its name and the pieces beside it, which
// must be as FinishImage leaves them (every one but the last as long as the
// first, the last not empty and no longer). False (logged, with `what`
// saying why) when there is no image or its pieces do not fit together.
bool OpenImage(const char* backup_dir, const char* name, ImageReader* r, std::string* what);

// Reads the next `count` bytes of the image, across its pieces. False with
// errno set (0 for an image that ends first).
bool ReadImageChunk(ImageReader* r, void* buffer, size_t count);

void CloseImage(ImageReader* r);

// Makes a complete image durable under its name: the temporary file's data
// is synced, the file renamed, and the directory synced so that the rename
// itself survives a power loss. `temp_fd` is the open temporary file, or -1
// to open it for the sync (an image written by a child program). Logs (a
// failed rename also as a standard error report with the prefix "rename:"
// when `report_rename_error`) and returns false on failure.
bool CommitImage(const char* backup_dir, int temp_fd, const char* temp_path, const char* final_path,
                 bool report_rename_error);

// Removes what a run cut short while writing an image leaves: the
// temporary files, and the pieces of configured partitions' images that
// have no image name beside them (never completed, or their removal cut
// short). Nothing of them is ever adopted, and they would count against
// the free space. Run before the free space is measured, on every run.
// False (logged) when a file could not be removed.
bool RemoveUnfinishedImages(GPTData* pData);

// The bytes RemoveUnfinishedImages would free, and, with `named_too`, those
// of every configured partition's named image (what a run that starts a
// repartition deletes before it measures). Reads only.
uint64_t LeftoverImageBytes(const GPTData* pData, bool named_too);

// Deletes the image of every configured partition, and the record of the
// write-backs. Runs only after the
// progress flag has been cleared: until then a resumed run needs every
// image, also those already written back. A failed deletion is logged; the
// next fresh run removes what is left.
void RemoveBackupImages(GPTData* pData);
