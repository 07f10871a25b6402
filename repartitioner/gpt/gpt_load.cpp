#include "gpt_load.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crc32.h"
#include "device.h"
#include "gpt_internal.h"
#include "log.h"

namespace {

// The room the program keeps in front of and behind the usable area for an
// entry array: 128 entries of 128 bytes, however many are in use.
constexpr uint64_t kArrayRoomBytes = 16384;

}  // namespace

bool ResizePartitionArray(GPTData* pData, uint32_t count) {
  uint64_t bytes = static_cast<uint64_t>(count) * sizeof(GPTPart);
  uint64_t diskBytes = 0;
  bool diskKnown =
      !__builtin_mul_overflow(pData->diskSize, static_cast<uint64_t>(pData->blockSize), &diskBytes);
  if ((diskKnown && bytes > diskBytes) || bytes > static_cast<uint64_t>(INT32_MAX)) return false;
  auto* array = static_cast<GPTPart*>(calloc(count, sizeof(GPTPart)));
  if (array == nullptr) return false;
  free(pData->partitions);
  pData->partitions = array;
  pData->partitionCount = count;
  return true;
}

namespace {

// Measures the open disk, loads its table and turns the configured sizes
// into blocks.
int LoadOpenedPartitions(GPTData* pData) {
  pData->diskSize = static_cast<uint64_t>(GetDiskSize(pData->fd));
  pData->blockSize = static_cast<uint32_t>(GetBlockSize(pData->fd));
  LogMessage("disksize = %llu, blocksize = %d\n", static_cast<unsigned long long>(pData->diskSize),
             static_cast<int>(pData->blockSize));
  if (!ForceLoadGPTData(pData)) {
    // Block 0, the main header and the backup header at the least.
    if (pData->diskSize < 3)
      LogMessage("LoadPartitions :: %llu blocks of %d bytes are too few to hold a GPT!\n",
                 static_cast<unsigned long long>(pData->diskSize), static_cast<int>(pData->blockSize));
    return 0;
  }
  // From here on every configured size is a block count.
  for (uint32_t i = 0; i < pData->partition_num; ++i)
    pData->configItems[i].part_size /= pData->blockSize;
  return 1;
}

}  // namespace

int LoadPartitions(GPTData* pData, const char* path) {
  LogMessage("LoadPartitions enter!\n");
  if (!OpenForRead(pData, path)) {
    LogMessage("LoadPartitions :: OpenForRead failer!\n");
    return 0;
  }
  // An image file's blocks are those its table was made for.
  SetImageBlockSize(DetectImageBlockSize(pData->fd));
  return LoadOpenedPartitions(pData);
}

int LoadPartitionsReadOnly(GPTData* pData, const char* path) {
  LogMessage("LoadPartitions enter!\n");
  if (!OpenReadOnly(pData, path)) {
    LogMessage("LoadPartitions :: OpenReadOnly failer!\n");
    return 0;
  }
  SetImageBlockSize(DetectImageBlockSize(pData->fd));
  return LoadOpenedPartitions(pData);
}

