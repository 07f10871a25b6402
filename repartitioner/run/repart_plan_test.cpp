// The record of the repartition under way: what it writes reads back, and
// nothing else reads as one.

#include "repart_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testsupport.h"

namespace {

TEST(RepartPlanRecord, WhatIsWrittenReadsBackAndNothingElse) {
  const RepartPlan plan{0x1a2b3c4d, {13, 0x89abcdef}, {128, 0x00000001}};
  const std::string text = RepartPlanText(plan);
  EXPECT_EQ(text, "layout 1a2b3c4d\nold 13 89abcdef\nnew 128 00000001\n");
  RepartPlan read;
  ASSERT_TRUE(ParseRepartPlan(text, &read));
  EXPECT_EQ(read.layout_crc, plan.layout_crc);
  EXPECT_EQ(read.old_table, plan.old_table);
  EXPECT_EQ(read.new_table, plan.new_table);

  const char* const not_records[] = {
      "",
      "layout 1a2b3c4d\nold 13 89abcdef\n",                          // a line missing
      "layout 1a2b3c4d\nold 13 89abcdef\nnew 128 00000001",          // cut inside its last line
      "layout 1a2b3c4d\nold 13 89abcdef\nnew 128 00000001\nx\n",     // a line too many
      "layout 1a2b3c4d\nnew 128 00000001\nold 13 89abcdef\n",        // out of order
      "layout 1A2B3C4D\nold 13 89abcdef\nnew 128 00000001\n",        // not as written
      "layout 1a2b3c4d\nold -13 89abcdef\nnew 128 00000001\n",       // a sign
      "layout 1a2b3c4d\nold 13 89abcdef0\nnew 128 00000001\n",       // nine digits
      "layout 1a2b3c4d\nold 4294967296 89abcdef\nnew 128 00000001\n",  // past 32 bits
      "layout 1a2b3c4d\nold 13  89abcdef\nnew 128 00000001\n",       // a blank too many
  };
  for (const char* bad : not_records) EXPECT_FALSE(ParseRepartPlan(bad, &read)) << "[" << bad << "]";
  EXPECT_FALSE(ParseRepartPlan(std::string("layout 1a2b3c4d\nold 13 89abcdef\nnew 128 00000001\n\0", 50), &read));
}

TEST(RepartPlanRecord, ReplacedWholeReadAndRemoved) {
  testsupport::TempDir dir;
  RepartPlan plan{7, {1, 2}, {3, 4}};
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
