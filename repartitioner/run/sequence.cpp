#include "sequence.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "backup.h"
#include "config.h"
#include "device.h"
#include "ext4_usage.h"
#include "format_decision.h"
#include "gpt_load.h"
#include "gpt_save.h"
#include "image_files.h"
#include "kernel_view.h"
#include "log.h"
#include "new_layout.h"
#include "repart_flag.h"
#include "repart_plan.h"
#include "restore.h"
#include "run_result.h"
#include "run_share.h"
#include "volumes.h"
#include "write_back_record.h"

namespace {

// What SaveGPTData is asked to write. A resumed run whose table already
// matches has nothing to change, but an interruption during the table
// write may have left one copy torn (the load repaired it in memory only):
// then both copies are written again, in the same order.
int32_t TableWritePosition(GPTData* gpt, int32_t change_pos) {
  if (change_pos >= 0 || gpt->repart_flag != 1 || !TableNeedsRewrite(gpt)) return change_pos;
  LogMessage("SaveGPTData: the table on the disk is not whole, writing both copies again!\n");
  return kWriteWholeTable;
}

// Everything the run wrote must be on the medium before the progress flag
// is cleared: the restored partitions, the unpacked system tree and the
// formatted volumes. After the clear nothing would redo them.
bool FlushEverything(GPTData* gpt) {
  sync();
  if (fsync(gpt->fd) != 0) {
    LogMessage("sync of the disk failed: %s\n", strerror(errno));
    return false;
  }
  return true;
}

// Whether the restore phase writes cache back from its image (its contents
// were kept).
bool CacheIsWrittenBack(const GPTData* gpt) {
  for (uint32_t c = 0; gpt->configItems && c < gpt->partition_num; ++c)
    if (strcmp(gpt->configItems[c].partname, "cache") == 0 && gpt->configItems[c].restore_flag == 1) return true;
  return false;
}

// The partitions the run reaches through their by-name links: the volumes
// it formats, mounts, checks, grows or unpacks into. Their links must lead
// to their nodes before the first of these steps.
std::vector<std::string> LinksTheRunNeeds() {
  std::vector<std::string> names;
  const std::string dir = std::string(kByNameDir) + "/";
  for (const char* path : {"/system", "/cache", "/data"}) {
    const FstabEntry* v = find_volume(path);
    if (!v || !v->mount_source) continue;
    std::string source = v->mount_source;
    if (source.compare(0, dir.size(), dir) == 0) names.push_back(source.substr(dir.size()));
  }
  return names;
}

// A run that finds the flag set holds the table on the disk against the
// record of the repartition under way: the new table there means it was
// written (nothing is planned again), the old one that it was not yet;
// another table, or another layout file, and the run stops before it
// writes anything. False then (logged). A flag set without a record (left
// by a run that kept none) is finished as the table on the disk says.
bool ResumeAsRecorded(GPTData* gpt, int32_t change_pos, uint32_t layout_crc, const TableIdentity& loaded,
                      bool* table_written) {
  RepartPlan plan;
  PlanRead read = ReadRepartPlan(gpt->backup_dir, &plan);
  ResumeVerdict verdict = JudgeResume(read, plan, layout_crc, loaded, change_pos);
  LogMessage("RepartitionSequence:: %s%s\n", ResumeVerdictText(verdict, plan, layout_crc, loaded).c_str(),
             ResumeGoesOn(verdict) ? "" : "!");
  *table_written = verdict == ResumeVerdict::kNoRecord ? change_pos < 0 : verdict == ResumeVerdict::kTableWritten;
  return ResumeGoesOn(verdict);
}

// The run's share (run_share.h) counts what each step must read or write.
// A program whose work cannot be sized from what the run knows beforehand
// (a grow, resize2fs's minimum-size report, the link rebuild) weighs a small
// fixed amount, and so does a format, which writes little next to a copy.
constexpr uint64_t kSmallStepBytes = 16ULL << 20;
constexpr uint64_t kFormatBytes = 32ULL << 20;

struct ShareContext {
  const GPTData* gpt;
  int32_t change_pos;
};
ShareContext g_share_context;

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

// The steps of the rest of the run with their bytes, listed once the backup
// check has decided what is saved (backup_flag 1) and what is written back
// (restore_flag 1), in the order the run takes them. A resumed run lists
// what it still has to do: images it adopted are not saved again, and
// partitions whose write-back is recorded are not written again.
std::vector<RunShareStep> ListRunSteps(const void* context) {
  const auto* sc = static_cast<const ShareContext*>(context);
  const GPTData* gpt = sc->gpt;
  std::vector<RunShareStep> steps;
  const uint64_t data_used = UsedBytesOf(gpt, "userdata");
  const uint64_t system_used = UsedBytesOf(gpt, "system");
  const bool archive = gpt->block_based == 0;
  std::vector<uint64_t> saved(gpt->partition_num, 0);
  if (sc->change_pos >= 0) {
    for (const SavedImage& image : ImagesToSave(gpt, data_used)) {
      const int32_t c = ConfigItemIndex(gpt, image.name.c_str());
      if (c >= 0) saved[static_cast<size_t>(c)] = image.bytes;
      if (image.name == "userdata") {
        // Checked and grown, measured, shrunk to what it uses, then copied.
        steps.push_back({"child /tmp/e2fsck", data_used});
        steps.push_back({"child /tmp/resize2fs", kSmallStepBytes});
        steps.push_back({"child /tmp/resize2fs", kSmallStepBytes});
        steps.push_back({"child /tmp/resize2fs", data_used});
        steps.push_back({"copy userdata backup", data_used});
      } else if (image.name == "system" && archive) {
        steps.push_back({"child /tmp/pack", system_used});
      } else {
        steps.push_back({"copy " + image.name + " backup", image.bytes});
      }
    }
    steps.push_back({"child /sbin/path_wrapper", kSmallStepBytes});
  }
  const int32_t cache = ConfigItemIndex(gpt, "cache");
  if (cache >= 0 && FormatNeeded(gpt, sc->change_pos, static_cast<uint32_t>(cache)))
    steps.push_back({FormatterOf("/cache"), kFormatBytes});
  std::vector<WriteBackRecord> records;
  if (gpt->backup_dir) (void)ReadWriteBackRecords(gpt->backup_dir, &records);  // none read: all written back
  for (uint32_t c = 0; gpt->configItems && c < gpt->partition_num; ++c) {
    const PartConfigItem& item = gpt->configItems[c];
    if (item.restore_flag != 1) continue;
    const std::string name = item.partname;
    const uint64_t bytes = ImageBytesOr(gpt, item.partname, saved[c]);
    if (name == "userdata") {
      if (Recorded(records, "grown:userdata") || Recorded(records, "userdata")) continue;
      const bool checked = Recorded(records, "checked:userdata");
      if (!checked && !Recorded(records, "written:userdata")) {
        steps.push_back({FormatterOf("/data"), kFormatBytes});
        steps.push_back({"copy userdata restore", bytes});
      }
      if (!checked) steps.push_back({"child /tmp/e2fsck", bytes});
      steps.push_back({"child /tmp/resize2fs", kSmallStepBytes});
    } else if (name == "system" && archive) {
      steps.push_back({FormatterOf("/system"), kFormatBytes});
      steps.push_back({"child /tmp/unpack", bytes ? bytes : system_used});
    } else if (!Recorded(records, name)) {
      steps.push_back({"copy " + name + " restore", bytes});
    }
  }
  const int32_t data = ConfigItemIndex(gpt, "userdata");
  if (data >= 0 && FormatNeeded(gpt, sc->change_pos, static_cast<uint32_t>(data)))
    steps.push_back({FormatterOf("/data"), kFormatBytes});
  return steps;
}

}  // namespace

