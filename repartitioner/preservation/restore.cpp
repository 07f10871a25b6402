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
#include "userdata_restore.h"

using namespace restore_internal;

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

}  // namespace

namespace restore_internal {

void ClearBackupMark(GPTData* pData, uint32_t index) {
  GPTPart& part = pData->partitions[index];
  char file[kImagePathSize];
  (void)ImageFileName(pData->configItems[index].partname, file);  // fits: the whole path did
  LogMessage("RecoveryAPartition :: partition[%s]->artributes %llu\n", file, Ull(part.attribute));
  part.attribute &= ~kBackupMark;
  LogMessage("RecoveryAPartition :: partition[%s]->artributes %llu\n", file, Ull(part.attribute));
}

}  // namespace restore_internal

namespace {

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

}  // namespace

namespace restore_internal {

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

bool RecordFits(const WriteBackRecord& r, const GPTPart& part, uint64_t bs) {
  return r.first_lba == part.firstLBA && part.lastLBA >= part.firstLBA && bs != 0 &&
         r.bytes / bs <= part.lastLBA - part.firstLBA + 1 &&
         !(r.bytes / bs == part.lastLBA - part.firstLBA + 1 && r.bytes % bs != 0);
}

bool ChecksumPartition(const GPTData* pData, const GPTPart& part, uint64_t bytes, uint32_t* crc) {
  if (ChecksumDiskBytes(pData->fd, part.firstLBA, static_cast<uint32_t>(pData->blockSize), bytes, crc)) return true;
  LogMessage("RecoveryAPartition:: %s cannot be read: %s\n", GptPartName(part).c_str(), strerror(errno));
  return false;
}

}  // namespace restore_internal

namespace {

// What a resumed run finds of an earlier write-back of entry `index`.
enum class EarlierWriteBack {
  kNone,       // none recorded at the entry's place: the image is written
  kUnchanged,  // recorded, and the partition still holds what it left
  kChanged,    // recorded, and the partition changed since (a boot): kept
  kTorn,       // recorded, changed, and its ext4 superblock fails its checksum: written again
  kFailed,     // the record or the partition could not be read
};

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
