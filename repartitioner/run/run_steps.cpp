#include "run_steps.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "backup.h"
#include "ext4_usage.h"
#include "fates.h"
#include "format_decision.h"
#include "image_files.h"
#include "run_share.h"
#include "volumes.h"
#include "write_back_record.h"

namespace {

// A program whose work cannot be sized from what the run knows beforehand
// (a grow, resize2fs's minimum-size report, the link rebuild) weighs a small
// fixed amount, and so does a format, which writes little next to a copy.
constexpr uint64_t kSmallStepBytes = 16ULL << 20;
constexpr uint64_t kFormatBytes = 32ULL << 20;

struct StepsContext {
  const GPTData* gpt;
  int32_t change_pos;
};
StepsContext g_context;

// The bytes in use of the ext4 at partition `name` of the table the run
// holds (from its superblock), else the whole partition; 0 without it.
uint64_t UsedBytesOf(const GPTData* gpt, const char* name) {
  for (uint32_t i = 0; gpt->partitions && i < gpt->partitionCount; ++i) {
    const GPTPart& part = gpt->partitions[i];
    if (GptPartName(part) != name || part.lastLBA < part.firstLBA) continue;
    const uint64_t bs = static_cast<uint64_t>(gpt->blockSize);
    Ext4Usage usage{};
    if (ReadExt4Usage(gpt->fd, part.firstLBA * bs, &usage)) return usage.used_bytes();
    return (part.lastLBA + 1 - part.firstLBA) * bs;
  }
  return 0;
}

// The bytes of partition `name`'s image in the backup directory (all its
// pieces), or `otherwise` when there is none yet.
uint64_t ImageBytesOr(const GPTData* gpt, const char* name, uint64_t otherwise) {
  ImageReader image;
  std::string what;
  if (!gpt->backup_dir || !OpenImage(gpt->backup_dir, name, &image, &what)) return otherwise;
  CloseImage(&image);
  return image.total > 0 ? image.total : otherwise;
}

// The program that formats the volume at `mount_path`.
const char* FormatterOf(const char* mount_path) {
  const FstabEntry* v = find_volume(mount_path);
  return v && v->fs_type && strcmp(v->fs_type, "f2fs") == 0 ? "child /sbin/mkfs.f2fs" : "child /sbin/mke2fs";
}

bool Recorded(const std::vector<WriteBackRecord>& records, const std::string& name) {
  for (const WriteBackRecord& r : records)
    if (r.name == name) return true;
  return false;
}

// userdata's write-back as its record leaves it to do: from its format
// and copy on (none recorded, or a rewrite from its image begun, or its
// check begun and cut short), from its check, from its grow, or nothing.
void ListUserdataRestore(const std::vector<WriteBackRecord>& records, uint64_t bytes, std::vector<RunShareStep>* steps) {
  if (Recorded(records, "grown:userdata")) return;
  const bool any_step = Recorded(records, "written:userdata") || Recorded(records, "checking:userdata") ||
                        Recorded(records, "checked:userdata");
  const bool from_write = !any_step || Recorded(records, "rewriting:userdata") ||
                          (Recorded(records, "checking:userdata") && !Recorded(records, "kept:userdata"));
  const bool checked = Recorded(records, "checked:userdata") && !from_write;
  if (from_write) {
    steps->push_back({FormatterOf("/data"), kFormatBytes});
    steps->push_back({"copy userdata restore", bytes});
  }
  if (!checked) steps->push_back({"child /tmp/e2fsck", bytes});
  steps->push_back({"child /tmp/resize2fs", kSmallStepBytes});
}

// The steps of the rest of the run with their bytes, in the order the run
// takes them: the images still to make (those a resumed run adopted are not
// made again), the table, the formats the fates ask for and the run has not
// recorded, the write-backs not recorded as done.
std::vector<RunShareStep> ListRunSteps(const void* context) {
  const auto* sc = static_cast<const StepsContext*>(context);
  const GPTData* gpt = sc->gpt;
  const std::vector<PartitionFate> none;
  const std::vector<PartitionFate>& fates = gpt->fates ? *gpt->fates : none;
  std::vector<RunShareStep> steps;
  const uint64_t data_used = UsedBytesOf(gpt, "userdata");
  const uint64_t system_used = UsedBytesOf(gpt, "system");
  std::vector<WriteBackRecord> records;
  if (gpt->backup_dir && sc->change_pos < 0) (void)ReadWriteBackRecords(gpt->backup_dir, &records);  // none read: none done
  std::vector<SavedImage> saved;
  if (sc->change_pos >= 0) {
    saved = ImagesToSave(gpt, data_used);
    for (const SavedImage& image : saved) {
      const std::optional<Fate> fate = FateOf(fates, image.name);
      if (fate == Fate::kUserdata) {
        // Checked and grown, measured, shrunk to what it uses, then copied.
        steps.push_back({"child /tmp/e2fsck", data_used});
        steps.push_back({"child /tmp/resize2fs", kSmallStepBytes});
        steps.push_back({"child /tmp/resize2fs", kSmallStepBytes});
        steps.push_back({"child /tmp/resize2fs", data_used});
        steps.push_back({"copy userdata backup", data_used});
      } else if (fate == Fate::kArchive) {
        steps.push_back({"child /tmp/pack", system_used});
      } else {
        steps.push_back({"copy " + image.name + " backup", image.bytes});
      }
    }
    steps.push_back({"child /sbin/path_wrapper", kSmallStepBytes});
  }
  for (const char* volume : {"cache", "userdata"}) {
    const std::optional<Fate> fate = FateOf(fates, volume);
    if (fate && FormatsVolume(volume, *fate) && !Recorded(records, FormattedMark(volume)))
      steps.push_back({FormatterOf(strcmp(volume, "cache") == 0 ? "/cache" : "/data"), kFormatBytes});
  }
  for (const PartitionFate& f : fates) {
    if (!SavesImage(f.fate)) continue;
    uint64_t estimate = f.image_bytes;
    for (const SavedImage& image : saved)
      if (image.name == f.name) estimate = image.bytes;
    const uint64_t bytes = ImageBytesOr(gpt, f.name.c_str(), estimate);
    if (f.fate == Fate::kUserdata) {
      ListUserdataRestore(records, bytes, &steps);
    } else if (f.fate == Fate::kArchive) {
      steps.push_back({FormatterOf("/system"), kFormatBytes});
      steps.push_back({"child /tmp/unpack", bytes ? bytes : system_used});
    } else if (!Recorded(records, f.name)) {
      steps.push_back({"copy " + f.name + " restore", bytes});
    }
  }
  return steps;
}

}  // namespace

void StartRunSteps(const GPTData* gpt, int32_t change_pos) {
  g_context = {gpt, change_pos};
  RunShareStart(TheRunShare(), ListRunSteps, &g_context);
}
