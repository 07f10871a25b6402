#pragma once

#include <cstdint>

// One line of the recovery file-system table. Every text is a private copy
// owned by the entry.
struct FstabEntry {
  char* mount_source;   // block device; the slot suffix appended for "slotselect"
  char* mount_point;
  char* fs_type;
  uint32_t mount_flags;
  char* mount_data;     // null when there are no non-flag mount options
  uint32_t mgr_flags;
  char* key_location;
  char* verify_location;
  int64_t length;
  char* vold_label;
  int32_t vold_partition;
  int32_t swap_priority;
  uint32_t zram_bytes;
  char* secure_boot;
  char* previous_mountpoint;
};

struct Fstab {
  int32_t entry_count;
  FstabEntry* entries;
  char* fstab_path;
};

Fstab* fstab_read(const char* path);
void fstab_free(Fstab* fstab);
int fstab_add_entry(Fstab* fstab, const char* mount_point, const char* fs_type, const char* mount_source);
FstabEntry* fstab_find_entry(Fstab* fstab, const char* path);
