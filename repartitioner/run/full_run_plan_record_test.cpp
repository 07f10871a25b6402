// The record of the repartition under way, beside its flag: a run that finds
// the flag set decides from it whether the new table was written, and stops,
// writing nothing, when the layout file or the table on the disk is not the
// one the repartition was started with.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "testsupport.h"

namespace {

using namespace devworld;

// The updater retries with another layout file while a repartition is under
// way (stopped after its table write, or before it): the run names both
// layout files' checksums and writes nothing, neither to the disk nor to the
// backup directory. With the layout file it started with, the next run
// finishes it.
class AnotherLayout : public FullRun, public testing::WithParamInterface<std::tuple<unsigned, bool>> {};

TEST_P(AnotherLayout, WhileARepartitionIsUnderWayStopsAndWritesNothing) {
  const auto [sector, after_table] = GetParam();
  Scenario s = UbootGrows({.sector = sector});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  // After the table write: userdata's check fails. Before it: a file held
  // open on /cache keeps it from being unmounted, the step between the
  // flag and the table write.
  RunOutcome r;
  if (after_table) {
    world_->Arm({Program::kE2fsck, 2, Fault::kExit, 8});
    r = Run();
  } else {
    int busy = world_->Mount("cache", "/cache") ? open("/cache/busy", O_CREAT | O_WRONLY | O_CLOEXEC, 0644) : -1;
    ASSERT_GE(busy, 0);
    r = Run();
    close(busy);
    ASSERT_TRUE(r.Logged("SaveGPTData: unmount cache failed!")) << r.log;
  }
  ASSERT_EQ(world_->FlagFile(), "repart_flag=1\n") << r.log;
  world_->Repair();
  world_->Reboot();
  const std::string disk = world_->HashImage();
  const std::vector<std::string> entries = world_->BackupEntries();

  world_->WriteLayout(Resized(MatchingLayout(), "uboot", 3), s.extra);
  RunOutcome other = Run();
  EXPECT_EQ(other.status, 0) << other.log;
  EXPECT_TRUE(other.Logged("RepartitionSequence:: the layout file (CRC-32 ")) << other.log;
  EXPECT_TRUE(other.Logged("is not the one of the repartition under way (CRC-32 ")) << other.log;
  EXPECT_FALSE(other.Logged("CheckExistBackup")) << other.log;
  EXPECT_EQ(world_->HashImage(), disk);
  EXPECT_EQ(world_->BackupEntries(), entries);
  EXPECT_EQ(world_->FlagFile(), "repart_flag=1\n");

  world_->WriteLayout(s.layout, s.extra);
  RunOutcome again = Run();
  EXPECT_TRUE(again.Logged(after_table ? "the new table is on the disk: finishing the repartition under way\n"
                                       : "the old table is still on the disk: the repartition under way starts again\n"))
      << again.log;
  ExpectConverged(again, s.expected);
  EXPECT_EQ(world_->BackupEntries(), std::vector<std::string>{".repart_flag_file"});
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, AnotherLayout, testing::Combine(testing::Values(512u, 4096u), testing::Bool()),
                         [](const auto& info) {
                           return "sector" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_after_the_table" : "_before_the_table");
                         });

// A table on the disk that is neither the old one nor the new one of the
// repartition under way (another tool re-laid the disk in between): the run
// stops and writes nothing.
TEST_F(FullRun, ATableOfNeitherKindStopsTheResumedRun) {
  Scenario s = UbootGrows();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->Arm({Program::kE2fsck, 2, Fault::kExit, 8});
  ASSERT_EQ(Run().status, 0);
  world_->Repair();
  world_->Reboot();
  // Another tool renames the first partition: both copies rewritten.
  ASSERT_EQ(testsupport::Run("sgdisk -c 1:uboot2 " + world_->image() + " >/dev/null").status, 0);
  world_->Reboot();
  const std::string disk = world_->HashImage();
  RunOutcome r = Run();
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(r.Logged("is neither the one the repartition under way started from")) << r.log;
  EXPECT_FALSE(r.Logged("RecoveryAPartition")) << r.log;
  EXPECT_EQ(world_->HashImage(), disk);
  EXPECT_EQ(world_->FlagFile(), "repart_flag=1\n");
}

// A boot loader that changes its own attribute bits of an entry (a slot's
// tries) between the runs makes no other table: the resumed run finishes.
TEST_F(FullRun, AttributesChangedBetweenTheRunsAreTheSameTable) {
  Scenario s = UbootGrows();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->Arm({Program::kE2fsck, 2, Fault::kExit, 8});
  ASSERT_EQ(Run().status, 0);
  world_->Repair();
  ASSERT_EQ(testsupport::Run("sgdisk -A 7:set:52 " + world_->image() + " >/dev/null").status, 0);
  world_->Reboot();
  RunOutcome r = Run();
  EXPECT_TRUE(r.Logged("the new table is on the disk: finishing the repartition under way\n")) << r.log;
  EXPECT_EQ(r.status, 4) << r.log;
}

}  // namespace
