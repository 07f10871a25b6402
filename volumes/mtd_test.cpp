/*
 * Tests how the /proc/mtd partition list is parsed and looked up, how flash blocks are erased and
 * how partitions are mounted. The parse cases hand text straight to mtd_parse with a table of
 * their own, while the scan test goes through a file and the shared table that mtd_find searches.
 * The erase tests open a writer on a plain file or fifo, set its position with lseek, erase, and
 * close it. The mount tests put an ext4 image on a loop device and compare the result, the printed
 * lines and the options the kernel lists.
 */
#include "mtd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// It does not start with mtd and a number, so the parse makes no record of it. Its 31 bytes still
// count towards the 2047 that a scan reads.
const char kHeading[] = "dev:    size   erasesize  name\n";

// Owns the names that mtd_parse leaves in the records: they are heap strings, released with free
// when the table goes.
struct Table {
  Table() {
    // Index -1 with a null name marks an empty record. The null also lets the destructor run over
    // records that no parse has filled, since free does nothing on null.
    for (MtdPart& p : parts) p = MtdPart{-1, 0, 0, nullptr};
  }
  ~Table() {
    for (MtdPart& p : parts) free(p.part_name);
  }
  MtdPart parts[kMtdMaxParts];
};

// The sizes are plain numbers, while the text has them in hexadecimal with or without 0x: 00a00000
// is expected as 10485760 and 10 as 16.
struct Expected {
  int index;
  uint32_t size;
  uint32_t erase_size;
  const char* name;
};

// The count is of records in use afterwards, not of lines accepted: two lines for mtd5 give 1.
struct ParseCase {
  const char* name;
  std::string text;
  int count;
  std::vector<Expected> parts;  // every other record stays empty
};

TEST(MtdParse, Cases) {
  // Must outlive the cases below, because the expected name is a bare pointer into this string.
  const std::string name63(63, 'n');
  const ParseCase cases[] = {
      {"heading only", kHeading, 0, {}},
      {"empty", "", 0, {}},
      {"one partition", std::string(kHeading) + "mtd3: 00a00000 00020000 \"cache\"\n", 1,
       {{3, 10485760, 131072, "cache"}}},
      {"several, no final newline",
       std::string(kHeading) + "mtd0: 00100000 00020000 \"misc\"\nmtd1: 0x08000000 00020000 \"system\"", 2,
       {{0, 0x100000, 0x20000, "misc"}, {1, 0x8000000, 0x20000, "system"}}},
      {"device numbers outside 0..31 are left out",
       "mtd32: 1 1 \"a\"\nmtd99: 1 1 \"b\"\nmtd-1: 1 1 \"c\"\nmtd4294967297: 1 1 \"d\"\n"
       "mtd99999999999999999999: 1 1 \"e\"\nmtd31: 2 1 \"last\"\n",
       1, {{31, 2, 1, "last"}}},
      {"name cut to 63 characters", "mtd2: 10 1 \"" + std::string(100, 'n') + "\"\n", 1,
       {{2, 16, 1, name63.c_str()}}},
      {"name without closing quote ends with its line", "mtd2: 10 1 \"abc\nmtd3: 10 1 \"def\"\n", 2,
       {{2, 16, 1, "abc"}, {3, 16, 1, "def"}}},
      {"malformed lines", "mtd: 1 1 \"a\"\nmtd1 1 1 \"a\"\nmtd1: x 1 \"a\"\nmtd1: 1 1 a\nmtd1: 1 1 \"\"\nxmtd1: 1 1 \"a\"\n",
       0, {}},
      {"repeated device number: the later line wins", "mtd5: 1 1 \"a\"\nmtd5: 2 2 \"b\"\n", 1, {{5, 2, 2, "b"}}},
  };
  // One table serves all the cases in turn, so a record that a parse fails to clear shows up in
  // the next case. For example, mtd3 from "one partition" must be empty again after "several, no
  // final newline".
  Table t;
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mtd_parse(c.text.data(), c.text.size(), t.parts), c.count);
    // Walks all the records rather than the expected ones alone, so that a record filled by
    // mistake is found too.
    for (int i = 0; i < kMtdMaxParts; ++i) {
      const Expected* e = nullptr;
      for (const Expected& x : c.parts)
        if (x.index == i) e = &x;
      if (!e) {
        EXPECT_EQ(t.parts[i].device_index, -1) << i;
        EXPECT_EQ(t.parts[i].part_name, nullptr) << i;
        continue;
      }
      EXPECT_EQ(t.parts[i].device_index, i);
      EXPECT_EQ(t.parts[i].total_size, e->size);
      EXPECT_EQ(t.parts[i].erase_block_size, e->erase_size);
      // A missing name ends the whole test here, and the cases after it do not run.
      ASSERT_NE(t.parts[i].part_name, nullptr);
      EXPECT_STREQ(t.parts[i].part_name, e->name);
    }
  }
}

