#pragma once

// The run's share done (run_share.h): the steps of the rest of the run with
// the bytes each moves, listed from the run's fates and from what the
// records say is done already.

#include <cstdint>

#include "gpt_data.h"

// Makes the run's progress lines carry its share, with the steps listed
// from `gpt` (its fates decided by then) when the first of them begins.
void StartRunSteps(const GPTData* gpt, int32_t change_pos);
