#include "sequence.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "backup.h"
#include "config.h"
#include "device.h"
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
#include "volumes.h"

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

}  // namespace

int RepartitionSequence(GPTData* gpt, int32_t change_pos, uint32_t layout_crc) {
  DisplayConfigFile(gpt);
  DisplayGPTData(gpt);
  int32_t flag = 0;
  if (!GetRepartFlagFromBackdir(gpt->backup_dir, REPART_FLAG_READ, &flag)) return RUN_FAILED;
  if (change_pos < 0 && flag == 0) return RUN_NOTHING_TO_DO;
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
    LogMessage("SaveGPTData: unmount cache failed!");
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
    LogMessage("main: mount cache failed!");
    return RUN_FAILED;
  }
  if (!RecoveryPartition(gpt)) return RUN_FAILED;
  if (cache_written_back && mount_volume("/cache") != 0) {
    LogMessage("main: mount cache failed!");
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
  return RUN_DONE;
}
