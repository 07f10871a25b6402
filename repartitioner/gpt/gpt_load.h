#pragma once

#include <cstdint>

#include "gpt_data.h"

// Loading and validating both GPT copies into the run record.

// Opens and measures the disk at `path`, loads a consistent table (both
// headers mirrored, one array whose CRC matches) and turns the configured
// sizes from bytes into blocks. Returns 1, or 0 when no table could be loaded.
int LoadPartitions(GPTData* pData, const char* path);

// The same through a read-only descriptor, for a run that writes nothing.
// An image file's block size is taken from where its table stands
// (DetectImageBlockSize).
int LoadPartitionsReadOnly(GPTData* pData, const char* path);

// Reads both headers, rebuilds an unusable one from the other, loads an
// array. The disk must be open and measured. Returns 1 or 0.
int ForceLoadGPTData(GPTData* pData);

// Reads the header block at `lba` into `header` and sets *crcOk from its
// CRC. Returns 0 when the block could not be read in full, else 1 (also on
// a CRC mismatch). A header with a good CRC sizes the array and the geometry.
int LoadHeader(GPTData* pData, GPTHeader* header, int fd, uint64_t lba, uint32_t* crcOk);

// 1 when the stored headerCRC matches the header's bytes, else 0.
int CheckHeaderCRC(const GPTHeader* header, int fd);

// Makes room for `count` entries and fits the geometry of both headers to
// the disk. Returns 1.
int SetGPTSize(GPTData* pData, uint32_t count);

// Backup header in the last block, usable area fitted to the disk, room for
// 128 entries in front of and behind it.
void MoveSecondHeaderToEnd(GPTData* pData);

// Header verdict: 1 main usable, + 2 backup usable (0..3).
int CheckHeaderValidity(GPTData* pData);

// Rebuild one header as the mirror of the other.
void RegenerateBackupHeader(GPTData* pData);
void RegenerateMainHeader(GPTData* pData);

// Loads the main array, else the backup array; *loadedTable becomes 1 or 2.
// Returns 1 when one was loaded, else 0.
int CheckTable(GPTData* pData, int* loadedTable);

// Reads the array `header` points at into pData->partitions (sized to the
// header's numParts first) and checks its CRC. Returns 1 or 0.
int LoadPartitionTable(GPTData* pData, const GPTHeader* header, int fd);

// Log listings of one header and of all entries.
void dumpHeaders(GPTData* pData, const GPTHeader* header);
void DisplayGPTData(GPTData* pData);
