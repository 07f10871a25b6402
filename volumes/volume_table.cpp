#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mtd.h"
#include "volumes.h"

namespace {

// The volume table, loaded once at start and kept to the end of the run.
Fstab* g_volumes = nullptr;

// The mounted-volume table of the last scan: `g_mount_count` records in
// use of `g_mount_capacity`.
MountRecord* g_mounts = nullptr;
int g_mount_count = 0;
int g_mount_capacity = 0;

// Every volume is mounted nodev, noatime, nodiratime; the table's own mount
// options are not used here.
constexpr unsigned long kVolumeMountFlags = MS_NODEV | MS_NOATIME | MS_NODIRATIME;
static_assert(kVolumeMountFlags == 0xC04);

// A late device (a removable card) may need this many tries, one second
// apart, before the kernel has its node ready.
constexpr int kMountAttempts = 8;

bool PathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

void ClearRecord(MountRecord* r) {
  free(r->device);
  free(r->mount_point);
  free(r->fs_type);
  free(r->options);
  *r = MountRecord{};
}

// Decodes the kernel's \ooo escapes of one /proc/mounts column.
std::string Unescape(std::string_view field) {
  std::string out;
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      // A NUL would cut the text short; such an escape is kept as it stands.
      if (value > 0 && value < 256) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

void load_volume_table(const char* path, FILE* report) {
  fstab_free(g_volumes);
  g_volumes = fstab_read(path);
  if (!g_volumes) {
    fprintf(report, "failed to read %s\n", path);
    return;
  }
  if (fstab_add_entry(g_volumes, "/tmp", "ramdisk", "ramdisk") != 0) {
    fprintf(report, "failed to add /tmp entry to fstab\n");
    fstab_free(g_volumes);
    g_volumes = nullptr;
    return;
  }
  fprintf(report, "recovery filesystem table\n");
  fprintf(report, "=========================\n");
  for (int i = 0; i < g_volumes->entry_count; ++i) {
    const FstabEntry& v = g_volumes->entries[i];
    fprintf(report, "  %d %s %s %s %lld\n", i, v.mount_point, v.fs_type, v.mount_source,
           static_cast<long long>(v.length));
  }
  fprintf(report, "\n");
}

void read_volume_table(FILE* report) { load_volume_table("/etc/recovery.fstab", report); }

FstabEntry* find_volume(const char* path) { return fstab_find_entry(g_volumes, path); }

std::vector<MountLine> mounts_parse(std::string_view text) {
  std::vector<MountLine> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    std::string_view fields[4];
    int n = 0;
    size_t pos = 0;
    while (n < 4) {
      pos = line.find_first_not_of(" \t", pos);
      if (pos == std::string_view::npos) break;
      size_t end = line.find_first_of(" \t", pos);
      fields[n++] = line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      pos = end;
    }
    if (n < 4) continue;
    lines.push_back(MountLine{Unescape(fields[0]), Unescape(fields[1]), Unescape(fields[2]),
                              Unescape(fields[3])});
  }
  return lines;
}

int mounts_scan_file(const char* path) {
  if (!g_mounts) {
    g_mounts = static_cast<MountRecord*>(calloc(kMountTableInitial, sizeof(MountRecord)));
    if (!g_mounts) {
      errno = ENOMEM;
      return -1;
    }
    g_mount_capacity = kMountTableInitial;
  }
  for (int i = 0; i < g_mount_count; ++i) ClearRecord(&g_mounts[i]);
  g_mount_count = 0;

  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return -1;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);

  for (const MountLine& m : mounts_parse(text)) {
    // A system with more mounts than the table holds grows the table: a
    // mount left out would be taken for an unmounted volume.
    if (g_mount_count == g_mount_capacity) {
      int grown_capacity = g_mount_capacity * 2;
      auto* grown = static_cast<MountRecord*>(
          realloc(g_mounts, static_cast<size_t>(grown_capacity) * sizeof(MountRecord)));
      if (!grown) {
        errno = ENOMEM;
        return -1;
      }
      g_mounts = grown;
      g_mount_capacity = grown_capacity;
    }
    MountRecord r{strdup(m.device.c_str()), strdup(m.mount_point.c_str()), strdup(m.fs_type.c_str()),
                  strdup(m.options.c_str())};
    if (!r.device || !r.mount_point || !r.fs_type || !r.options) {
      ClearRecord(&r);
      errno = ENOMEM;
      return -1;
    }
    g_mounts[g_mount_count++] = r;
  }
  return 0;
}