int RepartitionSequence(GPTData* gpt, int32_t change_pos, uint32_t layout_crc) {
  DisplayConfigFile(gpt);
  DisplayGPTData(gpt);
  int32_t flag = 0;
  if (!GetRepartFlagFromBackdir(gpt->backup_dir, REPART_FLAG_READ, &flag)) return RUN_FAILED;
  if (change_pos < 0 && flag == 0) return RUN_NOTHING_TO_DO;
  // From here on each progress line carries the run's share done; its
  // steps are listed when the first of them begins.
  g_share_context = {gpt, change_pos};
  RunShareStart(TheRunShare(), ListRunSteps, &g_share_context);
  gpt->repart_flag = flag;
  if (!BackupDirExists(gpt->backup_dir)) {
    LogMessage("RepartitionSequence:: the backup directory %s does not exist!\n", gpt->backup_dir);
    return RUN_FAILED;
  }
  const TableIdentity loaded = IdentifyTable(gpt);
  bool table_written = false;
  if (flag == 1 && !ResumeAsRecorded(gpt, change_pos, layout_crc, loaded, &table_written)) return RUN_FAILED;
  // Refused before userdata is shrunk and the images are made.
  if (change_pos >= 0 && !NewTableFitsDisk(gpt)) {
    LogMessage("SaveGPTData :: table does not fit the disk!\n");
    return RUN_FAILED;
  }

  int result = BackupPartData2File(gpt, change_pos);
  if (result != BACKUP_DONE) return result;
  if (ChangePartition(gpt, change_pos) != CHANGE_PARTITION_DONE) return RUN_FAILED;
  DisplayConfigFile(gpt);
  DisplayGPTData(gpt);

  // What the repartition does is on the medium before the flag says one is
  // under way; once the new table is written the record stays as it is.
  if (!table_written && !WriteRepartPlan(gpt->backup_dir, {layout_crc, loaded, IdentifyTable(gpt)}))
    return RUN_FAILED;
  // From here on an interruption leaves the flag set and the next run
  // finishes the job from the images.
  if (!GetRepartFlagFromBackdir(gpt->backup_dir, REPART_FLAG_SET, &flag)) return RUN_FAILED;
  if (unmount_volume("/cache") != 0) {
    LogMessage("SaveGPTData: unmount cache failed!\n");
    return RUN_FAILED;
  }
  if (!SaveGPTData(gpt, TableWritePosition(gpt, change_pos))) return RUN_FAILED;
  // Also on a resumed run, which writes no table: the partition nodes must
  // describe the table on the disk before the first format goes through one.
  if (!MatchKernelPartitions(gpt, LinksTheRunNeeds())) return RUN_FAILED;
  if (!IfNeedFormatPartition(gpt, change_pos, "cache", "/cache")) return RUN_FAILED;
  // A cache that is written back from its image holds no file system at its
  // new place until then: it is mounted after the restore.
  const bool cache_written_back = CacheIsWrittenBack(gpt);
  if (!cache_written_back && mount_volume("/cache") != 0) {
    LogMessage("main: mount cache failed!\n");
    return RUN_FAILED;
  }
  if (!RecoveryPartition(gpt)) return RUN_FAILED;
  if (cache_written_back && mount_volume("/cache") != 0) {
    LogMessage("main: mount cache failed!\n");
    return RUN_FAILED;
  }
  if (!IfNeedFormatPartition(gpt, change_pos, "userdata", "/data")) return RUN_FAILED;
  if (!FlushEverything(gpt)) return RUN_FAILED;
  Close(gpt->fd);

  if (!GetRepartFlagFromBackdir(gpt->backup_dir, REPART_FLAG_CLEAR, &flag)) return RUN_FAILED;
  // Only now are the images and the record of the repartition of no
  // further use.
  RemoveBackupImages(gpt);
  (void)RemoveRepartPlan(gpt->backup_dir);  // logged; a stale record is replaced before the next flag
  RunShareFinish(TheRunShare());
  LogMessage("RepartitionSequence:: done%s\n", RunShareSuffix(*TheRunShare()).c_str());
  return RUN_DONE;
}
