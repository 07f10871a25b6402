#pragma once

// The two file primitives that the durable writes of a run are built of: the
// one-call write of a whole buffer (copy chunks of the images and the disk,
// the progress flag line) and the sync of a directory after a rename or a
// deletion in it. Callers log in their own words; these only report.

#include <cstddef>
#include <string>

// How the one write call of a buffer ended.
enum class WriteResult {
  kWhole,   // every byte was taken
  kShort,   // fewer bytes were taken: the medium is full or failing
  kFailed,  // the call failed; errno tells why
};

// Writes `count` bytes of `buffer` at the descriptor's position with one
// write call, repeated only when it was interrupted before it took anything.
// A short write is never continued: what the medium took before it filled
// up or failed is no better than nothing, and a second call would only hide
// the first one's answer. errno is left as write set it for kFailed and
// untouched otherwise.
WriteResult write_in_one_call(int fd, const void* buffer, size_t count);

// Syncs the entries of directory `dir` (open, fsync, close), so that a rename
// or deletion in it survives a power loss. False when any of the three calls
// failed, with errno from the failed call (from the close when both the sync
// and the close failed).
bool sync_directory(const char* dir);

// Reads the whole of a small file (a record the run keeps beside its flag)
// into *text. False when it cannot be opened (*missing when it does not
// exist), cannot be read, or holds more than `limit` bytes; errno tells why
// where a call failed.
bool read_small_file(const std::string& path, size_t limit, std::string* text, bool* missing);

// Replaces `path` (in directory `dir`) whole and durably: `text` is written
// under `path` + ".tmp", synced, renamed over `path`, and the directory is
// synced. After a power loss the file holds the old text or the new one.
// False, with errno from the failed step, when any step failed; the
// temporary file is then removed.
bool replace_file_durably(const char* dir, const std::string& path, const std::string& text);
