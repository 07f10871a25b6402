/*
 * Reads a recovery file-system table into heap memory and offers lookup, appending and release on
 * the result. fstab_read goes through the file twice, first to count entries and size the array,
 * then to parse each line into its slot. Both option columns go through parse_flag_list, which
 * turns keywords into bits and either stores option values or collects unmatched text. Slot
 * suffixes are added last, because finding one may need the parsed /misc entry. Texts are heap
 * copies owned by their entry, so a failed read can hand a half-filled table to fstab_free.
 */
#include "fstab.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "klog.h"
#include "property.h"

// The parser's kernel-log lines: errors at level 3 (written), information
// at level 6 (below the writer's threshold, so never written).
#define FS_ERROR(fmt, ...) klog_write(3, "<3>fs_mgr: " fmt __VA_OPT__(, ) __VA_ARGS__)
#define FS_INFO(fmt, ...) klog_write(6, "<6>fs_mgr: " fmt __VA_OPT__(, ) __VA_ARGS__)

// "rw" and "defaults" carry no bit but must be listed: a matched keyword is consumed, while an
// unmatched one would end up in mount_data. As 0 is only ORed in, "ro,rw" still yields MS_RDONLY.
const FlagKeyword kMountFlagTable[] = {
    {"noatime", MS_NOATIME, FlagValue::kNone},
    {"noexec", MS_NOEXEC, FlagValue::kNone},
    {"nosuid", MS_NOSUID, FlagValue::kNone},
    {"nodev", MS_NODEV, FlagValue::kNone},
    {"nodiratime", MS_NODIRATIME, FlagValue::kNone},
    {"ro", MS_RDONLY, FlagValue::kNone},
    {"rw", 0, FlagValue::kNone},
    {"remount", MS_REMOUNT, FlagValue::kNone},
    {"bind", MS_BIND, FlagValue::kNone},
    {"rec", MS_REC, FlagValue::kNone},
    {"unbindable", MS_UNBINDABLE, FlagValue::kNone},
    {"private", MS_PRIVATE, FlagValue::kNone},
    {"slave", MS_SLAVE, FlagValue::kNone},
    {"shared", MS_SHARED, FlagValue::kNone},
    {"defaults", 0, FlagValue::kNone},
    {nullptr, 0, FlagValue::kNone},
};
// Pins the numeric value of each mount bit, so the build stops if the platform header defines one
// differently.
static_assert(MS_NOATIME == 0x400 && MS_NOEXEC == 0x8 && MS_NOSUID == 0x2 && MS_NODEV == 0x4 &&
              MS_NODIRATIME == 0x800 && MS_RDONLY == 0x1 && MS_REMOUNT == 0x20 && MS_BIND == 0x1000 &&
              MS_REC == 0x4000 && MS_UNBINDABLE == 0x20000 && MS_PRIVATE == 0x40000 &&
              MS_SLAVE == 0x80000 && MS_SHARED == 0x100000);

// Keywords ending in "=" match only when the option is written with its "=". "verify" has none, so
// both "verify" and "verify=/path" match it, and StoreValue tells the two apart.
const FlagKeyword kFsMgrFlagTable[] = {
    {"wait", kMgrWait, FlagValue::kNone},
    {"check", kMgrCheck, FlagValue::kNone},
    {"encryptable=", kMgrCryptable, FlagValue::kKeyLocation},
    {"forceencrypt=", kMgrForceCrypt, FlagValue::kKeyLocation},
    {"fileencryption", kMgrFileEncryption, FlagValue::kNone},
    {"forcefdeorfbe=", kMgrForceFdeOrFbe, FlagValue::kKeyLocation},
    {"nonremovable", kMgrNonRemovable, FlagValue::kNone},
    {"voldmanaged=", kMgrVoldManaged, FlagValue::kVoldManaged},
    {"length=", kMgrLength, FlagValue::kLength},
    {"recoveryonly", kMgrRecoveryOnly, FlagValue::kNone},
    {"swapprio=", kMgrSwapPrio, FlagValue::kSwapPriority},
    {"zramsize=", kMgrZramSize, FlagValue::kZramSize},
    {"secureboot=", kMgrSecureBoot, FlagValue::kSecureBoot},
    {"verify", kMgrVerify, FlagValue::kVerify},
    {"noemulatedsd", kMgrNoEmulatedSd, FlagValue::kNone},
    {"notrim", kMgrNoTrim, FlagValue::kNone},
    {"formattable", kMgrFormattable, FlagValue::kNone},
    {"slotselect", kMgrSlotSelect, FlagValue::kNone},
    {"nofail", kMgrNoFail, FlagValue::kNone},
    {"defaults", 0, FlagValue::kNone},
    {nullptr, 0, FlagValue::kNone},
};

