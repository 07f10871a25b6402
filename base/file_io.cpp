#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

WriteResult write_in_one_call(int fd, const void* buffer, size_t count) {
  for (;;) {
    ssize_t n = write(fd, buffer, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WriteResult::kFailed;
    return static_cast<size_t>(n) == count ? WriteResult::kWhole : WriteResult::kShort;
  }
}

bool sync_directory(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}
