#pragma once

#include <cstdint>

#include "gpt_data.h"

// The repartition sequence of a normal run, from the progress flag read to
// the cleared flag. `layout_crc`: the CRC-32 of the layout file, recorded
// with the repartition and held against the record by a resumed run.
// Returns the run's exit status (RunResult).
int RepartitionSequence(GPTData* gpt, int32_t change_pos, uint32_t layout_crc);
