#include "restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backup.h"
#include "copy_loop.h"
#include "crc32.h"
#include "device.h"
#include "ext4_usage.h"
#include "fs_tools.h"
#include "image_files.h"
#include "log.h"
#include "volumes.h"
#include "write_back_record.h"

namespace {

constexpr char kDataPath[] = "/data";
constexpr char kSystemPath[] = "/system";

// Copies the whole image into the disk from the entry's first block, in
// chunks of kCopyChunk bytes through one buffer, then flushes it to the
// medium; *crc is the CRC-32 of what was written. Logs the failure; false
// then.
bool CopyImageToPartition(GPTData* pData, const GPTPart& part, ImageReader* image, int64_t filesize, uint32_t* crc) {
  LogMessage("RecoveryAPartition:: seek to %llu blocks\n", Ull(part.firstLBA));
  DropDiskCache(pData->fd);
  // A write from any other position would land in another partition.
  if (!SeekToLBA(pData->fd, part.firstLBA, static_cast<uint32_t>(GetBlockSize(pData->fd)))) {
    LogMessage("RecoveryAPartition:: seek to %llu blocks failed!\n", Ull(part.firstLBA));
    return false;
  }
  CopyBuffer buffer = AllocateCopyBuffer();
  if (!buffer) {
    LogMessage("RecoveryAPartition:: no memory for a copy buffer of %zu bytes!\n", kCopyChunk);
    return false;
  }
  CopyProgress progress =
      StartCopyProgress(GptPartName(part), "restore", filesize > 0 ? static_cast<uint64_t>(filesize) : 0);
  uint32_t running = kCRC32Preset;
  for (int64_t remaining = filesize; remaining > 0;) {
    size_t chunk = remaining < static_cast<int64_t>(kCopyChunk) ? static_cast<size_t>(remaining) : kCopyChunk;
    if (!ReadImageChunk(image, buffer.get(), chunk)) {
      LogMessage("Backuppartition:: can't read, error = %s\n", strerror(errno));
      return false;
    }
    if (!WriteChunk(pData->fd, buffer.get(), chunk)) {
      LogMessage("Backuppartition:: can't write, error = %s\n", strerror(errno));
      return false;
    }
    running = UpdateCRC32(running, buffer.get(), chunk);
    remaining -= static_cast<int64_t>(chunk);
    CountCopied(&progress, chunk);
  }
  LogMessage("RecoveryAPartition:: recovery write success filesize = %lld \n", static_cast<long long>(filesize));
  sync();
  // Data that did not reach the medium is not written back: the run must
  // fail, so that the next one writes the image again.
  if (fsync(pData->fd) != 0) {
    LogMessage("RecoveryAPartition:: fsync failed, error = %s\n", strerror(errno));
    return false;
  }
  *crc = FinishCRC32(running);
  return true;
}

// The backup mark of a written-back entry goes, as the write-back did.
void ClearBackupMark(GPTData* pData, uint32_t index) {
  GPTPart& part = pData->partitions[index];
  char file[kImagePathSize];
  (void)ImageFileName(pData->configItems[index].partname, file);  // fits: the whole path did
  LogMessage("RecoveryAPartition :: partition[%s]->artributes %llu\n", file, Ull(part.attribute));
  part.attribute &= ~kBackupMark;
  LogMessage("RecoveryAPartition :: partition[%s]->artributes %llu\n", file, Ull(part.attribute));
}

// Writes the raw image (all its pieces) back; *written describes what the
// write-back left.
int RestoreRawImage(GPTData* pData, uint32_t index, const char* path, uint64_t partsize, WriteBackRecord* written) {
  GPTPart& part = pData->partitions[index];
  if (access(path, R_OK) != 0) {
    perror("RecoveryAPartition::");
    return RECOVERY_PARTITION_FAILED;
  }
  ImageReader image;
  std::string what;
  if (!OpenImage(pData->backup_dir, pData->configItems[index].partname, &image, &what)) {
    LogMessage("RecoveryAPartition:: %s cannot be read: %s\n", path, what.c_str());
    return RECOVERY_PARTITION_FAILED;
  }
  int64_t filesize = image.total > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(image.total);
  LogMessage("RecoveryAPartition:: filepath  %s  filesize is %lld Bytes in sdcard!\n", path,
             static_cast<long long>(filesize));
  if (image.paths.size() > 1)
    LogMessage("RecoveryAPartition:: %s is kept in %zu pieces\n", path, image.paths.size());
  if (filesize < 0 || static_cast<uint64_t>(filesize) > partsize) {
    LogMessage("RecoveryAPartition::filesize > partsize!\n");
    CloseImage(&image);
    return RECOVERY_PARTITION_FAILED;
  }
  uint32_t crc = 0;
  bool ok = CopyImageToPartition(pData, part, &image, filesize, &crc);
  CloseImage(&image);
  if (!ok) return RECOVERY_PARTITION_FAILED;
  *written = {GptPartName(part), part.firstLBA, static_cast<uint64_t>(filesize), crc};
  ClearBackupMark(pData, index);
  return RECOVERY_PARTITION_OK;
}

// Writes the image of item `index` into entry `index`: a raw copy, or the
// system archive unpacked (which leaves *written empty: it is not recorded).
int WriteImage(GPTData* pData, uint32_t index, WriteBackRecord* written) {
  const PartConfigItem& item = pData->configItems[index];
  char path[kImagePathSize];
  if (!ImagePath(pData->backup_dir, item.partname, path)) return RECOVERY_PARTITION_FAILED;
  const GPTPart& part = pData->partitions[index];
  uint64_t partsize = 0;
  if (part.lastLBA < part.firstLBA ||
      __builtin_mul_overflow(part.lastLBA + 1 - part.firstLBA, static_cast<uint64_t>(pData->blockSize), &partsize))
    partsize = 0;
  LogMessage("RecoveryAPartition:: partsize %llu Bytes\n", Ull(partsize));

  if (strcmp(item.partname, "system") == 0 && pData->block_based == 0) {
    const char* argv[] = {"/tmp/unpack", "unpack", "-p", path, "-S", "-v", nullptr};
    return PackData(kSystemPath, path, argv, PACK_DATA_UNPACK) == 0 ? RECOVERY_PARTITION_OK
                                                                      : RECOVERY_PARTITION_FAILED;
  }
  return RestoreRawImage(pData, index, path, partsize, written);
}

// What a resumed run finds of an earlier write-back of entry `index`.
enum class EarlierWriteBack {
  kNone,       // none recorded at the entry's place: the image is written
  kUnchanged,  // recorded, and the partition still holds what it left
  kChanged,    // recorded, and the partition changed since (a boot): kept
  kTorn,       // recorded, changed, and its ext4 superblock fails its checksum: written again
  kFailed,     // the record or the partition could not be read
};

// Whether record `r` can describe `part`: the same place, and no more bytes
// than the partition holds.
bool RecordFits(const WriteBackRecord& r, const GPTPart& part, uint64_t bs) {
  return r.first_lba == part.firstLBA && part.lastLBA >= part.firstLBA && bs != 0 &&
         r.bytes / bs <= part.lastLBA - part.firstLBA + 1 &&
         !(r.bytes / bs == part.lastLBA - part.firstLBA + 1 && r.bytes % bs != 0);
}

// The CRC-32 of the first `bytes` of `part` as the disk holds them now.
// False when they cannot be read (logged).
bool ChecksumPartition(const GPTData* pData, const GPTPart& part, uint64_t bytes, uint32_t* crc) {
  if (ChecksumDiskBytes(pData->fd, part.firstLBA, static_cast<uint32_t>(pData->blockSize), bytes, crc)) return true;
  LogMessage("RecoveryAPartition:: %s cannot be read: %s\n", GptPartName(part).c_str(), strerror(errno));
  return false;
}

// A recorded partition that changed since its write-back was written by a
// boot, or by the run's own mount of it (cache). A superblock whose write
// was cut short (its bytes no longer match its checksum) is no file system
// the kernel mounts, and a boot cannot have used it as one: what a boot
// wrote there cannot be kept, and the image holds the last sound state.
EarlierWriteBack FindEarlierWriteBack(GPTData* pData, uint32_t index) {
  const GPTPart& part = pData->partitions[index];
  const std::string name = GptPartName(part);
  const uint64_t bs = static_cast<uint64_t>(pData->blockSize);
  std::vector<WriteBackRecord> records;
  if (!ReadWriteBackRecords(pData->backup_dir, &records)) return EarlierWriteBack::kFailed;
  for (const WriteBackRecord& r : records) {
    // A record of another place, or of more bytes than the partition
    // holds, is not of this table's partition.
    if (r.name != name || !RecordFits(r, part, bs)) continue;
    uint32_t crc = 0;
    if (!ChecksumPartition(pData, part, r.bytes, &crc)) return EarlierWriteBack::kFailed;
    if (crc == r.crc) return EarlierWriteBack::kUnchanged;
    Ext4Usage usage{};
    if (ReadExt4Usage(pData->fd, part.firstLBA * bs, &usage) && usage.checksum_fails) return EarlierWriteBack::kTorn;
    return EarlierWriteBack::kChanged;
  }
  return EarlierWriteBack::kNone;
}

// A raw partition recorded by an earlier run is not written again: it holds
// what its write-back left, or what a boot wrote there since.
void ReportEarlierWriteBack(GPTData* pData, uint32_t index, EarlierWriteBack earlier) {
  const std::string name = GptPartName(pData->partitions[index]);
  if (earlier == EarlierWriteBack::kUnchanged) {
    LogMessage("RecoveryAPartition:: %s still holds what its write-back left, not written again\n", name.c_str());
  } else {
    LogMessage("RecoveryAPartition:: %s changed since its write-back, kept as it is\n", name.c_str());
  }
  ClearBackupMark(pData, index);
}

// The steps of userdata's restore, in their order, as the record names them:
// written back; mounted and unmounted by its check (which replays a journal)
// with e2fsck to follow; checked; grown.
enum class UserdataStep { kNone, kWritten, kChecking, kChecked, kGrown };
constexpr const char* kStepNames[] = {"", "written", "checking", "checked", "grown"};
constexpr int kLastStep = 4;
constexpr char kMountsName[] = "mounts";
constexpr char kKeptName[] = "kept";
constexpr char kRewritingName[] = "rewriting";
constexpr uint32_t kNoSuperblock = 0xFFFFFFFF;

std::string MarkName(const char* mark, const std::string& name) { return std::string(mark) + ":" + name; }

// What the ext4 superblock at the start of userdata says of its mounts:
// every read-write mount adds one to the count and sets the time; e2fsck
// -fy sets the count to 0 and leaves the time; resize2fs leaves both. No
// kernel mounts what does not read as ext4, nor a superblock that fails its
// checksum (a write of it cut short, as by the power going while the run's
// own check mounts it): neither is evidence of a mount. Read through the
// whole-disk descriptor after its cache was dropped; the superblock itself,
// when it is sound, into `sound` if given.
struct MountEvidence {
  uint32_t count = kNoSuperblock;  // kNoSuperblock: no ext4 superblock
  uint64_t time = 0;
  bool operator==(const MountEvidence&) const = default;
};

MountEvidence ReadMountEvidence(const GPTData* pData, const GPTPart& part, Ext4Usage* sound = nullptr) {
  DropDiskCache(pData->fd);
  Ext4Usage usage{};
  MountEvidence e;
  if (ReadExt4Usage(pData->fd, part.firstLBA * static_cast<uint64_t>(pData->blockSize), &usage)) {
    if (usage.checksum_fails) {
      LogMessage("RecoveryAPartition:: %s's superblock fails its checksum (a write of it cut short)\n",
                 GptPartName(part).c_str());
      return e;
    }
    e.count = usage.mount_count;
    e.time = usage.mount_time;
    if (sound) *sound = usage;
  }
  return e;
}

// Whether what `now` shows was mounted since `then`.
bool MountedSince(const MountEvidence& then, const MountEvidence& now) {
  return now.count != kNoSuperblock && !(now == then);
}

// userdata's record, as the last run left it.
struct UserdataRecord {
  UserdataStep step = UserdataStep::kNone;
  bool kept = false;
  bool rewriting = false;  // a resumed run began to write it again from its image
  WriteBackRecord image;  // the bytes and their CRC-32 as the last step left them
  MountEvidence mounts;   // the superblock as the last step left it
};

// False when the record cannot be read.
bool ReadUserdataRecord(const GPTData* pData, const GPTPart& part, UserdataRecord* out) {
  const std::string name = GptPartName(part);
  std::vector<WriteBackRecord> records;
  if (!ReadWriteBackRecords(pData->backup_dir, &records)) return false;
  UserdataRecord u;
  bool have_image = false, have_mounts = false;
  for (const WriteBackRecord& r : records) {
    if (r.first_lba != part.firstLBA) continue;  // of another table
    if (r.name == name && RecordFits(r, part, pData->blockSize)) {
      u.image = r;
      have_image = true;
    } else if (r.name == MarkName(kMountsName, name)) {
      u.mounts = {r.crc, r.bytes};
      have_mounts = true;
    } else if (r.name == MarkName(kKeptName, name)) {
      u.kept = true;
    } else if (r.name == MarkName(kRewritingName, name)) {
      u.rewriting = true;
    }
    for (int step = 1; step <= kLastStep; ++step)
      if (r.name == MarkName(kStepNames[step], name) && static_cast<int>(u.step) < step)
        u.step = static_cast<UserdataStep>(step);
  }
  // A step is only as good as what it recorded beside it.
  if (!have_image || !have_mounts) u = UserdataRecord{};
  *out = u;
  return true;
}

// Records that userdata's step `step` is done and the disk holds `image`.
// Whatever the step's program wrote through the partition node reaches the
// medium first. The write-back starts userdata's record anew (a rewrite
// from the image is over); the later steps keep a verdict that it is the
// phone's. False, logged, on failure.
bool RecordUserdataStep(GPTData* pData, const GPTPart& part, UserdataStep step, const WriteBackRecord& image) {
  sync();
  const std::string name = GptPartName(part);
  MountEvidence e = ReadMountEvidence(pData, part);
  std::vector<WriteBackRecord> lines = {image,
                                        {MarkName(kMountsName, name), part.firstLBA, e.time, e.count},
                                        {MarkName(kStepNames[static_cast<int>(step)], name), part.firstLBA, 0, 0}};
  std::vector<std::string> dropped = {MarkName(kRewritingName, name)};
  for (int other = 1; other <= kLastStep; ++other)
    if (other != static_cast<int>(step)) dropped.push_back(MarkName(kStepNames[other], name));
  if (step == UserdataStep::kWritten) dropped.push_back(MarkName(kKeptName, name));
  return AddWriteBackRecords(pData->backup_dir, lines, dropped);
}

// Records, durably, that userdata is about to be written again from its
// image, before the format that begins it. The step lines and the mount
// evidence they rest on stay: a rewrite cut short leaves the image's
// superblock (an older mount count and time than the last step's), which
// the next run must tell from a boot's mount (below). False (logged) when
// that failed.
bool RecordRewrite(const GPTData* pData, const GPTPart& part) {
  return AddWriteBackRecord(pData->backup_dir, {MarkName(kRewritingName, GptPartName(part)), part.firstLBA, 0, 0});
}

// Which ext4 file system the image holds, and what its superblock says of
// its mounts. False when it holds no sound ext4 superblock.
bool ReadIdentity(int fd, Ext4Usage* usage) { return ReadExt4Usage(fd, 0, usage) && !usage->checksum_fails; }

// Whether /data is an ext4 volume: only then is it checked and grown.
bool DataIsExt4() {
  const FstabEntry* v = find_volume(kDataPath);
  return v && strcmp(v->fs_type, "ext4") == 0;
}

// A rewrite from the image was begun and not recorded as done. The disk
// holds what the decision saw (nothing written yet), a file system of the
// format that begins the rewrite, the image's bytes in part, or whatever a
// boot wrote into one of these since. Only a mount of the decision's or the
// image's file system makes it the phone's: one that the format made holds
// nothing of the phone's but what a boot wrote on an empty userdata, and the
// image, the phone's whole userdata, is written over it, as the first
// write-back does.
UserdataDecision DecideRewrite(const GPTData* pData, uint32_t index, const UserdataRecord& u) {
  const GPTPart& part = pData->partitions[index];
  UserdataDecision d;
  d.recorded = true;
  d.image = u.image;
  d.kept = u.kept;
  Ext4Usage disk{}, image{};
  const MountEvidence now = ReadMountEvidence(pData, part, &disk);
  if (now.count != kNoSuperblock && !(now == u.mounts)) {
    char path[kImagePathSize];
    int fd = ImagePath(pData->backup_dir, pData->configItems[index].partname, path)
                 ? open(path, O_RDONLY | O_CLOEXEC)
                 : -1;
    bool read = fd >= 0 && ReadIdentity(fd, &image);
    if (fd >= 0) close(fd);
    if (!read) {
      d.start = UserdataStart::kFailed;
      d.why = "userdata's image cannot be read as ext4!";
      return d;
    }
    if (disk.uuid != image.uuid || disk.made != image.made) {
      d.why = "userdata holds the file system of its format, not its image's: written again from its image";
      return d;
    }
    if (!(now == MountEvidence{image.mount_count, image.mount_time})) {
      d.start = UserdataStart::kCheck;
      d.kept = d.mark_kept = true;
      d.why = "userdata changed since its write-back, kept as it is";
      return d;
    }
  }
  d.why = "userdata's rewrite from its image was cut short, written again from its image";
  return d;
}

// Decides from the record, and from what the disk shows against it:
// unchanged since the last recorded step: go on from there; mounted since
// (or recorded as the phone's): kept, checked and grown; changed without a
// mount: a step of this program was cut short (e2fsck or resize2fs leave a
// file system half done), written again from its image.
UserdataDecision DecideFromRecord(const GPTData* pData, uint32_t index, const UserdataRecord& u) {
  const GPTPart& part = pData->partitions[index];
  UserdataDecision d;
  if (u.step == UserdataStep::kNone) return d;
  if (u.rewriting) return DecideRewrite(pData, index, u);
  d.recorded = true;
  d.image = u.image;
  d.kept = u.kept;
  if (u.step == UserdataStep::kGrown) {
    d.start = UserdataStart::kDone;
    d.why = "userdata was written back, checked and grown, kept as it is";
    return d;
  }
  const std::string cut = u.step == UserdataStep::kChecked ? "grow" : "check";
  bool changed = !u.kept && MountedSince(u.mounts, ReadMountEvidence(pData, part));
  if (!u.kept && !changed && u.step == UserdataStep::kChecking) {
    // Mounted by its own check and not since: e2fsck may have stopped
    // half-way, and the image is sound.
    d.mark_rewrite = true;
    d.why = "userdata was cut short in its " + cut + ", written again from its image";
    return d;
  }
  if (!u.kept && !changed) {
    uint32_t crc = 0;
    if (!ChecksumPartition(pData, part, u.image.bytes, &crc)) {
      d.start = UserdataStart::kFailed;
      return d;
    }
    if (crc == u.image.crc) {
      d.start = u.step == UserdataStep::kChecked ? UserdataStart::kGrow : UserdataStart::kCheck;
      d.why = "userdata still holds what its write-back left, not written again";
      return d;
    }
    // Only e2fsck and resize2fs change an ext4 userdata without mounting it.
    if (DataIsExt4()) {
      d.mark_rewrite = true;
      d.why = "userdata was cut short in its " + cut + ", written again from its image";
      return d;
    }
    changed = true;
  }
  d.start = UserdataStart::kCheck;
  if (changed) {
    // Recorded before the check, which resets the mount count it rests on.
    d.kept = d.mark_kept = true;
    d.why = "userdata changed since its write-back, kept as it is";
  } else {
    d.why = "userdata is the phone's, kept as it is";
  }
  return d;
}

// Takes up userdata's restore where its record says, and records a new
// verdict before the step that could erase its evidence.
UserdataStart ResumeUserdata(GPTData* pData, uint32_t index, WriteBackRecord* image, bool* kept) {
  const GPTPart& part = pData->partitions[index];
  UserdataRecord u;
  if (!ReadUserdataRecord(pData, part, &u)) return UserdataStart::kFailed;
  if (u.step == UserdataStep::kNone) return UserdataStart::kWrite;
  ClearBackupMark(pData, index);
  const UserdataDecision d = DecideFromRecord(pData, index, u);
  if (!d.why.empty()) LogMessage("RecoveryAPartition:: %s\n", d.why.c_str());
  if (d.start == UserdataStart::kFailed) return d.start;
  *image = d.image;
  *kept = d.kept;
  const std::string name = GptPartName(part);
  if (d.mark_rewrite && !RecordRewrite(pData, part)) return UserdataStart::kFailed;
  if (d.mark_kept && !AddWriteBackRecords(pData->backup_dir, {{MarkName(kKeptName, name), part.firstLBA, 0, 0}},
                                          {MarkName(kRewritingName, name)}))
    return UserdataStart::kFailed;
  return d.start;
}

// userdata: formatted, written back, checked and grown, each step recorded
// once it is on the medium. A resumed run takes it up where the record
// says (above). 1 or 0.
int RestoreUserdata(GPTData* pData, uint32_t index) {
  const GPTPart& part = pData->partitions[index];
  WriteBackRecord image;
  bool kept = false;
  UserdataStart start = ResumeUserdata(pData, index, &image, &kept);
  if (start == UserdataStart::kFailed) return 0;
  if (start == UserdataStart::kDone) return 1;
  if (start == UserdataStart::kWrite) {
    if (format_volume(kDataPath) != 0) {
      LogMessage("WipeData :: wipe data failed!\n");
      return 0;
    }
    LogMessage("FormatData :: format data success!\n");
    if (WriteImage(pData, index, &image) == RECOVERY_PARTITION_FAILED) {
      LogMessage("RecoveryPartition:: recovery %s partition fail!\n", pData->configItems[index].partname);
      return 0;
    }
    if (!RecordUserdataStep(pData, part, UserdataStep::kWritten, image)) return 0;
  }
  if (start == UserdataStart::kWrite || start == UserdataStart::kCheck) {
    // The saved file system is as small as its contents; it is repaired
    // and grown to fill the new partition. It must be unmounted for
    // e2fsck; mounting it first replays the journal of a file system that
    // was not cleanly unmounted. That mount is this run's own, recorded
    // before e2fsck can reset the count that shows it.
    if (DataIsExt4()) {
      UmountFS(kDataPath);
      if (!RecordUserdataStep(pData, part, UserdataStep::kChecking, image)) return 0;
    }
    if (RepairFS(kDataPath) != 0) {
      LogMessage("CheckFS: RepairFS %s failed!\n", kDataPath);
      LogMessage("CheckFS failed!\n");
      return 0;
    }
    // The phone's userdata has no image to go back to: its check needs no
    // CRC-32 of what it holds.
    if (!kept) {
      sync();
      if (!ChecksumPartition(pData, part, image.bytes, &image.crc)) return 0;
    }
    if (!RecordUserdataStep(pData, part, UserdataStep::kChecked, image)) return 0;
  }
  if (GrowFS(kDataPath) == kCheckFSFailed) {
    LogMessage("CheckFS failed!\n");
    return 0;
  }
  return RecordUserdataStep(pData, part, UserdataStep::kGrown, image) ? 1 : 0;
}

}  // namespace

