/*
 * Checks the fstab code by feeding it option strings and small tables and comparing flags, values,
 * log text and lookups with fixed expectations. The first tests call parse_flag_list directly, and
 * the later ones write a table into a temporary directory and go through fstab_read,
 * fstab_find_entry and fstab_add_entry. A shared fixture collects the kernel-log lines, so a test
 * can also prove that nothing was reported. Loops over cases clear that log first wherever an
 * earlier case may have written to it. The last tests choose where the slot suffix comes from,
 * either a property function or a misc image built byte by byte.
 */
#include "fstab.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "klog.h"
#include "property.h"
#include "testsupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Kernel-log lines land in an anonymous file; standard output is captured;
// the slot-suffix property is unset unless a test sets it.
class FstabTest : public testing::Test {
 protected:
  void SetUp() override {
    klog_fd_ = memfd_create("klog", MFD_CLOEXEC);
    ASSERT_GE(klog_fd_, 0);
    klog_redirect(klog_fd_);
    // The source is process-wide state, so a test that needs the suffix from misc depends on
    // starting without one.
    property_set_source(nullptr);
  }
  void TearDown() override {
    // The log is pointed elsewhere before the close, because a later open could reuse the same
    // descriptor number and receive log lines.
    klog_redirect(-1);
    close(klog_fd_);
    property_set_source(nullptr);
  }
  std::string Klog() { return testsupport::ReadAll(klog_fd_); }
  // Truncating alone leaves the file offset where it was, and the next write there would put NUL
  // bytes in front of the text. Both steps are needed for an exact comparison of the next case's
  // log.
  void ClearKlog() {
    ASSERT_EQ(ftruncate(klog_fd_, 0), 0);
    ASSERT_EQ(lseek(klog_fd_, 0, SEEK_SET), 0);
  }
  // The file name is the same on every call, so within one test a new table takes the place of the
  // last one. Tests that compare fstab_path keep the returned string.
  std::string WriteTable(const std::string& content) {
    std::string path = dir_ / "recovery.fstab";
    WriteFile(path, content);
    return path;
  }
  TempDir dir_;
  int klog_fd_ = -1;
};

// --- the mount options ---

struct MountCase {
  const char* options;
  uint32_t bits;
  // Options matching no keyword, in their original order and joined by commas, without a trailing
  // comma.
  const char* leftover;
};

// Flags are the OR of the matched keywords: "ro" is 0x1 and "noatime" 0x400, which gives 0x401 in
// the first case. Empty items between commas add nothing, and "rw" and "defaults" are recognised
// without setting a bit, so they don't show up in the leftover.
TEST_F(FstabTest, MountOptionsDecodeToFlagsAndLeftover) {
  const MountCase cases[] = {
      {"ro,noatime,context=u:object_r:x:s0,discard", 0x401, "context=u:object_r:x:s0,discard"},
      {"defaults", 0, ""},
      {"rw", 0, ""},
      {"", 0, ""},
      {",,ro,,,", 0x1, ""},
      {"nosuid,nodev,noexec", 0xE, ""},
      {"nodiratime,remount,bind,rec", 0x5820, ""},
      {"unbindable,private,slave,shared", 0x1E0000, ""},
      {"rootcontext=x", 0x1, ""},  // the first keyword that is a prefix wins: "ro"
      {"noatimeX", 0x400, ""},
      {"discard,errors=panic", 0, "discard,errors=panic"},
      {"data=ordered,ro", 0x1, "data=ordered"},
  };
  for (const MountCase& c : cases) {
    SCOPED_TRACE(c.options);
    char leftover[kMountDataMax];
    // The filler makes a missing terminator visible: when nothing is left over, the parser must
    // still write an empty string.
    memset(leftover, 'Z', sizeof leftover);
    EXPECT_EQ(parse_flag_list(c.options, kMountFlagTable, nullptr, leftover, sizeof leftover), c.bits);
    EXPECT_STREQ(leftover, c.leftover);
  }
  EXPECT_EQ(Klog(), "");  // unknown mount options are kept, not reported
}

