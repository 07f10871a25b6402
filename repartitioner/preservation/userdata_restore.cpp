#include "userdata_restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "copy_loop.h"
#include "ext4_usage.h"
#include "fs_tools.h"
#include "image_files.h"
#include "log.h"
#include "restore.h"
#include "volumes.h"
#include "write_back_record.h"

using namespace restore_internal;

namespace {

constexpr char kDataPath[] = "/data";

// The steps of userdata's restore, in their order, as the record names them:
// written back; mounted and unmounted by its check (which replays a journal)
// with e2fsck to follow; checked; grown.
enum class UserdataStep { kNone, kWritten, kChecking, kChecked, kGrown };
constexpr const char* kStepNames[] = {"", "written", "checking", "checked", "grown"};
constexpr int kLastStep = 4;
constexpr char kMountsName[] = "mounts";
constexpr char kKeptName[] = "kept";
constexpr char kRewritingName[] = "rewriting";
constexpr char kCopyingName[] = "copying";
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
  bool copying = false;    // ... and its format was done: the copy had begun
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
    } else if (r.name == MarkName(kCopyingName, name)) {
      u.copying = true;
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
  std::vector<std::string> dropped = {MarkName(kRewritingName, name), MarkName(kCopyingName, name)};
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
  if (u.copying) {
    // The format had replaced the file system the decision saw, and the
    // copy was cut: the disk holds the image in part (a boot may have
    // mounted that and written into it), and the image the whole of it.
    d.recorded = true;
    d.image = u.image;
    d.why = "userdata's copy from its image was cut short, written again from its image";
    return d;
  }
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
UserdataStart ResumeUserdata(GPTData* pData, uint32_t index, WriteBackRecord* image, bool* kept, bool* rewrite) {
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
  *rewrite = d.start == UserdataStart::kWrite;
  const std::string name = GptPartName(part);
  if (d.mark_rewrite && !RecordRewrite(pData, part)) return UserdataStart::kFailed;
  if (d.mark_kept && !AddWriteBackRecords(pData->backup_dir, {{MarkName(kKeptName, name), part.firstLBA, 0, 0}},
                                          {MarkName(kRewritingName, name)}))
    return UserdataStart::kFailed;
  return d.start;
}

}  // namespace

namespace restore_internal {

// userdata: formatted, written back, checked and grown, each step recorded
// once it is on the medium. A resumed run takes it up where the record
// says (above). 1 or 0.
int RestoreUserdata(GPTData* pData, uint32_t index) {
  const GPTPart& part = pData->partitions[index];
  WriteBackRecord image;
  bool kept = false;
  bool rewrite = false;
  UserdataStart start = ResumeUserdata(pData, index, &image, &kept, &rewrite);
  if (start == UserdataStart::kFailed) return 0;
  if (start == UserdataStart::kDone) return 1;
  if (start == UserdataStart::kWrite) {
    if (format_volume(kDataPath) != 0) {
      LogMessage("WipeData :: wipe data failed!\n");
      return 0;
    }
    LogMessage("FormatData :: format data success!\n");
    // A rewrite: the file system the decision saw is gone from here on,
    // and what the copy leaves, mounted or not, is never the phone's.
    if (rewrite && !AddWriteBackRecord(pData->backup_dir, {MarkName(kCopyingName, GptPartName(part)), part.firstLBA, 0, 0}))
      return 0;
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

}  // namespace restore_internal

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

