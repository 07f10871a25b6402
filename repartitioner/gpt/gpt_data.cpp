/*
 * Sets a run record to its starting state and converts partition names between the 16-bit units of
 * a table entry and C strings. Reading keeps the low byte of each unit and writing leaves the high
 * byte zero, so an ASCII name survives the round trip.
 */
#include "gpt_data.h"

#include <cstdlib>
#include <cstring>

#include "crc32.h"
#include "log.h"

namespace {

// The partitions that the restore phase writes back before all others, in
// this order, whatever their order in the configuration.
constexpr const char* kEarlyRestoreNames[kEarlyRestoreCount] = {
    "uboot", "sml", "trustos", "misc", "recovery", "miscdata"};

}  // namespace

int InitializeGPTData(GPTData* pData) {
  LogMessage("InitializeGPTData enter!\n");
  pData->blockSize = 512;
  pData->mainHeader.numParts = 0;
  pData->partitions = nullptr;
  // Null array and zero count together make the first good header with entries differ from the
  // record, so LoadHeader sizes the array.
  pData->partitionCount = 0;
  pData->backup_dir = nullptr;
  pData->fd = 0;
  pData->diskSize = 0;
  pData->mainCrcOk = 0;
  pData->secondCrcOk = 0;

  int result = 1;
  // The zero fill also terminates the names: strncpy below stops after 39 of the 40 bytes.
  auto* table = static_cast<PartConfigItem*>(calloc(kEarlyRestoreCount, sizeof(PartConfigItem)));
  if (table == nullptr) {
    LogMessage("InitializeGPTData :: malloc earlyRestoreParts failed!\n");
    result = 0;
  } else {
    for (int i = 0; i < kEarlyRestoreCount; ++i)
      strncpy(table[i].partname, kEarlyRestoreNames[i], sizeof(table[i].partname) - 1);
  }
  pData->earlyRestoreParts = table;

  InitCRC32Table();
  return result;
}

void GetPartName(const GPTPart* part, char* out) {
  int n = 0;
  for (; n < kPartNameChars; ++n) {
    char c = static_cast<char>(part->name[n] & 0xFF);
    if (c == '\0') break;
    out[n] = c;
  }
  // With all 36 units in use, n is 36 and the terminator takes the last of the 37 bytes.
  out[n] = '\0';
}

std::string GptPartName(const GPTPart& part) {
  char name[kPartNameChars + 1];
  GetPartName(&part, name);
  return name;
}

int32_t ConfigItemIndex(const GPTData* pData, const char* name) {
  for (uint32_t c = 0; pData->configItems && c < pData->partition_num; ++c)
    if (strncmp(pData->configItems[c].partname, name, sizeof pData->configItems[c].partname) == 0)
      return static_cast<int32_t>(c);
  return -1;
}

void SetGptPartName(GPTPart* part, const char* name) {
  // Without clearing, "misc" written over "miscdata" would still read as "miscdata".
  memset(part->name, 0, sizeof part->name);
  // The uint8_t cast prevents sign extension: where char is signed, byte 0xE9 would otherwise be
  // stored as 0xFFE9.
  for (int i = 0; i < kPartNameChars && name[i] != '\0'; ++i) part->name[i] = static_cast<uint8_t>(name[i]);
}