namespace {

// A number after "=": unsigned 64-bit with base detection (0x hexadecimal,
// leading 0 octal), a leading minus negating it modulo 2^64, read up to the
// first character that is no digit. The caller cuts it to its field.
uint64_t ParseNumber(const char* text) { return strtoull(text, nullptr, 0); }

// Without an "=" the result points at the item's terminator, so callers get an empty string and
// never null.
const char* AfterEquals(const char* item) {
  const char* eq = strchr(item, '=');
  return eq ? eq + 1 : item + strlen(item);
}

// Runs after parse_flag_list has set the option's bit, so a value rejected here still leaves the
// bit in the result. Text fields are freed before being replaced, which lets a repeated option win
// over the earlier one without leaking it.
void StoreValue(const FlagKeyword& kw, const char* item, FstabFlagValues* values) {
  const char* value = AfterEquals(item);
  switch (kw.value) {
    case FlagValue::kNone:
      break;
    case FlagValue::kKeyLocation:
      // Three different keywords share this field, so the last of them in the list decides its
      // value.
      free(values->key_location);
      values->key_location = strdup(value);
      break;
    case FlagValue::kVerify:
      // A bare "verify" leaves the location as it was, null by default, so null means that no
      // location was given.
      if (strchr(item, '=')) {
        free(values->verify_location);
        values->verify_location = strdup(value);
      }
      break;
    case FlagValue::kLength:
      // The cast undoes the modulo 2^64 negation: "length=-16384" is read as 2^64 - 16384 and
      // becomes -16384 again.
      values->length = static_cast<int64_t>(ParseNumber(value));
      break;
    case FlagValue::kVoldManaged: {
      const char* colon = strchr(value, ':');
      if (!colon) {
        FS_ERROR("Warning: voldmanaged= flag malformed\n");
        break;
      }
      free(values->vold_label);
      // Splits at the first colon: "sdcard1:auto" gives label "sdcard1" and partition -1, while
      // "sdcard1:2" gives partition 2.
      values->vold_label = strndup(value, static_cast<size_t>(colon - value));
      values->vold_partition =
          strcmp(colon + 1, "auto") == 0 ? -1 : static_cast<int32_t>(strtoll(colon + 1, nullptr, 0));
      break;
    }
    case FlagValue::kSwapPriority:
      values->swap_priority = static_cast<int32_t>(ParseNumber(value));
      break;
    case FlagValue::kZramSize: {
      uint64_t number = ParseNumber(value);
      // ParseNumber has already stopped at the "%", so only the item itself still shows whether
      // the number is a percentage.
      if (strchr(item, '%')) {
        // A percentage of physical memory. Unsigned arithmetic: an absurd
        // percentage wraps instead of overflowing.
        long pages = sysconf(_SC_PHYS_PAGES);
        long page_size = sysconf(_SC_PAGESIZE);
        uint64_t p = pages > 0 ? static_cast<uint64_t>(pages) : 0;
        uint64_t s = page_size > 0 ? static_cast<uint64_t>(page_size) : 0;
        // Works in pages first and turns them into bytes last: 50% of 524288 pages is 262144
        // pages, times 4096 is 1073741824 bytes. The field keeps the low 32 bits.
        values->zram_bytes = static_cast<uint32_t>(p * number / 100 * s);
      } else {
        values->zram_bytes = static_cast<uint32_t>(number);
      }
      break;
    }
    case FlagValue::kSecureBoot: {
      // Both texts are released up front, and both branches below assign both fields, so neither
      // pointer is left dangling.
      free(values->secure_boot);
      free(values->previous_mountpoint);
      const char* colon = strchr(value, ':');
      if (colon) {
        values->secure_boot = strndup(value, static_cast<size_t>(colon - value));
        values->previous_mountpoint = strdup(colon + 1);
        printf("previous_mountpoint = %s, secure_boot = %s\n", values->previous_mountpoint,
               values->secure_boot ? values->secure_boot : "(null)");
      } else {
        values->secure_boot = strdup(value);
        values->previous_mountpoint = nullptr;
        printf("previous_mountpoint222 = %s, secure_boot = %s\n", "(null)",
               values->secure_boot ? values->secure_boot : "(null)");
      }
      break;
    }
  }
}

// Appends `item` and a comma, never past `size` - 1 characters.
void AppendLeftover(char* leftover, size_t size, const char* item) {
  // Relies on `size` being at least 1 and the buffer being terminated; otherwise `size` - 1 -
  // `used` would wrap. parse_flag_list ensures both before its loop.
  size_t used = strnlen(leftover, size);
  for (const char* part : {item, ","}) {
    size_t room = size - 1 - used;
    size_t n = std::min(strlen(part), room);
    memcpy(leftover + used, part, n);
    used += n;
    leftover[used] = '\0';
  }
}

// Works on partly filled entries because free ignores null, provided the entry started out zeroed.
// The pointers are not reset, so the entry must not be used or released again.
void FreeEntryTexts(FstabEntry* e) {
  free(e->mount_source);
  free(e->mount_point);
  free(e->fs_type);
  free(e->mount_data);
  free(e->key_location);
  free(e->verify_location);
  free(e->vold_label);
  free(e->secure_boot);
  free(e->previous_mountpoint);
}

// One line of the file as the two passes see it: null when it is no entry
// (blank or a comment), else the text from its first non-blank character
// with the trailing newline removed.
char* EntryText(char* line, ssize_t length) {
  // getline keeps the newline, but the last line of a file may have none, hence the check.
  if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
  char* p = line;
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  // Only a "#" that starts the text marks a comment; later in the line it is part of a field.
  if (*p == '\0' || *p == '#') return nullptr;
  return p;
}

// Fills `e` from one entry line (which it splits in place). Returns false
// after the kernel-log line of the first missing field, or when memory for
// the texts runs out.
bool ParseEntryLine(char* text, FstabEntry* e) {
  static const char* const kMissing[] = {
      "<3>fs_mgr: Error parsing mount source\n", "<3>fs_mgr: Error parsing mount_point\n",
      "<3>fs_mgr: Error parsing fs_type\n",      "<3>fs_mgr: Error parsing mount_flags\n",
      "<3>fs_mgr: Error parsing fs_mgr_options\n",
  };
  const char* const kDelim = " \t";
  char* save = nullptr;
  char* fields[5];
  for (int i = 0; i < 5; ++i) {
    // Runs of blanks count as one separator, so a column cannot be left empty: omitting one shifts
    // the rest left, and the fifth is reported missing. Text after the fifth column is ignored.
    fields[i] = strtok_r(i == 0 ? text : nullptr, kDelim, &save);
    if (!fields[i]) {
      klog_write(3, "%s", kMissing[i]);
      return false;
    }
  }
  // The fields point into the getline buffer, which the next line overwrites, so they must be
  // copied. On failure the copies already made stay in the entry for fstab_free.
  e->mount_source = strdup(fields[0]);
  e->mount_point = strdup(fields[1]);
  e->fs_type = strdup(fields[2]);
  if (!e->mount_source || !e->mount_point || !e->fs_type) return false;

  char mount_data[kMountDataMax];
  // `mount_data` needs no initialising: parse_flag_list terminates it before anything there can
  // fail.
  e->mount_flags = parse_flag_list(fields[3], kMountFlagTable, nullptr, mount_data, sizeof mount_data);
  if (mount_data[0]) e->mount_data = strdup(mount_data);

  FstabFlagValues v;
  // With no leftover buffer, unknown fs_mgr options are logged and skipped rather than failing the
  // line. The texts in `v` pass to the entry below, so `v` must not release them.
  e->mgr_flags = parse_flag_list(fields[4], kFsMgrFlagTable, &v, nullptr, 0);
  e->key_location = v.key_location;
  e->verify_location = v.verify_location;
  e->length = v.length;
  e->vold_label = v.vold_label;
  e->vold_partition = v.vold_partition;
  e->swap_priority = v.swap_priority;
  e->zram_bytes = v.zram_bytes;
  e->secure_boot = v.secure_boot;
  e->previous_mountpoint = v.previous_mountpoint;
  return true;
}

// The slot suffix from the misc partition's bootloader message: the
// NUL-terminated text at its slot_suffix field. Returns false after its
// kernel-log line.
bool SlotSuffixFromMisc(const Fstab* fstab, char* suffix) {
  const FstabEntry* misc = nullptr;
  for (int i = 0; i < fstab->entry_count; ++i) {
    if (fstab->entries[i].mount_point && strcmp(fstab->entries[i].mount_point, "/misc") == 0) {
      misc = &fstab->entries[i];
      break;
    }
  }
  if (!misc) {
    FS_ERROR("Error finding misc partition\n");
    return false;
  }
  // The source is used as written in the table, since the lookup takes place before any entry has
  // had a suffix appended.
  int fd = open(misc->mount_source, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FS_ERROR("Error opening misc partition \"%s\" (%s)\n", misc->mount_source, strerror(errno));
    return false;
  }
  unsigned char raw[sizeof(BootloaderMessage)];
  // A short read leaves errno alone; clear it so the line says "Success"
  // rather than repeating an older error.
  errno = 0;
  ssize_t n;
  do {
    n = read(fd, raw, sizeof raw);
  } while (n < 0 && errno == EINTR);
  // Anything but the full 1088 bytes counts as failure, so the suffix is never taken from a partly
  // filled record.
  if (n != static_cast<ssize_t>(sizeof raw)) {
    FS_ERROR("Error reading bootloader_message (%s)\n", strerror(errno));
    close(fd);
    return false;
  }
  close(fd);
  // The text may run on past its 32-byte field into the reserved bytes; it
  // never runs past the record.
  const char* text = reinterpret_cast<const char*>(raw) + offsetof(BootloaderMessage, slot_suffix);
  size_t room = sizeof raw - offsetof(BootloaderMessage, slot_suffix);
  // From offset 864 there are 224 bytes left in the record. The second limit keeps one byte of
  // `suffix` for the terminator.
  size_t len = strnlen(text, std::min<size_t>(room, kPropertyValueMax - 1));
  // An empty field counts as no suffix; the only log line for this case is the one in
  // FindSlotSuffix.
  if (len == 0) return false;
  memcpy(suffix, text, len);
  suffix[len] = '\0';
  FS_INFO("Using slot suffix \"%s\" from misc\n", suffix);
  return true;
}

// The suffix of this boot's slot: the "ro.boot.slot_suffix" property, else
// the misc partition. `suffix` has room for kPropertyValueMax bytes.
bool FindSlotSuffix(const Fstab* fstab, char* suffix) {
  // The property takes precedence, and only a positive result counts; an empty value falls through
  // to misc.
  if (property_get("ro.boot.slot_suffix", suffix, "") > 0) return true;
  if (SlotSuffixFromMisc(fstab, suffix)) return true;
  FS_ERROR("Error determining slot_suffix\n");
  return false;
}

}  // namespace

