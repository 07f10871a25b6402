#pragma once

// In-memory run records for the planning tests: a loaded table and a
// configuration, built the way LoadPartitions and ParseConfigFile leave them
// (arrays from malloc, sizes in blocks), without a disk.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpt_data.h"
#include "log_capture.h"

namespace planning_test {

using log_capture::CaptureLog;

constexpr uint64_t kMiB = 1048576;

inline uint64_t Blocks(uint64_t mib, uint32_t block_size) { return mib * kMiB / block_size; }

// firstUsableLBA as the table writer sets it: room for 128 entries plus the
// protective MBR and the header.
inline uint64_t FirstUsable(uint32_t block_size) { return (16384 + block_size - 1) / block_size + 2; }

struct Entry {
  std::string name;  // empty with first = last = 0: an unused entry
  uint64_t first;
  uint64_t last;
};

struct Item {
  std::string name;
  uint64_t size;  // blocks
  int32_t backup = 0;
};

// Entries laid back to back from `first`, sizes in blocks; the last one ends at `last_lba`.
inline std::vector<Entry> BackToBack(uint64_t first, const std::vector<std::pair<std::string, uint64_t>>& parts,
                                     uint64_t last_lba) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < parts.size(); ++i) {
    uint64_t last = i + 1 == parts.size() ? last_lba : first + parts[i].second - 1;
    entries.push_back({parts[i].first, first, last});
    first = last + 1;
  }
  return entries;
}

// A GPTData record owning C-allocated arrays, as the planning code replaces
// and releases them.
class Record {
 public:
  Record(const std::vector<Entry>& entries, const std::vector<Item>& items, uint32_t block_size,
         uint64_t last_usable) {
    memset(&gpt, 0, sizeof gpt);
    InitEarlyRestore();
    gpt.blockSize = block_size;
    gpt.mainHeader.firstUsableLBA = FirstUsable(block_size);
    gpt.mainHeader.lastUsableLBA = last_usable;
    gpt.mainHeader.numParts = static_cast<uint32_t>(entries.size());
    gpt.secondHeader = gpt.mainHeader;
    gpt.partitionCount = static_cast<uint32_t>(entries.size());
    gpt.partitions = static_cast<GPTPart*>(calloc(entries.size() + 1, sizeof(GPTPart)));
    for (size_t i = 0; i < entries.size(); ++i) {
      GPTPart& p = gpt.partitions[i];
      if (entries[i].last == 0) continue;
      for (int b = 0; b < 16; ++b) p.partitionTypeGUID[b] = static_cast<uint8_t>(0xA0 + i);
      for (int b = 0; b < 16; ++b) p.uniqueGUID[b] = static_cast<uint8_t>(0x10 * b + i);
      p.firstLBA = entries[i].first;
      p.lastLBA = entries[i].last;
      p.attribute = 0x1000 + i;
      SetGptPartName(&p, entries[i].name.c_str());
    }
    gpt.partition_num = static_cast<uint32_t>(items.size());
    gpt.configItems = static_cast<PartConfigItem*>(calloc(items.size() + 1, sizeof(PartConfigItem)));
    for (size_t i = 0; i < items.size(); ++i) {
      strncpy(gpt.configItems[i].partname, items[i].name.c_str(), sizeof gpt.configItems[i].partname - 1);
      gpt.configItems[i].part_size = items[i].size;
      gpt.configItems[i].backup_flag = items[i].backup;
    }
  }
  // Defaults and the early-restore table, as at the start of a run.
  void InitEarlyRestore() {
    fflush(stdout);
    testing::internal::CaptureStdout();  // the start-up log line is not under test here
    EXPECT_EQ(InitializeGPTData(&gpt), 1);
    fflush(stdout);
    (void)testing::internal::GetCapturedStdout();
  }
  ~Record() {
    free(gpt.partitions);
    free(gpt.configItems);
    free(gpt.earlyRestoreParts);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  const PartConfigItem& item(size_t i) const { return gpt.configItems[i]; }
  const PartConfigItem& early(const char* name) const {
    for (int i = 0; i < kEarlyRestoreCount; ++i)
      if (strcmp(gpt.earlyRestoreParts[i].partname, name) == 0) return gpt.earlyRestoreParts[i];
    ADD_FAILURE() << "no early-restore record " << name;
    return gpt.earlyRestoreParts[0];
  }

  GPTData gpt;
};


}  // namespace planning_test