UserdataDecision DecideUserdata(const GPTData* pData, uint32_t index) {
  UserdataRecord u;
  if (!ReadUserdataRecord(pData, pData->partitions[index], &u)) {
    UserdataDecision d;
    d.start = UserdataStart::kFailed;
    d.why = "the record of the write-backs cannot be read";
    return d;
  }
  return DecideFromRecord(pData, index, u);
}

int RecoveryPartition(GPTData* pData) {
  LogMessage("\nRecoveryPartition:: entry!\n");
  if (!pData->backup_dir) {
    LogMessage("RecoveryPartiton::backup_dir is NULL!\n");
    return 1;
  }
  for (int e = 0; pData->earlyRestoreParts && e < kEarlyRestoreCount; ++e) {
    const PartConfigItem& early = pData->earlyRestoreParts[e];
    if (early.restore_flag != 1) continue;
    if (early.config_index < 0 ||
        RecoveryAPartition(pData, static_cast<uint32_t>(early.config_index)) == RECOVERY_PARTITION_FAILED) {
      LogMessage("RecoveryPartition:: recovery %s partition fail!\n", early.partname);
      return 0;
    }
  }
  for (uint32_t i = 0; pData->configItems && i < pData->partition_num; ++i) {
    const PartConfigItem& item = pData->configItems[i];
    if (item.restore_flag != 1) continue;
    if (i < pData->partitionCount && GptPartName(pData->partitions[i]) == "userdata") {
      if (!EnsureTrailingSlash(pData->backup_dir) || !RestoreUserdata(pData, i)) return 0;
      continue;
    }
    if (RecoveryAPartition(pData, i) == RECOVERY_PARTITION_FAILED) {
      LogMessage("RecoveryPartition:: recovery %s partition fail!\n", item.partname);
      return 0;
    }
  }
  return 1;
}

