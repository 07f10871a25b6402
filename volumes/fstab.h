#pragma once

// The recovery file-system table (/etc/recovery.fstab): which block device
// holds which volume, with which file system and options. One line per
// entry: mount source, mount point, type, mount options, fs_mgr options.
// The parser reports through the kernel log as "fs_mgr".

#include <cstddef>
#include <cstdint>

// One line of the recovery file-system table. Every text is a private copy
// owned by the entry.
struct FstabEntry {
  char* mount_source;   // block device; the slot suffix appended for "slotselect"
  char* mount_point;
  char* fs_type;
  uint32_t mount_flags;  // Linux mount flag bits of the fourth column
  char* mount_data;      // the fourth-column options that are no flags; null when none
  uint32_t mgr_flags;    // kMgr* bits of the fifth column
  char* key_location;    // "encryptable=", "forceencrypt=", "forcefdeorfbe=" value
  char* verify_location;
  int64_t length;        // "length=": bytes; negative leaves that many free at the end
  char* vold_label;
  int32_t vold_partition;  // -1 for "auto"
  int32_t swap_priority;
  uint32_t zram_bytes;
  char* secure_boot;
  char* previous_mountpoint;
};

struct Fstab {
  int32_t entry_count;
  FstabEntry* entries;  // entry_count entries, in file order
  char* fstab_path;     // copy of the path the table was read from
};

// fs_mgr option bits (the fifth column).
constexpr uint32_t kMgrWait = 0x1;
constexpr uint32_t kMgrCheck = 0x2;
constexpr uint32_t kMgrCryptable = 0x4;
constexpr uint32_t kMgrNonRemovable = 0x8;
constexpr uint32_t kMgrVoldManaged = 0x10;
constexpr uint32_t kMgrLength = 0x20;
constexpr uint32_t kMgrRecoveryOnly = 0x40;
constexpr uint32_t kMgrSwapPrio = 0x80;
constexpr uint32_t kMgrZramSize = 0x100;
constexpr uint32_t kMgrVerify = 0x200;
constexpr uint32_t kMgrForceCrypt = 0x400;
constexpr uint32_t kMgrNoEmulatedSd = 0x800;
constexpr uint32_t kMgrNoTrim = 0x1000;
constexpr uint32_t kMgrFileEncryption = 0x2000;
constexpr uint32_t kMgrFormattable = 0x4000;
constexpr uint32_t kMgrSlotSelect = 0x8000;
constexpr uint32_t kMgrForceFdeOrFbe = 0x10000;
constexpr uint32_t kMgrNoFail = 0x40000;
constexpr uint32_t kMgrSecureBoot = 0x80000;

// Which value an fs_mgr option carries after its "=".
enum class FlagValue {
  kNone,
  kKeyLocation,  // text after the first "="
  kVerify,       // text after the first "=", when there is one
  kLength,
  kVoldManaged,  // label ":" partition number or "auto"
  kSwapPriority,
  kZramSize,     // bytes, or a percentage of physical memory with "%"
  kSecureBoot,   // value [":" previous mount point]
};

// One option keyword: an option matches the first keyword, in table order,
// that is a prefix of it.
struct FlagKeyword {
  const char* keyword;  // null ends the table
  uint32_t bit;
  FlagValue value;
};

extern const FlagKeyword kMountFlagTable[];  // fourth column: Linux mount flags
extern const FlagKeyword kFsMgrFlagTable[];  // fifth column: kMgr* bits

// The values of the fifth column's options, moved into the entry after a
// parse. The texts are private copies that the record's holder releases.
struct FstabFlagValues {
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

// The room for the mount options that are no flags ("context=...",
// "discard", ...), copied to `mount_data`.
constexpr size_t kMountDataMax = 1024;

// Returns a new table read from `path`, or null (after its kernel-log line)
// on any failure. The caller owns the table.
Fstab* fstab_read(const char* path);
// Releases every text, the entries and the table; null is ignored.
void fstab_free(Fstab* fstab);
// Appends an entry with copies of the three texts, every other field 0 or
// null. Returns 0, or -1 with the table unchanged.
int fstab_add_entry(Fstab* fstab, const char* mount_point, const char* fs_type, const char* mount_source);
// The first entry whose mount point holds `path` (a prefix ending at "/" or
// at the end of the path), or null.
FstabEntry* fstab_find_entry(Fstab* fstab, const char* path);

// Decodes one comma-separated option list against `table` and returns the
// OR of the matched bits. With `values`, the values of the options are
// stored there (the record is cleared first). With `leftover`, unmatched
// options are collected there, comma-separated and cut to `leftover_size`
// - 1 characters; without it they are reported as unknown.
uint32_t parse_flag_list(const char* options, const FlagKeyword* table, FstabFlagValues* values,
                         char* leftover, size_t leftover_size);

// Appends the slot suffix to the mount source of every "slotselect" entry.
// Returns 0, or -1 when the suffix cannot be found or the text not built.
int fstab_apply_slot_suffix(Fstab* fstab);

// The record at the start of the misc partition through which the
// bootloader and recovery talk; only the slot suffix is read here.
struct BootloaderMessage {
  char command[32];
  char status[32];
  char recovery[768];
  char stage[32];
  char slot_suffix[32];
  char reserved[192];
};
static_assert(sizeof(BootloaderMessage) == 1088);
static_assert(offsetof(BootloaderMessage, slot_suffix) == 864);
