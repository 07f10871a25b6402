#include "new_layout.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gpt_data.h"
#include "gpt_save.h"
#include "log.h"

namespace {

std::string ConfigName(const PartConfigItem& item) {
  return std::string(item.partname, strnlen(item.partname, sizeof item.partname));
}

bool IsEmpty(const GPTPart& part) { return part.lastLBA == 0; }

bool SameGuid(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, 16) == 0; }

// Each re-laid entry keeps the first 15 bytes of the template's uniqueGUID
// and gets a last byte of its own: the template's plus the entry's distance
// from change_pos plus 1, moved on past any value that another entry of the
// new table (or the template itself) already has. A table holds at most 128
// entries, so one of the 256 values is always free.
void AssignUniqueGuids(std::vector<GPTPart>* entries, uint32_t change_pos, const GPTPart& tmpl) {
  for (uint32_t i = change_pos; i < entries->size(); ++i) {
    GPTPart& entry = (*entries)[i];
    memcpy(entry.uniqueGUID, tmpl.uniqueGUID, sizeof entry.uniqueGUID);
    uint8_t last = static_cast<uint8_t>(tmpl.uniqueGUID[15] + (i - change_pos + 1));
    for (;;) {
      entry.uniqueGUID[15] = last;
      bool taken = SameGuid(entry.uniqueGUID, tmpl.uniqueGUID);
      for (uint32_t j = 0; j < i && !taken; ++j) taken = SameGuid(entry.uniqueGUID, (*entries)[j].uniqueGUID);
      if (!taken) break;
      ++last;
    }
  }
}

// Computes the new entry array into `out`. Returns false (logged) when the
// layout cannot be written; nothing has been changed then.
bool PlanNewLayout(const GPTData* gpt, int32_t change_pos, std::vector<GPTPart>* out) {
  const uint32_t count = gpt->partition_num;
  if (count == 0 || !gpt->configItems) {
    LogMessage("ChangePartition:: no partition configured!\n");
    return false;
  }
  std::string last_name = ConfigName(gpt->configItems[count - 1]);
  if (last_name != "userdata") {
    LogMessage("ChangePartition:: Partition change failed, the last partition is %s, should be userdata !!\n",
               last_name.c_str());
    return false;
  }
  // A longer array would be written over the first partition and over the
  // backup header.
  if (count > kMaxGptEntries) {
    LogMessage("ChangePartition:: %u partitions configured, the partition table holds at most %u!\n", count,
               kMaxGptEntries);
    return false;
  }
  const uint32_t pos = static_cast<uint32_t>(change_pos);
  const bool relay = pos < count;
  const uint32_t kept = relay ? pos : count;
  // The kept entries, and the template at change_pos when entries are re-laid.
  const uint32_t needed = relay ? pos + 1 : kept;
  if (!gpt->partitions || needed > gpt->partitionCount) {
    LogMessage("ChangePartition:: change_pos %d is outside the %u loaded entries!\n", change_pos,
               gpt->partitionCount);
    return false;
  }
  const uint64_t first_usable = gpt->mainHeader.firstUsableLBA;
  const uint64_t last_usable = gpt->mainHeader.lastUsableLBA;

  out->assign(count, GPTPart{});
  uint64_t kept_end = 0;
  for (uint32_t k = 0; k < kept; ++k) {
    // An empty entry kept in front of change_pos would leave configured
    // partition k out of the new table.
    if (IsEmpty(gpt->partitions[k])) {
      LogMessage("ChangePartition:: entry %u before change_pos %d is empty, partition %s would be lost!\n", k,
                 change_pos, ConfigName(gpt->configItems[k]).c_str());
      return false;
    }
    (*out)[k] = gpt->partitions[k];
    kept_end = std::max(kept_end, gpt->partitions[k].lastLBA);
  }

  if (!relay) {
    // Nothing re-laid: the kept userdata grows to the end of the usable area.
    GPTPart& userdata = (*out)[count - 1];
    if (GptPartName(userdata) != "userdata") {
      LogMessage("ChangePartition:: kept entry %u is %s, should be userdata !!\n", count - 1,
                 GptPartName(userdata).c_str());
      return false;
    }
    if (userdata.firstLBA > last_usable) {
      LogMessage("ChangePartition:: userdata starts at block %llu, past the usable area ending at %llu!\n",
                 Ull(userdata.firstLBA), Ull(last_usable));
      return false;
    }
    userdata.lastLBA = last_usable;
    return true;
  }

  const GPTPart& tmpl = gpt->partitions[pos];
  if (IsEmpty(tmpl)) {
    LogMessage("ChangePartition:: entry %d is empty, no template for the new entries!\n", change_pos);
    return false;
  }
  uint64_t start = pos > 0 ? gpt->partitions[pos - 1].lastLBA + 1 : gpt->partitions[0].firstLBA;
  if (start < first_usable || start > last_usable || (kept > 0 && start <= kept_end)) {
    LogMessage("ChangePartition:: new partitions cannot start at block %llu (usable %llu to %llu, kept up to %llu)!\n",
               Ull(start), Ull(first_usable), Ull(last_usable), Ull(kept_end));
    return false;
  }
  for (uint32_t i = pos; i < count; ++i) {
    const PartConfigItem& item = gpt->configItems[i];
    GPTPart& entry = (*out)[i];
    memcpy(entry.partitionTypeGUID, tmpl.partitionTypeGUID, sizeof entry.partitionTypeGUID);
    entry.attribute = tmpl.attribute;
    SetGptPartName(&entry, ConfigName(item).c_str());
    entry.firstLBA = start;
    if (i == count - 1) break;
    // Every partition before userdata must end before lastUsableLBA, so
    // that userdata keeps at least one block.
    uint64_t size = item.part_size;
    if (size == 0 || size > last_usable - start) {
      LogMessage("ChangePartition:: partition %s of %llu blocks from block %llu leaves no room for userdata before block %llu!\n",
                 ConfigName(item).c_str(), Ull(size), Ull(start), Ull(last_usable));
      return false;
    }
    entry.lastLBA = start + size - 1;
    start += size;
  }
  (*out)[count - 1].lastLBA = last_usable;
  AssignUniqueGuids(out, pos, tmpl);
  return true;
}

