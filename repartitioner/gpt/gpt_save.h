#pragma once

#include <cstdint>

#include "gpt_data.h"

// Writing both GPT copies and making the kernel and the by-name links follow.

// The program that recreates the partition links, and where they live.
constexpr const char* kPathWrapper = "/sbin/path_wrapper";
constexpr const char* kByNameDir = "/dev/block/platform/sdio_emmc/by-name";

// Writes the table in memory to both copies (backup copy first), flushes,
// asks for a re-read and rebuilds the by-name links. Returns 1 on success or
// when `change_pos` is negative (nothing to write), 0 on failure.
int SaveGPTData(GPTData* pData, int32_t change_pos);

// 1 when the disk does not hold, byte for byte, both copies of the table in
// memory as SaveGPTData would write them (a write that was cut short leaves
// one copy torn; the load repairs it in memory only), else 0. Reads only.
int TableNeedsRewrite(const GPTData* pData);

// 1 when SaveGPTData would find room for the table in memory (both headers
// and both entry arrays inside the disk, clear of the partitions and of each
// other), else 0. Reads nothing from the disk.
int TableWouldFitDisk(const GPTData* pData);

// SaveGPTData writes the table for any change_pos of 0 or more; this one
// asks for the whole table to be written when nothing in it changes.
constexpr int32_t kWriteWholeTable = 0;

// Sets the array CRC and both header CRCs (headerSize fitted to 92..512).
void RecomputeCRCs(GPTData* pData);

// Writes the entry array at `lba`. Returns 1 or 0.
int SavePartitionTable(GPTData* pData, int fd, uint64_t lba);

// Writes one header block at `lba`. Returns 1 or 0.
int SaveHeader(const GPTHeader* header, int fd, uint64_t lba);

// Empties the by-name directory and runs the wrapper to fill it again.
// Returns 1 when the wrapper ran and exited 0, -1 otherwise.
int RebuildByNameLinks();
// The same with another wrapper and directory.
int RebuildByNameLinksAt(const char* wrapper, const char* byNameDir);
