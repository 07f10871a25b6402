#pragma once

#include <cstdint>

#include "gpt_data.h"

// Replaces pData->partitions with a zero-filled array of `count` entries.
// False, leaving the record as it was, when no memory was had or when the
// array could not fit on the disk (no header can make the program allocate
// more than the disk holds) or in one Read.
bool ResizePartitionArray(GPTData* pData, uint32_t count);
