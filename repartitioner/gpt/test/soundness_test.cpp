// Tables whose CRCs hold but which cannot be planned on, made by sgdisk and
// then altered field by field (each altered copy given its CRCs again), on
// an image file with 512-byte blocks and a loop device with 4096-byte
// blocks; and the tables peers and this program write, which must load.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gpt_load.h"
#include "gpt_save.h"
#include "gpt_soundness.h"
#include "gpt_test_util.h"

namespace {

using namespace gpttest;

constexpr uint64_t kDiskBytes = 32ull << 20;
const Layout kConfig = {{"uboot", 1}, {"system", 8}, {"cache", 6}, {"userdata", 100}};

void Rewrite(const Disk& disk, bool main, const CopyChange& change) {
  RewriteCopy(disk.dev, disk.bs, main ? 1 : disk.blocks - 1, change);
}

void RewriteBoth(const Disk& disk, const CopyChange& change) {
  RewriteBothCopies(disk.dev, disk.bs, disk.blocks, change);
}

// The standard layout made afresh by sgdisk with an array of `entries`.
std::string WithEntries(const Disk& d, int entries) {
  return "sgdisk -o -S " + std::to_string(entries) +
         " -n1:0:+1M -c1:uboot -n2:0:+8M -c2:system -n3:0:+4M -c3:cache -n4:0:+1M -c4:misc -n5:0:0 -c5:userdata " +
         d.dev + " >/dev/null";
}

struct Case {
  const char* what;
  std::function<void(Disk&)> alter;
  const char* refused;  // a piece of the reason; empty: the table is sound
};

// Entries 1 uboot, 2 system, 3 cache, 4 misc, 5 userdata (the rest).
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"SgdiskTable", [](Disk&) {}, ""},
      {"SfdiskTable", [](Disk& d) { ASSERT_TRUE(MakeTable(Tool::kSfdisk, d.dev, StandardLayout())); }, ""},
      {"GapsAndUnusedEntriesBetween",
       [](Disk& d) {
         RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) {
           e[9] = e[3];  // misc moves to entry 10; entry 4 is unused
           e[3] = GPTPart{};
           e[1].lastLBA -= 8;  // a gap behind system
         });
       },
       ""},
      {"FiftySixEntries", [](Disk& d) { ASSERT_TRUE(Sh(WithEntries(d, 56))); }, ""},
      {"TwoHundredFiftySixEntries", [](Disk& d) { ASSERT_TRUE(Sh(WithEntries(d, 256))); }, ""},
      {"UnnamedPartitions",
       [](Disk& d) {
         RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) {
           SetPartName(e[0], "");
           SetPartName(e[3], "");
         });
       },
       ""},
      {"TableOfALargerDisk",
       [](Disk& d) {
         // The main header places its backup past the end (the disk was
         // cut): the stored geometry of both copies says more blocks.
         RewriteBoth(d, [&](GPTHeader& h, std::vector<GPTPart>& e) {
           h.lastUsableLBA += d.blocks;
           e[4].lastLBA += d.blocks;
           if (h.currentLBA == 1) h.backupLBA += d.blocks;
         });
       },
       "past the end of the disk"},
      {"LastPartitionPastTheUsableArea",
       [](Disk& d) { RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) { e[4].lastLBA += 3; }); },
       "GPT: partition 5 (userdata) lies outside the usable area"},
      {"MainHeaderOfFourEntries",
       [](Disk& d) { Rewrite(d, true, [](GPTHeader& h, std::vector<GPTPart>&) { h.numParts = 4; }); },
       "disagree on the entry count (main 4, backup 128)"},
      {"OtherDiskGuidInTheBackup",
       [](Disk& d) { Rewrite(d, false, [](GPTHeader& h, std::vector<GPTPart>&) { h.diskGUID[0] ^= 1; }); },
       "disagree on the disk GUID"},
      {"EndsBeforeItBegins",
       [](Disk& d) {
         RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) { std::swap(e[2].firstLBA, e[2].lastLBA); });
       },
       "GPT: partition 3 (cache) ends before it begins"},
      {"Overlapping",
       [](Disk& d) { RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) { e[1].firstLBA = e[0].lastLBA; }); },
       "GPT: partitions 1 (uboot) and 2 (system) overlap"},
      {"OverTheBackupArray",
       [](Disk& d) {
         RewriteBoth(d, [&](GPTHeader& h, std::vector<GPTPart>& e) {
           h.lastUsableLBA = d.blocks - 2;
           e[4].lastLBA = d.blocks - 2;
         });
       },
       "GPT: partition 5 (userdata) covers the backup entry array"},
      {"NoneInUse",
       [](Disk& d) { RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) { e.assign(e.size(), GPTPart{}); }); },
       "GPT: no partition is in use"},
      {"TwoOfOneName",
       [](Disk& d) { RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) { SetPartName(e[3], "cache"); }); },
       "GPT: partitions 3 and 4 are both named cache"},
      {"ControlBytesInAName",
       [](Disk& d) {
         RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) {
           SetPartName(e[3], "cache");
           e[3].name[1] = 0x1b;
           e[2].name[1] = 0x1b;
         });
       },
       "GPT: partitions 3 and 4 are both named c\\x1bche"},
  };
  return cases;
}

