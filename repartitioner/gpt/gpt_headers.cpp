#include <cstdint>

#include "crc32.h"
#include "device.h"
#include "gpt_load.h"
#include "log.h"

int CheckHeaderCRC(const GPTHeader* header, int fd) {
  LogMessage("CheckHeaderCRC enter!\n");
  // The CRC covers the header with its own field taken as zero: work on a
  // copy so the caller's image keeps the stored value.
  GPTHeader image = *header;
  uint32_t oldCRC = image.headerCRC;
  image.headerCRC = 0;

  int32_t hSize = static_cast<int32_t>(image.headerSize);
  LogMessage("CheckHeaderCRC :: hSize = %d\n", hSize);
  int32_t bs = GetBlockSize(fd);
  if (hSize < static_cast<int32_t>(HEADER_SIZE) || hSize > bs) {
    LogMessage(
        "Warning! Header size is invalid. Setting the header size for CRC computation to "
        "HEADER_SIZE\n");
    hSize = HEADER_SIZE;
  } else if (hSize > static_cast<int32_t>(sizeof(GPTHeader))) {
    LogMessage("Caution! Header size for CRC check is greater than sizeof(GPTHeader)\n");
  }
  LogMessage("CheckHeaderCRC :: hSize = %d\n", hSize);

  // A header larger than the 512-byte image (possible only with larger
  // blocks) is taken as the image followed by zeros.
  uint32_t covered = hSize < static_cast<int32_t>(sizeof image) ? hSize : sizeof image;
  uint32_t crc = UpdateCRC32(kCRC32Preset, &image, covered);
  crc = UpdateCRC32Zeros(crc, static_cast<uint32_t>(hSize) - covered);
  uint32_t newCRC = FinishCRC32(crc);
  LogMessage("oldCRC = %d, newCRC = %d\n", static_cast<int>(oldCRC), static_cast<int>(newCRC));
  return oldCRC == newCRC ? 1 : 0;
}

int CheckHeaderValidity(GPTData* pData) {
  const GPTHeader& main = pData->mainHeader;
  const GPTHeader& second = pData->secondHeader;
  LogMessage("pData->mainHeader.signature = %x\n", static_cast<uint32_t>(main.signature));
  LogMessage("pData->mainHeader.revision = %x\n", main.revision);
  LogMessage("pData->secondHeader.signature = %x\n", static_cast<uint32_t>(second.signature));
  LogMessage("pData->secondHeader.revision = %x\n", second.revision);

  int valid;
  if (main.signature == GPT_SIGNATURE && pData->mainCrcOk == 1) {
    if (main.revision == GPT_REVISION) {
      valid = 3;
    } else {
      LogMessage("CheckHeaderValidity :: Unsupported GPT version in main header\n");
      valid = 2;
    }
  } else {
    LogMessage("CheckHeaderValidity :: check main header crc failer!\n");
    LogMessage("check mainHeader signature %d\n", main.signature == GPT_SIGNATURE ? 1 : 0);
    dumpHeaders(pData, &pData->mainHeader);
    valid = 2;
  }

  if (second.signature == GPT_SIGNATURE && pData->secondCrcOk == 1) {
    if (second.revision != GPT_REVISION) {
      LogMessage("CheckHeaderValidity :: Unsupported GPT version in second header\n");
      valid -= 2;
    }
  } else {
    LogMessage("CheckHeaderValidity :: check second header crc failer!\n");
    LogMessage("CheckHeaderValidity check secondHeader dumpHeaders.!\n");
    dumpHeaders(pData, &pData->secondHeader);
    valid -= 2;
  }
  LogMessage("CheckHeaderValidity :: valid = %d\n", valid);
  return valid;
}

// Every field not named here (revision, headerSize, reserved, the usable
// area, diskGUID, numParts, entry size, array CRC, the reserved tail) is
// carried over as it is.
void RegenerateBackupHeader(GPTData* pData) {
  const GPTHeader& main = pData->mainHeader;
  GPTHeader second = main;
  second.signature = GPT_SIGNATURE;
  second.headerCRC = 0;
  second.currentLBA = main.backupLBA;
  second.backupLBA = main.currentLBA;
  second.partitionEntriesLBA = main.lastUsableLBA + 1;
  pData->secondHeader = second;
  pData->secondCrcOk = pData->mainCrcOk;
}

void RegenerateMainHeader(GPTData* pData) {
  const GPTHeader& second = pData->secondHeader;
  GPTHeader main = second;
  main.signature = GPT_SIGNATURE;
  main.headerCRC = 0;
  main.currentLBA = second.backupLBA;
  main.backupLBA = second.currentLBA;
  main.partitionEntriesLBA = 2;
  pData->mainHeader = main;
  pData->mainCrcOk = pData->secondCrcOk;
}
