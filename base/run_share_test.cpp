// The run's share: monotone, 100% exactly at the end, the rest scaled when a
// figure differs from its estimate, and nothing outside a counted run.

#include "run_share.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What one step of a run does, as the hooks report it.
struct Event {
  enum Kind { kChild, kCopy } kind;
  std::string key;
  uint64_t bytes;  // a copy's bytes (a child's estimate stands)
};

// Runs `events` through an account of `listed` steps and returns the
// permille after every report a progress line would carry (a child: its
// start and end; a copy: each tenth).
std::vector<int> Shares(const std::vector<RunShareStep>& listed, const std::vector<Event>& events) {
  RunShare share;
  static std::vector<RunShareStep> steps;
  steps = listed;
  RunShareStart(&share, [](const void*) { return steps; }, nullptr);
  std::vector<int> seen;
  for (const Event& e : events) {
    if (e.kind == Event::kChild) {
      RunShareBeginStep(&share, e.key, 0, false);
      seen.push_back(RunSharePermille(share));
      RunShareEndStep(&share);
      seen.push_back(RunSharePermille(share));
    } else {
      RunShareBeginStep(&share, e.key, e.bytes, true);
      for (uint64_t k = 1; k <= 10; ++k) {
        RunShareStepProgress(&share, e.bytes * k / 10, e.bytes);
        seen.push_back(RunSharePermille(share));
      }
      RunShareEndStep(&share);
    }
  }
  RunShareFinish(&share);
  seen.push_back(RunSharePermille(share));
  return seen;
}

struct ShareCase {
  const char* name;
  std::vector<RunShareStep> listed;
  std::vector<Event> events;
  int after_first_step;  // the permille once the first step is done, -1: not checked
};

constexpr uint64_t kMiB = 1 << 20;

std::vector<ShareCase> Cases() {
  const std::vector<RunShareStep> run = {{"child /tmp/e2fsck", 100 * kMiB},
                                         {"copy userdata backup", 100 * kMiB},
                                         {"copy boot backup", 200 * kMiB},
                                         {"copy boot restore", 200 * kMiB},
                                         {"child /sbin/mke2fs", 400 * kMiB}};
  const Event fsck{Event::kChild, "child /tmp/e2fsck", 0};
  const Event mkfs{Event::kChild, "child /sbin/mke2fs", 0};
  const Event boot_b{Event::kCopy, "copy boot backup", 200 * kMiB};
  const Event boot_r{Event::kCopy, "copy boot restore", 200 * kMiB};
  return {
      {"AsEstimated", run, {fsck, {Event::kCopy, "copy userdata backup", 100 * kMiB}, boot_b, boot_r, mkfs}, 100},
      // userdata turns out ten times larger: the rest shares what is left.
      {"LargerThanEstimated", run, {fsck, {Event::kCopy, "copy userdata backup", 1000 * kMiB}, boot_b, boot_r, mkfs},
       100},
      {"SmallerThanEstimated", run, {fsck, {Event::kCopy, "copy userdata backup", 1 * kMiB}, boot_b, boot_r, mkfs},
       100},
      // Steps never listed weigh nothing; listed ones that never came are
      // counted at the end.
      {"UnlistedAndMissingSteps", run, {fsck, {Event::kChild, "child /sbin/path_wrapper", 0}, boot_r}, 100},
      // The same key twice takes its estimates in order.
      {"RepeatedProgram",
       {{"child /tmp/resize2fs", 10 * kMiB}, {"child /tmp/resize2fs", 80 * kMiB}, {"child /tmp/e2fsck", 10 * kMiB}},
       {{Event::kChild, "child /tmp/resize2fs", 0}, {Event::kChild, "child /tmp/resize2fs", 0},
        {Event::kChild, "child /tmp/e2fsck", 0}},
       100},
      {"NothingListed", {}, {fsck, boot_r}, 0},
  };
}

class RunShareRuns : public testing::TestWithParam<ShareCase> {};

TEST_P(RunShareRuns, NeverGoesBackAndEndsAtOneHundred) {
  const ShareCase& c = GetParam();
  const std::vector<int> seen = Shares(c.listed, c.events);
  ASSERT_FALSE(seen.empty());
  for (size_t k = 1; k < seen.size(); ++k) EXPECT_LE(seen[k - 1], seen[k]) << "report " << k;
  for (size_t k = 0; k + 1 < seen.size(); ++k) EXPECT_LT(seen[k], 1000) << "report " << k << " before the end";
  EXPECT_EQ(seen.back(), 1000);
  if (c.after_first_step >= 0) {
    EXPECT_EQ(seen[1], c.after_first_step);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, RunShareRuns, testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy larger than estimated takes the part of what was left that its
// bytes have among the bytes now known to be left; the steps after it share
// the rest in proportion to their estimates.
TEST(RunShare, ScalesWhatIsLeftWhenAFigureDiffers) {
  RunShare share;
  RunShareStart(&share, nullptr, nullptr);
  RunShareFix(&share, {{"copy a backup", 100}, {"copy b backup", 100}, {"child /x", 200}});
  RunShareBeginStep(&share, "copy a backup", 300, true);  // 300 of now 600 left
  RunShareEndStep(&share);
  EXPECT_EQ(RunSharePermille(share), 500);
  RunShareBeginStep(&share, "copy b backup", 100, true);  // 100 of 300 left: a third of the other half
  RunShareStepProgress(&share, 50, 100);
  EXPECT_EQ(RunSharePermille(share), 583);
  RunShareEndStep(&share);
  EXPECT_EQ(RunSharePermille(share), 666);
  RunShareBeginStep(&share, "child /x", 0, false);
  RunShareEndStep(&share);
  EXPECT_EQ(RunSharePermille(share), 999);  // all listed work done, but the run has not ended
  RunShareFinish(&share);
  EXPECT_EQ(RunShareSuffix(share), ", run 100.0%");
}

// A resumed run lists only what is left: its share starts at 0 again.
TEST(RunShare, AResumedRunCountsFromItsOwnStart) {
  RunShare share;
  RunShareStart(&share, nullptr, nullptr);
  RunShareFix(&share, {{"copy a restore", 100}, {"copy b restore", 300}});
  RunShareBeginStep(&share, "copy a restore", 100, true);
  EXPECT_EQ(RunShareSuffix(share), ", run 0.0%");
  RunShareEndStep(&share);
  EXPECT_EQ(RunShareSuffix(share), ", run 25.0%");
  RunShareStart(&share, nullptr, nullptr);  // the next run
  RunShareFix(&share, {{"copy b restore", 300}});
  RunShareBeginStep(&share, "copy b restore", 300, true);
  RunShareStepProgress(&share, 150, 300);
  EXPECT_EQ(RunShareSuffix(share), ", run 50.0%");
}

TEST(RunShare, NothingOutsideACountedRun) {
  RunShare share;
  RunShareBeginStep(&share, "child /tmp/e2fsck", 0, false);
  RunShareEndStep(&share);
  RunShareFinish(&share);
  EXPECT_EQ(RunShareSuffix(share), "");
}

}  // namespace
