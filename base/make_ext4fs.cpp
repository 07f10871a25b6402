/*
 * Makes an ext4 file system by running mke2fs as a child process. The target's size and the
 * requested length are first reduced to a whole number of blocks, which is handed over as text in
 * the argument list. Refusals and a child that did not finish give -1; otherwise the child's exit
 * status is the result, so only 0 means success.
 */
#include "make_ext4fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "process.h"

// Last: the library's header defines function-like macros (warn, error).
#include <ext4_utils/ext4_utils.h>

namespace {

constexpr char kMke2fsPath[] = "/sbin/mke2fs";
constexpr uint64_t kBlockSize = 4096;

}  // namespace

// A positive `len` is the size itself, a negative one the bytes to leave free at the end, and 0
// takes the whole device. The result is rounded down to full blocks: 1048576 bytes with -16384
// give 1032192, or 252 blocks. 0 means that nothing fits, also for a positive length under 4096.
uint64_t ext4_fs_bytes(uint64_t device_bytes, int64_t len) {
  uint64_t bytes;
  if (len > 0) {
    bytes = static_cast<uint64_t>(len);
    if (bytes > device_bytes) return 0;
  } else if (len < 0) {
    // -len cannot overflow through the unsigned negation, even for INT64_MIN.
    uint64_t keep_free = 0 - static_cast<uint64_t>(len);
    if (keep_free >= device_bytes) return 0;
    bytes = device_bytes - keep_free;
  } else {
    bytes = device_bytes;
  }
  return bytes / kBlockSize * kBlockSize;
}

int make_ext4fs_with(const char* mke2fs_path, const char* filename, int64_t len,
                     const char* mountpoint, selabel_handle* sehnd) {
  // Refused before the target is even opened, rather than making a file system without the labels
  // asked for.
  if (sehnd) {
    fprintf(stderr, "make_ext4fs: security labels are not supported\n");
    return -1;
  }
  int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(filename);
    return -1;
  }
  // A size that cannot be found comes back as 0, which ends in the "no room" refusal below for
  // every `len`.
  uint64_t device_bytes = get_file_size(fd);
  close(fd);
  uint64_t fs_bytes = ext4_fs_bytes(device_bytes, len);
  if (fs_bytes == 0) {
    fprintf(stderr, "make_ext4fs: %s: no room for a file system of length %" PRId64 " on %" PRIu64
                    " bytes\n", filename, len, device_bytes);
    return -1;
  }

  char blocks[32];
  // Counted in units of the -b value passed below, so both must come from kBlockSize.
  snprintf(blocks, sizeof blocks, "%" PRIu64, fs_bytes / kBlockSize);
  char block_size[16];
  snprintf(block_size, sizeof block_size, "%" PRIu64, kBlockSize);
  // -F: the device usually holds an older file system; -q: the summary would
  // only clutter the update log, errors still go to standard error.
  const char* argv[12];
  // With a mountpoint the list has eleven entries and the closing null, which fills argv exactly;
  // a further option needs a larger array.
  int n = 0;
  argv[n++] = mke2fs_path;
  argv[n++] = "-t";
  argv[n++] = "ext4";
  argv[n++] = "-F";
  argv[n++] = "-q";
  argv[n++] = "-b";
  argv[n++] = block_size;
  if (mountpoint && *mountpoint) {
    argv[n++] = "-M";
    argv[n++] = mountpoint;
  }
  // mke2fs takes these two by position: the device, then the block count.
  argv[n++] = filename;
  argv[n++] = blocks;
  argv[n] = nullptr;

  ChildResult r = spawn_and_wait(mke2fs_path, argv, kExecFailedStatus);
  if (r.kind == ChildResult::kExited) {
    if (r.code != 0) fprintf(stderr, "make_ext4fs: %s exited with status %d\n", mke2fs_path, r.code);
    return r.code;
  }
  fprintf(stderr, "make_ext4fs: %s did not finish\n", mke2fs_path);
  return -1;
}

int make_ext4fs(const char* filename, int64_t len, const char* mountpoint, selabel_handle* sehnd) {
  return make_ext4fs_with(kMke2fsPath, filename, len, mountpoint, sehnd);
}