TEST(MtdScan, ReadsAtMost2047BytesAndRefillsTheTable) {
  TempDir dir;
  std::string path = dir / "mtd";
  WriteFile(path, std::string(kHeading) + "mtd3: 00a00000 00020000 \"cache\"\n");
  ASSERT_EQ(mtd_scan_file(path.c_str()), 1);
  const MtdPart* cache = mtd_find("cache");
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->device_index, 3);
  EXPECT_EQ(cache->total_size, 10485760u);
  // Neither a shorter nor a longer name may match "cache": the lookup compares whole names.
  EXPECT_EQ(mtd_find("cach"), nullptr);
  EXPECT_EQ(mtd_find("cache2"), nullptr);

  // Only the first 2047 bytes are seen: the line that reaches past them is
  // read cut, the ones after are not read.
  std::string text = kHeading;
  // Fills records 0 to 30 and leaves 31 for the cut line. Ten lines of 29 bytes and 21 of 31 make
  // 941, so with the heading the text is 972 bytes long.
  for (int i = 0; i < 31; ++i) {
    std::string line = "mtd" + std::to_string(i) + ": 00100000 00020000 \"p" + std::to_string(i) + "\"\n";
    text += line;
  }
  // The name starts 26 bytes into this line, at offset 998, so 1049 of its 2047 letters fall
  // inside the limit and the closing quote does not. The parse then keeps 63 of them.
  std::string filler = "mtd31: 00100000 00020000 \"" + std::string(2047, 'z') + "\"\n";
  WriteFile(path, text + filler);
  EXPECT_EQ(mtd_scan_file(path.c_str()), 32);  // the cut line still matches: its name is read up to 63 characters
  ASSERT_NE(mtd_find(std::string(63, 'z').c_str()), nullptr);
  EXPECT_EQ(mtd_find("cache"), nullptr);  // the earlier scan's records are gone

  // The mtd1 line starts at offset 3032 (31 + 3000 + 1), past the limit, so the scan succeeds but
  // finds no partition.
  std::string big = kHeading + std::string(3000, '#') + "\nmtd1: 1 1 \"late\"\n";
  WriteFile(path, big);
  EXPECT_EQ(mtd_scan_file(path.c_str()), 0);
  EXPECT_EQ(mtd_find("late"), nullptr);

  // The same file still scans as 0, an empty list. The -1 that follows therefore means that the
  // file could not be opened.
  ASSERT_EQ(mtd_scan_file(path.c_str()), 0);
  EXPECT_EQ(mtd_scan_file((dir / "missing").c_str()), -1);
  EXPECT_EQ(mtd_find("p0"), nullptr);
  // This machine's kernel has no MTD: the real list is missing or empty.
  int real = mtd_scan();
  EXPECT_TRUE(real == -1 || real >= 0);
}

// --- erasing, with a regular file standing in for the character device ---