TEST_F(FstabTest, LeftoverIsCutToItsBufferAndNeverOverrun) {
  struct Case {
    size_t size;
    const char* leftover;
  };
  // "aaaa,bbbb," cut to size - 1 characters, then the last character dropped.
  const Case cases[] = {{1, ""}, {2, ""}, {4, "aa"}, {6, "aaaa"}, {8, "aaaa,b"}, {11, "aaaa,bbbb"}, {64, "aaaa,bbbb"}};
  // With size 8, seven characters fit, "aaaa,bb", and dropping the last gives "aaaa,b". With size
  // 64 the whole "aaaa,bbbb," fits and the dropped character is the real trailing comma. Size 1
  // has room for the terminator only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Eight guard bytes follow the size that the parser is told about; the loop below requires
    // them to be unchanged.
    std::vector<char> buf(c.size + 8, 'Z');
    parse_flag_list("aaaa,bbbb", kMountFlagTable, nullptr, buf.data(), c.size);
    EXPECT_STREQ(buf.data(), c.leftover);
    for (size_t i = c.size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'Z') << "written past the buffer at " << i;
  }
}

// --- the fs_mgr options ---

struct MgrCase {
  // The defaults below are what the parse must leave when an option is absent, so a case names
  // only the fields it changes. A null text means the field must be null, not empty, and the two
  // -1 values mean "not given".
  const char* options;
  uint32_t bits;
  const char* key_location = nullptr;
  const char* verify_location = nullptr;
  int64_t length = 0;
  const char* vold_label = nullptr;
  int32_t vold_partition = -1;
  int32_t swap_priority = -1;
  uint32_t zram_bytes = 0;
  const char* secure_boot = nullptr;
  const char* previous_mountpoint = nullptr;
  const char* klog = "";
  const char* out = "";
};

// The assertion returns from this helper only, so a missing string is reported and the caller goes
// on to check the other fields.
void ExpectText(const char* actual, const char* expected, const char* field) {
  if (!expected) {
    EXPECT_EQ(actual, nullptr) << field;
  } else {
    ASSERT_NE(actual, nullptr) << field;
    EXPECT_STREQ(actual, expected) << field;
  }
}

// The strings of a parsed record belong to the caller. This relies on the parse having set each of
// these pointers, to null or to an allocated string, since free is called on all five.
void FreeValues(FstabFlagValues* v) {
  free(v->key_location);
  free(v->verify_location);
  free(v->vold_label);
  free(v->secure_boot);
  free(v->previous_mountpoint);
}

// Repeats the expected arithmetic in the same order: whole pages first, then bytes, then the low
// 32 bits. With 4,000,000 pages of 4096 bytes, 50 percent is 2,000,000 pages or 8,192,000,000
// bytes, which is kept as 3,897,032,704. The 64-bit product wraps for huge percentages, and the
// UINT64_MAX case expects that same wrapped result.
uint32_t ZramPercent(uint64_t percent) {
  uint64_t pages = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES));
  uint64_t page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return static_cast<uint32_t>(pages * percent / 100 * page_size);
}

