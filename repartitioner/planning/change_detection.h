#pragma once

#include <cstdint>

#include "gpt_data.h"

// Change detection: which entry of the loaded table is the first that the
// configuration re-lays, and which partitions must be saved and written back.
// Both need every part_size already in blocks.

// change_pos: the index (into partitions and configItems alike) of the first
// entry that must be rewritten, or -1 when the table matches the
// configuration.
int32_t CheckPartitionChange(const GPTData* gpt);

// Marks, for every configured partition that exists in the loaded table,
// whether its contents are saved (backup_flag) and written back
// (restore_flag), raises the configured size of a saved partition that would
// be too small for its contents, and moves the restore mark of the
// early-restore partitions into gpt->earlyRestoreParts. Runs after
// CheckPartitionChange, before anything reads backup_flag or restore_flag.
void BackupCheck(GPTData* gpt, int32_t change_pos);

// Moves the restore mark of configuration item `c` to the early-restore
// table when its partition is one of those written back before all others
// (in the table's order); otherwise leaves the item as it is.
void MarkEarlyRestore(GPTData* gpt, uint32_t c);

// Blocks in one MiB on a device with `block_size`-byte blocks.
uint64_t BlocksPerMiB(uint32_t block_size);
