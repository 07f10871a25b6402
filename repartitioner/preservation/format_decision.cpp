#include "format_decision.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fates.h"
#include "log.h"
#include "volumes.h"
#include "write_back_record.h"

namespace {

// The last entry that holds a partition: a table made by another tool
// keeps unused entries behind its partitions.
uint32_t LastUsedEntry(const GPTData* pData) {
  uint32_t last = 0;
  for (uint32_t i = 0; i < pData->partitionCount; ++i)
    if (pData->partitions[i].lastLBA != 0) last = i;
  return last;
}

// Whether the repartition under way recorded a format of `name`. False
// with *failed set when the record cannot be read.
bool RecordedFormat(const GPTData* pData, const std::string& name, bool* failed) {
  std::vector<WriteBackRecord> records;
  if (!pData->backup_dir || !ReadWriteBackRecords(pData->backup_dir, &records)) {
    *failed = pData->backup_dir != nullptr;
    return false;
  }
  for (const WriteBackRecord& r : records)
    if (r.name == FormattedMark(name)) return true;
  return false;
}

}  // namespace

std::string FormattedMark(const std::string& name) { return "formatted:" + name; }

bool FormatNeeded(const GPTData* pData, int32_t change_pos, uint32_t i) {
  // Written back by the restore phase: its contents are not lost.
  if (pData->configItems && i < pData->partition_num && pData->configItems[i].restore_flag != 0) return false;
  if (pData->fates) {
    if (!pData->partitions || i >= pData->partitionCount) return false;
    const std::string name = GptPartName(pData->partitions[i]);
    const std::optional<Fate> fate = FateOf(*pData->fates, name);
    return fate && FormatsVolume(name, *fate);
  }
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
    bool failed = false;
    const bool done = pData->fates && RecordedFormat(pData, name, &failed);
    if (failed) return 0;
    if (done) {
      LogMessage("IfNeedFormatPartition :: %s was formatted by this repartition already, kept as it is\n", name);
      continue;
    }
    LogMessage("Dont't backup %s partition, need to format %s partition!\n", name, name);
    if (format_volume(mount_path) != 0) {
      LogMessage("IfNeedFormatPartition :: format %s failed!\n", name);
      return 0;
    }
    LogMessage("IfNeedFormatPartition :: format %s success!\n", name);
    // Once the new file system is on the medium: a format cut short is
    // done again by the next run.
    sync();
    if (pData->fates && pData->backup_dir &&
        !AddWriteBackRecord(pData->backup_dir, {FormattedMark(name), pData->partitions[i].firstLBA, 0, 0}))
      return 0;
  }
  return 1;
}