// The new array holds one entry per configured partition.
void SetNewEntryCount(GPTData* gpt) {
  gpt->partitionCount = gpt->partition_num;
  gpt->mainHeader.numParts = gpt->partition_num;
  gpt->secondHeader.numParts = gpt->partition_num;
}

}  // namespace

int ChangePartition(GPTData* gpt, int32_t change_pos) {
  if (change_pos < 0) return CHANGE_PARTITION_DONE;
  std::vector<GPTPart> plan;
  if (!PlanNewLayout(gpt, change_pos, &plan)) return CHANGE_PARTITION_FAILED;
  auto* array = static_cast<GPTPart*>(calloc(plan.size(), sizeof(GPTPart)));
  if (!array) return CHANGE_PARTITION_FAILED;
  memcpy(array, plan.data(), plan.size() * sizeof(GPTPart));
  free(gpt->partitions);
  gpt->partitions = array;
  SetNewEntryCount(gpt);
  return CHANGE_PARTITION_DONE;
}

bool NewTableFitsDisk(const GPTData* gpt) {
  GPTData table = *gpt;  // headers and counts only: the arrays are shared and left alone
  SetNewEntryCount(&table);
  return TableWouldFitDisk(&table) != 0;
}

uint64_t CacluteDataSize(const GPTData* gpt) {
  LogMessage("CacluteDataSize entry\n");
  const uint32_t count = gpt->partition_num;
  if (count == 0 || !gpt->configItems) return 0;
  uint64_t total = 0;
  bool overflow = false;
  for (uint32_t i = 0; i + 1 < count; ++i) {
    overflow = overflow || __builtin_add_overflow(total, gpt->configItems[i].part_size, &total);
  }
  if (ConfigName(gpt->configItems[count - 1]) != "userdata") return 0;
  const GPTHeader& h = gpt->mainHeader;
  uint64_t usable = h.lastUsableLBA >= h.firstUsableLBA ? h.lastUsableLBA - h.firstUsableLBA + 1 : 0;
  if (overflow || total >= usable) {
    LogMessage("CacluteDataSize: partitions before userdata take %llu blocks, the usable area holds %llu!\n",
               overflow ? ~0ULL : Ull(total), Ull(usable));
    return 0;
  }
  uint64_t data_size = usable - total;
  LogMessage("CacluteDataSize: part_total_size = %llu, total_size = %llu, new_data_size = %llu\n", Ull(usable),
             Ull(total), Ull(data_size));
  return data_size;
}
