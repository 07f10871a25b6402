// Whole runs in which what happens to a partition is decided once: a
// resumed run does what the first run recorded and nothing of its own, a
// flag with no record of the plan leads to no guess, and the plan writes
// nothing, whatever the backup directory holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "testsupport.h"

namespace {

using namespace devworld;

class Fates : public FullRun, public testing::WithParamInterface<unsigned> {
 protected:
  // Holds /cache busy through the next run: it stops after it set its flag,
  // before the table write.
  RunOutcome RunWithCacheBusy() {
    int busy = world_->Mount("cache", "/cache") ? open("/cache/busy", O_CREAT | O_WRONLY | O_CLOEXEC, 0644) : -1;
    EXPECT_GE(busy, 0);
    RunOutcome r = Run();
    if (busy >= 0) close(busy);
    EXPECT_TRUE(r.Logged("SaveGPTData: unmount cache failed!")) << r.log;
    return r;
  }
  // Stops the next run after its table write: userdata's check fails.
  RunOutcome RunFailingAfterTheTable() {
    world_->Arm({Program::kE2fsck, 2, Fault::kExit, 8});
    RunOutcome r = Run();
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(world_->FlagFile(), "repart_flag=1\n") << r.log;
    world_->Repair();
    world_->Reboot();
    return r;
  }
  // The plan of the world's state, as JSON; the disk and the backup
  // directory must be as they were.
  std::string PlanWritingNothing() {
    const std::string disk = world_->HashImage();
    const std::vector<std::string> entries = world_->BackupEntries();
    const testsupport::CommandResult json =
        testsupport::Run(world_->binary() + " -p json -b " + world_->backup_dir() + " -c " + world_->layout_file() +
                         " -d " + world_->disk() + " 2>/dev/null");
    EXPECT_EQ(world_->HashImage(), disk) << "the plan wrote to the disk";
    EXPECT_EQ(world_->BackupEntries(), entries) << "the plan wrote to the backup directory";
    return json.out;
  }
};

// A partition after userdata that the layout drops: the first change lies
// past userdata, so nothing is saved and userdata stays where it is. The
// first run stops after it set its flag; the phone boots and the user
// writes; the next run must keep what the user wrote.
TEST_P(Fates, AResumedRunKeepsAUserdataTheFirstRunKept) {
  std::vector<PartSpec> parts = SamplePhone();
  parts.back().mib = 120;
  parts.push_back({"extra", 8, Content::kRandom});
  Scenario s;
  s.options.sector_size = GetParam();
  s.options.parts = parts;
  parts.pop_back();
  s.layout = MatchingLayout(parts);
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  RunOutcome first = RunWithCacheBusy();
  ASSERT_EQ(first.status, 0) << first.log;
  ASSERT_EQ(world_->FlagFile(), "repart_flag=1\n");
  ASSERT_NO_FATAL_FAILURE(BootAndWrite(false));

  const std::string plan = PlanWritingNothing();
  EXPECT_NE(plan.find(R"("name": "userdata", "old")"), std::string::npos) << plan;
  EXPECT_EQ(plan.find(R"("action": "formatted")"), std::string::npos) << plan;
  RunOutcome again = Run();
  EXPECT_EQ(again.status, 4) << again.log;
  EXPECT_FALSE(again.Logged("need to format userdata")) << again.log;
  EXPECT_FALSE(again.Logged("need to format cache")) << again.log;
  world_->Reboot();
  EXPECT_TRUE(HoldsTheBootsPhoto()) << again.log;
  EXPECT_EQ(world_->FsckProblems("userdata"), "");
  ExpectLayout(s.layout);
  // cache too, with the file the first run found open on it.
  EXPECT_NE(world_->Files("cache").find("./busy"), std::string::npos);
  EXPECT_EQ(world_->Check().status, 1);
}

// A partition inserted just in front of userdata, the most common change
// of a new release: the layout changes at userdata's index, userdata is
// saved and written back behind the new partition, everything in front of
// it stays.
TEST_P(Fates, APartitionInsertedInFrontOfUserdataIsMade) {
  Scenario s;
  s.options.sector_size = GetParam();
  s.layout = MatchingLayout();
  s.layout.insert(s.layout.end() - 1, {"extra", 8, 0});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  EXPECT_EQ(world_->Check().status, 2);
  RunOutcome r = Run();
  Expected want;
  want.layout = s.layout;
  want.unchanged = KeptRaw();
  want.system = Expected::System::kSame;
  want.cache_kept = true;
  ExpectConverged(r, want);
  EXPECT_TRUE(r.Logged("backuppartdata2File:: backup userdata part.\n")) << r.log;
  EXPECT_FALSE(r.Logged("backuppartdata2File:: backup boot part.\n")) << r.log;
}

// Pieces of an image that never got its name, and temporary files of a
// run cut short: the plan counts them as the space the run frees first and
// leaves them; the run removes them before it measures.
TEST_P(Fates, LeftoversAreFreedByTheRunAndOnlyCountedByThePlan) {
  Scenario s = UbootGrows({.sector = GetParam()});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  const std::string dir = world_->backup_dir() + "/";
  // Enough to leave too little room for the images, were they counted.
  ASSERT_TRUE(world_->ResizeBackup(160));
  testsupport::WriteFile(dir + ".bak.tmp.img", std::string(60u << 20, 'x'));
  testsupport::WriteFile(dir + ".bak.tmp.piece.img", std::string(30u << 20, 'x'));
  testsupport::WriteFile(dir + ".bak.userdata.img.1", std::string(20u << 20, 'x'));
  const std::string plan = PlanWritingNothing();
  EXPECT_NE(plan.find("\"full_run_status\": 4"), std::string::npos) << plan;
  EXPECT_NE(plan.find("\"enough\": true"), std::string::npos) << plan;
  RunOutcome r = Run();
  ExpectConverged(r, s.expected);
  EXPECT_EQ(world_->BackupEntries(), std::vector<std::string>{".repart_flag_file"});
}

// After the table write, an image the recorded plan writes back that is
// shorter than it was made (its last piece cut, a piece lost): nothing is
// written, and the whole image lets the next run finish.
TEST_P(Fates, AShortImageIsRefusedBeforeAnythingIsWrittenBack) {
  Scenario s = UbootGrows({.sector = GetParam()});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  ASSERT_NO_FATAL_FAILURE(RunFailingAfterTheTable());
  const std::string image = world_->backup_dir() + "/.bak.boot.img";
  const std::string whole = testsupport::ReadFile(image);
  ASSERT_GT(whole.size(), 4096u);
  testsupport::WriteFile(image, whole.substr(0, whole.size() - 4096));
  const std::string disk = world_->HashImage();
  const std::string plan = PlanWritingNothing();
  EXPECT_NE(plan.find("\"full_run_status\": 0"), std::string::npos) << plan;
  RunOutcome r = Run();
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(r.Logged("the image of boot holds ")) << r.log;
  EXPECT_EQ(world_->HashImage(), disk);
  testsupport::WriteFile(image, whole);
  ExpectConverged(Run(), s.expected);
}

// Before the table write the partitions are still where their images came
// from: an image cut short (its last bytes gone) matches the start of its
// partition but is not adopted; it is made anew.
TEST_P(Fates, AShortImageBeforeTheTableWriteIsMadeAnew) {
  Scenario s = UbootGrows({.sector = GetParam()});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  ASSERT_EQ(RunWithCacheBusy().status, 0);
  world_->Reboot();
  for (const char* name : {"userdata", "boot"}) {
    const std::string image = world_->backup_dir() + "/.bak." + name + ".img";
    const std::string whole = testsupport::ReadFile(image);
    ASSERT_GT(whole.size(), 8192u) << name;
    testsupport::WriteFile(image, whole.substr(0, whole.size() - 4096));
  }
  RunOutcome r = Run();
  EXPECT_TRUE(r.Logged("no longer holds what partition userdata holds, saving it anew")) << r.log;
  EXPECT_TRUE(r.Logged("no longer holds what partition boot holds, saving it anew")) << r.log;
  ExpectConverged(r, s.expected);
}

// A flag with no record of the repartition's plan (an earlier version's,
// or any other writer's), after the table write: nothing tells which
// images are newer than their partitions. The run refuses and deletes no
// image, with this layout and with another.
TEST_P(Fates, AFlagWithoutARecordIsNoGuess) {
  Scenario s = UbootGrows({.sector = GetParam()});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  ASSERT_NO_FATAL_FAILURE(RunFailingAfterTheTable());
  ASSERT_EQ(unlink((world_->backup_dir() + "/.repart_plan").c_str()), 0);
  const std::string disk = world_->HashImage();
  const std::vector<std::string> entries = world_->BackupEntries();
  for (const Layout& layout : {s.layout, Resized(s.layout, "uboot", 3)}) {
    world_->WriteLayout(layout, s.extra);
    RunOutcome r = Run();
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(r.Logged("no record of the repartition's plan")) << r.log;
    EXPECT_FALSE(r.Logged("need to format")) << r.log;
    EXPECT_EQ(world_->HashImage(), disk);
    EXPECT_EQ(world_->BackupEntries(), entries);
  }
}

// The same layout written otherwise (a comment, blanks, CRLF line ends)
// is the layout of the repartition under way.
TEST_P(Fates, TheLayoutIsWhatItSaysNotHowItIsWritten) {
  Scenario s = UbootGrows({.sector = GetParam()});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  ASSERT_NO_FATAL_FAILURE(RunFailingAfterTheTable());
  std::string text = "# the update's layout\r\n";
  for (char ch : LayoutText(s.layout, s.extra)) text += ch == '\n' ? std::string(" \r\n") : std::string(1, ch);
  testsupport::WriteFile(world_->layout_file(), text);
  RunOutcome r = Run();
  EXPECT_TRUE(r.Logged("the new table is on the disk: finishing the repartition under way\n")) << r.log;
  ExpectConverged(r, s.expected);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, Fates, testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

}  // namespace
