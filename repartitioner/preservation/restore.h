#pragma once

// Writing the saved images back at the partitions' new places, after the
// new table has been written. Entry i of the new table and configuration
// item i describe the same partition.

#include <cstdint>

#include "gpt_data.h"

// Results of RecoveryAPartition.
constexpr int RECOVERY_PARTITION_OK = 1;
constexpr int RECOVERY_PARTITION_FAILED = -1;

// Restores the early-restore partitions in their table's order, then every
// configuration item marked for restore in configuration order (userdata:
// format, write, then check and grow). 1 when everything marked was written
// back, 0 on the first failure.
int RecoveryPartition(GPTData* pData);

// Writes the image of configuration item `index` into entry `index`.
// The image is kept: it is deleted only once the whole repartition is done.
int RecoveryAPartition(GPTData* pData, uint32_t index);
