/*
 * Keeps the account behind the run's percentage. Starting a run clears the account, and the first
 * step to begin fixes the list and total. Each step then gets a weight, a slice of the total not
 * yet done, which is credited as it progresses and in full when it ends. The readers turn the
 * credited part into tenths of a percent.
 */
#include "run_share.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

RunShare* TheRunShare() {
  static RunShare share;
  return &share;
}

void RunShareStart(RunShare* share, std::vector<RunShareStep> (*list_steps)(const void*), const void* context) {
  *share = RunShare{};
  share->counting = true;
  share->list_steps = list_steps;
  share->list_context = context;
}

void RunShareFix(RunShare* share, std::vector<RunShareStep> steps) {
  if (share->fixed) return;
  share->fixed = true;
  share->waiting = std::move(steps);
  share->total = 0;
  for (const RunShareStep& step : share->waiting) share->total += static_cast<double>(step.bytes);
  share->left = share->total;
}

namespace {

// Never lowers the share and never passes the total, even if a progress report is smaller than the
// one before.
void Credit(RunShare* share, double done) {
  share->done = std::max(share->done, std::min(done, share->total));
}

}  // namespace

void RunShareBeginStep(RunShare* share, const std::string& key, uint64_t bytes, bool known) {
  if (!share->counting) return;
  if (!share->fixed)
    RunShareFix(share, share->list_steps ? share->list_steps(share->list_context) : std::vector<RunShareStep>{});
  // Must come before step_base is taken, so that the previous step's full weight is in done.
  RunShareEndStep(share);
  share->in_step = true;
  share->step_base = share->done;
  share->step_weight = 0;
  share->step_bytes = 0;
  auto listed = std::find_if(share->waiting.begin(), share->waiting.end(),
                             [&key](const RunShareStep& step) { return step.key == key; });
  if (listed == share->waiting.end()) return;  // not expected: it weighs nothing
  const double estimate = static_cast<double>(listed->bytes);
  // Erased so that a repeated key takes its next estimate.
  share->waiting.erase(listed);
  const double figure = known ? static_cast<double>(bytes) : estimate;
  // The figure replaces the estimate among what is left: the rest of the
  // total is spread over the bytes now known to be left.
  share->left = std::max(0.0, share->left - estimate + figure);
  // With 100, 100 and 200 listed, a first copy of 300 makes left 600 and weighs 400 * 300 / 600 =
  // 200, half the run.
  if (share->left > 0) share->step_weight = (share->total - share->done) * std::min(1.0, figure / share->left);
  share->step_bytes = figure;
}

void RunShareStepProgress(RunShare* share, uint64_t part, uint64_t of) {
  if (!share->counting || !share->in_step || of == 0) return;
  const double fraction = std::min(1.0, static_cast<double>(part) / static_cast<double>(of));
  // Counted from the step's base, so `part` is the running amount, not an increment.
  Credit(share, share->step_base + share->step_weight * fraction);
}

void RunShareEndStep(RunShare* share) {
  if (!share->counting || !share->in_step) return;
  Credit(share, share->step_base + share->step_weight);
  share->left = std::max(0.0, share->left - share->step_bytes);
  share->in_step = false;
}

void RunShareFinish(RunShare* share) {
  if (!share->counting) return;
  RunShareEndStep(share);
  share->finished = true;
  share->done = share->total;
}

int RunSharePermille(const RunShare& share) {
  if (share.finished) return 1000;
  if (share.total <= 0) return 0;
  const double permille = std::floor(share.done * 1000.0 / share.total);
  // Full credit without the finished flag still reads 999.
  return static_cast<int>(std::clamp(permille, 0.0, 999.0));
}

std::string RunShareSuffix(const RunShare& share) {
  if (!share.counting) return "";
  const int permille = RunSharePermille(share);
  char text[32];
  snprintf(text, sizeof text, ", run %d.%d%%", permille / 10, permille % 10);
  return text;
}