TEST_F(FstabTest, FsMgrOptionsDecodeToFlagsAndValues) {
  // Numbers follow C prefixes, so "010" is octal 8 and "0x10" is 16, and parsing stops at the
  // first character that doesn't fit, so "12abc" gives 12. Values for 32-bit fields keep their low
  // half: 0x100000005 becomes 5. A keyword that takes a value must have its "=" to match, which is
  // why a bare "encryptable" is reported as unknown, while "length=" still sets its bit with 0.
  const MgrCase cases[] = {
      {.options = "wait,check", .bits = 0x3},
      {.options = "defaults", .bits = 0},
      {.options = "encryptable=footer", .bits = 0x4, .key_location = "footer"},
      {.options = "encryptable", .bits = 0, .klog = "<3>fs_mgr: Warning: unknown flag encryptable\n"},
      {.options = "forceencrypt=/dev/block/by-name/metadata", .bits = 0x400,
       .key_location = "/dev/block/by-name/metadata"},
      {.options = "forcefdeorfbe=footer", .bits = 0x10000, .key_location = "footer"},
      {.options = "fileencryption=aes-256-xts", .bits = 0x2000},
      {.options = "verify", .bits = 0x200},
      {.options = "verify=/dev/block/by-name/meta", .bits = 0x200, .verify_location = "/dev/block/by-name/meta"},
      {.options = "length=-16384", .bits = 0x20, .length = -16384},
      {.options = "length=0x100000000", .bits = 0x20, .length = 0x100000000LL},
      {.options = "length=010", .bits = 0x20, .length = 8},
      {.options = "length=12abc", .bits = 0x20, .length = 12},
      {.options = "length=garbage", .bits = 0x20, .length = 0},
      {.options = "length=", .bits = 0x20, .length = 0},
      {.options = "length=99999999999999999999999", .bits = 0x20, .length = -1},  // saturates to 2^64-1
      {.options = "voldmanaged=sdcard:auto", .bits = 0x10, .vold_label = "sdcard", .vold_partition = -1},
      {.options = "voldmanaged=sdcard:0x10", .bits = 0x10, .vold_label = "sdcard", .vold_partition = 16},
      {.options = "voldmanaged=usb:3:x", .bits = 0x10, .vold_label = "usb", .vold_partition = 3},
      {.options = "voldmanaged=sdcard", .bits = 0x10, .klog = "<3>fs_mgr: Warning: voldmanaged= flag malformed\n"},
      {.options = "swapprio=10", .bits = 0x80, .swap_priority = 10},
      {.options = "swapprio=0xffffffff", .bits = 0x80, .swap_priority = -1},
      {.options = "swapprio=0x100000005", .bits = 0x80, .swap_priority = 5},
      {.options = "zramsize=1073741824", .bits = 0x100, .zram_bytes = 1073741824},
      {.options = "zramsize=0x100000001", .bits = 0x100, .zram_bytes = 1},
      {.options = "zramsize=50%", .bits = 0x100, .zram_bytes = ZramPercent(50)},
      {.options = "zramsize=18446744073709551615%", .bits = 0x100, .zram_bytes = ZramPercent(UINT64_MAX)},
      {.options = "secureboot=on:/data", .bits = 0x80000, .secure_boot = "on", .previous_mountpoint = "/data",
       .out = "previous_mountpoint = /data, secure_boot = on\n"},
      {.options = "secureboot=on", .bits = 0x80000, .secure_boot = "on",
       .out = "previous_mountpoint222 = (null), secure_boot = on\n"},
      {.options = "wait,secureboot=on:/data,slotselect", .bits = 0x88001, .secure_boot = "on",
       .previous_mountpoint = "/data", .out = "previous_mountpoint = /data, secure_boot = on\n"},
      {.options = "nonremovable,recoveryonly,noemulatedsd,notrim,formattable,nofail", .bits = 0x45848},
      {.options = "bogus,wait,,x=1", .bits = 0x1,
       .klog = "<3>fs_mgr: Warning: unknown flag bogus\n<3>fs_mgr: Warning: unknown flag x=1\n"},
      {.options = "encryptable=a,encryptable=b", .bits = 0x4, .key_location = "b"},
  };
  for (const MgrCase& c : cases) {
    SCOPED_TRACE(c.options);
    ClearKlog();
    FstabFlagValues v;
    memset(&v, 0x5A, sizeof v);  // the parse must clear the record itself
    // Capture starts just before the parse and is collected right after it, because googletest
    // allows one standard-output capture at a time.
    testing::internal::CaptureStdout();
    uint32_t bits = parse_flag_list(c.options, kFsMgrFlagTable, &v, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(bits, c.bits);
    ExpectText(v.key_location, c.key_location, "key_location");
    ExpectText(v.verify_location, c.verify_location, "verify_location");
    EXPECT_EQ(v.length, c.length);
    ExpectText(v.vold_label, c.vold_label, "vold_label");
    EXPECT_EQ(v.vold_partition, c.vold_partition);
    EXPECT_EQ(v.swap_priority, c.swap_priority);
    EXPECT_EQ(v.zram_bytes, c.zram_bytes);
    ExpectText(v.secure_boot, c.secure_boot, "secure_boot");
    // When an option is repeated the later value stays, as the "encryptable=a,encryptable=b" case
    // shows with "b".
    ExpectText(v.previous_mountpoint, c.previous_mountpoint, "previous_mountpoint");
    EXPECT_EQ(Klog(), c.klog);
    FreeValues(&v);
  }
}

// --- reading the file ---

struct BadFileCase {
  const char* name;
  const char* content;
  const char* klog;
};

// One malformed line rejects the whole table, even after good lines, and the message names the
// first field that is missing. A file with only comments and blanks is also a failure, not an
// empty table.
TEST_F(FstabTest, BadFilesGiveNoTableAndTheirLine) {
  const BadFileCase cases[] = {
      {"empty", "", "<3>fs_mgr: No entries found in fstab\n"},
      {"comments and blanks", "# c\n\n   \n\t# indented comment\n#/dev/x /x ext4 rw wait\n",
       "<3>fs_mgr: No entries found in fstab\n"},
      {"one field", "/dev/block/a\n", "<3>fs_mgr: Error parsing mount_point\n"},
      {"two fields", "/dev/block/a /a\n", "<3>fs_mgr: Error parsing fs_type\n"},
      {"three fields", "/dev/block/a /a ext4\n", "<3>fs_mgr: Error parsing mount_flags\n"},
      {"four fields", "/dev/block/a /a ext4 rw\n", "<3>fs_mgr: Error parsing fs_mgr_options\n"},
      {"bad line after good ones", "/dev/a /a ext4 rw wait\n/dev/b /b\n", "<3>fs_mgr: Error parsing fs_type\n"},
      {"blanks only after the newline removal", " \t \n", "<3>fs_mgr: No entries found in fstab\n"},
  };
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearKlog();
    // The temporary path string lives until the end of the full expression, so the pointer stays
    // valid during the read.
    EXPECT_EQ(fstab_read(WriteTable(c.content).c_str()), nullptr);
    EXPECT_EQ(Klog(), c.klog);
  }
  ClearKlog();
  std::string missing = dir_ / "missing.fstab";
  EXPECT_EQ(fstab_read(missing.c_str()), nullptr);
  EXPECT_EQ(Klog(), "<3>fs_mgr: Cannot open file " + missing + "\n");
}

