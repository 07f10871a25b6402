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