int ForceLoadGPTData(GPTData* pData) {
  LogMessage("ForceLoadGPTData enter!\n");
  LogMessage("ForceLoadGPTData :: load main header!\n");
  int loadedTable = 1;
  int mainRead = LoadHeader(pData, &pData->mainHeader, pData->fd, 1, &pData->mainCrcOk);

  int secondRead;
  if (pData->mainCrcOk == 1 && pData->mainHeader.backupLBA < pData->diskSize) {
    LogMessage(
        "ForceLoadGPTData :: pData->mainCrcOk, load second header, pData->mainHeader.backupLBA = "
        "%llu\n",
        static_cast<unsigned long long>(pData->mainHeader.backupLBA));
    secondRead = LoadHeader(pData, &pData->secondHeader, pData->fd, pData->mainHeader.backupLBA,
                            &pData->secondCrcOk);
    LogMessage("ForceLoadGPTData :: pData->secondCrcOk = %d\n", static_cast<int>(pData->secondCrcOk));
  } else {
    LogMessage("ForceLoadGPTData :: load second header\n");
    secondRead = LoadHeader(pData, &pData->secondHeader, pData->fd, pData->diskSize - 1,
                            &pData->secondCrcOk);
    LogMessage("ForceLoadGPTData :: pData->secondCrcOk = %d\n", static_cast<int>(pData->secondCrcOk));
    if (pData->mainCrcOk == 1 && pData->mainHeader.backupLBA >= pData->diskSize)
      LogMessage("Warning! Disk size is smaller than the main header indicates!\n");
  }
  if (mainRead == 0 || secondRead == 0) {
    LogMessage("ForceLoadGPTData :: GPT invalid!\n");
    return 0;
  }

  switch (CheckHeaderValidity(pData)) {
    case 0:
      LogMessage("mainHeader and backupHeader CRC check failed!\n");
      return 0;
    case 1:
      LogMessage(
          "Caution: invalid backup GPT header, but valid main header, regenerating backup header "
          "from main header.\n");
      RegenerateBackupHeader(pData);
      pData->secondCrcOk = pData->mainCrcOk;
      break;
    case 2:
      LogMessage(
          "Caution: invalid main GPT header, but valid backup, regenerating main header from "
          "second header.\n");
      RegenerateMainHeader(pData);
      pData->mainCrcOk = pData->secondCrcOk;
      break;
    default:
      break;
  }

  if (!CheckTable(pData, &loadedTable)) {
    LogMessage("ForceLoadGPTData :: neither entry array (LBA %llu, LBA %llu) reads with its CRC\n",
               static_cast<unsigned long long>(pData->mainHeader.partitionEntriesLBA),
               static_cast<unsigned long long>(pData->secondHeader.partitionEntriesLBA));
    LogMessage("load parts failed!\n");
    return 0;
  }
  LogMessage("load parts success! loadedTable = %d\n", loadedTable);
  // The header whose array was loaded stays as read; the other mirrors it.
  if (loadedTable == 1) {
    pData->partitionCount = pData->mainHeader.numParts;
    RegenerateBackupHeader(pData);
  } else {
    pData->partitionCount = pData->secondHeader.numParts;
    RegenerateMainHeader(pData);
  }
  return 1;
}

int LoadHeader(GPTData* pData, GPTHeader* header, int fd, uint64_t lba, uint32_t* crcOk) {
  int32_t bs = GetBlockSize(fd);
  // Only the first 512 bytes of the block are the header image; Read moves
  // the whole block and reports it whole or not at all.
  GPTHeader temp{};
  bool readOk = SeekToLBA(fd, lba, static_cast<uint32_t>(bs)) &&
                Read(&temp, sizeof temp, fd) == static_cast<int32_t>(sizeof temp);
  if (!readOk) LogMessage("Warning! Read error; strange behavior now likely!\n");
  *crcOk = static_cast<uint32_t>(CheckHeaderCRC(&temp, fd));
  LogMessage("LoadHeader :: crcOk = %d, tempHeader.numParts = %d\n", static_cast<int>(*crcOk),
             static_cast<int>(temp.numParts));
  memcpy(header, &temp, sizeof temp);
  LogMessage("LoadHeader: dumpHeaders!\n");
  dumpHeaders(pData, header);

  int result = 0;
  if (readOk) {
    if (temp.numParts != pData->partitionCount && *crcOk == 1) {
      LogMessage("LoadHeader :: SetGPTSize\n");
      SetGPTSize(pData, temp.numParts);
    }
    result = 1;
  }
  // The backup array is always looked for right behind the usable area.
  pData->secondHeader.partitionEntriesLBA = pData->mainHeader.lastUsableLBA + 1;
  return result;
}