class MtdErase : public testing::Test {
 protected:
  void SetUp() override {
    device_ = dir_ / "mtd3";
    WriteFile(device_, std::string(4096, 'D'));
    // 0x00a00000 / 0x00020000 gives 80 erase blocks. The block arithmetic uses these figures and
    // not the length of the 4096-byte file behind the writer. No name is needed, as the path is
    // passed separately.
    part_ = MtdPart{3, 0x00a00000, 0x00020000, nullptr};
  }
  TempDir dir_;
  std::string device_;
  // The writer keeps a pointer to this record instead of a copy, so it has to stay alive until the
  // writer is closed.
  MtdPart part_;
};

// Builds the output expected when each block from `from` up to but not including `to` fails to
// erase. From 78 * 131072 to 79 * 131072 it is one line, with 0x009c0000. The step must not be
// zero, or the loop would not end.
std::string EraseFailures(uint64_t from, uint64_t to, uint64_t step) {
  std::string out;
  char line[64];
  for (uint64_t o = from; o < to; o += step) {
    snprintf(line, sizeof line, "mtd: erase failure at 0x%08lx\n", static_cast<unsigned long>(o));
    out += line;
  }
  return out;
}

TEST_F(MtdErase, WholePartitionFromPositionZero) {
  MtdWriter* w = mtd_open_write_device(&part_, device_.c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->partition, &part_);
  testing::internal::CaptureStdout();
  // The regular file answers no flash ioctl: every block is taken for good,
  // and every erase fails, is reported and skipped.
  EXPECT_EQ(mtd_erase_blocks(w, -1), 10485760);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), EraseFailures(0, 10485760, 131072));
  EXPECT_EQ(lseek(w->fd, 0, SEEK_CUR), 0);  // the position is not moved
  EXPECT_EQ(mtd_close_write(w), 0);
  // Erasing goes through ioctls and never writes data, so the file keeps its content.
  EXPECT_EQ(testsupport::ReadFile(device_), std::string(4096, 'D'));
}