int RecoveryAPartition(GPTData* pData, uint32_t index) {
  LogMessage("\nRecoveryAPartition::entry\n");
  // Entry and configuration item `index` describe the same partition.
  if (!pData->backup_dir || !pData->configItems || !pData->partitions || index >= pData->partition_num ||
      index >= pData->partitionCount || !EnsureTrailingSlash(pData->backup_dir))
    return RECOVERY_PARTITION_FAILED;
  EarlierWriteBack earlier = FindEarlierWriteBack(pData, index);
  if (earlier == EarlierWriteBack::kFailed) return RECOVERY_PARTITION_FAILED;
  if (earlier == EarlierWriteBack::kTorn) {
    const std::string name = GptPartName(pData->partitions[index]);
    LogMessage("RecoveryAPartition:: %s changed since its write-back, and its superblock fails its checksum "
               "(a write cut short): written again from its image\n",
               name.c_str());
    // Its record goes before the first byte: a write cut short would
    // otherwise leave the image's superblock under a record that calls it
    // changed since, and the next run would keep a half-written partition.
    if (!AddWriteBackRecords(pData->backup_dir, {}, {name})) return RECOVERY_PARTITION_FAILED;
  }
  if (earlier == EarlierWriteBack::kUnchanged || earlier == EarlierWriteBack::kChanged) {
    ReportEarlierWriteBack(pData, index, earlier);
    return RECOVERY_PARTITION_OK;
  }
  WriteBackRecord written;
  if (WriteImage(pData, index, &written) == RECOVERY_PARTITION_FAILED) return RECOVERY_PARTITION_FAILED;
  // userdata is recorded step by step (RestoreUserdata); an unpacked
  // archive is not recorded.
  if (written.name.empty() || written.name == "userdata") return RECOVERY_PARTITION_OK;
  return AddWriteBackRecord(pData->backup_dir, written) ? RECOVERY_PARTITION_OK : RECOVERY_PARTITION_FAILED;
}