TEST_F(FstabTest, ReadsEntriesInFileOrder) {
  std::string path = WriteTable(
      "# recovery table\n"
      "\n"
      "/dev/block/by-name/system  /system  ext4  ro,noatime,context=u:object_r:x:s0  wait\n"
      "  \t# an indented comment\n"
      "\t/dev/block/by-name/cache\t\t/cache ext4 nosuid,nodev wait,check extra columns\n"
      "/dev/block/by-name/userdata /data ext4 noatime,nosuid,nodev "
      "wait,check,encryptable=footer,length=-16384\n"
      "/dev/block/mmcblk1p1 /sdcard vfat defaults voldmanaged=sdcard:auto");
  Fstab* t = fstab_read(path.c_str());
  ASSERT_NE(t, nullptr);
  // This has to stop the test on a mismatch, since the code below indexes the entries directly.
  ASSERT_EQ(t->entry_count, 4);
  EXPECT_STREQ(t->fstab_path, path.c_str());

  const FstabEntry& sys = t->entries[0];
  EXPECT_STREQ(sys.mount_source, "/dev/block/by-name/system");
  EXPECT_STREQ(sys.mount_point, "/system");
  EXPECT_STREQ(sys.fs_type, "ext4");
  EXPECT_EQ(sys.mount_flags, 0x401u);
  // "ro" and "noatime" have moved into the flags; only the option without a keyword stays as text.
  EXPECT_STREQ(sys.mount_data, "context=u:object_r:x:s0");
  EXPECT_EQ(sys.mgr_flags, 0x1u);
  EXPECT_EQ(sys.vold_partition, -1);
  EXPECT_EQ(sys.swap_priority, -1);

  const FstabEntry& cache = t->entries[1];
  EXPECT_STREQ(cache.mount_source, "/dev/block/by-name/cache");
  EXPECT_STREQ(cache.mount_point, "/cache");
  EXPECT_EQ(cache.mount_flags, 0x6u);
  // With nothing left over the entry holds null, whereas parse_flag_list itself yields an empty
  // string.
  EXPECT_EQ(cache.mount_data, nullptr);
  EXPECT_EQ(cache.mgr_flags, 0x3u);

  const FstabEntry& data = t->entries[2];
  EXPECT_STREQ(data.key_location, "footer");
  EXPECT_EQ(data.length, -16384);
  // wait 0x1, check 0x2, encryptable 0x4 and length 0x20 add up to 0x27.
  EXPECT_EQ(data.mgr_flags, 0x27u);

  const FstabEntry& card = t->entries[3];  // the last line has no newline
  EXPECT_STREQ(card.mount_point, "/sdcard");
  EXPECT_STREQ(card.vold_label, "sdcard");
  EXPECT_EQ(card.vold_partition, -1);
  EXPECT_EQ(Klog(), "");
  fstab_free(t);
}

