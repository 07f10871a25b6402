// The kernel's partitions and the by-name links must describe the table on
// the disk before anything is written through a partition node: a format
// through a node of the old table would land on partitions that were just
// restored at their new places. Where the view cannot be brought up to date
// the run stops before the first such write, and a run after a restart
// finishes the job.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <string>

#include "disk.h"
#include "fixture.h"

namespace {

using namespace devworld;

class StaleView : public FullRun, public testing::WithParamInterface<unsigned> {
 protected:
  // Holds the node of a partition open, as a process of the device might:
  // the kernel then refuses to re-read the table and to delete or move it.
  void Hold(const std::string& name) {
    held_ = open((std::string(World::ByName()) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held_, 0) << name;
  }
  void Release() {
    if (held_ >= 0) close(held_);
    held_ = -1;
  }
  void TearDown() override { Release(); }

  // Every raw partition and cache still hold what they held at their old
  // places: nothing was written through a node after the table write (system
  // was mounted for its archive and userdata shrunk, both before it).
  void ExpectOldPlacesUntouched(const Table& old) {
    std::set<std::string> names = RawPartitions();
    names.insert("cache");
    for (const std::string& name : names) {
      const TableEntry* e = old.Find(name);
      ASSERT_NE(e, nullptr) << name;
      uint64_t ss = world_->sector_size();
      EXPECT_EQ(disk::HashBytes(world_->image(), e->first * ss, e->blocks() * ss), world_->kept().hashes.at(name))
          << name << " was written at its old place";
    }
  }

  int held_ = -1;
};

// The re-read is refused (misc, which moves, is open) and the link program
// only links what the kernel has: the kernel's misc cannot be moved either,
// so the run stops before it formats anything. After a restart the next run
// finishes.
TEST_P(StaleView, StopsBeforeAnyFormatThenFinishesAfterARestart) {
  Scenario s = UbootGrows({.sector = GetParam()});
  s.options.links_only = true;
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  Table old = world_->ReadTable();
  ASSERT_NO_FATAL_FAILURE(Hold("misc"));
  RunOutcome r = Run();
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(r.Logged("Warning: The kernel is still using the old partition table.")) << r.log;
  EXPECT_TRUE(r.Logged("MatchKernelPartitions:: deleting partition 5 failed: Device or resource busy\n")) << r.log;
  EXPECT_TRUE(r.Logged(": nothing is written through the partition nodes before a restart!\n")) << r.log;
  EXPECT_FALSE(r.Logged("IfNeedFormatPartition :: format")) << r.log;
  EXPECT_FALSE(r.Logged("RecoveryAPartition")) << r.log;
  EXPECT_EQ(world_->FlagFile(), "repart_flag=1\n");
  EXPECT_EQ(world_->Images(), s.images);
  EXPECT_EQ(world_->TableProblems(), "");
  ExpectOldPlacesUntouched(old);

  Release();
  world_->Reboot();
  RunOutcome again = Run();
  EXPECT_TRUE(again.Logged("change_pos=-1\n")) << again.log;
  ExpectConverged(again, s.expected);
}

// Killed between the table write and the link rebuild (the link program
// kills the run as it starts), with the re-read refused: no restart, the
// kernel still has the old partitions. The resumed run, which writes no
// table, brings them up to date itself and finishes.
TEST_P(StaleView, ResumedInTheSameBootAfterAKillBeforeTheLinks) {
  Scenario s = UbootGrows({.sector = GetParam()});
  s.options.links_only = true;
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  ASSERT_NO_FATAL_FAILURE(Hold("misc"));
  world_->Arm({Program::kPathWrapper, 1, Fault::kKillsCaller, 0});
  RunOutcome r = Run();
  EXPECT_EQ(r.signal, SIGKILL) << r.log;
  EXPECT_EQ(world_->FlagFile(), "repart_flag=1\n");
  Release();
  world_->Repair();

  RunOutcome again = Run();
  EXPECT_TRUE(again.Logged("change_pos=-1\n")) << again.log;
  EXPECT_TRUE(again.Logged("MatchKernelPartitions:: partition ")) << again.log;
  ExpectConverged(again, s.expected);
}

// A link program that leaves a partition without a link (a device's names
// it otherwise): a partition written back through the disk itself (prodnv)
// needs none, and the run finishes with a warning; one it formats through
// its link (cache) stops the run before the first node is used.
TEST_P(StaleView, AMissingLinkStopsOnlyARunThatGoesThroughIt) {
  Scenario s = UbootGrows({.sector = GetParam()});
  s.options.unlinked = "prodnv";
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  RunOutcome r = Run();
  EXPECT_TRUE(r.Logged("MatchKernelPartitions:: warning: partition ")) << r.log;
  EXPECT_TRUE(r.Logged(" (prodnv): the link " + std::string(World::ByName()) + "/prodnv does not lead to its node\n"))
      << r.log;
  ExpectConverged(r, s.expected);

  Scenario c = UbootGrows({.sector = GetParam()});
  c.options.unlinked = "cache";
  world_.reset();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(c));
  Table old = world_->ReadTable();
  RunOutcome stopped = Run();
  EXPECT_EQ(stopped.status, 0) << stopped.log;
  EXPECT_TRUE(stopped.Logged(" (cache): the link " + std::string(World::ByName()) + "/cache does not lead to its node"))
      << stopped.log;
  EXPECT_TRUE(stopped.Logged(": nothing is written through the partition nodes before a restart!\n")) << stopped.log;
  EXPECT_FALSE(stopped.Logged("IfNeedFormatPartition :: format")) << stopped.log;
  EXPECT_FALSE(stopped.Logged("RecoveryAPartition")) << stopped.log;
  EXPECT_EQ(world_->FlagFile(), "repart_flag=1\n");
  ExpectOldPlacesUntouched(old);
}

// The kernel's partitions cannot be read (sysfs hidden): that is no
// agreement. The run stops before anything goes through a node; once sysfs
// reads again the next run finishes.
TEST_P(StaleView, UnreadableSysfsStopsTheRunBeforeAnyNodeIsUsed) {
  Scenario s = UbootGrows({.sector = GetParam()});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  Table old = world_->ReadTable();
  ASSERT_EQ(system("mount -t tmpfs hidden /sys/dev/block"), 0);
  RunOutcome r = Run();
  ASSERT_EQ(system("umount /sys/dev/block"), 0);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(r.Logged("MatchKernelPartitions:: the kernel's partitions of the disk cannot be read from /sys/dev/block/"))
      << r.log;
  EXPECT_TRUE(r.Logged(": nothing is written through the partition nodes before a restart!\n")) << r.log;
  EXPECT_FALSE(r.Logged("IfNeedFormatPartition :: format")) << r.log;
  EXPECT_FALSE(r.Logged("RecoveryAPartition")) << r.log;
  EXPECT_EQ(world_->FlagFile(), "repart_flag=1\n");
  EXPECT_EQ(world_->Images(), s.images);
  ExpectOldPlacesUntouched(old);

  world_->Repair();
  world_->Reboot();
  RunOutcome again = Run();
  ExpectConverged(again, s.expected);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, StaleView, testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

// A link program that does nothing at all: the run gets the kernel's
// partitions right by itself, but no link leads to them, so it stops before
// the first format; after a restart (which makes the links) it finishes.
TEST_F(FullRun, LinkProgramThatDoesNothingStopsTheRunSafely) {
  Scenario s = UbootGrows({.keep_data = false, .archive = false});
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->Arm({Program::kPathWrapper, 0, Fault::kExit, 0});
  RunOutcome r = Run();
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(r.Logged("does not lead to its node: nothing is written through the partition nodes before a restart!\n"))
      << r.log;
  EXPECT_FALSE(r.Logged("IfNeedFormatPartition :: format")) << r.log;
  EXPECT_EQ(world_->FlagFile(), "repart_flag=1\n");
  EXPECT_EQ(world_->Images(), s.images);

  world_->Repair();
  world_->Reboot();
  RunOutcome again = Run();
  ExpectConverged(again, s.expected);
}

}  // namespace
