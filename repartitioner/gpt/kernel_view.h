#pragma once

#include <string>
#include <vector>

#include "gpt_data.h"

// The kernel's partitions of the disk and the by-name links, held against
// the table on the disk. Everything written after the table write goes
// through a partition node (formats, file-system checks, the unpacked
// system tree), so a node that still describes the old table would write
// over partitions that were just restored at their new places. The kernel
// refuses to re-read a table while a partition of the disk is open, and a
// link program that only links what the kernel lists cannot help then.

// The first difference between the table in `pData` (partition number i + 1
// for entry i, as the kernel numbers GPT entries) and what the kernel shows
// under /sys for the disk behind pData->fd (the start and size of every
// used entry, and no partition the table lacks), or between the table and
// the links in `byNameDir`: one line naming the partition, or empty when
// all agree. A kernel view that cannot be read is a difference too. The
// link of each name in `needed` (every used entry's when null) must lead
// to the node of its partition; a link of any other entry that does not
// (an unnamed entry, a name the link program spells otherwise, two entries
// of one name) goes into `warnings`. A descriptor that is not a block
// device has no kernel view: empty.
std::string KernelViewDifference(const GPTData* pData, const char* byNameDir,
                                 const std::vector<std::string>* needed = nullptr,
                                 std::vector<std::string>* warnings = nullptr);

// Brings the kernel's partitions of the disk up to date with the table,
// partition by partition (BLKPG: a partition the table does not have, or
// whose start moved, is deleted; one whose size changed is resized; one
// the kernel lacks is added). A partition that is open cannot be deleted:
// false when any request was refused (each refusal logged).
bool UpdateKernelPartitions(const GPTData* pData);

// Before anything goes through a partition node: compare; where the kernel
// or the links differ, update the kernel's partitions, run the link
// program again and compare once more. Returns 1 when they agree, 0 (with
// a line naming the first partition that differs) when they still do not:
// the run must stop before it writes through a stale node. `needed`: the
// names of the partitions the run reaches through their links; a link of
// another partition that still differs is logged as a warning.
int MatchKernelPartitions(GPTData* pData, const std::vector<std::string>& needed);
// The same with another link program and link directory (`needed` null:
// every used entry's link).
int MatchKernelPartitionsAt(GPTData* pData, const char* wrapper, const char* byNameDir,
                            const std::vector<std::string>* needed = nullptr);