int mounts_scan() { return mounts_scan_file("/proc/mounts"); }

MountRecord* mounts_find(const char* mount_point) {
  for (int i = 0; i < g_mount_count; ++i) {
    MountRecord* r = &g_mounts[i];
    if (r->mount_point && strcmp(r->mount_point, mount_point) == 0) return r;
  }
  return nullptr;
}

int mounts_unmount(MountRecord* record) {
  if (!record->mount_point) return 0;  // cleared: unmounted already
  int rc = umount(record->mount_point);
  if (rc != 0) return rc;
  ClearRecord(record);
  return 0;
}

std::string volume_mount_device(const char* mount_source) {
  std::string path = mount_source;
  if (PathExists(path)) return path;
  if (!path.empty()) {
    for (char last : {'2', '3', '4', '5'}) {
      path.back() = last;
      if (PathExists(path)) return path;
    }
  }
  path = mount_source;
  path.resize(path.size() >= 2 ? path.size() - 2 : 0);
  return path;
}

namespace {

int MountVolume(const char* path, bool read_only) {
  FstabEntry* v = find_volume(path);
  if (!v) {
    printf("unknown volume for path [%s]\n", path);
    return -1;
  }
  if (strcmp(v->fs_type, "ramdisk") == 0) return 0;  // always mounted
  if (mounts_scan() < 0) {
    printf("failed to scan mounted volumes\n");
    return -1;
  }
  if (mounts_find(v->mount_point)) return 0;

  // A mount point that already exists is fine, and any other failure shows
  // in the mount itself.
  (void)mkdir(v->mount_point, 0755);

  if (strcmp(v->fs_type, "yaffs2") == 0) {
    // An empty or unreadable flash list shows as a partition not found.
    (void)mtd_scan();
    const MtdPart* part = mtd_find(v->mount_source);
    if (!part) {
      printf("failed to find \"%s\" partition to mount at \"%s\"\n", v->mount_source, v->mount_point);
      return -1;
    }
    return mtd_mount(part, v->mount_point, v->fs_type, read_only ? 1 : 0);
  }
  if (strcmp(v->fs_type, "ext4") != 0 && strcmp(v->fs_type, "squashfs") != 0 &&
      strcmp(v->fs_type, "vfat") != 0) {
    printf("unknown fs_type \"%s\" for %s\n", v->fs_type, v->mount_point);
    return -1;
  }

  sleep(1);
  std::string device = volume_mount_device(v->mount_source);
  int err = 0;
  for (int attempt = 0; attempt < kMountAttempts; ++attempt) {
    if (mount(device.c_str(), v->mount_point, v->fs_type, kVolumeMountFlags | (read_only ? MS_RDONLY : 0), "") == 0) {
      return 0;
    }
    err = errno;
    sleep(1);
  }
  printf("failed to mount %s (%s)\n", v->mount_point, strerror(err));
  return -1;
}

}  // namespace

int mount_volume(const char* path) { return MountVolume(path, false); }

int mount_volume_read_only(const char* path) { return MountVolume(path, true); }

int unmount_volume(const char* path) {
  FstabEntry* v = find_volume(path);
  if (!v) {
    printf("unknown volume for path [%s]\n", path);
    return -1;
  }
  if (strcmp(v->fs_type, "ramdisk") == 0) return -1;  // a ramdisk cannot be unmounted
  if (mounts_scan() < 0) {
    printf("failed to scan mounted volumes\n");
    return -1;
  }
  MountRecord* r = mounts_find(v->mount_point);
  if (!r) return 0;  // not mounted
  return mounts_unmount(r);
}
