// The check run of a phone whose repartition was stopped, before and after
// its new table was written: with the backup directory the run uses, the
// check says 2 (the full run must finish it) and why, also where the table
// already matches the layout; the plan's check_status says the same. Once
// the full run has finished it, the check says 1 again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "testsupport.h"

namespace {

using namespace devworld;
namespace ts = testsupport;

enum class Stopped { kBeforeTheTable, kAfterTheTable };

class CheckOfARunUnderWay : public FullRun, public testing::WithParamInterface<std::tuple<Stopped, unsigned>> {
 protected:
  std::string PlanJson() const {
    return ts::Run(world_->binary() + " -p json -b " + world_->backup_dir() + " -c " + world_->layout_file() +
                   " -d " + world_->disk() + " 2>/dev/null")
        .out;
  }
};

TEST_P(CheckOfARunUnderWay, SaysChangeNeededUntilTheFullRunHasFinished) {
  const auto [stopped, sector] = GetParam();
  Variant v;
  v.sector = sector;
  ASSERT_NO_FATAL_FAILURE(MakeWorld(UbootGrows(v)));
  if (stopped == Stopped::kAfterTheTable) {
    // userdata's check fails after the table write: the raw partitions are
    // written back, the rest is not.
    world_->Arm({Program::kE2fsck, 2, Fault::kExit, 8});
    ASSERT_EQ(Run().status, 0);
    world_->Repair();
  } else {
    // cache cannot be unmounted: the flag is set, the table not yet written.
    int busy = world_->Mount("cache", "/cache") ? open("/cache/busy", O_CREAT | O_WRONLY | O_CLOEXEC, 0644) : -1;
    ASSERT_GE(busy, 0);
    RunOutcome first = Run();
    close(busy);
    ASSERT_EQ(first.status, 0) << first.log;
    ASSERT_TRUE(first.Logged("SaveGPTData: unmount cache failed!\n")) << first.log;
  }
  world_->Reboot();
  ASSERT_EQ(ts::ReadFile(world_->flag_file()), "repart_flag=1\n");

  const std::string line = "check: a repartition is under way (repart_flag=1 in " + world_->backup_dir();
  const std::string disk = world_->HashImage();
  const std::vector<std::string> entries = world_->BackupEntries();
  RunOutcome check = world_->Run({"-k", "1"});
  EXPECT_EQ(check.status, 2) << check.log;
  EXPECT_EQ(LinesWith(check.log, line).size(), 1u) << check.log;
  // Without the backup directory the check knows only the table: after the
  // table write it matches the layout.
  RunOutcome blind = world_->Check();
  EXPECT_EQ(blind.status, stopped == Stopped::kAfterTheTable ? 1 : 2) << blind.log;
  EXPECT_FALSE(blind.Logged(line));
  const std::string plan = PlanJson();
  EXPECT_NE(plan.find("\"check_status\": 2,\n  \"status\": 2,\n  \"full_run_status\": 4,"), std::string::npos) << plan;
  EXPECT_EQ(world_->HashImage(), disk) << "the check or the plan wrote to the disk";
  EXPECT_EQ(world_->BackupEntries(), entries) << "the check or the plan wrote to the backup directory";

  RunOutcome finish = Run();
  ASSERT_EQ(finish.status, 4) << finish.log;
  world_->Reboot();
  ExpectLayout(world_->layout());
  RunOutcome after = world_->Run({"-k", "1"});
  EXPECT_EQ(after.status, 1) << after.log;
  EXPECT_FALSE(after.Logged(line));
  EXPECT_NE(PlanJson().find("\"check_status\": 1,"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(StopsAndSectors, CheckOfARunUnderWay,
                         testing::Combine(testing::Values(Stopped::kBeforeTheTable, Stopped::kAfterTheTable),
                                          testing::Values(512u, 4096u)),
                         [](const testing::TestParamInfo<std::tuple<Stopped, unsigned>>& i) {
                           return std::string(std::get<0>(i.param) == Stopped::kAfterTheTable ? "AfterTheTable"
                                                                                              : "BeforeTheTable") +
                                  std::to_string(std::get<1>(i.param));
                         });

}  // namespace
