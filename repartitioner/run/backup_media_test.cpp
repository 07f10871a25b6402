// Whole runs with the backup directory on a phone's SD card: FAT32 (the
// device world's stand-in, files up to 4 GiB - 1 bytes, no holes) and
// exFAT. Every image of the sample phone fits below FAT32's maximum: the
// run saves, relayouts, restores and finishes as on any other directory,
// also when it is stopped before the table is written or after it.
// With the stand-in's files scaled down to 4 MiB - 1 byte, every image
// larger than that (boot, recovery, system copied raw, userdata) is kept in
// pieces, and a run cut short before the table is written, or after it, is
// finished by the next one from those pieces.

#include <gtest/gtest.h>

#include <ostream>
#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "fixture.h"
#include "testsupport.h"

namespace {

using namespace devworld;

struct Medium {
  WorldOptions::Backup kind;
  const char* name;
  const char* fs_type;  // the backup directory's mount type as findmnt names it
};

void PrintTo(const Medium& m, std::ostream* os) { *os << m.name; }

// The sample phone's relayout with its backup directory on the medium;
// skipped where the medium cannot be had here.
class BackupMedia : public FullRun, public testing::WithParamInterface<Medium> {
 protected:
  void SetUp() override {
    FullRun::SetUp();
    if (IsSkipped()) return;
    const Medium& m = GetParam();
    std::string missing = World::MissingBackup(m.kind);
    if (!missing.empty()) GTEST_SKIP() << "SKIPPED (no " << m.name << " backup directory here): " << missing;
    scenario_ = UbootGrows();
    scenario_.options.backup = m.kind;
    ASSERT_NO_FATAL_FAILURE(MakeWorld(scenario_));
    EXPECT_EQ(host::Trim(testsupport::Run("findmnt -no FSTYPE " + world_->backup_dir()).out), m.fs_type);
  }

  Scenario scenario_;
};

TEST_P(BackupMedia, AWholeRunConverges) {
  // The backup phase alone first: the images are on the medium, whole.
  world_->Arm({Program::kUnpack, 1, Fault::kExit, 1});
  RunOutcome first = Run();
  ASSERT_EQ(first.status, 0) << first.log;
  EXPECT_EQ(world_->Images(), scenario_.images) << first.log;
  world_->Repair();
  world_->Reboot();
  RunOutcome r = Run();
  ExpectConverged(r, scenario_.expected);
}

TEST_P(BackupMedia, ARunThatFailsBeforeTheTableIsWrittenIsFinishedByTheNext) {
  // userdata's shrink fails: every image before it is on the medium.
  world_->Arm({Program::kResize2fs, 3, Fault::kExit, 1});
  RunOutcome first = Run();
  ASSERT_EQ(first.status, 0) << first.log;
  EXPECT_EQ(world_->HashTableRegions(), world_->kept().table_regions) << "the table was written";
  world_->Repair();
  world_->Reboot();
  RunOutcome r = Run();
  ExpectConverged(r, scenario_.expected);
}

// A run stopped at `fault`, then the run that finishes it.
struct Interruption {
  const char* name;
  FaultPlan fault;
  bool table_written;  // whether the stopped run had written the new table
};

class PiecesOnFat32 : public FullRun, public testing::WithParamInterface<Interruption> {};

bool HasPieces(const std::vector<std::string>& names, const std::string& image) {
  return std::find(names.begin(), names.end(), image + ".1") != names.end();
}

TEST_P(PiecesOnFat32, ARunStoppedIsFinishedFromThePieces) {
  std::string missing = World::MissingBackup(WorldOptions::Backup::kFat32);
  if (!missing.empty()) GTEST_SKIP() << "SKIPPED (no FAT32 stand-in here): " << missing;
  Variant v;
  v.archive = false;  // system raw: an archive is one file, made by /tmp/pack
  Scenario s = UbootGrows(v);
  s.options.backup = WorldOptions::Backup::kFat32;
  s.options.fat32_max_file_bytes = 4 * 1048576 - 1;
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->Arm(GetParam().fault);
  RunOutcome first = Run();
  if (GetParam().fault.fault == Fault::kKillsCaller)
    ASSERT_EQ(first.signal, SIGKILL) << first.log;
  else
    ASSERT_EQ(first.status, 0) << first.log;
  EXPECT_TRUE(first.Logged("takes no file longer than 3145728 bytes: the image of boot goes on in pieces"))
      << first.log;
  const std::vector<std::string> left = world_->Images();
  for (const char* image : {".bak.boot.img", ".bak.recovery.img", ".bak.system.img"})
    EXPECT_TRUE(HasPieces(left, image)) << image;
  if (GetParam().table_written) {
    EXPECT_TRUE(HasPieces(left, ".bak.userdata.img"));
    EXPECT_TRUE(first.Logged(".bak.userdata.img is kept in ")) << first.log;
  } else {
    EXPECT_EQ(world_->HashTableRegions(), world_->kept().table_regions) << "the table was written";
  }
  world_->Repair();
  world_->Reboot();
  RunOutcome r = Run();
  if (!GetParam().table_written) {
    // No repartition was under way: the images go, with all their pieces,
    // and are made anew.
    EXPECT_TRUE(r.Logged("delete " + world_->backup_dir() + "/.bak.boot.img success!")) << r.log;
    EXPECT_TRUE(r.Logged("the image of boot goes on in pieces")) << r.log;
  }
  ExpectConverged(r, s.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, PiecesOnFat32,
    testing::Values(
        // userdata's shrink, the last step before its image: every other image is in pieces.
        Interruption{"BeforeTheTable", {Program::kResize2fs, 3, Fault::kExit, 1}, false},
        // userdata's check after its write-back from its pieces.
        Interruption{"AfterTheTable", {Program::kE2fsck, 2, Fault::kKillsCaller, 0}, true}),
    [](const testing::TestParamInfo<Interruption>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(SdCards, BackupMedia,
                         testing::Values(Medium{WorldOptions::Backup::kFat32, "Fat32", "fuse.fat32"},
                                         Medium{WorldOptions::Backup::kExfat, "Exfat", "fuseblk"}),
                         [](const testing::TestParamInfo<Medium>& info) { return std::string(info.param.name); });

}  // namespace
