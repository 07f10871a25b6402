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
bool CopyImageToPartition(GPTData* pData, const GPTPart& part, int image, int64_t filesize, uint32_t* crc) {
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
    if (!ReadChunk(image, buffer.get(), chunk)) {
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

// Writes the raw image back; *written describes what the write-back left.
int RestoreRawImage(GPTData* pData, uint32_t index, const char* path, uint64_t partsize, WriteBackRecord* written) {
  GPTPart& part = pData->partitions[index];
  int image = open(path, O_RDONLY | O_CLOEXEC);
  if (image < 0) {
    perror("RecoveryAPartition::");
    return RECOVERY_PARTITION_FAILED;
  }
  struct stat st {};
  if (fstat(image, &st) != 0) {
    perror("fstat::");
    close(image);
    return RECOVERY_PARTITION_FAILED;
  }
  int64_t filesize = st.st_size;
  LogMessage("RecoveryAPartition:: filepath  %s  filesize is %lld Bytes in sdcard!\n", path,
             static_cast<long long>(filesize));
  if (filesize < 0 || static_cast<uint64_t>(filesize) > partsize) {
    LogMessage("RecoveryAPartition::filesize > partsize!\n");
    close(image);
    return RECOVERY_PARTITION_FAILED;
  }
  uint32_t crc = 0;
  bool ok = CopyImageToPartition(pData, part, image, filesize, &crc);
  close(image);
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
  kGrowCut,    // userdata changed by its own grow, cut short: written again
  kFailed,     // the record or the partition could not be read
};

// The record's line that marks the end of the grow of partition `name`.
std::string GrownMarkName(const std::string& name) { return "grown:" + name; }

// Whether the ext4 file system at the start of `part` was mounted since its
// last full check: e2fsck -fy sets the mount count to 0, every mount adds
// one, resize2fs leaves it. A superblock that does not read as ext4 was not
// mounted (no kernel mounts it). Read through the whole-disk descriptor,
// whose cache the checksum of the record has just dropped.
bool MountedSinceItsCheck(const GPTData* pData, const GPTPart& part) {
  Ext4Usage usage{};
  return ReadExt4Usage(pData->fd, part.firstLBA * static_cast<uint64_t>(pData->blockSize), &usage) &&
         usage.mount_count > 0;
}

// Whether /data is an ext4 volume: only then does resize2fs grow it.
bool DataIsExt4() {
  const FstabEntry* v = find_volume(kDataPath);
  return v && strcmp(v->fs_type, "ext4") == 0;
}

// `found`: the record of the entry, when there is one.
EarlierWriteBack FindEarlierWriteBack(GPTData* pData, uint32_t index, WriteBackRecord* found = nullptr) {
  const GPTPart& part = pData->partitions[index];
  const std::string name = GptPartName(part);
  const uint64_t bs = static_cast<uint64_t>(pData->blockSize);
  std::vector<WriteBackRecord> records;
  if (!ReadWriteBackRecords(pData->backup_dir, &records)) return EarlierWriteBack::kFailed;
  bool grown = false;
  for (const WriteBackRecord& r : records) grown = grown || (r.name == GrownMarkName(name) && r.first_lba == part.firstLBA);
  for (const WriteBackRecord& r : records) {
    // A record of another place, or of more bytes than the partition
    // holds, is not of this table's partition.
    if (r.name != name || r.first_lba != part.firstLBA || part.lastLBA < part.firstLBA || bs == 0 ||
        r.bytes / bs > part.lastLBA - part.firstLBA + 1 ||
        (r.bytes / bs == part.lastLBA - part.firstLBA + 1 && r.bytes % bs != 0))
      continue;
    uint32_t crc = 0;
    if (!ChecksumDiskBytes(pData->fd, part.firstLBA, static_cast<uint32_t>(bs), r.bytes, &crc)) {
      LogMessage("RecoveryAPartition:: %s cannot be read: %s\n", name.c_str(), strerror(errno));
      return EarlierWriteBack::kFailed;
    }
    if (found) *found = r;
    // Only userdata is changed by this program after its write-back: by
    // its grow (ext4 only), which once ended is recorded. A change with no
    // end of the grow recorded and no mount since the check is the grow's,
    // cut short.
    if (crc != r.crc && name == "userdata" && !grown && DataIsExt4() && !MountedSinceItsCheck(pData, part)) {
      LogMessage("RecoveryAPartition:: %s was cut short in its grow, written again from its image\n", name.c_str());
      return EarlierWriteBack::kGrowCut;
    }
    if (crc == r.crc) {
      LogMessage("RecoveryAPartition:: %s still holds what its write-back left, not written again\n", name.c_str());
    } else {
      LogMessage("RecoveryAPartition:: %s changed since its write-back, kept as it is\n", name.c_str());
    }
    ClearBackupMark(pData, index);
    return crc == r.crc ? EarlierWriteBack::kUnchanged : EarlierWriteBack::kChanged;
  }
  return EarlierWriteBack::kNone;
}

// Records that userdata's grow has ended (whatever resize2fs answered):
// the bytes of `written` as the grow left them, and the mark. From then on
// what userdata holds is the phone's. False, logged, when it could not be
// recorded.
bool RecordGrowEnded(GPTData* pData, uint32_t index, WriteBackRecord written) {
  // What resize2fs wrote through the partition node reaches the medium
  // before the record says the partition holds it.
  sync();
  const GPTPart& part = pData->partitions[index];
  if (!ChecksumDiskBytes(pData->fd, part.firstLBA, pData->blockSize, written.bytes, &written.crc)) {
    LogMessage("RecoveryAPartition:: userdata cannot be read: %s\n", strerror(errno));
    return false;
  }
  return AddWriteBackRecords(pData->backup_dir, {written, {GrownMarkName(written.name), part.firstLBA, 0, 0}});
}

// userdata: formatted, written back, checked, recorded, grown, recorded as
// grown. A partition written back and checked by an earlier run keeps what
// it holds (a boot may have written into it) and is only checked and
// grown; but one that its own grow left half done is written again. 1 or 0.
int RestoreUserdata(GPTData* pData, uint32_t index) {
  WriteBackRecord written;
  EarlierWriteBack earlier = FindEarlierWriteBack(pData, index, &written);
  if (earlier == EarlierWriteBack::kFailed) return 0;
  if (earlier == EarlierWriteBack::kGrowCut) earlier = EarlierWriteBack::kNone;
  if (earlier == EarlierWriteBack::kNone) {
    if (format_volume(kDataPath) != 0) {
      LogMessage("WipeData :: wipe data failed!\n");
      return 0;
    }
    LogMessage("FormatData :: format data success!\n");
    if (WriteImage(pData, index, &written) == RECOVERY_PARTITION_FAILED) {
      LogMessage("RecoveryPartition:: recovery %s partition fail!\n", pData->configItems[index].partname);
      return 0;
    }
  }
  // The saved file system is as small as its contents; it is repaired
  // and grown to fill the new partition.
  if (CheckFSBeforeGrow(kDataPath) == kCheckFSFailed) {
    LogMessage("CheckFS failed!\n");
    return 0;
  }
  // Recorded as checked and not yet grown: the next run that finds it so
  // only grows it; one that finds it changed while no end of the grow is
  // recorded writes it again (resize2fs was cut short).
  if (earlier == EarlierWriteBack::kNone) {
    // What e2fsck wrote through the partition node reaches the medium
    // before the record says the partition holds it.
    sync();
    const GPTPart& part = pData->partitions[index];
    if (!ChecksumDiskBytes(pData->fd, part.firstLBA, pData->blockSize, written.bytes, &written.crc)) {
      LogMessage("RecoveryAPartition:: userdata cannot be read: %s\n", strerror(errno));
      return 0;
    }
    if (!AddWriteBackRecord(pData->backup_dir, written)) return 0;
  }
  bool grown = GrowFS(kDataPath) != kCheckFSFailed;
  if (!RecordGrowEnded(pData, index, written)) return 0;
  if (!grown) {
    LogMessage("CheckFS failed!\n");
    return 0;
  }
  return 1;
}

}  // namespace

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
  switch (FindEarlierWriteBack(pData, index)) {
    case EarlierWriteBack::kFailed:
      return RECOVERY_PARTITION_FAILED;
    case EarlierWriteBack::kUnchanged:
    case EarlierWriteBack::kChanged:
      return RECOVERY_PARTITION_OK;
    case EarlierWriteBack::kNone:
    case EarlierWriteBack::kGrowCut:
      break;
  }
  WriteBackRecord written;
  if (WriteImage(pData, index, &written) == RECOVERY_PARTITION_FAILED) return RECOVERY_PARTITION_FAILED;
  // userdata is recorded once it is checked (RecoveryPartition); an
  // unpacked archive is not recorded.
  if (written.name.empty() || written.name == "userdata") return RECOVERY_PARTITION_OK;
  return AddWriteBackRecord(pData->backup_dir, written) ? RECOVERY_PARTITION_OK : RECOVERY_PARTITION_FAILED;
}
