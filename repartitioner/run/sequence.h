#pragma once

#include <cstdint>

#include "gpt_data.h"

// The repartition sequence of a normal run, from the progress flag read to
// the cleared flag. Returns the run's exit status (RunResult).
int RepartitionSequence(GPTData* gpt, int32_t change_pos);
