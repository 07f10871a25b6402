#include "gpt_save.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "crc32.h"
#include "device.h"
#include "gpt_load.h"
#include "log.h"
#include "process.h"

namespace {

struct Extent {
  uint64_t first;
  uint64_t blocks;
};

bool Overlaps(const Extent& a, uint64_t first, uint64_t last) {
  return a.first <= last && first <= a.first + a.blocks - 1;
}

// The four pieces of the table must lie on the disk, off LBA 0 (the
// protective MBR), clear of the usable area (partition contents) and clear
// of each other. The geometry comes from the loaded headers, so a table
// whose stored positions say otherwise (an array longer than the room
// reserved for it, a header that names its own LBA wrongly) is refused
// before anything is written.
bool TableFitsDisk(const GPTData* pData) {
  const GPTHeader& main = pData->mainHeader;
  const GPTHeader& second = pData->secondHeader;
  uint64_t bs = pData->blockSize;
  uint64_t arrayBytes = static_cast<uint64_t>(pData->partitionCount) * sizeof(GPTPart);
  uint64_t arrayBlocks = arrayBytes == 0 ? 1 : (arrayBytes + bs - 1) / bs;
  const Extent pieces[] = {{second.partitionEntriesLBA, arrayBlocks},
                           {second.currentLBA, 1},
                           {main.partitionEntriesLBA, arrayBlocks},
                           {main.currentLBA, 1}};
  for (size_t i = 0; i < std::size(pieces); ++i) {
    const Extent& p = pieces[i];
    if (p.first == 0 || p.first >= pData->diskSize || p.blocks > pData->diskSize - p.first)
      return false;
    if (Overlaps(p, main.firstUsableLBA, main.lastUsableLBA)) return false;
    for (size_t j = 0; j < i; ++j)
      if (Overlaps(p, pieces[j].first, pieces[j].first + pieces[j].blocks - 1)) return false;
  }
  return true;
}

// Sets the array CRC and both header CRCs. A header size outside 92..512
// cannot be checked by any reader of the table (this program takes 92 for
// it on the next run), so it is written as 92.
void FillCRCs(GPTData* pData) {
  GPTHeader& main = pData->mainHeader;
  GPTHeader& second = pData->secondHeader;
  uint32_t hSize = main.headerSize;
  if (hSize > sizeof(GPTHeader) || hSize < HEADER_SIZE) {
    main.headerSize = HEADER_SIZE;
    hSize = HEADER_SIZE;
  }
  second.headerSize = hSize;

  uint32_t crc = ComputeCRC32(pData->partitions,
                              static_cast<uint32_t>(pData->partitionCount * sizeof(GPTPart)));
  main.partitionEntriesCRC = crc;
  second.partitionEntriesCRC = crc;

  main.headerCRC = 0;
  second.headerCRC = 0;
  main.headerCRC = ComputeCRC32(&main, hSize);
  second.headerCRC = ComputeCRC32(&second, hSize);
}

// Reads `size` bytes at byte `offset` without moving the file position.
bool ReadAt(int fd, uint8_t* buffer, uint64_t size, uint64_t offset) {
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = pread64(fd, buffer + done, size - done, static_cast<off64_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

int SaveGPTData(GPTData* pData, int32_t change_pos) {
  if (change_pos < 0) return 1;
  LogMessage("SaveGPTData enter!\n");
  RegenerateBackupHeader(pData);
  RecomputeCRCs(pData);

  // The backup copy is written first: until the main header is replaced
  // the main copy still describes the old layout in full, and a failure
  // part-way leaves one complete table (old main or new backup) to load.
  int result = 0;
  if (!TableFitsDisk(pData)) {
    LogMessage("SaveGPTData :: table does not fit the disk!\n");
  } else if (!SavePartitionTable(pData, pData->fd, pData->secondHeader.partitionEntriesLBA)) {
    sync();
  } else {
    int headerSaved = SaveHeader(&pData->secondHeader, pData->fd, pData->secondHeader.currentLBA);
    sync();
    if (headerSaved && SavePartitionTable(pData, pData->fd, pData->mainHeader.partitionEntriesLBA))
      result = SaveHeader(&pData->mainHeader, pData->fd, pData->mainHeader.currentLBA);
  }
  // A table that did not reach the medium is not written: the run must stop
  // with the flag set, so that the next one writes it again. (The flushes of
  // DiskSync would not see the error a second time.)
  if (result && fsync(pData->fd) != 0) {
    LogMessage("SaveGPTData :: fsync failed: %s\n", strerror(errno));
    result = 0;
  }
  // Even after a failure the kernel and the links are brought in line with
  // whatever is on the disk now.
  (void)DiskSync(pData->fd);  // a refused re-read is logged; the new table applies after reboot
  (void)RebuildByNameLinks();  // the links are a convenience for later steps; failures are logged
  return result;
}

int TableWouldFitDisk(const GPTData* pData) {
  GPTData written = *pData;  // the headers as SaveGPTData makes them; the arrays are shared, untouched
  RegenerateBackupHeader(&written);
  return TableFitsDisk(&written) ? 1 : 0;
}

void RecomputeCRCs(GPTData* pData) {
  LogMessage("RecomputeCRCs enter!\n");
  FillCRCs(pData);
  LogMessage(
      "RecomputeCRCs :: partitionEntriesCRC = %d, pData->mainHeader.headerCRC = %d, "
      "pData->secondHeader.headerCRC = %d\n",
      static_cast<int>(pData->mainHeader.partitionEntriesCRC), static_cast<int>(pData->mainHeader.headerCRC),
      static_cast<int>(pData->secondHeader.headerCRC));
}

int TableNeedsRewrite(const GPTData* pData) {
  // The table exactly as SaveGPTData would write it.
  GPTData expected = *pData;
  RegenerateBackupHeader(&expected);
  FillCRCs(&expected);
  // A table that could not be written is not asked for again.
  if (!TableFitsDisk(&expected) || pData->partitionCount == 0) return 0;
  const uint64_t bs = pData->blockSize;
  const uint64_t arrayBytes = static_cast<uint64_t>(pData->partitionCount) * sizeof(GPTPart);
  const uint64_t arrayBlockBytes = (arrayBytes + bs - 1) / bs * bs;
  std::vector<uint8_t> array(arrayBlockBytes, 0);
  memcpy(array.data(), pData->partitions, arrayBytes);
  std::vector<uint8_t> mainBlock(bs, 0), secondBlock(bs, 0);
  memcpy(mainBlock.data(), &expected.mainHeader, sizeof(GPTHeader));
  memcpy(secondBlock.data(), &expected.secondHeader, sizeof(GPTHeader));
  const struct {
    uint64_t lba;
    const std::vector<uint8_t>& bytes;
  } pieces[] = {{expected.secondHeader.partitionEntriesLBA, array},
                {expected.secondHeader.currentLBA, secondBlock},
                {expected.mainHeader.partitionEntriesLBA, array},
                {expected.mainHeader.currentLBA, mainBlock}};
  std::vector<uint8_t> onDisk;
  for (const auto& piece : pieces) {
    onDisk.assign(piece.bytes.size(), 0);
    if (!ReadAt(pData->fd, onDisk.data(), onDisk.size(), piece.lba * bs) || onDisk != piece.bytes) return 1;
  }
  return 0;
}

int SavePartitionTable(GPTData* pData, int fd, uint64_t lba) {
  LogMessage("SavePartitionTable enter!\n");
  // The array in memory holds 128-byte entries; another entry size would
  // write bytes from beyond it, or an array its own CRC does not cover.
  uint32_t entrySize = pData->mainHeader.sizeOfPartitionEntries;
  if (entrySize != sizeof(GPTPart)) {
    LogMessage("SavePartitionTable :: unsupported sizeOfPartitionEntries = %u\n", entrySize);
    return 0;
  }
  if (!SeekToLBA(fd, lba, static_cast<uint32_t>(GetBlockSize(fd)))) {
    LogMessage("SavePartitionTable :: seek failer!\n");
    return 0;
  }
  LogMessage("SavePartitionTable :: seek ok!\n");
  uint64_t bytes = static_cast<uint64_t>(entrySize) * pData->partitionCount;
  if (bytes > static_cast<uint64_t>(INT32_MAX) ||
      Write(pData->partitions, static_cast<uint32_t>(bytes), fd) != static_cast<int32_t>(bytes)) {
    LogMessage("SavePartitionTable :: write failer!\n");
    return 0;
  }
  return 1;
}

int SaveHeader(const GPTHeader* header, int fd, uint64_t lba) {
  LogMessage("SaveHeader enter!\n");
  if (!SeekToLBA(fd, lba, static_cast<uint32_t>(GetBlockSize(fd)))) {
    LogMessage("SaveHeader :: seek failer!\n");
    return 0;
  }
  LogMessage("SaveHeader :: seek ok!\n");
  // One block: the 512-byte image, zero-filled to the block size by Write.
  if (Write(header, sizeof(GPTHeader), fd) != static_cast<int32_t>(sizeof(GPTHeader))) {
    LogMessage("SaveHeader :: Write failer!\n");
    return 0;
  }
  return 1;
}

int RebuildByNameLinks() { return RebuildByNameLinksAt(kPathWrapper, kByNameDir); }

int RebuildByNameLinksAt(const char* wrapper, const char* byNameDir) {
  if (access(wrapper, R_OK) != 0) return -1;
  DIR* dir = opendir(byNameDir);
  if (dir == nullptr) return -1;
  if (chdir(byNameDir) != 0) {
    closedir(dir);
    return -1;
  }
  // Every old link goes, also one whose partition has vanished; the wrapper
  // makes the links of the new table.
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    struct stat st {};
    if (stat(entry->d_name, &st) != 0) LogMessage("stat error\n");
    if (remove(entry->d_name) != 0) LogMessage("%s\n", entry->d_name);
  }
  closedir(dir);

  const char* argv[] = {wrapper, nullptr};
  if (run_program(argv) != 0) {
    LogMessage("%s: exec_cmd failed!\n", wrapper);
    return -1;
  }
  return 1;
}
