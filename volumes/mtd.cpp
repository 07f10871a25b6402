#include "mtd.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The request numbers the flash driver answers to.
static_assert(MEMGETBADBLOCK == 0x40084D0B);
static_assert(MEMERASE == 0x40084D02);
static_assert(sizeof(erase_info_user) == 8);

namespace {

// The process-wide partition table, created at the first scan.
MtdPart* g_parts = nullptr;

void EmptyTable(MtdPart* table) {
  for (int i = 0; i < kMtdMaxParts; ++i) {
    free(table[i].part_name);
    table[i] = MtdPart{-1, 0, 0, nullptr};
  }
}

// Mounted flash is nodev, noatime, nodiratime like every volume.
constexpr unsigned long kMtdMountFlags = MS_NODEV | MS_NOATIME | MS_NODIRATIME;
static_assert(kMtdMountFlags == 0xC04);

}  // namespace

int mtd_parse(const char* text, size_t length, MtdPart* table) {
  EmptyTable(table);
  int count = 0;
  size_t pos = 0;
  while (pos < length) {
    const char* start = text + pos;
    const char* nl = static_cast<const char*>(memchr(start, '\n', length - pos));
    size_t line_len = nl ? static_cast<size_t>(nl - start) : length - pos;
    pos += line_len + 1;
    // Each line is matched on its own, so that a name without its closing
    // quote never runs on into the next line.
    char line[kMtdProcMax + 1];
    if (line_len > kMtdProcMax) line_len = kMtdProcMax;
    memcpy(line, start, line_len);
    line[line_len] = '\0';

    // The line format is mtd%d: %x %x "%63[^"]. The device number is read
    // on its own so that one too large for an int is not cut into 0..31.
    if (strncmp(line, "mtd", 3) != 0) continue;
    char* rest;
    errno = 0;
    long index = strtol(line + 3, &rest, 10);
    if (rest == line + 3 || errno == ERANGE) continue;
    unsigned size, erase_size;
    char name[64];
    if (sscanf(rest, ": %x %x \"%63[^\"]", &size, &erase_size, name) != 3) continue;
    // The table has no room for other device numbers; such lines are left out.
    if (index < 0 || index >= kMtdMaxParts) continue;
    char* copy = strdup(name);
    if (!copy) {
      errno = ENOMEM;
      return -1;
    }
    MtdPart& part = table[index];
    if (part.device_index == -1) {
      ++count;
    } else {
      free(part.part_name);  // a repeated device number: the later line wins
    }
    part = MtdPart{static_cast<int32_t>(index), size, erase_size, copy};
  }
  return count;
}

int mtd_scan_file(const char* path) {
  if (!g_parts) {
    g_parts = static_cast<MtdPart*>(calloc(kMtdMaxParts, sizeof(MtdPart)));
    if (!g_parts) {
      errno = ENOMEM;
      return -1;
    }
  }
  EmptyTable(g_parts);

  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[kMtdProcMax];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return -1;
  return mtd_parse(buf, static_cast<size_t>(n), g_parts);
}

int mtd_scan() { return mtd_scan_file("/proc/mtd"); }

const MtdPart* mtd_find(const char* name) {
  if (!g_parts || !name) return nullptr;
  for (int i = 0; i < kMtdMaxParts; ++i) {
    const MtdPart& part = g_parts[i];
    if (part.device_index != -1 && part.part_name && strcmp(part.part_name, name) == 0) return &part;
  }
  return nullptr;
}

int mtd_mount_device(const char* device, const char* mount_point, const char* fs_type, int read_only) {
  bool mounted = !read_only && mount(device, mount_point, fs_type, kMtdMountFlags, nullptr) == 0;
  if (!mounted) {
    int rc = mount(device, mount_point, fs_type, kMtdMountFlags | MS_RDONLY, nullptr);
    if (rc < 0) {
      printf("Failed to mount %s on %s: %s\n", device, mount_point, strerror(errno));
      return rc;
    }
    printf("Mount %s on %s read-only\n", device, mount_point);
  }
  // yaffs2 may come up with a root directory nobody can enter.
  struct stat st {};
  int rc = stat(mount_point, &st);
  if (rc < 0) return rc;
  constexpr mode_t kAllExecute = S_IXUSR | S_IXGRP | S_IXOTH;
  static_assert(kAllExecute == 0111);
  if ((st.st_mode & kAllExecute) == kAllExecute) return 0;
  printf("Fixing execute permissions for %s\n", mount_point);
  rc = chmod(mount_point, (st.st_mode & 07777) | kAllExecute);
  if (rc < 0) printf("Couldn't fix permissions for %s: %s\n", mount_point, strerror(errno));
  return rc;
}

int mtd_mount(const MtdPart* partition, const char* mount_point, const char* fs_type, int read_only) {
  char device[64];
  snprintf(device, sizeof device, "/dev/block/mtdblock%d", partition->device_index);
  return mtd_mount_device(device, mount_point, fs_type, read_only);
}

MtdWriter* mtd_open_write_device(const MtdPart* partition, const char* device) {
  auto* writer = static_cast<MtdWriter*>(malloc(sizeof(MtdWriter)));
  if (!writer) return nullptr;
  writer->partition = partition;
  writer->fd = open(device, O_RDWR | O_CLOEXEC);
  if (writer->fd < 0) {
    free(writer);
    return nullptr;
  }
  return writer;
}

MtdWriter* mtd_open_write(const MtdPart* partition) {
  char device[64];
  snprintf(device, sizeof device, "/dev/mtd/mtd%d", partition->device_index);
  return mtd_open_write_device(partition, device);
}

int64_t mtd_erase_blocks(MtdWriter* writer, int blocks) {
  off_t pos;
  do {
    pos = lseek(writer->fd, 0, SEEK_CUR);
  } while (pos < 0 && errno == EINTR);
  if (pos < 0) {
    printf("mtd_erase_blocks: couldn't SEEK_CUR: %s\n", strerror(errno));
    return -1;
  }
  const MtdPart* part = writer->partition;
  const uint64_t erase_size = part->erase_block_size;
  // A position at or past the end leaves no block, rather than a count
  // wrapped around to a huge one.
  uint64_t left = 0;
  if (erase_size != 0 && static_cast<uint64_t>(pos) < part->total_size)
    left = (part->total_size - static_cast<uint64_t>(pos)) / erase_size;
  uint64_t count = blocks < 0 ? left : static_cast<uint64_t>(blocks);
  if (count > left) {
    errno = ENOSPC;
    return -1;
  }

  uint64_t offset = static_cast<uint64_t>(pos);
  for (uint64_t i = 0; i < count; ++i, offset += erase_size) {
    loff_t where = static_cast<loff_t>(offset);
    // A block whose state cannot be asked is erased like a good one.
    if (ioctl(writer->fd, MEMGETBADBLOCK, &where) >= 1) {
      printf("mtd: not erasing bad block at 0x%08lx\n", static_cast<unsigned long>(offset));
      continue;
    }
    erase_info_user erase{static_cast<uint32_t>(offset), static_cast<uint32_t>(erase_size)};
    if (ioctl(writer->fd, MEMERASE, &erase) < 0)
      printf("mtd: erase failure at 0x%08lx\n", static_cast<unsigned long>(offset));
  }
  return static_cast<int64_t>(offset);
}

int mtd_close_write(MtdWriter* writer) {
  int64_t check = mtd_erase_blocks(writer, 0);
  int rc = close(writer->fd);
  free(writer);
  return (check == -1 || rc != 0) ? -1 : 0;
}
