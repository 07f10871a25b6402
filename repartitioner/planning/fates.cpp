#include "fates.h"

#include <cstring>

#include "change_detection.h"

namespace {

struct Extent {
  uint64_t first = 0;
  uint64_t last = 0;
};

bool Used(const GPTPart& part) { return part.lastLBA != 0; }

std::string ItemName(const PartConfigItem& item) { return std::string(item.partname, strnlen(item.partname, sizeof item.partname)); }

const GPTPart* LoadedEntry(const GPTData* gpt, const std::string& name) {
  for (uint32_t i = 0; gpt->partitions && i < gpt->partitionCount; ++i)
    if (Used(gpt->partitions[i]) && GptPartName(gpt->partitions[i]) == name) return &gpt->partitions[i];
  return nullptr;
}

// Where item `c` (at or after change_pos) lies in the new layout: laid back
// to back from the block after the entry in front of change_pos, userdata up
// to the end of the usable area. Only the words of a partition that is not
// saved depend on it (kept, left or lost); a layout that cannot be made is
// refused by the new layout itself.
Extent NewExtent(const GPTData* gpt, uint32_t pos, uint32_t c) {
  Extent e;
  if (!gpt->partitions || pos >= gpt->partitionCount) return e;
  uint64_t start = pos > 0 ? gpt->partitions[pos - 1].lastLBA + 1 : gpt->partitions[0].firstLBA;
  for (uint32_t i = pos; i < c; ++i) start += gpt->configItems[i].part_size;
  e.first = start;
  e.last = c + 1 == gpt->partition_num ? gpt->mainHeader.lastUsableLBA : start + gpt->configItems[c].part_size - 1;
  return e;
}

constexpr struct {
  Fate fate;
  const char* word;
} kWords[] = {
    {Fate::kKept, "unchanged"},       {Fate::kLeft, "resized-in-place"}, {Fate::kLost, "moved-not-kept"},
    {Fate::kRawImage, "raw-image"},   {Fate::kArchive, "archive"},       {Fate::kUserdata, "userdata-shrunk"},
    {Fate::kFormatted, "formatted"},  {Fate::kCreated, "created"},       {Fate::kDropped, "removed"},
};

}  // namespace

const char* FateWord(Fate fate) {
  for (const auto& w : kWords)
    if (w.fate == fate) return w.word;
  return "";
}

bool FateFromWord(const std::string& word, Fate* fate) {
  for (const auto& w : kWords) {
    if (word == w.word) {
      *fate = w.fate;
      return true;
    }
  }
  return false;
}

bool SavesImage(Fate fate) { return fate == Fate::kRawImage || fate == Fate::kArchive || fate == Fate::kUserdata; }

bool FormatsVolume(const std::string& name, Fate fate) {
  return (name == "cache" || name == "userdata") && (fate == Fate::kFormatted || fate == Fate::kCreated);
}

std::vector<PartitionFate> DecideFates(const GPTData* gpt, int32_t change_pos) {
  std::vector<PartitionFate> fates;
  for (uint32_t c = 0; gpt->configItems && c < gpt->partition_num; ++c) {
    const PartConfigItem& item = gpt->configItems[c];
    PartitionFate f;
    f.name = ItemName(item);
    const GPTPart* old = LoadedEntry(gpt, f.name);
    if (change_pos < 0 || static_cast<int64_t>(c) < change_pos) {
      f.fate = old ? Fate::kKept : Fate::kCreated;
    } else if (!old) {
      f.fate = Fate::kCreated;
    } else if (item.backup_flag == 1) {
      f.fate = f.name == "userdata"                         ? Fate::kUserdata
               : f.name == "system" && gpt->block_based == 0 ? Fate::kArchive
                                                             : Fate::kRawImage;
    } else if (f.name == "cache" || f.name == "userdata") {
      // A volume the phone needs as a working file system: re-laid without
      // its contents, it is formatted.
      f.fate = Fate::kFormatted;
    } else {
      const Extent e = NewExtent(gpt, static_cast<uint32_t>(change_pos), c);
      f.fate = e.first != old->firstLBA ? Fate::kLost : e.last == old->lastLBA ? Fate::kKept : Fate::kLeft;
    }
    fates.push_back(f);
  }
  if (change_pos < 0) return fates;
  for (uint32_t i = 0; gpt->partitions && i < gpt->partitionCount; ++i) {
    if (!Used(gpt->partitions[i])) continue;
    const std::string name = GptPartName(gpt->partitions[i]);
    if (ConfigItemIndex(gpt, name.c_str()) < 0) fates.push_back({name, Fate::kDropped, 0});
  }
  return fates;
}

std::optional<Fate> FateOf(const std::vector<PartitionFate>& fates, const std::string& name) {
  for (const PartitionFate& f : fates)
    if (f.name == name) return f.fate;
  return std::nullopt;
}

void MarkRestoresOf(GPTData* gpt, const std::vector<PartitionFate>& fates) {
  for (int e = 0; gpt->earlyRestoreParts && e < kEarlyRestoreCount; ++e) gpt->earlyRestoreParts[e].restore_flag = 0;
  for (uint32_t c = 0; gpt->configItems && c < gpt->partition_num; ++c) {
    PartConfigItem& item = gpt->configItems[c];
    item.backup_flag = 0;
    const std::optional<Fate> fate = FateOf(fates, ItemName(item));
    item.restore_flag = fate && SavesImage(*fate) ? 1 : 0;
    if (item.restore_flag == 1) MarkEarlyRestore(gpt, c);
  }
}
