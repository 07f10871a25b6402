#include "change_detection.h"

#include <cstring>
#include <string>
#include <string_view>

#include "gpt_data.h"
#include "gpt_soundness.h"
#include "log.h"

namespace {

constexpr uint64_t kBytesPerMiB = 1048576;

std::string_view ConfigName(const PartConfigItem& item) {
  return std::string_view(item.partname, strnlen(item.partname, sizeof item.partname));
}

uint64_t OrigSize(const GPTPart& part) { return part.lastLBA - part.firstLBA + 1; }

bool IsEmpty(const GPTPart& part) { return part.lastLBA == 0; }

// The system partition may be configured larger than it is by up to the
// tolerance without a re-layout (an update that only grows system a little
// leaves the disk alone). block_based: the update writes system as a block
// image, which must match the partition exactly.
bool SystemChanged(const GPTData* gpt, const PartConfigItem& item, uint64_t orig_size) {
  uint64_t new_size = item.part_size;
  LogMessage("update option block_based = %d.\n", gpt->block_based);
  if (gpt->block_based) {
    if (ConfigName(item) != "system") {
      LogMessage("system partion new size [%llu] orinal size[%llu] partition order changed!.\n", Ull(new_size),
                 Ull(orig_size));
      return true;
    }
    if (new_size != orig_size) {
      LogMessage("system partion new size [%llu]is is not equal to orinal size[%llu].\n", Ull(new_size),
                 Ull(orig_size));
      return true;
    }
    return false;
  }
  if (ConfigName(item) != "system") return true;
  if (new_size < orig_size) {
    LogMessage("system partion new size [%llu]is less than orinal size[%llu].\n", Ull(new_size), Ull(orig_size));
    return false;
  }
  // The tolerance is configured in MiB and counted in the device's own blocks.
  uint64_t tolerance = static_cast<uint64_t>(gpt->system_torlarate) * BlocksPerMiB(gpt->blockSize);
  if (new_size - orig_size > tolerance) {
    LogMessage("system partition new size is bigger than orignalsize plus torlerate_size.\n");
    return true;
  }
  return false;
}

}  // namespace

uint64_t BlocksPerMiB(uint32_t block_size) {
  return block_size == 0 ? kBytesPerMiB / 512 : kBytesPerMiB / block_size;
}

void MarkEarlyRestore(GPTData* gpt, uint32_t c) {
  if (!gpt->earlyRestoreParts) return;
  PartConfigItem& item = gpt->configItems[c];
  for (int e = 0; e < kEarlyRestoreCount; ++e) {
    PartConfigItem& early = gpt->earlyRestoreParts[e];
    if (ConfigName(early) != ConfigName(item)) continue;
    item.restore_flag = 0;
    early.restore_flag = 1;
    early.part_size = item.part_size;
    early.config_index = static_cast<int32_t>(c);
    return;
  }
}

int32_t CheckPartitionChange(const GPTData* gpt) {
  LogMessage("CheckPartitionChange:: entry!\n");
  for (uint32_t i = 0; gpt->partitions && i < gpt->partitionCount; ++i) {
    const GPTPart& part = gpt->partitions[i];
    if (IsEmpty(part)) continue;
    // More used entries on the disk than configured: the rest are dropped.
    if (i >= gpt->partition_num) return static_cast<int32_t>(i);
    const PartConfigItem& item = gpt->configItems[i];
    std::string name = GptPartName(part);
    uint64_t orig_size = OrigSize(part);
    uint64_t new_size = item.part_size;
    LogMessage("name = %16s, orig_size = %10llu, new_size = %10llu\n", PrintableName(name).c_str(), Ull(orig_size),
               Ull(new_size));
    // userdata takes whatever space is left; its size is never compared.
    // Another name at its index is a partition inserted in front of it (or
    // userdata moved): the layout changes from here, and userdata, if it is
    // kept, is saved and written back behind the new partition.
    if (name == "userdata") {
      if (ConfigName(item) != name) return static_cast<int32_t>(i);
      continue;
    }
    if (name == "system") {
      if (SystemChanged(gpt, item, orig_size)) return static_cast<int32_t>(i);
      continue;
    }
    // A partition configured smaller than it is stays as it is.
    if (new_size > orig_size) return static_cast<int32_t>(i);
    if (ConfigName(item) != name) return static_cast<int32_t>(i);  // inserted, removed or moved
  }
  return -1;
}

void BackupCheck(GPTData* gpt, int32_t change_pos) {
  LogMessage("BackupCheck::entry!\n");
  for (uint32_t g = 0; gpt->partitions && g < gpt->partitionCount; ++g) {
    const GPTPart& part = gpt->partitions[g];
    std::string name = GptPartName(part);
    for (uint32_t c = 0; gpt->configItems && c < gpt->partition_num; ++c) {
      PartConfigItem& item = gpt->configItems[c];
      if (ConfigName(item) != name) continue;
      if (change_pos < 0) {
        item.backup_flag = 0;
        break;
      }
      // Before change_pos nothing moves, so nothing needs saving.
      if (static_cast<int64_t>(c) < change_pos) {
        item.backup_flag = 0;
        continue;
      }
      if (item.backup_flag != 1) continue;
      if (name != "userdata") {
        LogMessage("update option block_based = %d.\n", gpt->block_based);
        uint64_t orig_size = OrigSize(part);
        uint64_t new_size = item.part_size;
        if (name == "system" && new_size < orig_size && gpt->block_based) {
          // A block-based update rewrites system whole; the smaller size stands.
          LogMessage("BackupCheck: partition %s new_size[%llu blocks] < origsize[%llu blocks ] , update new partition size !\n",
                     name.c_str(), Ull(new_size), Ull(orig_size));
        } else if (new_size < orig_size) {
          // A saved partition is never made smaller than it is, so that its
          // contents fit when they are written back.
          item.part_size = orig_size;
          LogMessage("BackupCheck: partition %s new_size[%llu blocks] < origsize[%llu blocks ] ,used old size to replace config!\n",
                     name.c_str(), Ull(new_size), Ull(orig_size));
        }
      }
      item.restore_flag = 1;
      MarkEarlyRestore(gpt, c);
    }
  }
}
