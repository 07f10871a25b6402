/*
 * Writes header copies and partition entries to the log without changing the record. Headers are
 * dumped during loading, before their CRC verdict is acted on, so the values shown may come from a
 * damaged block.
 */
#include <cstdint>
#include <string>

#include "device.h"
#include "gpt_load.h"
#include "gpt_soundness.h"
#include "log.h"

void dumpHeaders(GPTData* pData, const GPTHeader* header) {
  // The label depends on the address, not the contents: a copy of the main header would be logged
  // as the backup. LoadHeader therefore fills the record's own header before calling this.
  if (header == &pData->mainHeader)
    LogMessage("dumpHeaders: ==================load main header!\n");
  else
    LogMessage("dumpHeaders: ==================load backup header!\n");
  LogMessage("Header.signature= %llu\n", static_cast<unsigned long long>(header->signature));
  // Fields print in decimal, so revision 0x00010000 appears as 65536.
  LogMessage("Header.revision= %u\n", header->revision);
  LogMessage("Header.headerCRC= %u\n", header->headerCRC);
  LogMessage("Header.reserved= %u\n", header->reserved);
  LogMessage("Header.headerSize= %u\n", header->headerSize);
  LogMessage("Header.currentLBA= %llu\n", static_cast<unsigned long long>(header->currentLBA));
  LogMessage("Header.backupLBA= %llu\n", static_cast<unsigned long long>(header->backupLBA));
  LogMessage("Header.firstUsableLBA= %llu \n",
             static_cast<unsigned long long>(header->firstUsableLBA));
  LogMessage("Header.lastUsableLBA= %llu\n", static_cast<unsigned long long>(header->lastUsableLBA));
  LogMessage("Header.partitionEntriesLBA= %llu\n",
             static_cast<unsigned long long>(header->partitionEntriesLBA));
  LogMessage("Header.numParts= %u\n", header->numParts);
  LogMessage("Header.sizeOfPartitionEntries= %u\n", header->sizeOfPartitionEntries);
  LogMessage("Header.partitionEntriesCRC= %u\n", header->partitionEntriesCRC);
}

void DisplayGPTData(GPTData* pData) {
  LogMessage("DisplayGPTData enter!\n");
  // A count of zero logs no entries and never touches the array, which may then be null.
  for (uint32_t i = 0; i < pData->partitionCount; ++i) {
    const GPTPart& part = pData->partitions[i];
    // The name as the disk holds it may carry line breaks and escapes.
    const std::string name = PrintableName(GptPartName(part));
    // The last LBA is inclusive, hence the + 1: blocks 2048 to 4095 of 512 bytes give 2048 x 512 =
    // 1048576 bytes, shown as 1 MB. An all-zero entry is listed too, with a size of one block.
    uint64_t size = (part.lastLBA + 1 - part.firstLBA) * static_cast<uint64_t>(GetBlockSize(pData->fd));
    LogMessage(
        "pData->partitions[%3d]    name %16s    firstLBA:%10llu     lastLBA:%10llu    "
        "partitionSize:%16llu Bytes = %8llu MB \n",
        static_cast<int>(i), name.c_str(), static_cast<unsigned long long>(part.firstLBA),
        static_cast<unsigned long long>(part.lastLBA), static_cast<unsigned long long>(size),
        static_cast<unsigned long long>(size / 1048576));
  }
}
