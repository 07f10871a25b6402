/*
 * Wraps raw descriptor calls so that a caller gets one answer for a whole buffer, directory or
 * small file. A replacement sends its text through write_in_one_call and ends in sync_directory;
 * reading loops on its own until end of file. Nothing is shared between calls, and causes travel
 * in errno, so cleanup must not disturb it.
 */
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

WriteResult write_in_one_call(int fd, const void* buffer, size_t count) {
  for (;;) {
    ssize_t n = write(fd, buffer, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WriteResult::kFailed;
    // A count of 0 answered with 0 is kWhole, so an empty text can be written too.
    return static_cast<size_t>(n) == count ? WriteResult::kWhole : WriteResult::kShort;
  }
}

bool sync_directory(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  // close stands left of && so that it runs even after a failed fsync; swapped, the descriptor
  // would leak.
  return close(fd) == 0 && ok;
}

bool read_small_file(const std::string& path, size_t limit, std::string* text, bool* missing) {
  *missing = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return false;
  }
  text->clear();
  char buffer[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Checked before the append, so *text never exceeds the limit: 7 bytes against a limit of 6
    // give EFBIG, while against 7 they pass and the next read finds the end.
    if (n >= 0 && text->size() + static_cast<size_t>(n) > limit) errno = EFBIG;
    if (n < 0 || text->size() + static_cast<size_t>(n) > limit) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  // close may overwrite the errno that explains a failed read.
  int error = errno;
  close(fd);
  errno = error;
  return ok;
}

bool replace_file_durably(const char* dir, const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Keeps the errno of the first step that failed; later steps are skipped or leave it alone.
  int error = fd < 0 ? errno : 0;
  bool ok = fd >= 0;
  if (ok) {
    WriteResult written = write_in_one_call(fd, text.data(), text.size());
    // A short write leaves errno as it was: the medium is full or failing.
    if (written != WriteResult::kWhole) error = written == WriteResult::kShort ? ENOSPC : errno;
    ok = written == WriteResult::kWhole;
  }
  if (ok && fsync(fd) != 0) {
    ok = false;
    error = errno;
  }
  // Closes after an earlier failure too, but then the close's own result is ignored.
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // The new text replaces the old only once it is on the medium, and the
  // rename is durable only once the directory is synced.
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  // The rename has happened by now, so on a failure here `path` already holds the new text.
  if (ok && !sync_directory(dir)) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    (void)unlink(temp.c_str());
    errno = error;
  }
  return ok;
}
