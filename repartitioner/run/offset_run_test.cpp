// Whole runs on disks past 4 GiB, where the offsets, sizes and block counts
// of a run pass 32 bits: a raw partition of over 4 GiB saved and written
// back at its new place, partitions that start past 4 GiB and move, a
// userdata whose image passes 2 GiB, the free-space check of a backup
// directory with more than 4 GiB free (enough, and too little), and the
// check run of a disk whose main table is damaged, so that the copy at its
// end (past 4 GiB) is the one read. Every kept byte is checked by hashes.
//
// The program under test is the built repartitioner, or the one given with
// --binary (a device build), started behind the words given with --prefix
// (its emulator):
//
//   offset_run_test --binary build/armhf/repartitioner/repartitioner --prefix qemu-arm
//
// A 32-bit build without large-file support fails here: its fstat of an
// image past 2 GiB fails, and its open and lseek past 2 GiB on a device.

#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "testsupport.h"

namespace {

using namespace devworld;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kFourGiB = uint64_t{4} << 30;

// The program under test and the words before it (from the command line).
std::string g_binary;
std::vector<std::string> g_prefix;

// The raw partition of over 4 GiB, in front of system.
constexpr char kVendor[] = "vendor";
constexpr uint64_t kVendorMiB = 4600;

// Worlds on the machine's disk (not in memory): sparse disks of 6 GiB and
// more, and a backup directory on an ext4 over a file, several GiB large.
class LargeDisk : public FullRun, public testing::WithParamInterface<unsigned> {
 protected:
  void TearDown() override { world_.reset(); }

  Scenario Base(uint64_t disk_mib, uint64_t backup_mib) {
    Scenario s;
    s.options.sector_size = GetParam();
    s.options.disk_mib = disk_mib;
    s.options.store_dir = dir_.path();
    s.options.backup = WorldOptions::Backup::kExt4;
    s.options.backup_mib = backup_mib;
    s.options.binary = g_binary;
    s.options.prefix = g_prefix;
    return s;
  }

  // vendor (4600 MiB, random bytes, kept) in front of system, on a 7 GiB
  // disk: system, cache and userdata start past 4 GiB; uboot grows by
  // 1 MiB, so every partition after it moves.
  Scenario VendorMoves(uint64_t backup_mib) {
    Scenario s = Base(7168, backup_mib);
    EXPECT_TRUE(SetPartition(&s.options.parts, kVendor, kVendorMiB));
    s.layout = Resized(MatchingLayout(s.options.parts), "uboot", 2);
    s.expected.layout = s.layout;
    s.expected.unchanged = KeptRaw(s.options.parts);
    return s;
  }

  uint64_t StartByte(const std::string& name) const {
    const Table table = world_->ReadTable();
    const TableEntry* e = table.Find(name);
    return e ? e->first * world_->sector_size() : 0;
  }

  uint64_t BackupDirFree() const {
    struct statfs fs {};
    if (statfs(world_->backup_dir().c_str(), &fs) != 0) return 0;
    return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
  }