uint32_t parse_flag_list(const char* options, const FlagKeyword* table, FstabFlagValues* values,
                         char* leftover, size_t leftover_size) {
  // The record is overwritten without freeing, so texts from an earlier parse must have been moved
  // out or released. Partition and priority start at -1, so an absent "voldmanaged=" reads the
  // same as "auto".
  if (values) {
    *values = FstabFlagValues{};
    values->vold_partition = -1;
    values->swap_priority = -1;
  }
  // A buffer without room even for its terminator collects nothing.
  if (leftover_size == 0) leftover = nullptr;
  if (leftover) leftover[0] = '\0';

  // strtok_r writes into its input, so the list is split in a copy and `options` stays intact.
  // Null is treated as an empty list.
  char* copy = strdup(options ? options : "");
  if (!copy) return 0;
  uint32_t bits = 0;
  char* save = nullptr;
  // Empty items are skipped, so "ro,,noatime" gives 0x1 | 0x400 = 0x401.
  for (char* item = strtok_r(copy, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
    const FlagKeyword* kw = table;
    while (kw->keyword && strncmp(item, kw->keyword, strlen(kw->keyword)) != 0) ++kw;
    if (kw->keyword) {
      bits |= kw->bit;
      if (values) StoreValue(*kw, item, values);
    } else if (leftover) {
      AppendLeftover(leftover, leftover_size, item);
    } else {
      FS_ERROR("Warning: unknown flag %s\n", item);
    }
  }
  free(copy);
  // Drops the comma that AppendLeftover puts after each option: "discard,errors=panic," becomes
  // "discard,errors=panic".
  if (leftover && leftover[0]) leftover[strlen(leftover) - 1] = '\0';
  return bits;
}

// Not idempotent: fstab_read already calls it once, and a second call would append the suffix
// again.
int fstab_apply_slot_suffix(Fstab* fstab) {
  char suffix[kPropertyValueMax];
  bool have_suffix = false;
  for (int i = 0; i < fstab->entry_count; ++i) {
    FstabEntry* e = &fstab->entries[i];
    if (!(e->mgr_flags & kMgrSlotSelect)) continue;
    // The suffix is looked up at the first "slotselect" entry and then reused, so a table without
    // such entries needs neither the property nor misc.
    if (!have_suffix) {
      if (!FindSlotSuffix(fstab, suffix)) return -1;
      have_suffix = true;
    }
    size_t old_len = strlen(e->mount_source);
    size_t add = strlen(suffix);
    char* joined = static_cast<char*>(malloc(old_len + add + 1));
    if (!joined) return -1;
    memcpy(joined, e->mount_source, old_len);
    // Copies the suffix with its terminator: "/dev/block/boot" and "_a" need 15 + 2 + 1 = 18
    // bytes.
    memcpy(joined + old_len, suffix, add + 1);
    free(e->mount_source);
    e->mount_source = joined;
  }
  return 0;
}

Fstab* fstab_read(const char* path) {
  // "e" opens the file close-on-exec, so child programs do not inherit it.
  FILE* f = fopen(path, "re");
  if (!f) {
    FS_ERROR("Cannot open file %s\n", path);
    return nullptr;
  }
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;

  // Counting pass. The count stays within the table's signed 32-bit size.
  int32_t count = 0;
  while ((len = getline(&line, &cap, f)) != -1) {
    if (EntryText(line, len) && count < INT32_MAX) ++count;
  }
  if (count == 0) {
    FS_ERROR("No entries found in fstab\n");
    free(line);
    fclose(f);
    return nullptr;
  }

  Fstab* fstab = static_cast<Fstab*>(calloc(1, sizeof(Fstab)));
  if (fstab) {
    // Zeroed entries matter: fstab_free may walk slots that were never parsed and must find null
    // texts there.
    fstab->entries = static_cast<FstabEntry*>(calloc(static_cast<size_t>(count), sizeof(FstabEntry)));
    fstab->fstab_path = strdup(path);
    fstab->entry_count = count;
  }
  if (!fstab || !fstab->entries || !fstab->fstab_path) {
    // The entry array may be the allocation that failed, so the count is cleared to keep
    // fstab_free from walking it.
    if (fstab) fstab->entry_count = 0;
    fstab_free(fstab);
    free(line);
    fclose(f);
    return nullptr;
  }
  rewind(f);

  // Parse pass. The file may have grown between the passes: what was not
  // counted is left out.
  int32_t filled = 0;
  while ((len = getline(&line, &cap, f)) != -1) {
    char* text = EntryText(line, len);
    if (!text) continue;
    if (filled >= count) {
      FS_ERROR("Tried to process more entries than counted\n");
      break;
    }
    // One bad line discards the whole table. entry_count still holds the full count here, so
    // fstab_free also reaches the entry that was just partly filled.
    if (!ParseEntryLine(text, &fstab->entries[filled])) {
      free(line);
      fclose(f);
      fstab_free(fstab);
      return nullptr;
    }
    ++filled;
  }
  free(line);
  fclose(f);
  // A file that shrank between the passes leaves entries without texts.
  fstab->entry_count = filled;

  // Must follow the update of entry_count, since it takes the length of mount sources that
  // unfilled entries do not have.
  if (fstab_apply_slot_suffix(fstab) != 0) {
    FS_ERROR("Error updating for slotselect\n");
    fstab_free(fstab);
    return nullptr;
  }
  return fstab;
}

void fstab_free(Fstab* fstab) {
  if (!fstab) return;
  for (int i = 0; i < fstab->entry_count; ++i) FreeEntryTexts(&fstab->entries[i]);
  free(fstab->entries);
  free(fstab->fstab_path);
  free(fstab);
}

int fstab_add_entry(Fstab* fstab, const char* mount_point, const char* fs_type, const char* mount_source) {
  if (!fstab || fstab->entry_count == INT32_MAX) return -1;
  size_t n = static_cast<size_t>(fstab->entry_count);
  // Growing may move the array, so entry pointers obtained earlier, such as from fstab_find_entry,
  // are invalid after this call.
  auto* grown = static_cast<FstabEntry*>(realloc(fstab->entries, (n + 1) * sizeof(FstabEntry)));
  if (!grown) return -1;
  // Stored at once because the old pointer is dead after a successful realloc. If a copy below
  // fails, the spare slot stays outside entry_count and the table reads as before.
  fstab->entries = grown;
  FstabEntry e{};
  e.mount_point = strdup(mount_point);
  e.fs_type = strdup(fs_type);
  e.mount_source = strdup(mount_source);
  if (!e.mount_point || !e.fs_type || !e.mount_source) {
    FreeEntryTexts(&e);
    return -1;
  }
  // The struct copy hands the three texts to the table, so `e` must not be released afterwards.
  grown[n] = e;
  fstab->entry_count = static_cast<int32_t>(n + 1);
  return 0;
}

FstabEntry* fstab_find_entry(Fstab* fstab, const char* path) {
  if (!fstab || !path) return nullptr;
  for (int i = 0; i < fstab->entry_count; ++i) {
    FstabEntry* e = &fstab->entries[i];
    if (!e->mount_point) continue;
    size_t len = strlen(e->mount_point);
    // The character after the prefix must end a path component: "/data" holds "/data/media" but
    // not "/database". The first match in table order wins, not the longest, so a nested mount
    // point has to come before its parent to be found.
    if (strncmp(path, e->mount_point, len) == 0 && (path[len] == '/' || path[len] == '\0')) return e;
  }
  return nullptr;
}