int SetGPTSize(GPTData* pData, uint32_t count) {
  LogMessage("SetGPTSize enter!\n");
  if (count != 0 && (count != pData->partitionCount || pData->partitions == nullptr)) {
    LogMessage("SetGPTSize :: malloc memory for GPTPart!\n");
    // Without room the old array and count stay; LoadPartitionTable sizes
    // the array again before it reads into it.
    (void)ResizePartitionArray(pData, count);
    MoveSecondHeaderToEnd(pData);
  }
  LogMessage("SetGPTSize :: pData->mainHeader.numParts = %d\n",
             static_cast<int>(pData->mainHeader.numParts));
  return 1;
}

void MoveSecondHeaderToEnd(GPTData* pData) {
  GPTHeader& main = pData->mainHeader;
  GPTHeader& second = pData->secondHeader;
  uint64_t bs = pData->blockSize;
  main.firstUsableLBA = second.firstUsableLBA = (kArrayRoomBytes + bs - 1) / bs + 2;
  LogMessage("MoveSecondHeaderToEnd enter!\n");
  second.currentLBA = main.backupLBA = pData->diskSize - 1;
  main.lastUsableLBA = second.lastUsableLBA = pData->diskSize - main.firstUsableLBA;
  second.partitionEntriesLBA = second.lastUsableLBA + 1;
}

int CheckTable(GPTData* pData, int* loadedTable) {
  LogMessage("CheckTable: mainHeader.partitionEntriesLBA=%llu\n",
             static_cast<unsigned long long>(pData->mainHeader.partitionEntriesLBA));
  LogMessage("CheckTable: secondHeader.partitionEntriesLBA=%llu\n",
             static_cast<unsigned long long>(pData->secondHeader.partitionEntriesLBA));
  if (LoadPartitionTable(pData, &pData->mainHeader, pData->fd)) {
    LogMessage("LoadPartitions success from mainParts\n");
    *loadedTable = 1;
    return 1;
  }
  if (LoadPartitionTable(pData, &pData->secondHeader, pData->fd)) {
    LogMessage("LoadPartitions success from secondParts\n");
    *loadedTable = 2;
    return 1;
  }
  return 0;
}

int LoadPartitionTable(GPTData* pData, const GPTHeader* header, int fd) {
  LogMessage("LoadPartitionTable enter! header->partitionEntriesLBA = %llu\n",
             static_cast<unsigned long long>(header->partitionEntriesLBA));
  if (!SeekToLBA(fd, header->partitionEntriesLBA, static_cast<uint32_t>(GetBlockSize(fd)))) return 0;
  LogMessage("LoadPartitionTable :: header->numParts = %d, header->sizeOfPartitionEntries = %d\n",
             static_cast<int>(header->numParts), static_cast<int>(header->sizeOfPartitionEntries));
  // Entries are held as 128-byte records; an array of another entry size
  // cannot be held (nor is it taken by the kernel).
  if (header->sizeOfPartitionEntries != sizeof(GPTPart)) {
    LogMessage("LoadPartitionTable :: unsupported sizeOfPartitionEntries = %u\n",
               header->sizeOfPartitionEntries);
    return 0;
  }
  // The two headers may disagree in numParts: the array is made the size of
  // this header's array before anything is read into it.
  uint32_t numParts = header->numParts;
  if (numParts != 0 && (numParts != pData->partitionCount || pData->partitions == nullptr) &&
      !ResizePartitionArray(pData, numParts)) {
    LogMessage("LoadPartitionTable :: no room for %u entries\n", numParts);
    return 0;
  }
  uint64_t length = static_cast<uint64_t>(numParts) * sizeof(GPTPart);
  if (length > static_cast<uint64_t>(INT32_MAX)) return 0;
  if (Read(pData->partitions, static_cast<uint32_t>(length), fd) != static_cast<int32_t>(length)) {
    LogMessage("Warning! Read error, Misbehavior now likely!\n");
    return 0;
  }
  uint32_t newCRC = ComputeCRC32(pData->partitions, static_cast<uint32_t>(length));
  LogMessage("LoadPartitionTable :: newCRC = %u, header->partitionEntriesCRC = %u\n", newCRC,
             header->partitionEntriesCRC);
  return newCRC == header->partitionEntriesCRC ? 1 : 0;
}
