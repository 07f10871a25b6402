#include "copy_loop.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace {

template <typename Call>
bool TransferChunk(Call call, size_t count) {
  for (;;) {
    ssize_t n = call();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (static_cast<size_t>(n) != count) {
      errno = 0;
      return false;
    }
    return true;
  }
}

}  // namespace

bool ReadChunk(int fd, void* buffer, size_t count) {
  return TransferChunk([&] { return read(fd, buffer, count); }, count);
}

bool WriteChunk(int fd, const void* buffer, size_t count) {
  return TransferChunk([&] { return write(fd, buffer, count); }, count);
}

void DropDiskCache(int fd) {
  // Fails with ENOTTY on an image file, which has no such second cache.
  (void)ioctl(fd, BLKFLSBUF, 0);
}
