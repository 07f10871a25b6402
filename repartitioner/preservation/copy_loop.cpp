#include "copy_loop.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace {

template <typename Call>
bool TransferFull(Call call, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = call(done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = 0;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReadFull(int fd, void* buffer, size_t count) {
  auto* bytes = static_cast<char*>(buffer);
  return TransferFull([&](size_t off, size_t left) { return read(fd, bytes + off, left); }, count);
}

bool WriteFull(int fd, const void* buffer, size_t count) {
  const auto* bytes = static_cast<const char*>(buffer);
  return TransferFull([&](size_t off, size_t left) { return write(fd, bytes + off, left); }, count);
}

void DropDiskCache(int fd) {
  // Fails with ENOTTY on an image file, which has no such second cache.
  (void)ioctl(fd, BLKFLSBUF, 0);
}
