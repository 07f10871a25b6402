#include "copy_loop.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "file_io.h"

bool ReadChunk(int fd, void* buffer, size_t count) {
  for (;;) {
    ssize_t n = read(fd, buffer, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (static_cast<size_t>(n) != count) {
      errno = 0;
      return false;
    }
    return true;
  }
}

bool WriteChunk(int fd, const void* buffer, size_t count) {
  switch (write_in_one_call(fd, buffer, count)) {
    case WriteResult::kWhole:
      return true;
    case WriteResult::kShort:
      errno = 0;  // no call failed: the medium took only part of the chunk
      return false;
    case WriteResult::kFailed:
      break;
  }
  return false;
}

void DropDiskCache(int fd) {
  // Fails with ENOTTY on an image file, which has no such second cache.
  (void)ioctl(fd, BLKFLSBUF, 0);
}
