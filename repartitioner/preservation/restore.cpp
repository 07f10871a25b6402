#include "restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "backup.h"
#include "copy_loop.h"
#include "device.h"
#include "fs_tools.h"
#include "image_files.h"
#include "log.h"
#include "volumes.h"

namespace {

constexpr char kDataPath[] = "/data";
constexpr char kSystemPath[] = "/system";

// Copies the whole image into the disk from the entry's first block, then
// flushes it to the medium. Logs the failure; false then.
bool CopyImageToPartition(GPTData* pData, const GPTPart& part, int image, int64_t filesize) {
  LogMessage("RecoveryAPartition:: seek to %llu blocks\n", Ull(part.firstLBA));
  DropDiskCache(pData->fd);
  // A write from any other position would land in another partition.
  if (!SeekToLBA(pData->fd, part.firstLBA, static_cast<uint32_t>(GetBlockSize(pData->fd)))) {
    LogMessage("RecoveryAPartition:: seek to %llu blocks failed!\n", Ull(part.firstLBA));
    return false;
  }
  char buffer[kCopyChunk];
  for (int64_t remaining = filesize; remaining > 0;) {
    size_t chunk = remaining < static_cast<int64_t>(kCopyChunk) ? static_cast<size_t>(remaining) : kCopyChunk;
    if (!ReadChunk(image, buffer, chunk)) {
      LogMessage("Backuppartition:: can't read, error = %s\n", strerror(errno));
      return false;
    }
    if (!WriteChunk(pData->fd, buffer, chunk)) {
      LogMessage("Backuppartition:: can't write, error = %s\n", strerror(errno));
      return false;
    }
    remaining -= static_cast<int64_t>(chunk);
  }
  LogMessage("RecoveryAPartition:: recovery write success filesize = %lld \n", static_cast<long long>(filesize));
  sync();
  // Data that did not reach the medium is not written back: the run must
  // fail, so that the next one writes the image again.
  if (fsync(pData->fd) != 0) {
    LogMessage("RecoveryAPartition:: fsync failed, error = %s\n", strerror(errno));
    return false;
  }
  return true;
}

int RestoreRawImage(GPTData* pData, uint32_t index, const char* path, uint64_t partsize) {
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
  bool ok = CopyImageToPartition(pData, part, image, filesize);
  close(image);
  if (!ok) return RECOVERY_PARTITION_FAILED;

  char file[kImagePathSize];
  (void)ImageFileName(pData->configItems[index].partname, file);  // fits: the whole path did
  LogMessage("RecoveryAPartition :: partition[%s]->artributes %llu\n", file, Ull(part.attribute));
  part.attribute &= ~kBackupMark;
  LogMessage("RecoveryAPartition :: partition[%s]->artributes %llu\n", file, Ull(part.attribute));
  return RECOVERY_PARTITION_OK;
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
    const bool userdata = i < pData->partitionCount && GptPartName(pData->partitions[i]) == "userdata";
    if (userdata) {
      if (format_volume(kDataPath) != 0) {
        LogMessage("WipeData :: wipe data failed!\n");
        return 0;
      }
      LogMessage("FormatData :: format data success!\n");
    }
    if (RecoveryAPartition(pData, i) == RECOVERY_PARTITION_FAILED) {
      LogMessage("RecoveryPartition:: recovery %s partition fail!\n", item.partname);
      return 0;
    }
    // The saved file system is as small as its contents; it is repaired
    // and grown to fill the new partition.
    if (userdata && CheckFS(kDataPath) == kCheckFSFailed) {
      LogMessage("CheckFS failed!\n");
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
  return RestoreRawImage(pData, index, path, partsize);
}
