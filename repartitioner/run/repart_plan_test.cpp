// The record of the repartition under way: what it writes reads back, and
// nothing else reads as one.

#include "repart_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testsupport.h"

namespace {

TEST(RepartPlanRecord, WhatIsWrittenReadsBackAndNothingElse) {
  const RepartPlan plan{0x1a2b3c4d,
                        {13, 0x89abcdef},
                        {128, 0x00000001},
                        {{"uboot", Fate::kKept, 0},
                         {"boot", Fate::kRawImage, 16777216},
                         {"system", Fate::kArchive, 5000},
                         {"cache", Fate::kFormatted, 0},
                         {"userdata", Fate::kUserdata, 1u << 30},
                         {"extra", Fate::kDropped, 0}}};
  const std::string text = RepartPlanText(plan);
  const std::string head = "repart_plan 2\nlayout 1a2b3c4d\nold 13 89abcdef\nnew 128 00000001\n";
  EXPECT_EQ(text, head +
                      "part uboot unchanged 0\npart boot raw-image 16777216\npart system archive 5000\n"
                      "part cache formatted 0\npart userdata userdata-shrunk 1073741824\npart extra removed 0\n");
  RepartPlan read;
  ASSERT_TRUE(ParseRepartPlan(text, &read));
  EXPECT_EQ(read.layout_crc, plan.layout_crc);
  EXPECT_EQ(read.old_table, plan.old_table);
  EXPECT_EQ(read.new_table, plan.new_table);
  ASSERT_EQ(read.fates.size(), plan.fates.size());
  for (size_t i = 0; i < plan.fates.size(); ++i) {
    EXPECT_EQ(read.fates[i].name, plan.fates[i].name);
    EXPECT_EQ(read.fates[i].fate, plan.fates[i].fate);
    EXPECT_EQ(read.fates[i].image_bytes, plan.fates[i].image_bytes);
  }

  const std::string fate = "part userdata userdata-shrunk 5\n";
  const std::string not_records[] = {
      "",
      head,                                                                   // no fates
      "layout 1a2b3c4d\nold 13 89abcdef\nnew 128 00000001\n" + fate,          // no head
      "repart_plan 3\nlayout 1a2b3c4d\nold 13 89abcdef\nnew 128 00000001\n" + fate,  // another version
      "repart_plan 2\nlayout 1a2b3c4d\nold 13 89abcdef\n" + fate,             // a line missing
      head + "part userdata userdata-shrunk 5",                               // cut inside its last line
      head + fate + "x\n",                                                    // a line that is no fate
      head + "part userdata shrunk 5\n",                                      // a fate of no name
      head + "part userdata userdata-shrunk -5\n",                            // a sign
      head + "part userdata userdata-shrunk 18446744073709551616\n",         // past 64 bits
      head + "part userdata userdata-shrunk 5 6\n",                           // a field too many
      head + "part  userdata userdata-shrunk 5\n",                            // a blank too many
      "repart_plan 2\nlayout 1A2B3C4D\nold 13 89abcdef\nnew 128 00000001\n" + fate,  // not as written
      "repart_plan 2\nlayout 1a2b3c4d\nnew 128 00000001\nold 13 89abcdef\n" + fate,  // out of order
      "repart_plan 2\nlayout 1a2b3c4d\nold 13 89abcdef0\nnew 128 00000001\n" + fate,  // nine digits
      "repart_plan 2\nlayout 1a2b3c4d\nold 4294967296 89abcdef\nnew 128 00000001\n" + fate,  // past 32 bits
      head + fate + std::string("\0", 1),
  };
  for (const std::string& bad : not_records) EXPECT_FALSE(ParseRepartPlan(bad, &read)) << "[" << bad << "]";
}

// An earlier version's record (the table lines alone, the layout named by
// its bytes) holds no plan: it reads as one without, not as a damaged one.
TEST(RepartPlanRecord, AnEarlierVersionsRecordHoldsNoPlan) {
  testsupport::TempDir dir;
  RepartPlan read;
  testsupport::WriteFile(dir / ".repart_plan", "layout 1a2b3c4d\nold 13 89abcdef\nnew 128 00000001\n");
  EXPECT_EQ(ReadRepartPlan(dir.path().c_str(), &read), PlanRead::kNoPlan);
  EXPECT_EQ(JudgeResume(PlanRead::kNoPlan, read, 1, {13, 0x89abcdef}, 3), ResumeVerdict::kNoRecord);
  testsupport::WriteFile(dir / ".repart_plan", "layout 1a2b3c4d\nold 13 89abcdef\n");
  EXPECT_EQ(ReadRepartPlan(dir.path().c_str(), &read), PlanRead::kUnreadable);
}

TEST(RepartPlanRecord, ReplacedWholeReadAndRemoved) {
  testsupport::TempDir dir;
  RepartPlan plan{7, {1, 2}, {3, 4}, {{"userdata", Fate::kFormatted, 0}}};
  RepartPlan read;
  EXPECT_EQ(ReadRepartPlan(dir.path().c_str(), &read), PlanRead::kAbsent);
  ASSERT_TRUE(WriteRepartPlan(dir.path().c_str(), plan));
  plan.new_table.crc = 5;
  ASSERT_TRUE(WriteRepartPlan((dir.path() + "/").c_str(), plan));
  ASSERT_EQ(ReadRepartPlan(dir.path().c_str(), &read), PlanRead::kRead);
  EXPECT_EQ(read.new_table.crc, 5u);
  EXPECT_EQ(testsupport::ReadFile(dir / ".repart_plan"), RepartPlanText(plan));
  EXPECT_NE(access((dir / ".repart_plan.tmp").c_str(), F_OK), 0);

  testsupport::WriteFile(dir / ".repart_plan", "layout 00000007\n");
  EXPECT_EQ(ReadRepartPlan(dir.path().c_str(), &read), PlanRead::kUnreadable);
  EXPECT_TRUE(RemoveRepartPlan(dir.path().c_str()));
  EXPECT_TRUE(RemoveRepartPlan(dir.path().c_str()));
  EXPECT_EQ(ReadRepartPlan(dir.path().c_str(), &read), PlanRead::kAbsent);
  EXPECT_FALSE(WriteRepartPlan((dir / "absent").c_str(), plan));
}

}  // namespace