  testsupport::TempDir dir_;
};

// The size the run logged for the image it wrote back into `name`.
uint64_t RestoredBytes(const RunOutcome& r, const std::string& name) {
  std::regex line("\\.bak\\." + name + "\\.img  filesize is ([0-9]+) Bytes");
  std::smatch m;
  return std::regex_search(r.log, m, line) ? std::strtoull(m[1].str().c_str(), nullptr, 10) : 0;
}

TEST_P(LargeDisk, RawPartitionOverFourGiBSavedAndWrittenBackPastFourGiB) {
  Scenario s = VendorMoves(5632);
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  for (const char* name : {"system", "cache", "userdata"}) ASSERT_GT(StartByte(name), kFourGiB) << name;
  // The free-space check passes with more than 4 GiB free.
  ASSERT_GT(BackupDirFree(), kVendorMiB * kMiB);
  RunOutcome r = Run();
  EXPECT_EQ(RestoredBytes(r, kVendor), kVendorMiB * kMiB) << r.log;
  ExpectConverged(r, s.expected);
  for (const char* name : {"system", "cache", "userdata"}) EXPECT_GT(StartByte(name), kFourGiB) << name;
}

// More than 4 GiB free, yet less than the 4.5 GiB and more that the run
// must save: refused before anything is written. A need or a free size cut
// to 32 bits would pass the check and fail later, with the flag set.
TEST_P(LargeDisk, BackupDirectoryOverFourGiBFreeButTooSmall) {
  Scenario s = VendorMoves(4500);
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->SetFlagFile("repart_flag=0\n");
  uint64_t free_bytes = BackupDirFree();
  ASSERT_GT(free_bytes, kFourGiB);
  ASSERT_LT(free_bytes, kVendorMiB * kMiB);
  RunOutcome r = Run();
  EXPECT_EQ(r.status, 3) << r.log;
  EXPECT_TRUE(r.Logged("CheckFreeSpaceEnough: There has no enough size in backup dir\n")) << r.log;
  EXPECT_EQ(world_->FlagFile(), "repart_flag=0\n");
  EXPECT_EQ(world_->Images(), std::vector<std::string>{});
  std::set<std::string> others = RawPartitions(s.options.parts);
  others.insert({"system", "cache"});
  ExpectDiskUntouched(others);
}

// userdata holds 2.2 GiB of files: its image, shrunk to what it uses,
// passes 2 GiB (and its block count the range of a 32-bit signed size).
TEST_P(LargeDisk, UserdataImageOverTwoGiB) {
  // resize2fs's estimate of the smallest size, and so the image, is about
  // twice the data here.
  Scenario s = Base(6144, 5632);
  s.layout = Resized(MatchingLayout(), "uboot", 2);
  s.expected.layout = s.layout;
  s.expected.unchanged = KeptRaw();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  ASSERT_TRUE(world_->Boot());
  ASSERT_TRUE(world_->WriteFileThere("userdata", "media/0/big/start.txt", "a large file follows\n"));
  // Random MiBs at both ends and in the middle, zeros (allocated) between.
  ASSERT_EQ(testsupport::Run("f=/data/media/0/big/large.bin && { head -c 1048576 /dev/urandom; "
                             "head -c 1152385024 /dev/zero; head -c 1048576 /dev/urandom; "
                             "head -c 1152385024 /dev/zero; head -c 1048576 /dev/urandom; } > $f && sync")
                .status,
            0);
  ASSERT_TRUE(world_->EndBoot());
  RunOutcome r = Run();
  EXPECT_GT(RestoredBytes(r, "userdata"), uint64_t{2} << 30) << r.log;
  ExpectConverged(r, s.expected);
}

// The main header damaged: the check run takes the table from the copy at
// the end of the disk, past 4 GiB, and writes nothing.
TEST_P(LargeDisk, CheckRunReadsTheBackupCopyPastFourGiB) {
  struct Case {
    const char* what;
    uint64_t uboot_mib;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"layout as on the disk", 1, 1, "change_pos=-1\n"},
      {"uboot grows", 2, 2, "change_pos=0\n"},
  };
  Scenario s = Base(6144, 64);
  s.layout = MatchingLayout();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  ASSERT_GT(world_->ReadTable().last_usable * world_->sector_size(), kFourGiB);
  // The header's CRC field (offset 16 of LBA 1), through the disk's node.
  ASSERT_EQ(testsupport::Run("printf '\\336\\255\\276\\357' | dd of=" + world_->disk() + " bs=1 seek=" +
                             std::to_string(world_->sector_size() + 16) + " conv=notrunc,fsync 2>/dev/null")
                .status,
            0);
  std::string damaged = world_->HashTableRegions();
  ASSERT_NE(damaged, world_->kept().table_regions);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world_->WriteLayout(Resized(MatchingLayout(), "uboot", c.uboot_mib));
    RunOutcome r = world_->Check();
    EXPECT_EQ(r.status, c.status) << r.log;
    EXPECT_TRUE(r.Logged(c.line)) << r.log;
    EXPECT_EQ(world_->HashTableRegions(), damaged);
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LargeDisk, testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

}  // namespace

// GoogleTest takes its own flags first; --binary PATH and --prefix WORD
// (repeatable) name the program under test.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--binary" && i + 1 < argc) {
      g_binary = argv[++i];
    } else if (arg == "--prefix" && i + 1 < argc) {
      g_prefix.push_back(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [gtest flags] [--binary PATH [--prefix WORD]...]\n", argv[0]);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