// The last line is over 25,000 characters long and comes after 5000 ordinary ones, so neither line
// length nor entry count may have a small fixed limit.
TEST_F(FstabTest, OverlongAndNumerousLinesAreHandledWhole) {
  std::string long_mount_options = "ro," + std::string(5000, 'm');
  std::string long_key(20000, 'k');
  std::string content;
  for (int i = 0; i < 5000; ++i)
    content += "/dev/block/p" + std::to_string(i) + " /v" + std::to_string(i) + " ext4 rw wait\n";
  content += "/dev/block/big /big ext4 " + long_mount_options + " encryptable=" + long_key + "\n";
  Fstab* t = fstab_read(WriteTable(content).c_str());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->entry_count, 5001);
  EXPECT_STREQ(t->entries[4999].mount_point, "/v4999");
  const FstabEntry& big = t->entries[5000];
  EXPECT_EQ(big.mount_flags, 0x1u);
  // The leftover mount options are cut to the 1024-byte buffer, less the
  // character dropped as the supposed trailing comma.
  ASSERT_NE(big.mount_data, nullptr);
  EXPECT_EQ(std::string(big.mount_data), std::string(1022, 'm'));
  // Unlike the leftover mount options, a value such as the key location is kept at its full 20,000
  // characters.
  EXPECT_EQ(std::string(big.key_location), long_key);
  fstab_free(t);
}

