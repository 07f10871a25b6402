// userdata from its write-back on: the run stops at each of its recorded
// steps (its check killed or failing, its grow failing after it damaged the
// file system), the phone may boot and write into /data and into a raw
// partition, and the next run must decide from the record which step comes
// next. The boot's writes are there at the end, and every file of the
// saved userdata too.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include "fixture.h"

namespace {

using namespace devworld;

// Calls 1 to 3 of resize2fs measure and shrink userdata before the backup,
// call 4 grows it after its write-back; e2fsck's call 1 checks it before the
// backup, call 2 after its write-back.
struct StepFailure {
  const char* name;
  FaultPlan fault;
  bool killed;            // the run is killed, rather than failing with exit 0
  bool damaged;           // the failing program left the superblock's block half zeros
  const char* next_noboot;  // what the next run says of userdata without a boot
};

const StepFailure kFailures[] = {
    {"CheckKilled", {Program::kE2fsck, 2, Fault::kKillsCaller, 0}, true, false,
     "userdata was cut short in its check, written again from its image\n"},
    {"CheckFails", {Program::kE2fsck, 2, Fault::kExit, 8}, false, false,
     "userdata was cut short in its check, written again from its image\n"},
    {"GrowFails", {Program::kResize2fs, 4, Fault::kExit, 1}, false, false,
     "userdata still holds what its write-back left, not written again\n"},
};
// A boot cannot mount what the damage leaves: no boot between the runs.
const StepFailure kDamagingFailures[] = {
    {"GrowDamagesAndFails", {Program::kResize2fs, 4, Fault::kExit, 1}, false, true,
     "userdata was cut short in its grow, written again from its image\n"},
};

class UserdataSteps : public FullRun,
                      public testing::WithParamInterface<std::tuple<StepFailure, unsigned, bool>> {};

TEST_P(UserdataSteps, NextRunGoesOnFromTheRecordAndKeepsWhatTheBootWrote) {
  const auto [failure, sector, boot] = GetParam();
  Scenario s = UbootGrows({.sector = sector});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->Arm(failure.fault);
  RunOutcome r = Run();
  if (failure.killed) {
    ASSERT_EQ(r.signal, SIGKILL) << r.log;
  } else {
    ASSERT_EQ(r.status, 0) << r.log;
    ASSERT_TRUE(r.Logged("CheckFS failed!\n")) << r.log;
  }
  ASSERT_EQ(world_->FlagFile(), "repart_flag=1\n");
  world_->Repair();
  if (boot) {
    ASSERT_NO_FATAL_FAILURE(BootAndWrite());
  } else {
    world_->Reboot();
    // What a grow that fails half-way leaves: the block with the
    // superblock half written.
    if (failure.damaged) {
      ASSERT_TRUE(world_->WriteBytes("userdata", 0, std::string(2048, '\0')));
    }
  }

  const std::string said = boot ? "userdata changed since its write-back, kept as it is\n" : failure.next_noboot;
  ExpectPlanOfUserdata(said);
  RunOutcome again = Run();
  EXPECT_TRUE(again.Logged("RecoveryAPartition:: " + said)) << again.log;
  ExpectConverged(again, s.expected);
  world_->Reboot();
  EXPECT_EQ(world_->Files("userdata"), world_->OriginalFiles("userdata"));
  if (boot) {
    EXPECT_TRUE(HoldsTheBootsPhoto());
  }
}

std::string StepName(const testing::TestParamInfo<std::tuple<StepFailure, unsigned, bool>>& info) {
  return std::string(std::get<0>(info.param).name) + "_sector" + std::to_string(std::get<1>(info.param)) +
         (std::get<2>(info.param) ? "_boot" : "_noboot");
}

INSTANTIATE_TEST_SUITE_P(Steps, UserdataSteps,
                         testing::Combine(testing::ValuesIn(kFailures), testing::Values(512u, 4096u), testing::Bool()),
                         StepName);
INSTANTIATE_TEST_SUITE_P(DamagingSteps, UserdataSteps,
                         testing::Combine(testing::ValuesIn(kDamagingFailures), testing::Values(512u, 4096u),
                                          testing::Values(false)),
                         StepName);

// The verdict "this userdata is the phone's" outlives the check that erases
// its evidence: the grow fails, the phone boots and writes into /data, the
// next run takes userdata for the phone's, checks it (e2fsck sets the mount
// count back to 0) and is cut off in its grow. The run after it must still
// keep the phone's file, not take userdata for a grow of its own cut short.
class UserdataVerdict : public FullRun, public testing::WithParamInterface<unsigned> {};

TEST_P(UserdataVerdict, SurvivesASecondInterruptionAfterTheCheck) {
  Scenario s = UbootGrows({.sector = GetParam()});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->Arm({Program::kResize2fs, 4, Fault::kExit, 1});
  ASSERT_EQ(Run().status, 0);
  world_->Repair();
  ASSERT_NO_FATAL_FAILURE(BootAndWrite(false));

  world_->Arm({Program::kResize2fs, 1, Fault::kKillsCaller, 0});
  RunOutcome second = Run();
  ASSERT_EQ(second.signal, SIGKILL) << second.log;
  ASSERT_TRUE(second.Logged("RecoveryAPartition:: userdata changed since its write-back, kept as it is\n"))
      << second.log;
  world_->Repair();
  world_->Reboot();

  ExpectPlanOfUserdata("userdata is the phone's, kept as it is");
  RunOutcome third = Run();
  EXPECT_TRUE(third.Logged("RecoveryAPartition:: userdata is the phone's, kept as it is\n")) << third.log;
  EXPECT_FALSE(third.Logged("FormatData :: format data success!")) << third.log;
  ExpectConverged(third, s.expected);
  world_->Reboot();
  EXPECT_TRUE(HoldsTheBootsPhoto());
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, UserdataVerdict, testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

// The power goes while the run's own check mounts or unmounts userdata
// after its write-back: its superblock reaches the flash half written (the
// mount count new, the checksum old). No kernel mounts that, so no boot can
// have written into it: the next run writes userdata again from its image
// rather than take it for the phone's and leave it to e2fsck, which rebuilds
// such a file system from its backup superblocks and can lose its files.
class TornUserdataSuperblock : public FullRun, public testing::WithParamInterface<unsigned> {};

TEST_P(TornUserdataSuperblock, IsWrittenAgainFromItsImage) {
  Scenario s = UbootGrows({.sector = GetParam()});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  // Call 1 checks userdata before its shrink; call 2 is its check after
  // the write-back, which fails after the check's mount and unmount.
  world_->Arm({Program::kE2fsck, 2, Fault::kExit, 8});
  ASSERT_EQ(Run().status, 0);
  world_->Repair();
  world_->Reboot();
  ASSERT_TRUE(world_->WriteBytes("userdata", 1024 + 0x34, std::string("\x77\x77", 2)));

  ExpectPlanOfUserdata("userdata was cut short in its check, written again from its image");
  RunOutcome again = Run();
  EXPECT_TRUE(again.Logged("RecoveryAPartition:: userdata's superblock fails its checksum (a write of it cut short)\n"))
      << again.log;
  EXPECT_TRUE(again.Logged("RecoveryAPartition:: userdata was cut short in its check, written again from its image\n"))
      << again.log;
  EXPECT_FALSE(again.Logged("userdata changed since its write-back")) << again.log;
  ExpectConverged(again, s.expected);
  world_->Reboot();
  EXPECT_EQ(world_->Files("userdata"), world_->OriginalFiles("userdata"));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, TornUserdataSuperblock, testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

// A resumed run that found userdata cut short in its check writes it again
// from its image: it formats it, then copies the image. That decision is
// recorded before the format, beside the steps it rests on. The run is cut
// before the format, or in the copy (its first 4 MiB on the disk), or its
// format fails after it made the file system; the phone may then boot and
// write into /data. The run after it keeps what a boot wrote into the
// phone's file system (the one the decision saw, or the image's), writes the
// image again where no boot came, and writes it over a file system of its
// own format, which holds nothing of the phone's but what a boot wrote on an
// empty userdata.
// mke2fs in that run: call 1 formats system (for its archive), call 2
// userdata (cache's format is recorded by the first run: not done again).
struct RewriteCut {
  const char* name;
  FaultPlan fault;  // armed for the run that rewrites
  bool in_copy;     // the copy is cut after its first 4 MiB
  bool boot;
  const char* next;  // what the next run says of userdata
  bool photo_kept;
};

const RewriteCut kRewriteCuts[] = {
    {"BeforeItsFormat_noboot", {Program::kMke2fs, 2, Fault::kKillsCaller, 0}, false, false,
     "userdata's rewrite from its image was cut short, written again from its image\n", false},
    {"BeforeItsFormat_boot", {Program::kMke2fs, 2, Fault::kKillsCaller, 0}, false, true,
     "userdata changed since its write-back, kept as it is\n", true},
    {"InItsCopy_noboot", {Program::kMke2fs, 2, Fault::kKillsCaller, 0}, true, false,
     "userdata's rewrite from its image was cut short, written again from its image\n", false},
    {"InItsCopy_boot", {Program::kMke2fs, 2, Fault::kKillsCaller, 0}, true, true,
     "userdata changed since its write-back, kept as it is\n", true},
    {"FormatFailsAfterItsWork_noboot", {Program::kMke2fs, 2, Fault::kExitAfterWork, 1}, false, false,
     "userdata holds the file system of its format, not its image's: written again from its image\n", false},
    {"FormatFailsAfterItsWork_boot", {Program::kMke2fs, 2, Fault::kExitAfterWork, 1}, false, true,
     "userdata holds the file system of its format, not its image's: written again from its image\n", false},
};

class UserdataRewrite : public FullRun, public testing::WithParamInterface<std::tuple<RewriteCut, unsigned>> {};

TEST_P(UserdataRewrite, CutShortThenABootThenTheNextRun) {
  const auto [cut, sector] = GetParam();
  Scenario s = UbootGrows({.sector = sector});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  // The phone's userdata as saved (a boot makes what it holds the kept data).
  const std::string saved = world_->OriginalFiles("userdata");
  world_->Arm({Program::kE2fsck, 2, Fault::kExit, 8});
  ASSERT_EQ(Run().status, 0);
  world_->Repair();
  world_->Reboot();

  world_->Arm(cut.fault);
  RunOutcome rewrite = Run();
  ASSERT_TRUE(rewrite.Logged("RecoveryAPartition:: userdata was cut short in its check, written again from its image\n"))
      << rewrite.log;
  if (cut.fault.fault == Fault::kKillsCaller) {
    ASSERT_EQ(rewrite.signal, SIGKILL) << rewrite.log;
  } else {
    ASSERT_EQ(rewrite.status, 0) << rewrite.log;
    ASSERT_TRUE(rewrite.Logged("WipeData :: wipe data failed!\n")) << rewrite.log;
  }
  world_->Repair();
  if (cut.in_copy) {
    std::ifstream image(world_->backup_dir() + "/.bak.userdata.img", std::ios::binary);
    std::string head(4 << 20, '\0');
    ASSERT_TRUE(image.read(head.data(), static_cast<std::streamsize>(head.size())));
    ASSERT_TRUE(world_->WriteBytes("userdata", 0, head));
  }
  if (cut.boot) {
    ASSERT_NO_FATAL_FAILURE(BootAndWrite());
  } else {
    world_->Reboot();
  }

  ExpectPlanOfUserdata(cut.next);
  RunOutcome again = Run();
  EXPECT_TRUE(again.Logged("RecoveryAPartition:: " + std::string(cut.next))) << again.log;
  world_->Reboot();
  const std::string files = world_->Files("userdata");
  if (cut.boot && !cut.photo_kept) {
    // The photo of a boot on the format's empty file system is not
    // carried: userdata holds the phone's as saved.
    EXPECT_EQ(again.status, 4) << again.log;
    EXPECT_EQ(files, saved);
  } else {
    ExpectConverged(again, s.expected);
  }
  EXPECT_EQ(HoldsTheBootsPhoto(), cut.photo_kept);
  // Every file of the saved userdata is there, whatever else is.
  std::istringstream original(saved);
  for (std::string line; std::getline(original, line);) EXPECT_NE(files.find(line), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Cuts, UserdataRewrite, testing::Combine(testing::ValuesIn(kRewriteCuts), testing::Values(512u, 4096u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_sector" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace

namespace {

// A rewrite whose format was done and whose copy was cut (the record says
// so: the format's file system had replaced the one the decision saw), then
// a boot that mounted what the copy left (the image's superblock at its
// place) and wrote into it. What the disk holds is the image in part; the
// next run writes the whole image again, and the boot's photo on that
// half-copied file system does not survive.
class UserdataCopyCut : public FullRun, public testing::WithParamInterface<unsigned> {};

TEST_P(UserdataCopyCut, AfterItsFormatThenABootIsWrittenAgain) {
  Scenario s = UbootGrows({.sector = GetParam()});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  const std::string saved = world_->OriginalFiles("userdata");
  world_->Arm({Program::kE2fsck, 2, Fault::kExit, 8});
  ASSERT_EQ(Run().status, 0);
  world_->Repair();
  world_->Reboot();
  world_->Arm({Program::kMke2fs, 2, Fault::kKillsCaller, 0});
  RunOutcome rewrite = Run();
  ASSERT_EQ(rewrite.signal, SIGKILL) << rewrite.log;
  world_->Repair();
  world_->Reboot();
  // What the run does next, to the point of the cut: the format's mark
  // and the first 4 MiB of the image. (The format's own file system is left
  // out: over this sample's small userdata the kernel would not mount what
  // the copy leaves of it, and the boot is what this case is about.)
  const TableEntry* userdata = world_->ReadTable().Find("userdata");
  ASSERT_NE(userdata, nullptr);
  const std::string record = world_->backup_dir() + "/.repart_restored";
  testsupport::WriteFile(record, testsupport::ReadFile(record) + "copying:userdata " +
                                     std::to_string(userdata->first) + " 0 00000000\n");
  std::ifstream image(world_->backup_dir() + "/.bak.userdata.img", std::ios::binary);
  std::string head(4 << 20, '\0');
  ASSERT_TRUE(image.read(head.data(), static_cast<std::streamsize>(head.size())));
  ASSERT_TRUE(world_->WriteBytes("userdata", 0, head));
  ASSERT_NO_FATAL_FAILURE(BootAndWrite());

  RunOutcome again = Run();
  EXPECT_TRUE(again.Logged("RecoveryAPartition:: userdata's copy from its image was cut short, written again from its "
                           "image\n"))
      << again.log;
  EXPECT_EQ(again.status, 4) << again.log;
  world_->Reboot();
  EXPECT_EQ(world_->Files("userdata"), saved);
  EXPECT_FALSE(HoldsTheBootsPhoto());
  EXPECT_EQ(world_->FsckProblems("userdata"), "");
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, UserdataCopyCut, testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

}  // namespace
