#pragma once

#include <string>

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
// under /sys for the disk behind pData->fd, or between the table and the
// links in `byNameDir` (each used entry's name must lead to the node of its
// partition): one line naming the partition, or empty when all agree. A
// descriptor that is not a block device has no kernel view: empty.
std::string KernelViewDifference(const GPTData* pData, const char* byNameDir);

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
// the run must stop before it writes through a stale node.
int MatchKernelPartitions(GPTData* pData);
// The same with another link program and link directory.
int MatchKernelPartitionsAt(GPTData* pData, const char* wrapper, const char* byNameDir);
