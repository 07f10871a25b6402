#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <type_traits>

// GPT header block image: the 92 bytes of the UEFI header followed by the
// rest of the 512-byte block, which is carried between the two copies byte
// for byte. Little-endian on disk and in memory (this tool runs on
// little-endian devices only).
struct GPTHeader {
  uint64_t signature;           // "EFI PART"
  uint32_t revision;            // 0x00010000
  uint32_t headerSize;          // bytes covered by headerCRC, 92
  uint32_t headerCRC;           // CRC-32 of headerSize bytes with this field zero
  uint32_t reserved;
  uint64_t currentLBA;          // LBA of this header
  uint64_t backupLBA;           // LBA of the other header
  uint64_t firstUsableLBA;
  uint64_t lastUsableLBA;       // inclusive
  uint8_t diskGUID[16];
  uint64_t partitionEntriesLBA; // first LBA of this copy's entry array
  uint32_t numParts;
  uint32_t sizeOfPartitionEntries;
  uint32_t partitionEntriesCRC;
  uint8_t reservedTail[420];
};
static_assert(std::is_trivially_copyable_v<GPTHeader>);
static_assert(sizeof(GPTHeader) == 512);
static_assert(offsetof(GPTHeader, revision) == 8);
static_assert(offsetof(GPTHeader, headerSize) == 12);
static_assert(offsetof(GPTHeader, headerCRC) == 16);
static_assert(offsetof(GPTHeader, currentLBA) == 24);
static_assert(offsetof(GPTHeader, backupLBA) == 32);
static_assert(offsetof(GPTHeader, firstUsableLBA) == 40);
static_assert(offsetof(GPTHeader, lastUsableLBA) == 48);
static_assert(offsetof(GPTHeader, diskGUID) == 56);
static_assert(offsetof(GPTHeader, partitionEntriesLBA) == 72);
static_assert(offsetof(GPTHeader, numParts) == 80);
static_assert(offsetof(GPTHeader, sizeOfPartitionEntries) == 84);
static_assert(offsetof(GPTHeader, partitionEntriesCRC) == 88);
static_assert(offsetof(GPTHeader, reservedTail) == 92);

constexpr uint64_t GPT_SIGNATURE = 0x5452415020494645ULL;  // "EFI PART"
constexpr uint32_t GPT_REVISION = 0x00010000;
constexpr uint32_t HEADER_SIZE = 92;

// One 128-byte partition entry.
struct GPTPart {
  uint8_t partitionTypeGUID[16];
  uint8_t uniqueGUID[16];
  uint64_t firstLBA;
  uint64_t lastLBA;    // inclusive
  uint64_t attribute;  // bit 47: contents saved to an image, not yet written back
  uint16_t name[36];   // UTF-16LE, NUL-padded; treated as ASCII (low bytes)
};
static_assert(std::is_trivially_copyable_v<GPTPart>);
static_assert(sizeof(GPTPart) == 128);
static_assert(offsetof(GPTPart, uniqueGUID) == 16);
static_assert(offsetof(GPTPart, firstLBA) == 32);
static_assert(offsetof(GPTPart, lastLBA) == 40);
static_assert(offsetof(GPTPart, attribute) == 48);
static_assert(offsetof(GPTPart, name) == 56);

// One configured partition, with the planning results beside it. Also the
// record of the early-restore table (only partname, part_size, restore_flag
// and config_index are used there).
struct PartConfigItem {
  char partname[40];   // NUL-terminated ASCII
  uint64_t part_size;  // bytes after parsing, blocks after the GPT is loaded
  int32_t backup_flag; // 1 = keep the contents across a re-layout
  int32_t restore_flag;// 1 = saved to an image, written back after the new table
  int32_t config_index;// early-restore table only: index in configItems
};
static_assert(std::is_trivially_copyable_v<PartConfigItem>);
static_assert(sizeof(PartConfigItem) == 64);
static_assert(offsetof(PartConfigItem, part_size) == 40);

constexpr int kEarlyRestoreCount = 6;

// Everything one run of the repartitioner knows. Allocated once, zero-filled,
// given its defaults by InitializeGPTData and never freed.
// The arrays it points to (partitions, configItems, earlyRestoreParts) are
// malloc/calloc allocations: code that replaces an array releases the old
// one with free().
struct PartitionFate;

struct GPTData {
  GPTHeader mainHeader;
  GPTPart* partitions;
  uint32_t partitionCount;
  GPTHeader secondHeader;
  int32_t fd;
  uint32_t blockSize;
  uint64_t diskSize;  // blocks
  uint32_t mainCrcOk;
  uint32_t secondCrcOk;
  PartConfigItem* configItems;
  uint32_t partition_num;
  int64_t system_torlarate;  // MiB as configured
  int32_t block_based;
  PartConfigItem* earlyRestoreParts;  // kEarlyRestoreCount records
  char* backup_dir;                   // 256-byte buffer, or null without -b
  int32_t repart_flag;
  // What the run does to each partition, once decided (fates.h); null
  // before. Owned by the repartition sequence or the plan.
  const std::vector<PartitionFate>* fates;
};
static_assert(std::is_trivially_copyable_v<GPTData>);

// Gives a zero-filled record its defaults (blockSize 512), builds the
// early-restore table ("uboot", "sml", "trustos", "misc", "recovery",
// "miscdata", in restore order) and the CRC-32 table. Returns 1, or 0 when
// the early-restore table could not be allocated (then earlyRestoreParts
// stays null and the run cannot go on).
int InitializeGPTData(GPTData* pData);

// Characters of a partition name as the program sees it: the low byte of
// each of the 36 UTF-16 code units, up to the first zero byte.
constexpr int kPartNameChars = 36;
// Writes that ASCII name, NUL-terminated, into `out` (kPartNameChars + 1 bytes).
void GetPartName(const GPTPart* part, char* out);
// The same name as a string.
std::string GptPartName(const GPTPart& part);
// The index in configItems of the configured partition called `name`
// (the first such), or -1.
int32_t ConfigItemIndex(const GPTData* pData, const char* name);

// Writes `name` into the entry, each character widened to one code unit with
// a zero high byte; at most kPartNameChars characters, the rest zero.
void SetGptPartName(GPTPart* part, const char* name);
