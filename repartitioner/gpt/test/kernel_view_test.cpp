// The kernel's partitions and the by-name links held against the table in
// memory, and brought up to date partition by partition, on loop disks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gpt_load.h"
#include "gpt_test_util.h"
#include "kernel_view.h"
#include "testsupport.h"

namespace {

using namespace gpttest;

const Layout kConfig = {{"uboot", 1}, {"system", 8}, {"cache", 6}, {"userdata", 100}};

// The comparison once the device nodes of added partitions have appeared.
std::string SettledDifference(const GPTData* d, const std::string& links) {
  std::string difference;
  for (int attempt = 0; attempt < 20; ++attempt) {
    difference = KernelViewDifference(d, links.c_str());
    if (difference.empty()) break;
    usleep(100000);
  }
  return difference;
}

// The standard table on the disk, the kernel's partitions of it, a link of
// each name to its node, and the table loaded into `r`.
void LinkedTable(const Disk& disk, const testsupport::TempDir& links, Record* r) {
  ASSERT_TRUE(MakeTable(Tool::kSgdisk, disk.dev, StandardLayout()));
  ASSERT_TRUE(disk.loop->AddPartitions());
  int n = 1;
  for (const auto& entry : StandardLayout())
    ASSERT_TRUE(Sh("ln -sfn " + disk.loop->partition(n++) + " " + links / entry.first));
  LogCapture log;
  ASSERT_EQ(LoadPartitions(r->get(), disk.dev.c_str()), 1) << log.Stdout();
}

class KernelView : public ::testing::TestWithParam<Medium> {};

TEST_P(KernelView, NamesWhatDiffersAndFollowsTheTable) {
  Disk disk;
  REQUIRE_MEDIUM(disk, GetParam(), 32ull << 20, /*partscan=*/true);
  testsupport::TempDir links;
  Record r(kConfig);
  ASSERT_NO_FATAL_FAILURE(LinkedTable(disk, links, &r));
  EXPECT_EQ(KernelViewDifference(r.get(), links.path().c_str()), "");

  // A link that leads to another partition's node.
  ASSERT_TRUE(Sh("ln -sfn " + disk.loop->partition(1) + " " + links / "cache"));
  EXPECT_EQ(KernelViewDifference(r.get(), links.path().c_str()),
            "partition 3 (cache): the link " + links / "cache" + " does not lead to its node");
  ASSERT_TRUE(Sh("ln -sfn " + disk.loop->partition(3) + " " + links / "cache"));

  // A link missing stops only a run that reaches that partition through it;
  // of any other partition it is a warning.
  ASSERT_TRUE(Sh("rm " + links / "uboot"));
  const std::vector<std::string> needed = {"system", "cache", "userdata"};
  std::vector<std::string> warnings;
  EXPECT_EQ(KernelViewDifference(r.get(), links.path().c_str(), &needed, &warnings), "");
  EXPECT_EQ(warnings, std::vector<std::string>{"partition 1 (uboot): the link " + links / "uboot" +
                                               " does not lead to its node"});
  EXPECT_EQ(KernelViewDifference(r.get(), links.path().c_str()),
            "partition 1 (uboot): the link " + links / "uboot" + " does not lead to its node");
  const std::vector<std::string> needs_uboot = {"uboot"};
  EXPECT_NE(KernelViewDifference(r.get(), links.path().c_str(), &needs_uboot), "");
  ASSERT_TRUE(Sh("ln -sfn " + disk.loop->partition(1) + " " + links / "uboot"));

  // The table in memory re-laid from cache on (cache grows, misc goes,
  // userdata moves into its number): the kernel still has the old table.
  ChangeLayoutByHand(r.get(), 2);
  uint64_t units = disk.bs / 512;
  EXPECT_EQ(KernelViewDifference(r.get(), links.path().c_str()),
            "partition 3 (cache): the kernel has start " + std::to_string(10 * 2048) + " size " +
                std::to_string(4 * 2048) + ", the table start " + std::to_string(r->partitions[2].firstLBA * units) +
                " size " + std::to_string(6 * 2048) + " (512-byte units)");

  // An open partition that must move cannot: the update says so and the
  // difference stays.
  int held = open(disk.loop->partition(4).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  {
    LogCapture log;
    EXPECT_FALSE(UpdateKernelPartitions(r.get()));
    EXPECT_EQ(CountLines(log.Stdout(), "MatchKernelPartitions:: deleting partition 4 failed: Device or resource busy"),
              1)
        << log.Stdout();
  }
  EXPECT_NE(SettledDifference(r.get(), links.path()), "");
  close(held);

  {
    LogCapture log;
    EXPECT_TRUE(UpdateKernelPartitions(r.get())) << log.Stdout();
  }
  // The kernel now has exactly the table's partitions; the links of the
  // names lead to the nodes of their numbers, which now hold the new places.
  ASSERT_TRUE(Sh("rm -f " + links / "misc" + " && ln -sfn " + disk.loop->partition(4) + " " + links / "userdata"));
  EXPECT_EQ(SettledDifference(r.get(), links.path()), "");
  EXPECT_NE(testsupport::Run("test -e /sys/class/block/" + disk.dev.substr(5) + "p5").status, 0);
}

// The sequence's step: what the update and the link program leave is
// compared again; a link program that links nothing leaves the run stopped.
TEST_P(KernelView, MatchRunsTheLinkProgramAgainOrStops) {
  Disk disk;
  REQUIRE_MEDIUM(disk, GetParam(), 32ull << 20, /*partscan=*/true);
  ASSERT_TRUE(MakeTable(Tool::kSgdisk, disk.dev, StandardLayout()));
  ASSERT_TRUE(disk.loop->AddPartitions());
  testsupport::TempDir links, programs;
  Record r(kConfig);
  {
    LogCapture log;
    ASSERT_EQ(LoadPartitions(r.get(), disk.dev.c_str()), 1) << log.Stdout();
  }
  ChangeLayoutByHand(r.get(), 2);
  char* cwd = getcwd(nullptr, 0);
  std::string here = cwd;
  free(cwd);

  std::string nothing = programs / "link-nothing";
  testsupport::WriteFile(nothing, "#!/bin/sh\nexit 0\n");
  {
    LogCapture log;
    EXPECT_EQ(MatchKernelPartitionsAt(r.get(), nothing.c_str(), links.path().c_str()), 0);
    EXPECT_EQ(CountLines(log.Stdout(), "nothing is written through the partition nodes before a restart!"), 1)
        << log.Stdout();
  }

  // A link program that links every partition but the first: a run that
  // reaches only system, cache and userdata through their links goes on,
  // with a warning.
  std::string most = programs / "link-most";
  std::string most_text = "#!/bin/sh\n";
  for (uint32_t i = 1; i < r->partitionCount; ++i)
    most_text += "ln -sfn " + disk.loop->partition(static_cast<int>(i) + 1) + " " +
                 links / PartName(r->partitions[i]) + "\n";
  testsupport::WriteFile(most, most_text);
  const std::vector<std::string> needed = {"system", "cache", "userdata"};
  {
    LogCapture log;
    EXPECT_EQ(MatchKernelPartitionsAt(r.get(), most.c_str(), links.path().c_str(), &needed), 1) << log.Stdout();
    EXPECT_EQ(CountLines(log.Stdout(), "MatchKernelPartitions:: warning: partition 1 (uboot): the link "), 1)
        << log.Stdout();
  }
  ASSERT_EQ(chdir(here.c_str()), 0);

  std::string linker = programs / "link-all";
  std::string text = "#!/bin/sh\n";
  for (uint32_t i = 0; i < r->partitionCount; ++i)
    text += "ln -sfn " + disk.loop->partition(static_cast<int>(i) + 1) + " " + links / PartName(r->partitions[i]) +
            "\n";
  testsupport::WriteFile(linker, text);
  {
    LogCapture log;
    EXPECT_EQ(MatchKernelPartitionsAt(r.get(), linker.c_str(), links.path().c_str()), 1) << log.Stdout();
  }
  EXPECT_EQ(KernelViewDifference(r.get(), links.path().c_str()), "");
  ASSERT_EQ(chdir(here.c_str()), 0);  // the link rebuild works in the link directory
}

// A kernel view that cannot be read is no agreement: sysfs hidden under an
// empty file system, in a mount namespace of the test's own.
TEST_P(KernelView, UnreadableSysfsIsADifference) {
  Disk disk;
  REQUIRE_MEDIUM(disk, GetParam(), 32ull << 20, /*partscan=*/true);
  testsupport::TempDir links;
  Record r(kConfig);
  ASSERT_NO_FATAL_FAILURE(LinkedTable(disk, links, &r));
  ASSERT_EQ(SettledDifference(r.get(), links.path()), "");
  std::string missing = testsupport::EnterPrivateNamespace();
  if (!missing.empty()) GTEST_SKIP() << "SKIPPED (needs a private mount namespace): " << missing;
  ASSERT_TRUE(Sh("mount -t tmpfs hidden /sys/dev/block"));
  std::string difference = KernelViewDifference(r.get(), links.path().c_str());
  ASSERT_TRUE(Sh("umount /sys/dev/block"));
  EXPECT_EQ(difference.rfind("the kernel's partitions of the disk cannot be read from /sys/dev/block/", 0), 0u)
      << difference;
  EXPECT_EQ(KernelViewDifference(r.get(), links.path().c_str()), "");
}

INSTANTIATE_TEST_SUITE_P(All, KernelView, ::testing::Values(Medium::kLoop512, Medium::kLoop4096),
                         [](const auto& info) { return std::string(MediumName(info.param)); });

}  // namespace