class Soundness : public testing::TestWithParam<std::tuple<Medium, size_t>> {};

TEST_P(Soundness, OfTablesAsTheyAreStored) {
  const auto [medium, index] = GetParam();
  const Case& c = Cases()[index];
  Disk disk;
  REQUIRE_MEDIUM(disk, medium, kDiskBytes);
  ASSERT_TRUE(MakeTable(Tool::kSgdisk, disk.dev, StandardLayout()));
  ASSERT_NO_FATAL_FAILURE(c.alter(disk));
  const std::string before = disk.Sha256();
  Record r(kConfig);
  {
    LogCapture log;
    ASSERT_EQ(LoadPartitions(r.get(), disk.dev.c_str()), 1) << log.Stdout();
  }
  LogCapture log;
  const std::string reason = TableUnsoundness(r.get());
  const std::string out = log.Stdout();
  if (std::string(c.refused).empty()) {
    EXPECT_EQ(reason, "") << c.what;
    // sgdisk, which knows nothing of this program, agrees.
    std::string verify;
    EXPECT_TRUE(Sh("sgdisk -v " + disk.dev + " 2>&1", &verify));
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  } else {
    EXPECT_NE(reason.find(c.refused), std::string::npos) << c.what << ": " << reason;
  }
  EXPECT_EQ(out, "") << "only the program's own cut table write is logged";
  EXPECT_EQ(disk.Sha256(), before) << "the check wrote to the disk";
}

INSTANTIATE_TEST_SUITE_P(Tables, Soundness,
                         testing::Combine(testing::Values(Medium::kImage512, Medium::kLoop4096),
                                          testing::Range<size_t>(0, 16)),
                         [](const auto& info) {
                           return std::string(Cases()[std::get<1>(info.param)].what) + "_" +
                                  MediumName(std::get<0>(info.param));
                         });

// This program's table write cut between its copies: the backup copy new
// (five entries, all in use), the main copy the old one (128 entries). Both
// are sound and disagree on their entry count; the run that resumes it must
// still load it.
TEST(Soundness, OwnTableWriteCutBetweenItsCopies) {
  for (Medium medium : {Medium::kImage512, Medium::kLoop4096}) {
    SCOPED_TRACE(MediumName(medium));
    Disk disk;
    std::string why = disk.Create(medium, kDiskBytes);
    if (!why.empty()) GTEST_SKIP() << "SKIPPED (needs root facilities): " << why;
    ASSERT_TRUE(MakeTable(Tool::kSgdisk, disk.dev, StandardLayout()));
    const uint64_t first_usable = (16384 + disk.bs - 1) / disk.bs + 2;
    const std::string old_main = ReadBlocks(disk.dev, 1, disk.bs, first_usable - 1);
    {
      Record r(kConfig);
      LogCapture log;
      ASSERT_EQ(LoadPartitions(r.get(), disk.dev.c_str()), 1);
      ChangeLayoutByHand(r.get(), 2);
      ASSERT_EQ(SaveGPTData(r.get(), 2), 1) << log.Stdout();
    }
    WriteBlocks(disk.dev, 1, disk.bs, old_main);

    Record r(kConfig);
    {
      LogCapture log;
      ASSERT_EQ(LoadPartitions(r.get(), disk.dev.c_str()), 1) << log.Stdout();
    }
    LogCapture log;
    EXPECT_EQ(TableUnsoundness(r.get()), "");
    EXPECT_EQ(CountLines(log.Stdout(), "GPT: the backup copy holds a table written by this program"), 1);
  }
}

TEST(Soundness, PrintableNames) {
  EXPECT_EQ(PrintableName("userdata"), "userdata");
  EXPECT_EQ(PrintableName(std::string("a\x1b[2Jb\x7f\\", 8)), "a\\x1b[2Jb\\x7f\\x5c");
}

}  // namespace