TEST_F(MtdErase, CountsAreCheckedAgainstTheBlocksLeft) {
  MtdWriter* w = mtd_open_write_device(&part_, device_.c_str());
  ASSERT_NE(w, nullptr);
  testing::internal::CaptureStdout();
  errno = 0;
  // One block more than the 80 there are. The request is refused as a whole before a block is
  // touched, which is why nothing is printed.
  EXPECT_EQ(mtd_erase_blocks(w, 81), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(mtd_erase_blocks(w, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Two blocks are left from here, 78 and 79.
  ASSERT_EQ(lseek(w->fd, 78 * 131072, SEEK_SET), 78 * 131072);
  testing::internal::CaptureStdout();
  EXPECT_EQ(mtd_erase_blocks(w, 3), -1);
  EXPECT_EQ(mtd_erase_blocks(w, 1), 79 * 131072);
  // Starts at block 78 again, because the erase before it returned the next offset without moving
  // the position. The expected output therefore lists block 78 twice.
  EXPECT_EQ(mtd_erase_blocks(w, -1), 10485760);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            EraseFailures(78 * 131072, 79 * 131072, 131072) + EraseFailures(78 * 131072, 10485760, 131072));

  // A position past the end leaves no block rather than a wrapped count.
  ASSERT_EQ(lseek(w->fd, 20 << 20, SEEK_SET), 20 << 20);
  testing::internal::CaptureStdout();
  // 20 MiB is beyond the 10 MiB partition. Taking all of zero blocks succeeds and returns the
  // position itself, while asking for one block fails.
  EXPECT_EQ(mtd_erase_blocks(w, -1), 20 << 20);
  errno = 0;
  EXPECT_EQ(mtd_erase_blocks(w, 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(mtd_close_write(w), 0);
}

TEST_F(MtdErase, ZeroEraseBlockSizeLeavesNoBlocks) {
  // The number of blocks comes from a division by this size, so zero needs a rule of its own: no
  // blocks. Taking all that are left then returns position 0, and asking for one is refused.
  part_.erase_block_size = 0;
  MtdWriter* w = mtd_open_write_device(&part_, device_.c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(mtd_erase_blocks(w, -1), 0);
  EXPECT_EQ(mtd_erase_blocks(w, 1), -1);
  EXPECT_EQ(mtd_close_write(w), 0);
}

TEST_F(MtdErase, UnseekableDeviceFailsTheEraseAndTheClose) {
  std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  MtdWriter* w = mtd_open_write_device(&part_, fifo.c_str());  // read-write: the open does not wait
  ASSERT_NE(w, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(mtd_erase_blocks(w, -1), -1);
  // The close needs the position as well, so on a fifo it fails in the same way and prints the
  // same message a second time.
  EXPECT_EQ(mtd_close_write(w), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "mtd_erase_blocks: couldn't SEEK_CUR: Illegal seek\n"
            "mtd_erase_blocks: couldn't SEEK_CUR: Illegal seek\n");
}

TEST_F(MtdErase, OpenFailsWithoutTheDevice) {
  // A failed open gives null, so there is no writer to close.
  EXPECT_EQ(mtd_open_write_device(&part_, (dir_ / "missing").c_str()), nullptr);
  // The path of device 3 itself, absent on a machine without MTD.
  if (access("/dev/mtd/mtd3", F_OK) != 0) {
    EXPECT_EQ(mtd_open_write(&part_), nullptr);
  }
}

// --- mounting, with a loop device standing in for the MTD block device ---

class MtdMount : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT_FACILITIES();
    // An empty string means success; otherwise it holds the reason, which the assertion prints.
    // This has to come before the first mount of the test.
    std::string ns = testsupport::EnterPrivateNamespace();
    ASSERT_EQ(ns, "") << ns;
    std::string image = dir_ / "fs.img";
    // The -F makes mke2fs accept a regular file in place of a block device.
    ASSERT_EQ(testsupport::Run("truncate -s 16M '" + image + "' && mke2fs -q -t ext4 -F '" + image + "'").status, 0);
    loop_ = std::make_unique<testsupport::LoopDevice>(image);
    ASSERT_TRUE(loop_->ok());
    mp_ = dir_ / "mnt";
    ASSERT_EQ(mkdir(mp_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // googletest runs TearDown even when SetUp stopped early, and the path is then still empty.
    // The mount has to go before the loop device below it is released.
    if (!mp_.empty()) umount2(mp_.c_str(), MNT_DETACH);
    loop_.reset();
  }
  // Sets the mode of the file system's root directory.
  void SetRootMode(mode_t mode) {
    // The mode is kept in the file system's own root inode, so it must be set while mounted and is
    // found again at the next mount. A chmod before mounting would change the directory
    // underneath.
    ASSERT_EQ(mount(loop_->device().c_str(), mp_.c_str(), "ext4", 0, nullptr), 0);
    ASSERT_EQ(chmod(mp_.c_str(), mode), 0);
    ASSERT_EQ(umount(mp_.c_str()), 0);
  }
  // The options /proc/self/mounts lists for the mount point.
  std::string Options() {
    std::string mounts = testsupport::ReadFile("/proc/self/mounts");
    // The spaces on both sides make the whole mount point column match, so a longer path with the
    // same ending or beginning is not taken for it.
    std::string key = " " + mp_ + " ext4 ";
    size_t at = mounts.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size();
    // Cuts out the column after the key: "rw,nodev 0 0" gives "rw,nodev". An empty result from
    // this helper means that the mount point is not listed.
    return mounts.substr(start, mounts.find(' ', start) - start);
  }
  TempDir dir_;
  // Held by pointer so that TearDown can detach it after the unmount and before dir_ removes the
  // image.
  std::unique_ptr<testsupport::LoopDevice> loop_;
  std::string mp_;
};

TEST_F(MtdMount, ReadWriteMountKeepsGoodPermissions) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(mtd_mount_device(loop_->device().c_str(), mp_.c_str(), "ext4", 0), 0);
  // The root directory that mke2fs makes already has its execute bits, so no permission message
  // appears.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::string options = Options();
  EXPECT_EQ(options.rfind("rw,", 0), 0u) << options;
  for (const char* o : {"nodev", "noatime", "nodiratime"}) EXPECT_NE(options.find(o), std::string::npos) << o;
}

TEST_F(MtdMount, FallsBackToReadOnly) {
  // A read-only loop device of its own (losetup -r): flags set on a shared
  // loop device would outlive its detaching.
  testsupport::CommandResult ro = testsupport::Run("losetup -f --show -r '" + (dir_ / "fs.img") + "'");
  ASSERT_EQ(ro.status, 0) << ro.out;
  std::string device = ro.out.substr(0, ro.out.find('\n'));
  testing::internal::CaptureStdout();
  int rc = mtd_mount_device(device.c_str(), mp_.c_str(), "ext4", 0);
  std::string out = testing::internal::GetCapturedStdout();
  // Has to be read before the unmount, which takes the line out of the list.
  std::string options = Options();
  umount2(mp_.c_str(), MNT_DETACH);
  // TearDown knows only loop_, so this second device is detached here, after its file system is
  // unmounted.
  testsupport::Run("losetup -d " + device);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "Mount " + device + " on " + mp_ + " read-only\n");
  EXPECT_EQ(options.rfind("ro,", 0), 0u) << options;
}

TEST_F(MtdMount, ReadOnlySwitchSkipsTheReadWriteMount) {
  testing::internal::CaptureStdout();
  // The loop device is writable here, so the read-only message can come only from the last
  // argument.
  EXPECT_EQ(mtd_mount_device(loop_->device().c_str(), mp_.c_str(), "ext4", 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Mount " + loop_->device() + " on " + mp_ + " read-only\n");
}

TEST_F(MtdMount, MissingExecuteBitsAreAdded) {
  SetRootMode(0640);
  testing::internal::CaptureStdout();
  EXPECT_EQ(mtd_mount_device(loop_->device().c_str(), mp_.c_str(), "ext4", 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fixing execute permissions for " + mp_ + "\n");
  struct stat st {};
  ASSERT_EQ(stat(mp_.c_str(), &st), 0);
  // 0640 with 0111 added is 0751: the read and write bits stay as they were.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST_F(MtdMount, ExecuteBitsThatCannotBeAddedFailTheMount) {
  // The owner's execute bit alone is not enough: those of group and others are missing. On a
  // read-only mount they cannot be added, so the call fails although the mount itself worked.
  SetRootMode(0700);
  testing::internal::CaptureStdout();
  EXPECT_LT(mtd_mount_device(loop_->device().c_str(), mp_.c_str(), "ext4", 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Mount " + loop_->device() + " on " + mp_ + " read-only\n"
            "Fixing execute permissions for " + mp_ + "\n"
            "Couldn't fix permissions for " + mp_ + ": Read-only file system\n");
}

TEST_F(MtdMount, FailedMountsAreReported) {
  testing::internal::CaptureStdout();
  std::string missing = dir_ / "mtdblock9";
  EXPECT_LT(mtd_mount_device(missing.c_str(), mp_.c_str(), "ext4", 0), 0);
  // Only the number 9 matters for the path, so the name can stay null.
  MtdPart part{9, 1 << 20, 1 << 17, nullptr};
  int rc = mtd_mount(&part, mp_.c_str(), "yaffs2", 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LT(rc, 0);
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "Failed to mount " + missing + " on " + mp_ + ": No such file or directory\n");
  // The partition's block device path is built from its number.
  EXPECT_EQ(out.substr(out.find('\n') + 1).rfind("Failed to mount /dev/block/mtdblock9 on " + mp_ + ": ", 0), 0u)
      << out;
}

}  // namespace
