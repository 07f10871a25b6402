/*
 * Works out what a repartition run would do to each partition and renders the answer as text for
 * people or as JSON for programs. MakePlan reads the header copies, the progress flag and the
 * records in the backup directory, decides the fate of each partition, sizes the images, lays out
 * the new table in memory and then builds one row per partition by comparing that table with a
 * copy of the loaded one. It works on the caller's GPTData in place, so the copies it takes must
 * come before the steps that change it. RefusedPlan makes the short plan for a table that is
 * refused outright. PlanText and PlanJson read a finished Plan and compute nothing from the disk.
 */
#include "plan.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "backup.h"
#include "change_detection.h"
#include "ext4_usage.h"
#include "fates.h"
#include "format_decision.h"
#include "gpt_load.h"
#include "gpt_soundness.h"
#include "log.h"
#include "text.h"
#include "new_layout.h"
#include "image_files.h"
#include "repart_flag.h"
#include "repart_plan.h"
#include "restore.h"
#include "write_back_record.h"
#include "run_result.h"

namespace {

// A double, so that the divisions keep their fraction: 1572864 bytes print as 1.5 MiB.
constexpr double kMiB = 1048576.0;

// Ask this before ExtentOf: a zeroed entry would otherwise come out as an extent of 1 block at LBA
// 0.
bool Used(const GPTPart& part) { return part.lastLBA != 0; }

// lastLBA is inclusive, hence the + 1: LBAs 2048 to 4095 are 2048 blocks.
PlanExtent ExtentOf(const GPTPart& part) { return {part.firstLBA, part.lastLBA + 1 - part.firstLBA}; }

// A negative result means the layout has no item of that name, so test it before using it as an
// index into configItems.
int32_t ConfigIndex(const GPTData* gpt, const std::string& name) { return ConfigItemIndex(gpt, name.c_str()); }

// Clamps at UINT64_MAX instead of wrapping, so a huge sum of free bytes cannot turn into a small
// one and be reported as too little space.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// Clamps like SaturatingAdd: 2^55 blocks of 4096 bytes would be 2^67 bytes and come out as
// UINT64_MAX, not as a small wrapped number.
uint64_t Bytes(uint64_t blocks, uint32_t block_size) {
  uint64_t bytes = 0;
  return __builtin_mul_overflow(blocks, static_cast<uint64_t>(block_size), &bytes) ? UINT64_MAX : bytes;
}

// userdata's used bytes from its superblock at its place in the old table.
PlanUsage MeasureUserdata(const GPTData* gpt, const GPTPart& part) {
  Ext4Usage usage{};
  if (ReadExt4Usage(gpt->fd, Bytes(part.firstLBA, gpt->blockSize), &usage))
    return {true, usage.used_bytes(),
            "estimate from its ext4 superblock (blocks in use x block size); the full run measures it with "
            "/tmp/resize2fs -M after /tmp/e2fsck"};
  // With known set to false, bytes is an upper bound and not a measurement; Describe then leaves
  // the number out of userdata's row.
  return {false, Bytes(ExtentOf(part).blocks, gpt->blockSize),
          "unknown: no ext4 file system found at its place; its whole partition is counted"};
}

// Whether the block at `lba` holds a GPT header with its signature and a
// matching CRC, read anew (the loaded headers are already repaired).
bool HeaderSoundAt(const GPTData* gpt, uint64_t lba) {
  GPTHeader header{};
  uint64_t offset = 0;
  // The LBA may come from a header field (backupLBA) and so hold any value: the byte offset must
  // neither overflow 64 bits nor pass the signed range of off_t. A short read, as past the end of
  // the device, counts as a header that is not sound.
  if (__builtin_mul_overflow(lba, static_cast<uint64_t>(gpt->blockSize), &offset) ||
      offset > static_cast<uint64_t>(INT64_MAX) ||
      pread(gpt->fd, &header, sizeof header, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof header))
    return false;
  // Both tests are needed: the signature alone says nothing about the other fields, and any result
  // but 1 from CheckHeaderCRC counts as damaged.
  return header.signature == GPT_SIGNATURE && CheckHeaderCRC(&header, gpt->fd) == 1;
}

// Turns a fate into the action a row shows. *image_bytes is written for kRawImage alone and
// otherwise keeps the caller's value; userdata's size is filled in later by MakePlan, from
// plan.userdata.
PlanAction ActionOf(const GPTData* gpt, Fate fate, const PlanExtent& before, const std::string& name,
                    uint64_t* image_bytes) {
  switch (fate) {
    case Fate::kKept: return PlanAction::kUnchanged;
    case Fate::kLeft: return PlanAction::kLeft;
    case Fate::kLost: return PlanAction::kLost;
    case Fate::kArchive: return PlanAction::kArchive;
    case Fate::kUserdata: return PlanAction::kUserdata;
    case Fate::kFormatted: return PlanAction::kFormatted;
    case Fate::kCreated: return PlanAction::kCreated;
    case Fate::kDropped: return PlanAction::kRemoved;
    // For example, system configured at 2097152 blocks of 512 bytes counts as 1073741824 bytes
    // even if its old partition is larger, while another raw partition of 8192 old blocks counts
    // as 4194304 bytes whatever its new size is.
    case Fate::kRawImage: {
      // As the backup phase sizes the image: system at its configured size
      // (a block-based update may make it smaller), the rest whole.
      const int32_t c = ConfigIndex(gpt, name);
      *image_bytes = name == "system" && c >= 0 ? Bytes(gpt->configItems[c].part_size, gpt->blockSize)
                                                : Bytes(before.blocks, gpt->blockSize);
      return PlanAction::kRawImage;
    }
  }
  // Reached only with a fate outside the cases above; such a row is shown as unchanged.
  return PlanAction::kUnchanged;
}

// A repartition under way whose new table is on the disk: what the resumed
// run does to entry `i`, from the images and the record of the write-backs
// it reads too.
// userdata's row, with `words`, is what the run decides from its record when
// it gets there; `failure` is set where that decision fails the run.
PlanAction ResumedActionOf(const GPTData* gpt, uint32_t i, const std::string& name, Fate fate,
                           const std::vector<WriteBackRecord>& records, std::string* words, std::string* failure) {
  const GPTPart& part = gpt->partitions[i];
  // Only what the recorded plan saved is written back.
  const bool image = SavesImage(fate);
  // The detailed decision is asked for only when userdata stands at the same index in the table
  // and in the layout. Otherwise it falls through to the general image case below, which goes by
  // the records alone.
  if (image && name == "userdata" && ConfigIndex(gpt, name) == static_cast<int32_t>(i)) {
    const UserdataDecision d = DecideUserdata(gpt, i);
    switch (d.start) {
      // The caller takes an empty failure text for success, so a decision that gives no reason
      // gets a fallback sentence here.
      case UserdataStart::kFailed:
        *failure = d.why.empty() ? "userdata's write-back cannot be read back" : d.why;
        return PlanAction::kWrittenBack;
      // words stays empty, so Describe uses its own sentence for a recorded userdata.
      case UserdataStart::kDone: return PlanAction::kRecorded;
      // The reason is quoted only when a write-back was recorded; without a record, the write from
      // the image is simply the first one.
      case UserdataStart::kWrite:
        *words = (d.recorded ? d.why : "written back from its image") + "; then checked and grown";
        return PlanAction::kWrittenBack;
      // Both starts leave the written bytes in place and differ only in whether a check comes
      // before the growing. d.kept separates a userdata that counts as the phone's own since its
      // write-back from one that is still just the run's copy.
      case UserdataStart::kCheck:
      case UserdataStart::kGrow:
        *words = d.why + (d.start == UserdataStart::kGrow ? "; then grown" : "; then checked and grown");
        return d.kept ? PlanAction::kKept : PlanAction::kRecorded;
    }
  }
  if (image) {
    // An archive is reported as unpacked before any record is looked at, so a write-back record
    // for system matters only when block_based is not 0.
    if (name == "system" && gpt->block_based == 0) return PlanAction::kUnpacked;
    // For userdata a record of the write alone is not enough: only the record under the name
    // "grown:userdata" counts it as finished.
    const std::string recorded = name == "userdata" ? "grown:userdata" : name;
    // A recorded partition whose ext4 superblock fails its checksum is
    // written again (a write of it was cut short); userdata is checked.
    Ext4Usage usage{};
    // The name is tested first, so userdata's superblock is not read here. A partition where
    // ReadExt4Usage finds no ext4, such as a raw bootloader, is never torn and goes by its record.
    const bool torn = name != "userdata" &&
                      ReadExt4Usage(gpt->fd, part.firstLBA * static_cast<uint64_t>(gpt->blockSize), &usage) &&
                      usage.checksum_fails;
    // Name and start must both agree. A record of a partition written at LBA 4096 says nothing
    // about its present place at LBA 6144, so that one is written back again.
    for (const WriteBackRecord& r : records)
      if (r.name == recorded && r.first_lba == part.firstLBA && !torn) return PlanAction::kRecorded;
    return PlanAction::kWrittenBack;
  }
  // A volume that is made afresh has no image; what shows it as finished is its formatted mark
  // among the same records, matched by name.
  if (FormatsVolume(name, fate)) {
    for (const WriteBackRecord& r : records) {
      if (r.name == FormattedMark(name)) {
        *words = "formatted by the interrupted run: left as it is";
        return PlanAction::kRecorded;
      }
    }
    return PlanAction::kFormatted;
  }
  // Nothing is written for the remaining fates at this stage: the new table is already on the disk
  // and there is no image to bring back.
  return PlanAction::kUnchanged;
}

// The words printed beside an exit status in PlanText; a status without a case gives an empty
// string.
const char* StatusWords(int status) {
  switch (status) {
    case RUN_FAILED: return "failure";
    case RUN_NOTHING_TO_DO: return "nothing to do";
    case RUN_CHANGE_NEEDED: return "change needed";
    case RUN_BACKUP_DIR_TOO_SMALL: return "backup directory too small";
    case RUN_DONE: return "done";
  }
  return "";
}

// What the full run would exit with.
int FullRunStatus(const Plan& plan) {
  // The order of the tests decides which status wins: a failure hides a lack of space, and a lack
  // of space is looked at only when there is something to do.
  if (!plan.failure.empty()) return RUN_FAILED;
  // The full run reads its progress flag from the backup directory first.
  if (plan.backup_dir.empty()) return RUN_FAILED;
  // A resumed run may find the table already matching the layout and still have images to write
  // back, so a negative change_pos alone does not mean there is nothing to do.
  if (plan.change_pos < 0 && !plan.resuming) return RUN_NOTHING_TO_DO;
  // An unknown free size is not held against the run. Exactly enough is enough: with 1000 bytes
  // needed, 1000 free gives RUN_DONE and 999 gives RUN_BACKUP_DIR_TOO_SMALL.
  if (plan.free_bytes && *plan.free_bytes < plan.images_total) return RUN_BACKUP_DIR_TOO_SMALL;
  return RUN_DONE;
}

// Builds the last column of a row: a sentence chosen by the action, replaced by row.resumed if
// that is set, then the note about a size kept larger than configured. The note comes last so that
// it survives the replacement.
std::string Describe(const PlanRow& row, const Plan& plan) {
  std::string what;
  switch (row.action) {
    case PlanAction::kUnchanged: what = "unchanged"; break;
    // The same start before and after reads as "resized", another start as "moved": 2048 to 2048
    // is resized, 2048 to 4096 is moved, even if the size changes as well.
    case PlanAction::kRawImage:
      what = Format("%s with its bytes (raw image of %" PRIu64 " bytes, written back at its new place)",
                    row.old_extent && row.new_extent && row.old_extent->first == row.new_extent->first ? "resized"
                                                                                                      : "moved",
                    row.image_bytes);
      break;
    case PlanAction::kArchive: what = "moved as an archive of its files (formatted at its new place, then unpacked)"; break;
    case PlanAction::kUserdata:
      what = plan.userdata && plan.userdata->known
                 ? Format("shrunk, saved (about %" PRIu64 " bytes; its new size must hold them and 100 MiB more), "
                          "written back and grown",
                          row.image_bytes)
                 : std::string("shrunk, saved (its used size unknown here), written back and grown");
      break;
    case PlanAction::kFormatted: what = "formatted, its contents lost"; break;
    case PlanAction::kLost: what = "moved without its contents (not saved: its old bytes do not follow it)"; break;
    case PlanAction::kLeft: what = "resized at its start, not saved (its bytes stay where they are)"; break;
    case PlanAction::kCreated: what = row.formatted ? "created and formatted" : "created"; break;
    case PlanAction::kRemoved: what = "removed, its contents lost"; break;
    case PlanAction::kAdopted:
      what = "its image from the interrupted run still holds it: adopted, written back at its new place";
      break;
    case PlanAction::kWrittenBack:
      what = row.name == "userdata" ? "written back from its image, checked and grown" : "written back from its image";
      break;
    case PlanAction::kRecorded:
      what = row.name == "userdata" ? "written back, checked and grown by the interrupted run: left as it is"
                                    : "written back by the interrupted run: left as it is";
      break;
    case PlanAction::kUnpacked: what = "formatted and its archive unpacked"; break;
    case PlanAction::kKept: what = "mounted since its write-back, the phone's: kept as it is, checked and grown"; break;
  }
  if (!row.resumed.empty()) what = row.resumed;
  if (row.kept_larger)
    what += Format("; kept at its size although configured smaller (%.1f MiB)",
                   static_cast<double>(Bytes(row.configured_blocks, plan.block_size)) / kMiB);
  return what;
}

// The widths 12, 12 and 10 must match the heading line in PlanText. A side that does not exist,
// such as the old place of a created partition, gives dashes of the same widths so that later
// columns stay aligned.
std::string ExtentColumns(const std::optional<PlanExtent>& e, uint32_t block_size) {
  if (!e) return Format("%12s %12s %10s", "-", "-", "-");
  return Format("%12" PRIu64 " %12" PRIu64 " %10.1f", e->first, e->blocks,
                static_cast<double>(Bytes(e->blocks, block_size)) / kMiB);
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  // Unsigned, because as a negative char the byte C3 would be printed by %04x as ffffffc3, which
  // is not a JSON escape.
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch >= 0x7F) {
      out += Format("\\u%04x", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// An absent extent is null: "old" for a created partition, "new" for a removed one.
std::string JsonExtent(const std::optional<PlanExtent>& e, uint32_t block_size) {
  if (!e) return "null";
  return Format("{\"start\": %" PRIu64 ", \"blocks\": %" PRIu64 ", \"bytes\": %" PRIu64 "}", e->first, e->blocks,
                Bytes(e->blocks, block_size));
}

// Keeps a value that could not be read apart from a real 0.
std::string JsonNumberOrNull(const std::optional<uint64_t>& v) {
  return v ? Format("%" PRIu64, *v) : std::string("null");
}

}  // namespace

// The fixed words of the "action" field in PlanJson. Unlike the sentences of Describe they are
// part of the JSON format, so changing one changes what programs have to look for.
const char* PlanActionName(PlanAction action) {
  switch (action) {
    case PlanAction::kUnchanged: return "unchanged";
    case PlanAction::kRawImage: return "raw-image";
    case PlanAction::kArchive: return "archive";
    case PlanAction::kUserdata: return "userdata-shrunk";
    case PlanAction::kFormatted: return "formatted";
    case PlanAction::kLost: return "moved-not-kept";
    case PlanAction::kLeft: return "resized-in-place";
    case PlanAction::kCreated: return "created";
    case PlanAction::kRemoved: return "removed";
    case PlanAction::kAdopted: return "adopted";
    case PlanAction::kWrittenBack: return "written-back";
    case PlanAction::kRecorded: return "recorded-left";
    case PlanAction::kUnpacked: return "unpacked";
    case PlanAction::kKept: return "kept";
  }
  return "";
}

// A negative change_pos means that the table already matches the layout; backup_dir may be null,
// device may not. The order of the steps matters: identify and copy the loaded table, read the
// flag and its records, decide the fates, size the images, and only then let ChangePartition put
// the new table into gpt. After a call with a change, gpt no longer stands for the table on the
// disk.
Plan MakePlan(GPTData* gpt, int32_t change_pos, const char* device, const char* backup_dir, uint32_t layout_crc) {
  Plan plan;
  // Taken while gpt still holds the table as it was loaded, since JudgeResume compares the
  // recorded repartition with it.
  const TableIdentity loaded = IdentifyTable(gpt);
  RepartPlan record;
  ResumeVerdict verdict = ResumeVerdict::kNoRecord;
  plan.device = device;
  plan.block_size = gpt->blockSize;
  plan.disk_blocks = gpt->diskSize;
  plan.change_pos = change_pos;
  plan.main_header_sound = HeaderSoundAt(gpt, 1);
  plan.backup_header_sound = HeaderSoundAt(gpt, gpt->mainHeader.backupLBA);
  // The answer when no backup directory is given; once the flag has been looked for, one of the
  // two branches below replaces it.
  plan.check_status = CheckRunStatus(change_pos, CheckFlag::kNotRead);
  if (backup_dir) {
    plan.backup_dir = backup_dir;
    int32_t flag = 0;
    // A read never creates or changes the flag file. One that fails stops
    // the full run at its start, whatever the table says.
    if (GetRepartFlagFromBackdir(backup_dir, REPART_FLAG_READ, &flag)) {
      // Only the value 1 means that a repartition is under way; any other value counts as a clear
      // flag.
      plan.resuming = flag == 1;
      plan.check_status = CheckRunStatus(change_pos, plan.resuming ? CheckFlag::kSet : CheckFlag::kClear);
    } else {
      plan.failure = "the progress flag file cannot be read (the log says why)";
      plan.check_status = CheckRunStatus(change_pos, CheckFlag::kUnreadable);
    }
    if (plan.failure.empty() && (change_pos >= 0 || plan.resuming) && !BackupDirExists(backup_dir))
      plan.failure = Format("the backup directory %s does not exist", backup_dir);
    if (plan.failure.empty() && plan.resuming) {
      // The verdict's text is reported either way: as plan.resume when the run goes on, and also
      // as the failure when it does not.
      PlanRead read = ReadRepartPlan(backup_dir, &record);
      verdict = JudgeResume(read, record, layout_crc, loaded, change_pos);
      plan.resume = ResumeVerdictText(verdict, record, layout_crc, loaded);
      if (!ResumeGoesOn(verdict)) plan.failure = plan.resume;
    }
    // Every image path the run builds must fit whole, as the run checks.
    char path[kImagePathSize];
    std::string dir = backup_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    // plan.failure is part of the loop's condition, so the first path that is too long ends the
    // loop and is the one named. The buffer also holds the terminating NUL, hence one less than
    // kImagePathSize in the message.
    for (uint32_t c = 0; plan.failure.empty() && (change_pos >= 0 || plan.resuming) && c < gpt->partition_num; ++c)
      if (!ImagePath(dir.c_str(), gpt->configItems[c].partname, path))
        plan.failure = Format("the image path of %s in %s is longer than %zu characters",
                              PrintableName(gpt->configItems[c].partname).c_str(), backup_dir, kImagePathSize - 1);
  }
  // The rows of the resumed run, read from the records it reads.
  const bool resumed = plan.resuming && plan.failure.empty() && EnsureTrailingSlash(gpt->backup_dir);
  // The flag counts only if it was read, no failure came up and the path could be given its slash.
  // Images are opened through gpt->backup_dir but the records through the backup_dir argument, so
  // both must name the same directory.
  gpt->repart_flag = resumed ? 1 : 0;
  std::vector<WriteBackRecord> write_backs;
  // Read only once the table matches the layout, because ResumedActionOf, their one user here, is
  // called only then.
  if (resumed && change_pos < 0 && !ReadWriteBackRecords(backup_dir, &write_backs))
    plan.failure = "the record of the write-backs cannot be read";

  // A copy, not a pointer: the rows compare it with gpt->partitions after ChangePartition has run.
  // It is const, so the pointers that old_of returns into it stay valid for the whole call.
  const std::vector<GPTPart> old(gpt->partitions, gpt->partitions + gpt->partitionCount);
  // Copied so that the rows show the sizes as configured, whatever later steps do to configItems.
  std::vector<uint64_t> configured(gpt->partition_num);
  for (uint32_t c = 0; c < gpt->partition_num; ++c) configured[c] = gpt->configItems[c].part_size;
  auto configured_of = [&](const std::string& name) {
    int32_t c = ConfigIndex(gpt, name);
    // 0 stands for a name that is not in the layout; kept_larger below relies on that.
    return c < 0 ? 0 : configured[c];
  };
  auto old_of = [&](const std::string& name) -> const GPTPart* {
    for (const GPTPart& p : old)
      if (Used(p) && GptPartName(p) == name) return &p;
    return nullptr;
  };
  if (change_pos >= 0) {
    const auto at = static_cast<uint32_t>(change_pos);
    // The loaded table names the entry if it is in use there. A change that begins at an empty
    // entry or past the end of the array, as when the layout adds a partition at the end, takes
    // the name from the layout item of the same index.
    plan.first_change = at < old.size() && Used(old[at]) ? GptPartName(old[at])
                        : at < gpt->partition_num       ? std::string(gpt->configItems[at].partname)
                                                        : "";
  }

  // The fates, decided as the run decides them: a repartition that starts
  // (or starts again) from the loaded table and the layout; one whose table
  // is written from its record; with no record, nothing is done to any
  // partition, and only images that hold what their partition holds let
  // the run go on.
  BackupCheck(gpt, change_pos);
  std::vector<PartitionFate> fates = resumed && change_pos < 0 && verdict == ResumeVerdict::kTableWritten
                                         ? record.fates
                                         : DecideFates(gpt, change_pos);
  // gpt only borrows this local list until it is reset to null before the return. An early return
  // added in between would leave it pointing at freed memory.
  gpt->fates = &fates;
  std::string why;
  // verdict starts as kNoRecord, so resumed has to be tested as well: without a set flag there is
  // no record to miss.
  if (resumed && verdict == ResumeVerdict::kNoRecord && !ImagesProvenInPlace(gpt, &why) && plan.failure.empty())
    plan.failure = "the progress flag is set with no record of the repartition's plan, and " + why;
  if (resumed && verdict == ResumeVerdict::kTableWritten) {
    for (const PartitionFate& f : fates) {
      // Only partitions whose fate saves an image must have one, and after the first failure the
      // remaining images are not opened.
      if (!SavesImage(f.fate) || !plan.failure.empty()) continue;
      ImageReader image;
      std::string what;
      if (!OpenImage(gpt->backup_dir, f.name.c_str(), &image, &what)) {
        plan.failure = "the image of " + f.name + " cannot be read (" + what + ")";
        continue;
      }
      CloseImage(&image);
      // The size shows an image that is not the one recorded: if the record says 1048576 bytes and
      // the image holds 1044480, the plan fails. Contents are not compared here.
      if (image.total != f.image_bytes)
        plan.failure = Format("the image of %s holds %" PRIu64 " bytes, not the %" PRIu64 " it was made with",
                              f.name.c_str(), image.total, f.image_bytes);
    }
  }

  bool laid_out = false;
  std::vector<std::string> adopted;
  if (change_pos >= 0) {
    // The flags as they are before the images are judged. Compared with the flags afterwards they
    // tell the outcomes apart: 1 then 0 is an image that was adopted, 1 then 1 is a partition that
    // must be saved again.
    std::vector<int32_t> to_save;
    for (uint32_t c = 0; c < gpt->partition_num; ++c) to_save.push_back(gpt->configItems[c].backup_flag);
    // The images the resumed run adopts: those that still hold their
    // partition (read and compared, nothing deleted).
    if (resumed && (CheckExistBackup(gpt) != BACKUP_DONE || !KeepOnlyImagesThatHoldTheTruth(gpt, to_save, false)))
      plan.failure = "the images of the repartition under way cannot be looked at";
    for (uint32_t c = 0; c < gpt->partition_num; ++c)
      if (to_save[c] == 1 && gpt->configItems[c].backup_flag == 0) adopted.push_back(gpt->configItems[c].partname);
    // The images a resumed run finds stale it deletes before it measures.
    uint64_t stale_bytes = 0;
    // Counts the images of partitions that are to be saved again: the flag is still 1 and an image
    // can be opened. An image that cannot be opened adds nothing here.
    for (uint32_t c = 0; resumed && c < gpt->partition_num; ++c) {
      ImageReader image;
      std::string what;
      if (to_save[c] != 1 || gpt->configItems[c].backup_flag != 1 ||
          !OpenImage(gpt->backup_dir, gpt->configItems[c].partname, &image, &what))
        continue;
      CloseImage(&image);
      stale_bytes = SaturatingAdd(stale_bytes, image.total);
    }
    const GPTPart* data = old_of("userdata");
    int32_t c = ConfigIndex(gpt, "userdata");
    uint64_t userdata_bytes = 0;
    // userdata is measured only if it exists in the old table and is still to be saved; when its
    // image was adopted, plan.userdata stays unset and userdata_bytes stays 0.
    if (data && c >= 0 && gpt->configItems[c].backup_flag == 1) {
      plan.userdata = MeasureUserdata(gpt, *data);
      userdata_bytes = plan.userdata->bytes;
      uint64_t data_blocks = CacluteDataSize(gpt);
      const std::string cannot_shrink = UserdataCannotBeShrunk(gpt);
      // At most one of these reasons is given, the most basic first: no room at all, then a file
      // system that cannot be shrunk, then contents that do not fit. As an example of the last,
      // 900 MiB in use does not fit a new size of 950 MiB, because 100 MiB more are asked for.
      if (data_blocks == 0) {
        plan.failure = "the partitions before userdata leave it no room";
      } else if (!cannot_shrink.empty()) {
        plan.failure = cannot_shrink;
      } else if (plan.userdata->known && !UserdataFitsNewLayout(gpt, data_blocks, userdata_bytes)) {
        // Only a measured size can tell; an unknown one is counted whole
        // for the space, not taken for a failure.
        plan.failure = Format("userdata's contents (about %" PRIu64 " bytes) and the 100 MiB margin do not fit its "
                              "new size of %" PRIu64 " bytes",
                              userdata_bytes, Bytes(data_blocks, gpt->blockSize));
      }
    }
    if (!NewTableFitsDisk(gpt)) plan.failure = "the new table does not fit the disk";
    const std::vector<SavedImage> images = ImagesToSave(gpt, userdata_bytes);
    for (const SavedImage& image : images) plan.images.emplace_back(image.name, image.bytes);
    plan.images_total = TotalBytes(images);
    if (backup_dir) {
      // What the run removes before it measures counts as free: what runs
      // cut short left, and, for a repartition that starts, the images of
      // an earlier one.
      uint64_t free_bytes = 0;
      // If the free space cannot be read, plan.free_bytes stays unset and the space check is
      // skipped, not failed. Otherwise 3 GiB free, 1 GiB of leftovers and 512 MiB of stale images
      // count as 4.5 GiB.
      if (FreeBytesOf(backup_dir, &free_bytes))
        plan.free_bytes = SaturatingAdd(SaturatingAdd(free_bytes, LeftoverImageBytes(gpt, !resumed)), stale_bytes);
    }
    // The layout it is asked for, also when the run would stop before it.
    bool laid = ChangePartition(gpt, change_pos) == CHANGE_PARTITION_DONE;
    // An earlier failure keeps its own reason, since that is where the run would stop first.
    if (!laid && plan.failure.empty()) plan.failure = "the new layout cannot be made (the log says why)";
    laid_out = laid;
  }

  // One row for each partition of the new table (the loaded one when
  // nothing changes or the new one cannot be made), then the removed ones.
  std::vector<std::string> listed;
  // After a successful ChangePartition this walks the new table, while old still has the loaded
  // one.
  for (uint32_t i = 0; gpt->partitions && i < gpt->partitionCount; ++i) {
    const GPTPart& part = gpt->partitions[i];
    if (!Used(part)) continue;
    PlanRow row{};
    row.name = GptPartName(part);
    row.new_extent = ExtentOf(part);
    row.configured_blocks = configured_of(row.name);
    // Matched by name, not by index, so a partition that changed its entry number still counts as
    // the same one.
    const GPTPart* before = old_of(row.name);
    if (before) {
      row.old_extent = ExtentOf(*before);
      // The fates describe the way to the new layout. If that could not be made, the rows show the
      // loaded table and every partition as kept; a name without a fate counts as kept too.
      const Fate fate = laid_out || change_pos < 0 ? FateOf(fates, row.name).value_or(Fate::kKept) : Fate::kKept;
      row.action = ActionOf(gpt, fate, *row.old_extent, row.name, &row.image_bytes);
      bool is_adopted = false;
      for (const std::string& a : adopted) is_adopted = is_adopted || a == row.name;
      // Overrides the action from the fate, which would say that the partition is still to be
      // saved.
      if (is_adopted) row.action = PlanAction::kAdopted;
      // The loaded table is already the new one here, so the old and new extents are equal and say
      // nothing; what is left to do comes from the images and the records instead.
      if (resumed && change_pos < 0) {
        std::string failure;
        row.action = ResumedActionOf(gpt, i, row.name, FateOf(fates, row.name).value_or(Fate::kKept), write_backs,
                                     &row.resumed, &failure);
        if (!failure.empty() && plan.failure.empty()) plan.failure = failure;
      }
    } else {
      row.action = PlanAction::kCreated;
      row.formatted = FormatsVolume(row.name, FateOf(fates, row.name).value_or(Fate::kKept));
    }
    if (row.action == PlanAction::kUserdata) row.image_bytes = plan.userdata ? plan.userdata->bytes : 0;
    // For example, a partition configured at 2048 blocks that has 4096 in the table being shown. A
    // configured size of 0 gives nothing to compare with.
    row.kept_larger = row.name != "userdata" && row.configured_blocks != 0 &&
                      row.configured_blocks < row.new_extent->blocks;
    listed.push_back(row.name);
    plan.rows.push_back(row);
  }
  // Names in the old table that got no row above are the removed ones. They follow in old-table
  // order and have no new extent.
  for (const GPTPart& part : old) {
    if (!Used(part)) continue;
    std::string name = GptPartName(part);
    bool found = false;
    for (const std::string& n : listed) found = found || n == name;
    if (found) continue;
    PlanRow row{};
    row.name = name;
    row.old_extent = ExtentOf(part);
    row.action = PlanAction::kRemoved;
    row.configured_blocks = configured_of(name);
    plan.rows.push_back(row);
  }

  // A failure outranks a lack of space, and otherwise the status of a check run stands.
  // FullRunStatus answers another question: where this falls back to the check's status, it can
  // say RUN_DONE.
  plan.status = !plan.failure.empty() ? RUN_FAILED
                : plan.free_bytes && *plan.free_bytes < plan.images_total && change_pos >= 0
                    ? RUN_BACKUP_DIR_TOO_SMALL
                    : plan.check_status;
  gpt->fates = nullptr;  // the list goes with this call
  return plan;
}

// Fills in only what needs no partition entries. The empty rows together with the failure and
// RUN_FAILED are how PlanText recognises such a plan.
Plan RefusedPlan(const GPTData* gpt, const char* device, const std::string& failure) {
  Plan plan;
  plan.device = device;
  plan.block_size = gpt->blockSize;
  plan.disk_blocks = gpt->diskSize;
  plan.main_header_sound = HeaderSoundAt(gpt, 1);
  plan.backup_header_sound = HeaderSoundAt(gpt, gpt->mainHeader.backupLBA);
  plan.failure = failure;
  plan.check_status = RUN_FAILED;
  plan.status = RUN_FAILED;
  return plan;
}

std::string PlanText(const Plan& plan) {
  std::string out;
  // A plan that failed but still has rows takes the long form below, so that the layout can be
  // seen next to the reason.
  if (plan.rows.empty() && !plan.failure.empty() && plan.check_status == RUN_FAILED) {
    out += Format("Plan for %s: %u-byte blocks, %" PRIu64 " blocks\n", PrintableName(plan.device).c_str(),
                  plan.block_size, plan.disk_blocks);
    out += "The table cannot be trusted: " + plan.failure + ".\n";
    // The exit number is written out in the text, so it has to follow RUN_FAILED if that changes.
    out += "A check run and the full run fail (exit 0); nothing is written.\n";
    return out;
  }
  out += Format("Plan for %s: %u-byte blocks, %" PRIu64 " blocks (%.1f MiB)\n", plan.device.c_str(), plan.block_size,
                plan.disk_blocks, static_cast<double>(Bytes(plan.disk_blocks, plan.block_size)) / kMiB);
  if (plan.change_pos >= 0)
    out += Format("First partition that changes: %s (entry %d)\n", PrintableName(plan.first_change).c_str(),
                  plan.change_pos + 1);
  else
    out += "No partition changes: the table matches the layout.\n";
  if (!plan.main_header_sound || !plan.backup_header_sound)
    out += Format("The %s header of the table is damaged: the plan reads the other copy (repaired in memory only).\n",
                  plan.main_header_sound ? "backup" : "main");
  out += Format("A check run exits with %d (%s).\n", plan.check_status, StatusWords(plan.check_status));
  if (plan.resuming)
    out += "The backup directory's flag says a repartition is under way: " +
           (plan.resume.empty() ? std::string("the run finishes it from its images") : plan.resume) + ".\n";
  out += "\n";
  out += Format("%-16s %12s %12s %10s %12s %12s %10s   %s\n", "partition", "old start", "old blocks", "old MiB",
                "new start", "new blocks", "new MiB", "what happens");
  for (const PlanRow& row : plan.rows)
    out += Format("%-16s %s %s   ", PrintableName(row.name).c_str(),
                  ExtentColumns(row.old_extent, plan.block_size).c_str(),
                  ExtentColumns(row.new_extent, plan.block_size).c_str()) +
           Describe(row, plan) + "\n";
  out += "\n";
  if (plan.userdata)
    out += Format("userdata's used size: %" PRIu64 " bytes, %s.\n", plan.userdata->bytes,
                  plan.userdata->source.c_str());
  // The images and the free space are worked out only when a partition changes, so there is
  // nothing to list for a resumed run whose table is already written.
  if (plan.change_pos >= 0) {
    out += "Backup space the run needs (the free-space check counts system and each raw partition whole, "
           "userdata at its used size):\n";
    for (const auto& [name, bytes] : plan.images)
      out += Format("  %-16s %16" PRIu64 " bytes\n", PrintableName(name).c_str(), bytes);
    out += Format("  %-16s %16" PRIu64 " bytes (%.1f MiB)\n", "in all", plan.images_total,
                  static_cast<double>(plan.images_total) / kMiB);
    if (plan.backup_dir.empty())
      out += "No backup directory given (-b): its free space is not checked.\n";
    else if (!plan.free_bytes)
      out += Format("The free space of %s cannot be read.\n", plan.backup_dir.c_str());
    else
      out += Format("%s has %" PRIu64 " bytes free: %s.\n", plan.backup_dir.c_str(), *plan.free_bytes,
                    *plan.free_bytes >= plan.images_total ? "enough" : "too small");
  }
  int full = FullRunStatus(plan);
  if (!plan.failure.empty())
    out += Format("The full run would fail (exit %d): %s.\n", full, plan.failure.c_str());
  else
    out += Format("The full run would exit with %d (%s).\n", full, StatusWords(full));
  return out;
}

// Writes the object by hand, so commas and quotes are kept right here. Keys are never left out:
// what is absent or unknown becomes null, which lets a reader rely on a fixed set of keys.
std::string PlanJson(const Plan& plan) {
  std::string out = "{\n";
  out += "  \"format\": 1,\n";
  out += "  \"device\": " + JsonString(plan.device) + ",\n";
  out += Format("  \"block_size\": %u,\n  \"disk_blocks\": %" PRIu64 ",\n", plan.block_size, plan.disk_blocks);
  out += Format("  \"main_header_sound\": %s,\n  \"backup_header_sound\": %s,\n",
                plan.main_header_sound ? "true" : "false", plan.backup_header_sound ? "true" : "false");
  // The entry number counts from 1 as in PlanText: a change_pos of 0 is entry 1.
  out += "  \"first_change\": " +
         (plan.change_pos >= 0 ? Format("{\"entry\": %d, \"name\": ", plan.change_pos + 1) +
                                     JsonString(plan.first_change) + "}"
                               : std::string("null")) +
         ",\n";
  // Three answers that can differ for one plan: what a check run exits with, the plan's own status
  // with failures and space taken into account, and what the full run would exit with.
  out += Format("  \"check_status\": %d,\n  \"status\": %d,\n  \"full_run_status\": %d,\n", plan.check_status,
                plan.status, FullRunStatus(plan));
  out += std::string("  \"resuming\": ") + (plan.resuming ? "true" : "false") + ",\n";
  out += "  \"resume\": " + (plan.resume.empty() ? std::string("null") : JsonString(plan.resume)) + ",\n";
  out += "  \"failure\": " + (plan.failure.empty() ? std::string("null") : JsonString(plan.failure)) + ",\n";
  out += "  \"partitions\": [\n";
  for (size_t i = 0; i < plan.rows.size(); ++i) {
    const PlanRow& row = plan.rows[i];
    // Takes the raw name through JsonString, not PrintableName, so that a reader can recover its
    // exact bytes.
    out += "    {\"name\": " + JsonString(row.name) + ", \"old\": " + JsonExtent(row.old_extent, plan.block_size) +
           ", \"new\": " + JsonExtent(row.new_extent, plan.block_size) + ", \"action\": \"" +
           PlanActionName(row.action) + "\"" + (row.formatted ? ", \"formatted\": true" : ", \"formatted\": false") +
           Format(", \"image_bytes\": %" PRIu64 ", \"configured_blocks\": %" PRIu64 ", \"kept_larger\": %s}",
                  row.image_bytes, row.configured_blocks, row.kept_larger ? "true" : "false") +
           (i + 1 < plan.rows.size() ? ",\n" : "\n");
  }
  out += "  ],\n";
  if (plan.userdata)
    out += Format("  \"userdata_used\": {\"known\": %s, \"bytes\": %" PRIu64 ", \"source\": ",
                  plan.userdata->known ? "true" : "false", plan.userdata->bytes) +
           JsonString(plan.userdata->source) + "},\n";
  else
    out += "  \"userdata_used\": null,\n";
  out += "  \"backup\": {\n    \"images\": [";
  // The separator goes before each image but the first, so an empty list comes out as [].
  for (size_t i = 0; i < plan.images.size(); ++i)
    out += (i ? ", " : "") + std::string("{\"name\": ") + JsonString(plan.images[i].first) +
           Format(", \"bytes\": %" PRIu64 "}", plan.images[i].second);
  out += Format("],\n    \"total_bytes\": %" PRIu64 ",\n", plan.images_total);
  out += "    \"directory\": " + (plan.backup_dir.empty() ? std::string("null") : JsonString(plan.backup_dir)) + ",\n";
  out += "    \"free_bytes\": " + JsonNumberOrNull(plan.free_bytes) + ",\n";
  // null when the free space is unknown, otherwise the same comparison as in FullRunStatus, in
  // which equal sizes are enough.
  out += std::string("    \"enough\": ") +
         (plan.free_bytes ? (*plan.free_bytes >= plan.images_total ? "true" : "false") : "null") + "\n  }\n}\n";
  return out;
}
