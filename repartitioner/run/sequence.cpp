#include "sequence.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "backup.h"
#include "change_detection.h"
#include "config.h"
#include "device.h"
#include "fates.h"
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
#include "run_steps.h"
#include "volumes.h"

// A repartition runs in five phases:
//   preflight  the flag, the record of a repartition under way, and the
//              decision of every partition's fate, taken once;
//   save       the images of what the fates save;
//   table      the plan recorded, the flag set, the new table written;
//   restore    the formats and write-backs the fates ask for;
//   finish     everything flushed, the flag cleared, the images removed.
// Nothing after the preflight decides what happens to a partition: the
// phases act on the fates, a resumed run on the fates it recorded.

namespace {

// What the preflight found and decided, kept for the whole run.
struct RunState {
  uint32_t layout_crc = 0;
  TableIdentity loaded;
  bool table_written = false;  // a resumed run: the new table is on the disk
  bool recorded = false;       // a resumed run that has the record of its plan
  std::vector<PartitionFate> fates;
};
RunState g_run;  // lives to the process exit, as the run record does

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

bool Refuse(const std::string& why) {
  LogMessage("RepartitionSequence:: %s: nothing is written!\n", why.c_str());
  return false;
}

// A run that finds the flag set holds the table on the disk against the
// record of the repartition under way: the new table there means it was
// written (the run follows the recorded fates), the old one that it was
// not yet (the repartition starts again, its matching images adopted);
// another table, or another layout, and the run stops before it writes
// anything. False then (logged).
bool ReadRecord(GPTData* gpt, int32_t change_pos, RepartPlan* plan) {
  const PlanRead read = ReadRepartPlan(gpt->backup_dir, plan);
  const ResumeVerdict verdict = JudgeResume(read, *plan, g_run.layout_crc, g_run.loaded, change_pos);
  LogMessage("RepartitionSequence:: %s%s\n", ResumeVerdictText(verdict, *plan, g_run.layout_crc, g_run.loaded).c_str(),
             ResumeGoesOn(verdict) ? "" : "!");
  g_run.recorded = verdict != ResumeVerdict::kNoRecord;
  g_run.table_written = verdict == ResumeVerdict::kTableWritten;
  return ResumeGoesOn(verdict);
}

// Every image the recorded fates write back is there, as long as it was
// when the plan was recorded: a short one (a piece lost, the last piece cut)
// would leave the rest of its partition as the new table found it.
bool ImagesAreWhole(const GPTData* gpt) {
  for (const PartitionFate& f : g_run.fates) {
    if (!SavesImage(f.fate)) continue;
    ImageReader image;
    std::string what;
    if (!OpenImage(gpt->backup_dir, f.name.c_str(), &image, &what))
      return Refuse("the image of " + f.name + " cannot be read (" + what + ")");
    CloseImage(&image);
    if (image.total != f.image_bytes)
      return Refuse("the image of " + f.name + " holds " + std::to_string(image.total) + " bytes, not the " +
                    std::to_string(f.image_bytes) + " it was made with");
  }
  return true;
}

// The flag, the record, and the fates. False (logged) when the run must not
// go on.
bool Preflight(GPTData* gpt, int32_t change_pos) {
  if (!BackupDirExists(gpt->backup_dir)) {
    LogMessage("RepartitionSequence:: the backup directory %s does not exist!\n", gpt->backup_dir);
    return false;
  }
  // The images' paths are built after it.
  if (!EnsureTrailingSlash(gpt->backup_dir)) {
    LogMessage("CheckExistBackup:: no usable backup directory!\n");
    return false;
  }
  g_run.loaded = IdentifyTable(gpt);
  RepartPlan plan;
  if (gpt->repart_flag == 1 && !ReadRecord(gpt, change_pos, &plan)) return false;
  // Refused before userdata is shrunk and the images are made.
  if (change_pos >= 0 && !NewTableFitsDisk(gpt)) {
    LogMessage("SaveGPTData :: table does not fit the disk!\n");
    return false;
  }
  std::string why;
  // What is saved: nothing, when the table already matches.
  BackupCheck(gpt, change_pos);
  if (change_pos >= 0) {
    g_run.fates = DecideFates(gpt, change_pos);
  } else if (g_run.recorded) {
    g_run.fates = plan.fates;
  } else {
    // The table matches the layout and nothing says what was done: only
    // images that hold what the disk holds are certain, and nothing else
    // is done to any partition.
    g_run.fates = DecideFates(gpt, change_pos);
  }
  gpt->fates = &g_run.fates;
  // A flag with no record of the plan: nothing proves an image older than
  // its partition, and none is deleted or written back on a guess.
  if (gpt->repart_flag == 1 && !g_run.recorded && !ImagesProvenInPlace(gpt, &why))
    return Refuse("the progress flag is set with no record of the repartition's plan, and " + why);
  if (g_run.table_written && !ImagesAreWhole(gpt)) return false;
  return true;
}

// The images of what the fates save (a resumed run adopts those that still
// hold their partition), then the new layout in memory.
int Save(GPTData* gpt, int32_t change_pos) {
  if (!RemoveUnfinishedImages(gpt)) return RUN_FAILED;
  int result = BackupPartData2File(gpt, change_pos);
  if (result != BACKUP_DONE) return result;
  MarkRestoresOf(gpt, g_run.fates);
  if (ChangePartition(gpt, change_pos) != CHANGE_PARTITION_DONE) return RUN_FAILED;
  DisplayConfigFile(gpt);
  DisplayGPTData(gpt);
  return BACKUP_DONE;
}

// The fates with the whole length of each image they save, as made.
bool MeasureImages(const GPTData* gpt) {
  for (PartitionFate& f : g_run.fates) {
    if (!SavesImage(f.fate)) continue;
    ImageReader image;
    std::string what;
    if (!OpenImage(gpt->backup_dir, f.name.c_str(), &image, &what)) {
      LogMessage("RepartitionSequence:: the image of %s cannot be read: %s!\n", f.name.c_str(), what.c_str());
      return false;
    }
    CloseImage(&image);
    f.image_bytes = image.total;
  }
  return true;
}

// The plan on the medium, the flag set, the new table written and the
// kernel's view of it made current.
bool WriteTable(GPTData* gpt, int32_t change_pos) {
  // What the repartition does is on the medium before the flag says one is
  // under way; once the new table is written the record stays as it is.
  if (!g_run.table_written &&
      (!MeasureImages(gpt) ||
       !WriteRepartPlan(gpt->backup_dir, {g_run.layout_crc, g_run.loaded, IdentifyTable(gpt), g_run.fates})))
    return false;
  // From here on an interruption leaves the flag set and the next run
  // finishes the job from the images.
  int32_t flag = 0;
  if (!GetRepartFlagFromBackdir(gpt->backup_dir, REPART_FLAG_SET, &flag)) return false;
  if (unmount_volume("/cache") != 0) {
    LogMessage("SaveGPTData: unmount cache failed!\n");
    return false;
  }
  if (!SaveGPTData(gpt, TableWritePosition(gpt, change_pos))) return false;
  // Also on a resumed run, which writes no table: the partition nodes must
  // describe the table on the disk before the first format goes through one.
  return MatchKernelPartitions(gpt, LinksTheRunNeeds());
}

// The formats and write-backs the fates ask for.
bool Restore(GPTData* gpt, int32_t change_pos) {
  if (!IfNeedFormatPartition(gpt, change_pos, "cache", "/cache")) return false;
  // A cache that is written back from its image holds no file system at its
  // new place until then: it is mounted after the restore.
  const bool cache_written_back = CacheIsWrittenBack(gpt);
  if (!cache_written_back && mount_volume("/cache") != 0) {
    LogMessage("main: mount cache failed!\n");
    return false;
  }
  if (!RecoveryPartition(gpt)) return false;
  if (cache_written_back && mount_volume("/cache") != 0) {
    LogMessage("main: mount cache failed!\n");
    return false;
  }
  return IfNeedFormatPartition(gpt, change_pos, "userdata", "/data") != 0;
}

// Everything on the medium, the flag cleared, and only then the images and
// the records removed.
int Finish(GPTData* gpt) {
  if (!FlushEverything(gpt)) return RUN_FAILED;
  Close(gpt->fd);
  int32_t flag = 0;
  if (!GetRepartFlagFromBackdir(gpt->backup_dir, REPART_FLAG_CLEAR, &flag)) return RUN_FAILED;
  RemoveBackupImages(gpt);
  (void)RemoveRepartPlan(gpt->backup_dir);  // logged; a stale record is replaced before the next flag
  RunShareFinish(TheRunShare());
  LogMessage("RepartitionSequence:: done%s\n", RunShareSuffix(*TheRunShare()).c_str());
  return RUN_DONE;
}

}  // namespace

int RepartitionSequence(GPTData* gpt, int32_t change_pos, uint32_t layout_crc) {
  DisplayConfigFile(gpt);
  DisplayGPTData(gpt);
  int32_t flag = 0;
  if (!GetRepartFlagFromBackdir(gpt->backup_dir, REPART_FLAG_READ, &flag)) return RUN_FAILED;
  if (change_pos < 0 && flag == 0) return RUN_NOTHING_TO_DO;
  gpt->repart_flag = flag;
  g_run = RunState{};
  g_run.layout_crc = layout_crc;
  // From here on each progress line carries the run's share done; its
  // steps are listed when the first of them begins.
  StartRunSteps(gpt, change_pos);

  if (!Preflight(gpt, change_pos)) return RUN_FAILED;
  const int saved = Save(gpt, change_pos);
  if (saved != BACKUP_DONE) return saved;
  if (!WriteTable(gpt, change_pos)) return RUN_FAILED;
  if (!Restore(gpt, change_pos)) return RUN_FAILED;
  return Finish(gpt);
}
