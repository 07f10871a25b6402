#include "format_decision.h"

#include <string>

#include "log.h"
#include "volumes.h"

namespace {

// The last entry that holds a partition: a table made by another tool
// keeps unused entries behind its partitions.
uint32_t LastUsedEntry(const GPTData* pData) {
  uint32_t last = 0;
  for (uint32_t i = 0; i < pData->partitionCount; ++i)
    if (pData->partitions[i].lastLBA != 0) last = i;
  return last;
}

}  // namespace

bool FormatNeeded(const GPTData* pData, int32_t change_pos, uint32_t i) {
  // Written back by the restore phase: its contents are not lost.
  if (pData->configItems && i < pData->partition_num && pData->configItems[i].restore_flag != 0) return false;
  // A resumed run cannot tell what the interrupted one had already
  // overwritten, so it formats whatever it does not write back.
  return (change_pos >= 0 && static_cast<int64_t>(i) >= change_pos) || pData->repart_flag != 0;
}

int IfNeedFormatPartition(GPTData* pData, int32_t change_pos, const char* name, const char* mount_path) {
  LogMessage("IfNeedFormatPartition:: entry!\n");
  for (uint32_t i = 0; pData->partitions && i < pData->partitionCount; ++i) {
    if (GptPartName(pData->partitions[i]) != name) continue;
    if (std::string(name) == "userdata" && i != LastUsedEntry(pData)) {
      LogMessage("FormatData failed:: The last partition [%d] should be userdata!\n", static_cast<int>(i));
      return 0;
    }
    if (!FormatNeeded(pData, change_pos, i)) continue;
    LogMessage("Dont't backup %s partition, need to format %s partition!\n", name, name);
    if (format_volume(mount_path) != 0) {
      LogMessage("IfNeedFormatPartition :: format %s failed!\n", name);
      return 0;
    }
    LogMessage("IfNeedFormatPartition :: format %s success!\n", name);
  }
  return 1;
}
