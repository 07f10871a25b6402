// The two ext4_utils calls that format_volume uses (file-size query, block
// device wipe), for device builds that link statically: the packaged
// library exists only as a shared object of the build machine's
// architecture. Declared by the packaged headers, so the signatures are the
// library's own; sizes are 64-bit on every target.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

// Last: the library's header defines function-like macros (warn, error).
#include <ext4_utils/ext4_utils.h>
#include <ext4_utils/wipe.h>

u64 get_file_size(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return st.st_size < 0 ? 0 : static_cast<u64>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    return ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? static_cast<u64>(bytes) : 0;
  }
  return 0;
}

// Discards the first `len` bytes of a block device: securely where the
// device can, else a plain discard (said on standard error). Anything but a
// block device is left alone. Returns 0 when the range was discarded.
int wipe_block_device(int fd, s64 len) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
    fprintf(stderr, "warning: wipe_block_device: not a block device, nothing wiped\n");
    return 1;
  }
  if (len < 0) return 1;
  uint64_t range[2] = {0, static_cast<uint64_t>(len)};
  if (ioctl(fd, BLKSECDISCARD, &range) == 0) return 0;
  fprintf(stderr, "warning: wipe_block_device: secure discard failed, used discard instead\n");
  if (ioctl(fd, BLKDISCARD, &range) == 0) return 0;
  fprintf(stderr, "warning: wipe_block_device: discard failed\n");
  return 1;
}