// A mount point matches when the path starts with it and then ends or continues with a slash:
// "/data" covers "/data/media" but not "/database". The same rule applies to "/", so "//x" finds
// the root entry and "/x" finds none. For the duplicate "/cache" the earlier entry wins.
TEST_F(FstabTest, FindEntryStopsAtPathComponentBoundaries) {
  std::string path = WriteTable(
      "/dev/r / ext4 ro wait\n"
      "/dev/d /data ext4 rw wait\n"
      "/dev/c /cache ext4 rw wait\n"
      "/dev/c2 /cache ext4 rw wait\n");
  Fstab* t = fstab_read(path.c_str());
  ASSERT_NE(t, nullptr);
  struct Case {
    const char* path;
    int entry;  // -1: none
  };
  const Case cases[] = {
      {"/data", 1}, {"/data/media", 1}, {"/database", -1}, {"/", 0}, {"//x", 0}, {"/x", -1},
      {"/cache/recovery", 2}, {"/cacheX", -1}, {"/cache", 2}, {"", -1}, {"/dat", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FstabEntry* e = fstab_find_entry(t, c.path);
    // Comparing addresses shows that the result points into the table itself and tells the two
    // "/cache" entries apart.
    EXPECT_EQ(e, c.entry < 0 ? nullptr : &t->entries[c.entry]);
  }
  EXPECT_EQ(fstab_find_entry(nullptr, "/data"), nullptr);
  fstab_free(t);
}

TEST_F(FstabTest, AddedEntryHoldsCopiesAndZeroes) {
  Fstab* t = fstab_read(WriteTable("/dev/c /cache ext4 rw wait,length=4096\n").c_str());
  ASSERT_NE(t, nullptr);
  std::string mp = "/tmp", type = "ramdisk", source = "ramdisk";
  ASSERT_EQ(fstab_add_entry(t, mp.c_str(), type.c_str(), source.c_str()), 0);
  mp[1] = 'X';  // the entry keeps its own copies
  ASSERT_EQ(t->entry_count, 2);
  const FstabEntry& e = t->entries[1];
  EXPECT_STREQ(e.mount_point, "/tmp");
  EXPECT_STREQ(e.fs_type, "ramdisk");
  EXPECT_STREQ(e.mount_source, "ramdisk");
  EXPECT_EQ(e.mount_flags, 0u);
  EXPECT_EQ(e.mgr_flags, 0u);
  EXPECT_EQ(e.length, 0);
  // An added entry is zero-filled, so this is 0 here, while an entry read from a file without the
  // option has -1. Code that tests for "not given" has to allow for both.
  EXPECT_EQ(e.vold_partition, 0);
  EXPECT_EQ(e.swap_priority, 0);
  EXPECT_EQ(e.key_location, nullptr);
  // Adding must leave the entries already in the table intact.
  EXPECT_EQ(t->entries[0].length, 4096);
  EXPECT_EQ(fstab_find_entry(t, "/tmp/update.zip"), &t->entries[1]);
  EXPECT_EQ(fstab_add_entry(nullptr, "/x", "ext4", "/dev/x"), -1);
  fstab_free(t);
  fstab_free(nullptr);
}

// --- the slot suffix ---

const char* SlotA(const char* key) { return strcmp(key, "ro.boot.slot_suffix") == 0 ? "_a" : nullptr; }

// Builds a misc image of `size` bytes that starts with a boot message and is zero after it. A size
// below the record's cuts the record short, which gives the short-read case.
std::string MiscImage(const std::string& suffix_bytes, size_t size = sizeof(BootloaderMessage) + 512) {
  std::string image(size, '\0');
  BootloaderMessage msg{};
  strcpy(msg.command, "boot-recovery");
  std::string full(reinterpret_cast<const char*>(&msg), sizeof msg);
  // The suffix is placed by offset in a byte string, so it may contain a NUL or run beyond its
  // field, which a copy into the field could not do. Bytes running past the record make `full`
  // longer.
  full.replace(offsetof(BootloaderMessage, slot_suffix), suffix_bytes.size(), suffix_bytes);
  // Taking the smaller length keeps the image at exactly `size` bytes in both directions.
  image.replace(0, std::min(size, full.size()), full.substr(0, std::min(size, full.size())));
  return image;
}

// The misc entry names a device that doesn't exist, so trying to open it would log an error; the
// empty log shows that the property was enough. Only entries marked slotselect get "_a" appended.
TEST_F(FstabTest, SlotSuffixFromThePropertyLeavesMiscUnread) {
  property_set_source(SlotA);
  std::string path = WriteTable(
      "/dev/block/by-name/misc /misc emmc defaults defaults\n"  // the device does not exist
      "/dev/block/by-name/system /system ext4 ro wait,slotselect\n"
      "/dev/block/by-name/cache /cache ext4 rw wait\n"
      "/dev/block/by-name/boot /boot emmc defaults slotselect\n");
  Fstab* t = fstab_read(path.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->entries[0].mount_source, "/dev/block/by-name/misc");
  EXPECT_STREQ(t->entries[1].mount_source, "/dev/block/by-name/system_a");
  EXPECT_STREQ(t->entries[2].mount_source, "/dev/block/by-name/cache");
  EXPECT_STREQ(t->entries[3].mount_source, "/dev/block/by-name/boot_a");
  EXPECT_EQ(Klog(), "");
  fstab_free(t);
}

// The table has no misc entry and no property is set, so looking for a suffix would fail and leave
// a message.
TEST_F(FstabTest, WithoutSlotselectNeitherPropertyNorMiscIsConsulted) {
  Fstab* t = fstab_read(WriteTable("/dev/block/by-name/system /system ext4 ro wait\n").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->entries[0].mount_source, "/dev/block/by-name/system");
  EXPECT_EQ(Klog(), "");
  fstab_free(t);
}

struct MiscCase {
  const char* name;
  bool misc_entry;
  std::string image;  // empty: no file at the misc path
  bool directory;     // the misc path is a directory (reading fails)
  const char* suffix;  // null: the read fails
  std::string klog;   // with "MISC" standing for the misc path
};

TEST_F(FstabTest, SlotSuffixFromMisc) {
  // These two lines end every failure, after the line for the cause if there is one. An empty
  // suffix has no cause line of its own but still fails the read.
  const std::string kTail =
      "<3>fs_mgr: Error determining slot_suffix\n<3>fs_mgr: Error updating for slotselect\n";
  const std::string long_suffix(300, 's');  // runs past the field into the reserved bytes
  const MiscCase cases[] = {
      {"suffix _b", true, MiscImage(std::string("_b\0", 3)), false, "_b", ""},
      {"exactly 1088 bytes", true, MiscImage(std::string("_a\0", 3), 1088), false, "_a", ""},
      {"no NUL up to the end of the record", true, MiscImage(long_suffix), false,
       "sssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss", ""},
      {"empty suffix", true, MiscImage(std::string("\0", 1)), false, nullptr, kTail},
      {"no /misc entry", false, "", false, nullptr, "<3>fs_mgr: Error finding misc partition\n" + kTail},
      {"misc missing", true, "", false, nullptr,
       "<3>fs_mgr: Error opening misc partition \"MISC\" (No such file or directory)\n" + kTail},
      {"misc shorter than the record", true, MiscImage("_a", 1087), false, nullptr,
       "<3>fs_mgr: Error reading bootloader_message (Success)\n" + kTail},
      {"misc is a directory", true, std::string(), true, nullptr,
       "<3>fs_mgr: Error reading bootloader_message (Is a directory)\n" + kTail},
  };
  int n = 0;
  for (const MiscCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearKlog();
    // Each case has its own path, so a file left by an earlier one can't turn up in the "missing"
    // case or block the mkdir.
    std::string misc = dir_ / ("misc" + std::to_string(n++));
    if (c.directory) {
      ASSERT_EQ(mkdir(misc.c_str(), 0755), 0);
    } else if (!c.image.empty()) {
      WriteFile(misc, c.image);
    }
    // The slotselect entry stands before the misc entry, so the suffix can be resolved only once
    // the whole table has been read.
    std::string content = "/dev/block/by-name/system /system ext4 ro wait,slotselect\n";
    content += c.misc_entry ? misc + " /misc emmc defaults defaults\n"
                            : std::string("/dev/block/by-name/para /para emmc defaults defaults\n");
    Fstab* t = fstab_read(WriteTable(content).c_str());
    std::string klog = c.klog;
    // The real path is known only at run time, so it replaces the four-letter placeholder here.
    if (size_t at = klog.find("MISC"); at != std::string::npos) klog.replace(at, 4, misc);
    EXPECT_EQ(Klog(), klog);
    if (!c.suffix) {
      EXPECT_EQ(t, nullptr);
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t->entries[0].mount_source), "/dev/block/by-name/system" + std::string(c.suffix));
    fstab_free(t);
  }
}

}  // namespace
