#include "format.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "make_ext4fs.h"
#include "mtd.h"
#include "process.h"
#include "volumes.h"

// Last: the library's header defines function-like macros (warn, error).
#include <ext4_utils/ext4_utils.h>
#include <ext4_utils/wipe.h>

namespace {

constexpr char kMkfsF2fs[] = "/sbin/mkfs.f2fs";
// The exit code of a formatter child whose exec failed.
constexpr int kMkfsExecFailed = 255;
// Room left at the end of the device for the crypt footer.
constexpr int32_t kCryptFooterLength = -16384;

bool Is(const char* text, const char* value) { return text && strcmp(text, value) == 0; }

int EraseMtd(const char* name, const MtdPaths& paths) {
  // A failed scan leaves the table without records: the lookup reports it.
  (void)(paths.proc_mtd ? mtd_scan_file(paths.proc_mtd) : mtd_scan());
  const MtdPart* partition = mtd_find(name);
  if (!partition) {
    printf("format_volume: no MTD partition \"%s\"\n", name);
    return -1;
  }
  MtdWriter* writer = paths.char_device ? mtd_open_write_device(partition, paths.char_device)
                                        : mtd_open_write(partition);
  if (!writer) {
    printf("format_volume: can't open MTD \"%s\"\n", name);
    return -1;
  }
  if (mtd_erase_blocks(writer, -1) == -1) {
    printf("format_volume: can't erase MTD \"%s\"\n", name);
    (void)mtd_close_write(writer);  // the erase failure is what gets reported
    return -1;
  }
  if (mtd_close_write(writer) != 0) {
    printf("format_volume: can't close MTD \"%s\"\n", name);
    return -1;
  }
  return 0;
}

// The key device holds the old volume's encryption key: a fresh volume
// must not be readable with it.
int WipeKeyDevice(const char* key_location) {
  printf("wiping %s\n", key_location);
  int fd = open(key_location, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    printf("format_volume: failed to open %s\n", key_location);
    return -1;
  }
  u64 size = get_file_size(fd);
  // The wipe warns by itself when it falls back from secure discard.
  (void)wipe_block_device(fd, static_cast<s64>(size));
  close(fd);
  return 0;
}

// The formatter takes a sector count, so a length counted from the end of
// the device cannot be passed on.
bool F2fsRefusesLength(const FstabEntry* v, int32_t length) {
  if (length >= 0) return false;
  if (Is(v->key_location, "footer")) {
    printf("format_volume: crypt footer + negative length (%zd) not supported on %s\n",
           static_cast<ssize_t>(length), v->fs_type);
  } else {
    printf("format_volume: negative length (%zd) not supported on %s\n",
           static_cast<ssize_t>(length), v->fs_type);
  }
  return true;
}

int FormatBlockVolume(const FstabEntry* v, const char* volume) {
  if (v->key_location && v->key_location[0] == '/' && WipeKeyDevice(v->key_location) != 0) {
    return -1;
  }
  int32_t length = format_length(v->length, v->key_location);
  int result;
  if (Is(v->fs_type, "ext4")) {
    // The program loads no SELinux file contexts, so no labels are applied.
    result = make_ext4fs(v->mount_source, length, volume, nullptr);
  } else {
    if (F2fsRefusesLength(v, length)) return -1;
    char sectors[16];
    int n = snprintf(sectors, sizeof sectors, "%d", length / 512);
    if (n < 0 || static_cast<size_t>(n) >= sizeof sectors) {
      printf("format_volume: failed to create %s command for %s\n", v->fs_type, v->mount_source);
      return -1;
    }
    const char* argv[] = {"mkfs.f2fs", "-t", "-d1", v->mount_source, sectors, nullptr};
    result = run_mkfs_f2fs(argv);
  }
  if (result != 0) {
    printf("format_volume: make %s failed on %s with %d(%s)\n", v->fs_type, v->mount_source, result,
           strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

int32_t format_length(int64_t length, const char* key_location) {
  if (length != 0) return static_cast<int32_t>(static_cast<uint32_t>(length));
  if (Is(key_location, "footer")) return kCryptFooterLength;
  return 0;
}

int run_mkfs_f2fs(const char* const argv[]) {
  ChildResult r = spawn_and_wait(kMkfsF2fs, argv, kMkfsExecFailed);
  switch (r.kind) {
    case ChildResult::kExited:
      if (r.code != 0) printf("%s failed with status %d\n", kMkfsF2fs, r.code);
      return r.code;
    case ChildResult::kSignaled:
      // The exit code byte of a wait status is 0 for a child ended by a signal.
      printf("%s failed with status %d\n", kMkfsF2fs, 0);
      return -1;
    case ChildResult::kOther:  // stopped: the raw wait status
      printf("%s failed with status %d\n", kMkfsF2fs, (r.code >> 8) & 0xff);
      return -1;
    case ChildResult::kNotStarted:  // no child, or no status to read
      printf("%s failed with status %d\n", kMkfsF2fs, -1);
      return -1;
  }
  return -1;
}

int format_volume_with(const char* volume, const MtdPaths& mtd) {
  FstabEntry* v = find_volume(volume);
  if (!v) {
    printf("unknown volume \"%s\"\n", volume);
    return -1;
  }
  if (Is(v->fs_type, "ramdisk")) {
    printf("can't format_volume \"%s\"", volume);
    return -1;
  }
  if (strcmp(v->mount_point, volume) != 0) {
    printf("can't give path \"%s\" to format_volume\n", volume);
    return -1;
  }
  if (unmount_volume(volume) != 0) {
    printf("format_volume failed to unmount \"%s\"\n", v->mount_point);
    return -1;
  }
  if (Is(v->fs_type, "yaffs2") || Is(v->fs_type, "mtd")) return EraseMtd(v->mount_source, mtd);
  if (Is(v->fs_type, "ext4") || Is(v->fs_type, "f2fs")) return FormatBlockVolume(v, volume);
  printf("format_volume: fs_type \"%s\" unsupported\n", v->fs_type);
  return -1;
}

int format_volume(const char* volume) { return format_volume_with(volume, MtdPaths{}); }
