#pragma once

#include <cstdint>

#include "gpt_data.h"

// The new partition entry array: entries before change_pos stay as loaded,
// the configured partitions from change_pos on are laid back to back, and
// the last one, userdata, gets the space up to the end of the usable area.

// Results of ChangePartition, as the repartition sequence reads them.
constexpr int CHANGE_PARTITION_DONE = 4;
constexpr int CHANGE_PARTITION_FAILED = 0;

// The partition entry array can hold this many entries: the room the table
// always keeps in front of the first usable block (16384 bytes).
constexpr uint32_t kMaxGptEntries = 128;

// Replaces gpt->partitions with the new array (partitionCount and both
// headers' numParts become partition_num). With a negative change_pos
// nothing changes. On failure (logged) the loaded table stays in place.
int ChangePartition(GPTData* gpt, int32_t change_pos);

// Whether the table that ChangePartition makes (partition_num entries under
// the loaded headers) has room on the disk. Asked before anything is
// written: a table that cannot be written must be refused before the
// partitions are saved and the repartition is marked as under way.
bool NewTableFitsDisk(const GPTData* gpt);

// Blocks userdata will have under the configuration, assuming the
// configured partitions fill the usable area from firstUsableLBA on; 0 when
// it cannot be computed (last partition not userdata, or no room left).
uint64_t CacluteDataSize(const GPTData* gpt);
