#pragma once

#include <cstdio>

// The program's one volume table, read from /etc/recovery.fstab at start,
// and the volume operations by path: which volume holds a path, mount it if
// it is not mounted, unmount it if it is, format it. Whether a volume is
// mounted is learned afresh from the kernel's /proc/mounts at every request.
// Messages go to standard output as plain lines.

#include <string>
#include <string_view>
#include <vector>

#include "fstab.h"

// Loads "/etc/recovery.fstab", adds the /tmp ramdisk entry and prints the
// table to `report`. On failure the table stays null and every lookup fails.
void read_volume_table(FILE* report = stdout);
// Same from another file (test seam); a table loaded before is released.
void load_volume_table(const char* path, FILE* report = stdout);

// The volume table's entry holding `path`, or null. The entry stays the table's.
FstabEntry* find_volume(const char* path);
int mount_volume(const char* path);    // 0 mounted (or needs no mounting), -1 failure
// Same, read-only when the volume is not mounted yet: a clean file system
// mounted so is only read, its superblock included, so a power cut while
// it is mounted cannot leave a half-written superblock behind.
int mount_volume_read_only(const char* path);
int unmount_volume(const char* path);  // 0 not mounted afterwards, -1 failure
int format_volume(const char* volume); // 0 formatted, -1 failure

// The device a volume of `mount_source` is mounted from: the source itself
// if it exists, else the first existing variant with its last character
// replaced by 2, 3, 4 or 5 (a card's partition may come up under another
// number), else the source less its last two characters (the whole card,
// as /dev/block/mmcblk1p1 gives /dev/block/mmcblk1).
std::string volume_mount_device(const char* mount_source);

// One line of /proc/mounts, as the mounted-volume table keeps it. Every text
// is a private copy; a record unmounted by mounts_unmount has all four null.
struct MountRecord {
  char* device;
  char* mount_point;
  char* fs_type;
  char* options;
};

// The first four columns of one /proc/mounts line, with the kernel's octal
// escapes (\040 for a space, ...) decoded.
struct MountLine {
  std::string device;
  std::string mount_point;
  std::string fs_type;
  std::string options;
};
// The mount entries of /proc/mounts text, in order; lines with fewer than
// four columns are no entries.
std::vector<MountLine> mounts_parse(std::string_view text);

// The mounted-volume table starts with room for this many records and grows
// when the kernel lists more mounts.
constexpr int kMountTableInitial = 32;

// Rereads "/proc/mounts" into the mounted-volume table. Returns 0, or -1.
int mounts_scan();
// Same from another file (test seam).
int mounts_scan_file(const char* path);
// The first record of the last scan mounted exactly at `mount_point`, or
// null. Valid until the next scan.
MountRecord* mounts_find(const char* mount_point);
// Unmounts the record's mount point. Returns 0 (the record is cleared) or
// the failing unmount's result (the record is kept).
int mounts_unmount(MountRecord* record);
