#pragma once

// The share of a full run done so far, carried by every progress line
// ("CopyProgress::" and the two "child:" lines) as ", run <p>%" with one
// decimal, so that an updater can show one bar for the whole run from the
// log alone.
//
// The run counts bytes. Once it knows what it will move (the backup check
// has decided what is saved and restored), it lists its steps, each a key
// ("copy <partition> backup|restore", "child <program path>") with the bytes
// it is estimated to move; their sum is the run's total, fixed from then on.
// A step takes the first listed estimate of its key as it begins (a step
// that was not listed weighs nothing). A copy knows its bytes when it
// begins: where they differ from the estimate, what is left of the run is
// scaled, so that the steps still to come share the part of the total not
// yet done in the proportion of their bytes. The share therefore never goes
// back, and it says 100.0% only once the run has finished (listed steps that
// did not happen are counted then). Outside a counted run (the check run,
// the plan, tools and tests that start children or copy) the lines carry no
// share and read as they always did.

#include <cstdint>
#include <string>
#include <vector>

// One step the run expects, with its estimated bytes.
struct RunShareStep {
  std::string key;
  uint64_t bytes = 0;
};

// The account of one run.
struct RunShare {
  bool counting = false;  // a full run: the progress lines carry the share
  bool fixed = false;     // the steps and the total are known
  bool finished = false;  // the run ended successfully: 100%
  // Asked once, at the first step of a counted run, for the steps: the run
  // knows them only after its backup check, which comes before the first
  // child or copy.
  std::vector<RunShareStep> (*list_steps)(const void* context) = nullptr;
  const void* list_context = nullptr;
  std::vector<RunShareStep> waiting;  // listed, not yet begun
  double total = 0;  // the listed bytes, fixed
  double done = 0;   // the part of total credited so far
  double left = 0;   // the bytes of the steps not yet finished, as now known
  // The step under way.
  bool in_step = false;
  double step_base = 0;    // done when it began
  double step_weight = 0;  // the part of total it is credited with
  double step_bytes = 0;   // its bytes, counted in left until it ends
};

// The one account of this process.
RunShare* TheRunShare();

// Makes `share` count a run whose steps `list_steps(context)` tells when
// the first of them begins.
void RunShareStart(RunShare* share, std::vector<RunShareStep> (*list_steps)(const void*), const void* context);

// Fixes the total as the sum of `steps` (when not yet fixed).
void RunShareFix(RunShare* share, std::vector<RunShareStep> steps);

// Step `key` begins. `bytes`: what it will move when known now (a copy),
// else its listed estimate stands (pass known = false). Ends a step still
// under way first.
void RunShareBeginStep(RunShare* share, const std::string& key, uint64_t bytes, bool known);

// `part` of the `of` bytes of the step under way are done.
void RunShareStepProgress(RunShare* share, uint64_t part, uint64_t of);

// The step under way is done.
void RunShareEndStep(RunShare* share);

// The run ended successfully: the share is 100% from now on.
void RunShareFinish(RunShare* share);

// The share in tenths of a percent, rounded down: 1000 only once finished.
int RunSharePermille(const RunShare& share);

// ", run <p>.<d>%" to append to a progress line; empty outside a counted run.
std::string RunShareSuffix(const RunShare& share);
