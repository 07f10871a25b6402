// The run's share on whole runs of the sample phone, read from the log alone
// as an updater reads it: every progress line carries it, it never goes
// back, and a successful run ends at 100%; a run resumed after a failure
// counts again from its own start to 100%.

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using namespace devworld;

// The shares of the progress lines of `log` (tenths of a percent) in order,
// and the share of the final line (-1 without one). A progress line without
// a share is a failure.
struct Shares {
  std::vector<int> progress;
  int final_line = -1;
};

Shares SharesOf(const std::string& log) {
  static const std::regex share(R"(, run (\d{1,3})\.(\d)%$)");
  Shares shares;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    const bool progress = line.find("CopyProgress:: ") != std::string::npos ||
                          line.find("child: ") != std::string::npos;
    const bool final_line = line.find("RepartitionSequence:: done") != std::string::npos;
    if (!progress && !final_line) continue;
    std::smatch m;
    if (!std::regex_search(line, m, share)) {
      ADD_FAILURE() << "a progress line without the run's share: " << line;
      continue;
    }
    const int permille = std::stoi(m[1]) * 10 + std::stoi(m[2]);
    (progress ? shares.progress.push_back(permille) : (void)(shares.final_line = permille));
  }
  return shares;
}

// Rising or level from line to line, never 100% before the end.
void ExpectMonotone(const std::vector<int>& shares) {
  for (size_t k = 1; k < shares.size(); ++k)
    EXPECT_LE(shares[k - 1], shares[k]) << "progress line " << k + 1 << " goes back";
  for (int s : shares) EXPECT_LE(s, 1000);
}

// `begins_with_a_program`: the run's first step is a program, whose start
// line says 0%; copies of 64 MiB or less log no line of their own, so a
// run that begins with them shows its first share later.
void ExpectWholeRun(const RunOutcome& r, bool begins_with_a_program) {
  SCOPED_TRACE(r.log);
  const Shares shares = SharesOf(r.log);
  ASSERT_GE(shares.progress.size(), 2u);
  ExpectMonotone(shares.progress);
  if (begins_with_a_program) {
    EXPECT_EQ(shares.progress.front(), 0) << "the first step begins the run";
  }
  for (size_t k = 0; k + 1 < shares.progress.size(); ++k) EXPECT_LT(shares.progress[k], 1000);
  // The run moves most of its bytes before its last program.
  EXPECT_GE(shares.progress.back(), 500);
  EXPECT_EQ(shares.final_line, 1000);
}

struct ShareCase {
  const char* name;
  Variant device;
  bool begins_with_a_program;  // userdata kept: checked before anything is copied
};

void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class RunShareOfAFullRun : public FullRun, public testing::WithParamInterface<ShareCase> {};

TEST_P(RunShareOfAFullRun, EveryProgressLineCarriesItUpTo100) {
  Scenario s = UbootGrows(GetParam().device);
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  RunOutcome r = Run();
  ExpectConverged(r, s.expected);
  ExpectWholeRun(r, GetParam().begins_with_a_program);
  // A second run has nothing to do: no share, no final line.
  RunOutcome again = Run();
  EXPECT_EQ(again.status, 1) << again.log;
  EXPECT_FALSE(again.Logged(", run ")) << again.log;
}

INSTANTIATE_TEST_SUITE_P(Devices, RunShareOfAFullRun,
                         testing::Values(ShareCase{"DataKeptSystemArchived", Variant{}, true},
                                         ShareCase{"DataKeptSystemRaw", Variant{.archive = false}, true},
                                         ShareCase{"DataFormattedF2fs",
                                                   Variant{.keep_data = false, .data_fs = "f2fs", .archive = false},
                                                   false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program that fails before and after the table write: the failed run's
// shares rise and stop short of 100%; the next run counts only what is left,
// from 0 to 100%.
struct FailureCase {
  const char* name;
  FaultPlan plan;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RunShareAfterAFailure : public FullRun, public testing::WithParamInterface<FailureCase> {};

TEST_P(RunShareAfterAFailure, TheResumedRunCountsFromItsStart) {
  Scenario s = UbootGrows();
  ASSERT_NO_FATAL_FAILURE(MakeWorld(s));
  world_->Arm(GetParam().plan);
  RunOutcome failed = Run();
  {
    SCOPED_TRACE(failed.log);
    EXPECT_EQ(failed.status, 0);
    const Shares shares = SharesOf(failed.log);
    ASSERT_FALSE(shares.progress.empty());
    ExpectMonotone(shares.progress);
    EXPECT_LT(shares.progress.back(), 1000);
    EXPECT_EQ(shares.final_line, -1);
  }
  world_->Repair();
  RunOutcome again = Run();
  ExpectConverged(again, s.expected);
  ExpectWholeRun(again, true);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RunShareAfterAFailure,
    testing::Values(FailureCase{"Resize2fsShrink", {Program::kResize2fs, 3, Fault::kExit, 1}},
                    FailureCase{"E2fsckAfterWriteBack", {Program::kE2fsck, 2, Fault::kExit, 8}},
                    FailureCase{"Unpack", {Program::kUnpack, 1, Fault::kExit, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
