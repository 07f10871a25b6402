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

class Soundness : public testing::TestWithParam<std::tuple<Medium, size_t>> {};

TEST_P(Soundness, OfTablesAsTheyAreStored) {
  const auto [medium, index] = GetParam();
  const TableCase& c = TableCases()[index];
  Disk disk;
  REQUIRE_MEDIUM(disk, medium, kDiskBytes);
  ASSERT_TRUE(MakeTable(Tool::kSgdisk, disk.dev, StandardLayout()));
  ASSERT_NO_FATAL_FAILURE(c.alter(disk));
  if (testing::Test::IsSkipped()) return;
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
                                          testing::Range<size_t>(0, TableCases().size())),
                         [](const auto& info) {
                           return std::string(TableCases()[std::get<1>(info.param)].what) + "_" +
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
