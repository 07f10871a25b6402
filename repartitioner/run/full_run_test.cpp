// Whole runs of the built repartitioner on a phone's eMMC made of a loop
// disk: the layout changes, the kept partitions must be found byte for byte
// at their new places, user files must survive the shrink, copy and grow of
// userdata, and a run that fails must leave what the next run needs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "testsupport.h"

namespace {

using namespace devworld;

TEST_F(FullRun, NothingToDo) {
  Scenario s;
  s.layout = MatchingLayout();
  // A configured size below the current one is no change either.
  s.layout = Resized(s.layout, "boot", 4);
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  std::string disk = world_->HashImage();
  RunOutcome r = Run();
  EXPECT_EQ(r.status, 1) << r.log;
  EXPECT_TRUE(r.Logged("change_pos=-1\n")) << r.log;
  EXPECT_EQ(world_->BackupEntries(), std::vector<std::string>{});
  EXPECT_EQ(world_->HashImage(), disk);
}

// The main job, on both sector sizes: uboot grows, everything after it
// moves; every kept partition is found at its new place, the early-restore
// partitions are written back first.
class MainScenario : public FullRun, public testing::WithParamInterface<unsigned> {};

TEST_P(MainScenario, EverythingAfterAGrownPartitionMoves) {
  Scenario s = UbootGrows({.sector = GetParam()});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  // Images left by an attempt whose flag was cleared: stale, never adopted.
  std::string stale = world_->backup_dir() + "/.bak.uboot.img";
  ASSERT_EQ(testsupport::Run("head -c 1048576 /dev/urandom > " + stale).status, 0);
  testsupport::WriteFile(world_->backup_dir() + "/.bak.cache.img", "old cache");
  RunOutcome r = Run();
  EXPECT_TRUE(r.Logged("change_pos=0\n")) << r.log;
  EXPECT_TRUE(r.Logged("delete " + stale + " success!\n")) << r.log;
  EXPECT_TRUE(r.Logged("delete " + world_->backup_dir() + "/.bak.cache.img success!\n")) << r.log;
  // Early restore in its table order, then the rest in layout order
  // (system is unpacked, not copied).
  std::vector<std::string> order;
  std::regex restored("RecoveryAPartition:: filepath  " + world_->backup_dir() + "/\\.bak\\.([a-z_0-9]+)\\.img  ");
  for (const std::string& line : LinesWith(r.log, "RecoveryAPartition:: filepath")) {
    std::smatch m;
    if (std::regex_search(line, m, restored)) order.push_back(m[1]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"uboot", "sml", "trustos", "misc", "recovery", "miscdata", "prodnv",
                                             "boot", "l_runtimenv1", "userdata"}))
      << r.log;
  ExpectConverged(r, s.expected);
  // Done is done: the next run has nothing to do and touches nothing.
  std::string disk = world_->HashImage();
  RunOutcome again = Run();
  EXPECT_EQ(again.status, 1) << again.log;
  EXPECT_EQ(world_->HashImage(), disk);
  EXPECT_EQ(world_->FlagFile(), "repart_flag=0\n");
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, MainScenario, testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

// System grows by 8 MiB and moves (logo, before it, grows too). Block based:
// a raw image of the configured size; otherwise the archive of its files.
class SystemGrows : public FullRun, public testing::WithParamInterface<int> {};

TEST_P(SystemGrows, KeptAsImageOrArchive) {
  int block_based = GetParam();
  Scenario s;
  s.layout = Resized(Resized(MatchingLayout(), "logo", 2), "system", 48);
  s.extra = "block_based: " + std::to_string(block_based) + "\n";
  s.expected.layout = s.layout;
  s.expected.unchanged = KeptRaw();
  s.expected.system = block_based ? Expected::System::kRawPrefix : Expected::System::kFiles;
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->Watch(Program::kPack);
  RunOutcome r = Run();
  EXPECT_TRUE(r.Logged("change_pos=9\n")) << r.log;
  EXPECT_EQ(world_->Calls(Program::kPack), block_based ? 0 : 1) << r.log;
  ExpectConverged(r, s.expected);
  if (block_based) {
    EXPECT_EQ(world_->FsckProblems("system"), "");  // the old file system, as it was
  }
}

INSTANTIATE_TEST_SUITE_P(BlockBased, SystemGrows, testing::Values(1, 0),
                         [](const auto& info) { return info.param ? "raw" : "archived"; });

// A partition inserted (persist, new: nothing to keep), one removed (logo),
// and boot, which moves, configured smaller than it is: kept at its size.
TEST_F(FullRun, PartitionInsertedAndRemoved) {
  Scenario s;
  for (const LayoutLine& l : MatchingLayout()) {
    if (l.name == "logo") continue;
    if (l.name == "prodnv") s.layout.push_back({"persist", 4, 1});
    s.layout.push_back(l);
  }
  s.layout = Resized(s.layout, "boot", 4);
  s.expected.layout = Resized(s.layout, "boot", 6);
  s.expected.unchanged = KeptRaw();
  // An image of a partition the layout no longer names is not touched.
  s.expected.images_left = {".bak.logo.img"};
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  testsupport::WriteFile(world_->backup_dir() + "/.bak.logo.img", "logo of an earlier attempt");
  RunOutcome r = Run();
  EXPECT_TRUE(r.Logged("change_pos=3\n")) << r.log;
  ExpectConverged(r, s.expected);
  EXPECT_EQ(testsupport::ReadFile(world_->backup_dir() + "/.bak.logo.img"), "logo of an earlier attempt");
}

// userdata not kept: formatted, empty (ext4), or made by mkfs.f2fs.
class UserdataNotKept : public FullRun, public testing::WithParamInterface<const char*> {};

TEST_P(UserdataNotKept, IsFormatted) {
  Scenario s = UbootGrows({.keep_data = false, .data_fs = GetParam()});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->Watch(Program::kMkfsF2fs);
  RunOutcome r = Run();
  EXPECT_TRUE(r.Logged("Dont't backup userdata partition, need to format userdata partition!\n")) << r.log;
  EXPECT_EQ(world_->Calls(Program::kMkfsF2fs), std::string(GetParam()) == "f2fs" ? 1 : 0);
  ExpectConverged(r, s.expected);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, UserdataNotKept, testing::Values("ext4", "f2fs"),
                         [](const auto& info) { return std::string(info.param); });

// cache kept while it moves, system copied raw, userdata not kept: cache
// holds no file system at its new place until its image is written back,
// so it is mounted only after the restore; its files arrive. Interrupted
// before the restore, the next run finishes the same way.
class CacheKept : public FullRun, public testing::WithParamInterface<unsigned> {};

TEST_P(CacheKept, IsWrittenBackBeforeItIsMounted) {
  Scenario s = UbootGrows({.sector = GetParam(), .keep_data = false, .archive = false, .keep_cache = true});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  RunOutcome r = Run();
  EXPECT_FALSE(r.Logged("need to format cache partition")) << r.log;
  ExpectConverged(r, s.expected);

  ASSERT_TRUE(world_->Reset());
  world_->Arm({Program::kPathWrapper, 1, Fault::kKillsCaller, 0});
  RunOutcome killed = Run();
  ASSERT_NE(killed.status, 4) << killed.log;
  world_->Repair();
  world_->Reboot();
  RunOutcome again = Run();
  ExpectConverged(again, s.expected);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, CacheKept, testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

TEST_F(FullRun, BackupDirectoryTooSmall) {
  Scenario s = UbootGrows();
  s.options.backup_mib = 16;
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->SetFlagFile("repart_flag=0\n");
  struct stat flag_before {};
  ASSERT_EQ(stat(world_->flag_file().c_str(), &flag_before), 0);
  RunOutcome r = Run();
  EXPECT_EQ(r.status, 3) << r.log;
  EXPECT_TRUE(r.Logged("CheckFreeSpaceEnough: There has no enough size in backup dir\n")) << r.log;
  EXPECT_EQ(world_->FlagFile(), "repart_flag=0\n");
  struct stat flag_after {};
  ASSERT_EQ(stat(world_->flag_file().c_str(), &flag_after), 0);
  EXPECT_EQ(flag_after.st_mtim.tv_nsec, flag_before.st_mtim.tv_nsec);
  EXPECT_EQ(flag_after.st_mtim.tv_sec, flag_before.st_mtim.tv_sec);
  EXPECT_EQ(world_->Images(), std::vector<std::string>{});
  // userdata was checked and grown before its size was known; every other
  // byte of the disk is as it was.
  std::set<std::string> others = RawPartitions();
  others.insert({"system", "cache"});
  ExpectDiskUntouched(others);
  world_->Reboot();
  EXPECT_EQ(world_->Files("userdata"), world_->OriginalFiles("userdata"));
}

TEST_F(FullRun, LastPartitionNotUserdata) {
  Scenario s = UbootGrows({.keep_data = false, .archive = false});
  // ..., userdata, cache; userdata is not measured, so the layout step is reached.
  std::swap(s.layout[s.layout.size() - 1], s.layout[s.layout.size() - 2]);
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  std::string data = world_->HashPartition("userdata");
  RunOutcome r = Run();
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(r.Logged("ChangePartition:: Partition change failed, the last partition is cache, should be userdata !!\n"))
      << r.log;
  EXPECT_EQ(world_->FlagFile(), "<absent>");
  std::set<std::string> others = RawPartitions();
  others.insert({"system", "cache"});
  ExpectDiskUntouched(others);
  EXPECT_EQ(world_->HashPartition("userdata"), data);
}

// A table made by another tool with its main entry array at LBA 40, where
// this program's table keeps its first usable block: the new table cannot
// be written there. That is found before userdata is shrunk, any image is
// made or the flag is set; the disk is left exactly as it was.
TEST_F(FullRun, NewTableDoesNotFitTheDisk) {
  Scenario s = UbootGrows();
  s.options.main_array_lba = 40;
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  std::string disk = world_->HashImage();
  RunOutcome r = Run();
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(r.Logged("SaveGPTData :: table does not fit the disk!\n")) << r.log;
  EXPECT_FALSE(r.Logged("CheckFreeSpaceEnough, entry.")) << r.log;
  EXPECT_EQ(world_->FlagFile(), "<absent>");
  EXPECT_EQ(world_->Images(), std::vector<std::string>{});
  EXPECT_EQ(world_->HashImage(), disk);
}

// A resumed run without a boot in between ends where an uninterrupted run
// ends: the same table, byte for byte, and the same kept partitions (whole,
// also where a grown one has more). The world is reset for the comparison.
void ExpectSameAsAnUninterruptedRun(World& world, const Scenario& s) {
  std::string table = world.HashTableRegions();
  std::map<std::string, std::string> raw = world.PartitionHashes(s.expected.unchanged);
  ASSERT_TRUE(world.Reset());
  RunOutcome straight = world.Run();
  ASSERT_EQ(straight.status, 4) << straight.log;
  EXPECT_EQ(world.HashTableRegions(), table);
  EXPECT_EQ(world.PartitionHashes(s.expected.unchanged), raw);
}

// A run with a file open on the mounted /cache: it sets the flag and stops
// before the table write, where it cannot unmount cache.
RunOutcome RunWithCacheBusy(World& world) {
  RunOutcome r;
  int busy = world.Mount("cache", "/cache") ? open("/cache/busy", O_CREAT | O_WRONLY | O_CLOEXEC, 0644) : -1;
  if (busy < 0) {
    r.log = "cache could not be mounted and held busy";
    return r;
  }
  r = world.Run();
  close(busy);
  return r;
}

// /cache busy: the flag is set, the table is not written. The next run,
// with /cache free, adopts the raw images (saving only the system archive
// again) and finishes. This is also the resumed run of the first half:
// flag set, old table, images present.
TEST_F(FullRun, CacheBusyThenResumedBeforeTheTableWrite) {
  Scenario s = UbootGrows();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  RunOutcome r = RunWithCacheBusy(*world_);
  EXPECT_EQ(r.status, 0) << r.log;
  std::string end = "SaveGPTData: unmount cache failed!\n";
  EXPECT_TRUE(r.log.size() >= end.size() && r.log.compare(r.log.size() - end.size(), end.size(), end) == 0)
      << r.log;
  EXPECT_EQ(world_->FlagFile(), "repart_flag=1\n");
  EXPECT_EQ(world_->Images(), s.images);
  std::set<std::string> raw = RawPartitions();
  ExpectDiskUntouched(raw);

  RunOutcome again = Run();
  EXPECT_TRUE(again.Logged("change_pos=0\n")) << again.log;
  // Every raw image still holds its partition and is adopted; the archive
  // of system cannot be compared and is made anew.
  EXPECT_EQ(LinesWith(again.log, "backuppartdata2File:: backup "),
            std::vector<std::string>{"backuppartdata2File:: backup system part."})
      << "images saved again\n" << again.log;
  ExpectConverged(again, s.expected);
  ExpectSameAsAnUninterruptedRun(*world_, s);
}

// The same failure, then a normal boot of the phone before the update
// retries: a file written into userdata (mounted as Android mounts it) and
// bytes changed in misc, which moves. The images no longer hold the truth:
// those two are saved anew, and the new file and bytes arrive at the new
// places.
class BootBetweenRuns : public FullRun, public testing::WithParamInterface<unsigned> {};

TEST_P(BootBetweenRuns, DataChangedBeforeTheTableWriteArrivesAtTheNewPlaces) {
  Scenario s = UbootGrows({.sector = GetParam()});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  RunOutcome r = RunWithCacheBusy(*world_);
  ASSERT_EQ(r.status, 0) << r.log;
  ASSERT_EQ(world_->FlagFile(), "repart_flag=1\n");

  ASSERT_TRUE(world_->Boot());
  ASSERT_TRUE(world_->WriteFileThere("userdata", "media/0/Download/after-the-failure.txt", "written by the phone\n"));
  ASSERT_TRUE(world_->WriteBytes("misc", 8192, std::string("\xde\xad\xbe\xef", 4)));
  ASSERT_TRUE(world_->EndBoot());
  ASSERT_NE(world_->OriginalFiles("userdata").find("./media/0/Download/after-the-failure.txt"), std::string::npos);

  RunOutcome again = Run();
  EXPECT_TRUE(again.Logged("no longer holds what partition misc holds, saving it anew\n")) << again.log;
  EXPECT_TRUE(again.Logged("no longer holds what partition userdata holds, saving it anew\n")) << again.log;
  EXPECT_TRUE(again.Logged("still holds what partition boot holds, adopted\n")) << again.log;
  ExpectConverged(again, s.expected);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, BootBetweenRuns, testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

TEST_F(FullRun, UserdataNoLongerFits) {
  Scenario s;
  s.layout = Resized(MatchingLayout(), "cache", 72);  // userdata: about 120 MiB left
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  RunOutcome r = Run();
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(r.Logged("data partition if changed, can't store backup data!\n")) << r.log;
  EXPECT_EQ(world_->FlagFile(), "<absent>");
  EXPECT_EQ(world_->Images(), std::vector<std::string>{});
  std::set<std::string> others = RawPartitions();
  others.insert({"system", "cache"});
  ExpectDiskUntouched(others);
  world_->Reboot();
  EXPECT_EQ(world_->Files("userdata"), world_->OriginalFiles("userdata"));
}

// A userdata to be kept that cannot be shrunk: its ext4 has stable_inodes
// (resize2fs refuses to shrink it), or no ext4 the tools can read is there
// (encrypted below its file system). The plan says why in its failure, and
// the run refuses for the same reason before it checks userdata: exit 0,
// the disk as it was to the byte, no image, no flag, no program started.
class UnshrinkableUserdata : public FullRun, public testing::WithParamInterface<std::tuple<unsigned, bool>> {};

TEST_P(UnshrinkableUserdata, PlanAndRunRefuseBeforeAnythingIsWritten) {
  const auto [sector, stable_inodes] = GetParam();
  Scenario s = UbootGrows({.sector = sector});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  std::string why;
  if (stable_inodes) {
    const std::string node = std::string(World::ByName()) + "/userdata";
    ASSERT_EQ(testsupport::Run("tune2fs -O stable_inodes " + node + " >/dev/null").status, 0);
    why = "userdata's ext4 has the stable_inodes feature, and resize2fs refuses to shrink it: it cannot be kept";
  } else {
    std::string noise(1 << 20, '\0');
    uint32_t x = 2463534242u;
    for (char& c : noise) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    ASSERT_TRUE(world_->WriteBytes("userdata", 0, noise));
    why = "userdata holds no ext4 file system that e2fsck and resize2fs can read (encrypted below its file system, "
          "or of another kind): it cannot be shrunk and kept";
  }
  for (Program p : {Program::kE2fsck, Program::kResize2fs, Program::kPack}) world_->Watch(p);
  const std::string disk = world_->HashImage();

  const std::string args = " -b " + world_->backup_dir() + " -c " + world_->layout_file() + " -d " + world_->disk();
  const testsupport::CommandResult json = testsupport::Run(world_->binary() + " -p json" + args + " 2>/dev/null");
  EXPECT_EQ(json.status, 0) << json.out;
  EXPECT_NE(json.out.find("\"failure\": \"" + why + "\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"full_run_status\": 0,"), std::string::npos) << json.out;
  const testsupport::CommandResult text = testsupport::Run(world_->binary() + " -p text" + args + " 2>/dev/null");
  EXPECT_NE(text.out.find("The full run would fail (exit 0): " + why + "."), std::string::npos) << text.out;

  RunOutcome r = Run();
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(r.Logged("CacluteUsedSize: " + why + "\n")) << r.log;
  EXPECT_EQ(world_->HashImage(), disk) << "the plan or the run wrote to the disk";
  EXPECT_EQ(world_->FlagFile(), "<absent>");
  EXPECT_EQ(world_->Images(), std::vector<std::string>{});
  for (Program p : {Program::kE2fsck, Program::kResize2fs, Program::kPack})
    EXPECT_EQ(world_->Calls(p), 0) << ProgramName(p);
}

INSTANTIATE_TEST_SUITE_P(SectorsAndCauses, UnshrinkableUserdata,
                         testing::Combine(testing::Values(512u, 4096u), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param) ? "StableInodes" : "NoExt4") + "_" +
                                  std::to_string(std::get<0>(info.param));
                         });

// A flag left set over a table that matches, with no record of what the
// repartition did (an earlier version's, or any other writer's): the run
// does not stop with "nothing to do", and it formats nothing on a guess.
// No image says otherwise, so cache and userdata keep what they hold.
TEST_F(FullRun, FlagSetOverAMatchingTable) {
  Scenario s;
  s.layout = MatchingLayout();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->SetFlagFile("repart_flag=1\n");
  RunOutcome r = Run();
  EXPECT_TRUE(r.Logged("change_pos=-1\n")) << r.log;
  EXPECT_FALSE(r.Logged("SaveGPTData enter!")) << r.log;
  Expected want;
  want.layout = s.layout;
  want.unchanged = RawPartitions();
  want.system = Expected::System::kSame;
  want.cache_kept = true;
  EXPECT_FALSE(r.Logged("need to format")) << r.log;
  ExpectConverged(r, want);
  EXPECT_EQ(world_->HashTableRegions(), world_->kept().table_regions);
}

// The second half: the table is written, the userdata check after its
// write-back fails. Every image is still there; the next run loads the new
// table (nothing to change), writes them all back and finishes.
TEST_F(FullRun, ResumedAfterTheTableWrite) {
  Scenario s = UbootGrows();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->Arm({Program::kE2fsck, 2, Fault::kExit, 4});
  RunOutcome r = Run();
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(r.Logged("CheckFS failed!\n")) << r.log;
  EXPECT_EQ(world_->FlagFile(), "repart_flag=1\n");
  EXPECT_EQ(world_->Images(), s.images);
  EXPECT_EQ(world_->TableProblems(), "");
  ExpectLayout(s.expected.layout);

  world_->Repair();
  RunOutcome again = Run();
  EXPECT_TRUE(again.Logged("change_pos=-1\n")) << again.log;
  EXPECT_FALSE(again.Logged("SaveGPTData enter!")) << again.log;
  EXPECT_EQ(LinesWith(again.log, "backuppartdata2File:: backup "), std::vector<std::string>{}) << again.log;
  ExpectConverged(again, s.expected);
}

// Later in the second half: every partition is written back and userdata
// checked, then resize2fs cannot grow userdata. The record of the
// write-backs holds each of them. The phone may boot before the update
// retries (a file written into userdata, bytes into misc): the next run
// keeps both, only grows userdata, and finishes. Without a boot it writes
// nothing back again and ends exactly where an uninterrupted run ends.
class FailureAfterTheWriteBacks : public FullRun, public testing::WithParamInterface<std::tuple<unsigned, bool>> {};

TEST_P(FailureAfterTheWriteBacks, NextRunKeepsWhatIsThereAndFinishes) {
  const auto [sector, boot] = GetParam();
  Scenario s = UbootGrows({.sector = sector});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  // Calls 1 to 3 measure and shrink userdata before the backup.
  world_->Arm({Program::kResize2fs, 4, Fault::kExit, 1});
  RunOutcome r = Run();
  ASSERT_EQ(r.status, 0) << r.log;
  ASSERT_TRUE(r.Logged("CheckFS: Resize2FS /data failed!\n")) << r.log;
  ASSERT_EQ(world_->FlagFile(), "repart_flag=1\n");
  EXPECT_EQ(world_->TableProblems(), "");
  world_->Repair();

  if (boot) {
    ASSERT_NO_FATAL_FAILURE(BootAndWrite());
  } else {
    world_->Reboot();
  }
  world_->Watch(Program::kMke2fs);
  RunOutcome again = Run();
  const std::string verdict = boot ? "changed since its write-back, kept as it is\n"
                                   : "still holds what its write-back left, not written again\n";
  EXPECT_TRUE(again.Logged("RecoveryAPartition:: misc " + verdict)) << again.log;
  EXPECT_TRUE(again.Logged("RecoveryAPartition:: userdata " + verdict)) << again.log;
  EXPECT_TRUE(again.Logged("RecoveryAPartition:: boot still holds what its write-back left, not written again\n"))
      << again.log;
  EXPECT_EQ(LinesWith(again.log, "recovery write success"), std::vector<std::string>{}) << again.log;
  EXPECT_FALSE(again.Logged("FormatData :: format data success!")) << again.log;
  // system for its archive; cache and userdata are not formatted again
  // (cache's format is recorded: a boot may have written to it since).
  EXPECT_EQ(world_->Calls(Program::kMke2fs), 1) << again.log;
  EXPECT_TRUE(again.Logged("IfNeedFormatPartition :: cache was formatted by this repartition already, kept as it is\n"))
      << again.log;
  // The boot's file and bytes are part of what the world keeps now.
  ExpectConverged(again, s.expected);
  EXPECT_NE(access((world_->backup_dir() + "/.repart_restored").c_str(), F_OK), 0) << "the record is left";
  if (boot) return;

  ExpectSameAsAnUninterruptedRun(*world_, s);
}

INSTANTIATE_TEST_SUITE_P(SectorSizesAndBoot, FailureAfterTheWriteBacks,
                         testing::Combine(testing::Values(512u, 4096u), testing::Bool()), [](const auto& info) {
                           return "sector" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_boot" : "_noboot");
                         });

// The power goes while resize2fs grows userdata after its write-back:
// resize2fs does not survive that, and its first write, to the block that
// holds the superblock, can reach the flash torn (the sector with the
// superblock here reads as zeros; with no backup superblock in a file
// system of one block group, e2fsck cannot mend it). The next run finds
// userdata changed while no end of its grow is recorded: it writes userdata
// again from its image, checks and grows it, and every file is there.
// But when the phone booted after the cut and wrote into userdata (its
// mount count, which e2fsck set to 0, tells), what it holds is the
// phone's: kept, checked and grown. Where the grow ended and failed, the
// record says so, and a later change is the phone's
// (FailureAfterTheWriteBacks).
class GrowCutShort : public FullRun, public testing::WithParamInterface<std::tuple<unsigned, bool>> {};

TEST_P(GrowCutShort, UserdataIsWrittenAgainFromItsImageUnlessThePhoneMountedIt) {
  const auto [sector, boot] = GetParam();
  Scenario s = UbootGrows({.sector = sector});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  // Calls 1 to 3 measure and shrink userdata before the backup; call 4 is
  // the grow after the write-back.
  world_->Arm({Program::kResize2fs, 4, Fault::kKillsCaller, 0});
  RunOutcome r = Run();
  ASSERT_EQ(r.signal, SIGKILL) << r.log;
  ASSERT_EQ(world_->FlagFile(), "repart_flag=1\n");
  world_->Repair();
  if (boot) {
    ASSERT_TRUE(world_->Boot());
    ASSERT_TRUE(world_->WriteFileThere("userdata", "media/0/DCIM/after-the-cut.jpg", "a photo\n"));
    ASSERT_TRUE(world_->EndBoot());
  } else {
    world_->Reboot();
    ASSERT_TRUE(world_->WriteBytes("userdata", 1024 / sector * sector, std::string(sector, '\0')));
  }

  RunOutcome again = Run();
  EXPECT_EQ(again.Logged("RecoveryAPartition:: userdata was cut short in its grow, written again from its image\n"),
            !boot)
      << again.log;
  EXPECT_EQ(again.Logged("RecoveryAPartition:: userdata changed since its write-back, kept as it is\n"), boot)
      << again.log;
  ExpectConverged(again, s.expected);
  world_->Reboot();
  EXPECT_EQ(world_->Files("userdata"), world_->OriginalFiles("userdata"));
  if (boot) {
    EXPECT_NE(world_->Files("userdata").find("./media/0/DCIM/after-the-cut.jpg"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizesAndBoot, GrowCutShort, testing::Combine(testing::Values(512u, 4096u), testing::Bool()),
                         [](const auto& info) {
                           return "sector" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_boot" : "_noboot");
                         });

// An earlier attempt was cut off inside the table write, after the main
// array and before the main header: the main header's array checksum no
// longer matches. The resumed run reads the table from the backup copy and
// must write both copies again.
TEST_F(FullRun, ResumedRunRewritesAHalfWrittenTable) {
  Scenario s = UbootGrows();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  unsigned ss = world_->sector_size();
  std::string old_main_header;
  {
    int fd = open(world_->image().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    old_main_header.resize(ss);
    ASSERT_EQ(pread(fd, old_main_header.data(), ss, ss), static_cast<ssize_t>(ss));
    close(fd);
  }
  world_->Arm({Program::kUnpack, 1, Fault::kExit, 1});
  RunOutcome r = Run();
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(world_->FlagFile(), "repart_flag=1\n");
  {
    int fd = open(world_->image().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, old_main_header.data(), ss, ss), static_cast<ssize_t>(ss));
    fsync(fd);
    close(fd);
  }
  ASSERT_NE(world_->TableProblems(), "");

  world_->Repair();
  world_->Reboot();
  RunOutcome again = Run();
  EXPECT_TRUE(again.Logged("change_pos=-1\n")) << again.log;
  ExpectConverged(again, s.expected);
}

// A backup directory so long that an image path would not fit in 255
// characters (the flag file's does): the backup phase refuses before it
// writes anything.
TEST_F(FullRun, ImagePathTooLong) {
  Scenario s = UbootGrows();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  std::string dir = world_->backup_dir() + "/";
  dir += std::string(237 - dir.size(), 'd');
  ASSERT_EQ(dir.size(), 237u);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string data = world_->HashPartition("userdata");
  RunOutcome r = world_->RunWithBackupDir(dir);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_FALSE(r.Logged("CheckFreeSpaceEnough, entry.")) << r.log;  // refused before userdata is measured
  EXPECT_EQ(testsupport::Run("ls -A " + dir).out, "") << r.log;
  std::set<std::string> all = RawPartitions();
  all.insert({"system", "cache"});
  ExpectDiskUntouched(all);
  EXPECT_EQ(world_->HashPartition("userdata"), data);
}

}  // namespace
