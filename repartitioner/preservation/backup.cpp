#include "backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "change_detection.h"
#include "copy_loop.h"
#include "device.h"
#include "ext4_usage.h"
#include "fs_tools.h"
#include "image_files.h"
#include "log.h"
#include "new_layout.h"
#include "process.h"
#include "volumes.h"
#include "write_back_record.h"

namespace {

constexpr char kDataPath[] = "/data";
constexpr char kSystemPath[] = "/system";

bool SameName(const PartConfigItem& item, const std::string& name) {
  return strncmp(item.partname, name.c_str(), sizeof item.partname) == 0;
}

// Bytes of a loaded entry; 0 for an entry whose end lies before its start.
uint64_t PartitionBytes(const GPTData* pData, const GPTPart& part) {
  if (part.lastLBA < part.firstLBA) return 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(part.lastLBA + 1 - part.firstLBA, static_cast<uint64_t>(pData->blockSize), &bytes))
    return UINT64_MAX;
  return bytes;
}

// The byte count of a saved partition's image; false (logged) on failure.
// userdata is shrunk to the size it is saved with first.
bool ImageBytes(GPTData* pData, const GPTPart& part, const PartConfigItem& item, const std::string& name,
                uint64_t* bytes) {
  if (name == "userdata") {
    // CheckFreeSpaceEnough has put the used size in bytes here.
    uint64_t used = item.part_size;
    if (Resize2FS(kDataPath, kResizeToSize, &used) != 0) {
      LogMessage("Resize2fs %s failed!\n", "userdata");
      return false;
    }
    *bytes = item.part_size;
    return true;
  }
  if (name == "system") {
    if (__builtin_mul_overflow(item.part_size, static_cast<uint64_t>(pData->blockSize), bytes)) *bytes = UINT64_MAX;
  } else {
    *bytes = PartitionBytes(pData, part);
  }
  LogMessage("BackupPartData2File:: %16s backup size is %16llu Bytes!\n", name.c_str(), Ull(*bytes));
  return true;
}

// Copies `partsize` bytes from the disk at the entry's first block into the
// image being written, in chunks of kCopyChunk bytes through one buffer.
// Logs the failure; false then.
bool CopyPartitionToImage(GPTData* pData, const GPTPart& part, ImageWriter* image, int64_t partsize) {
  DropDiskCache(pData->fd);
  if (!SeekToLBA(pData->fd, part.firstLBA, static_cast<uint32_t>(GetBlockSize(pData->fd)))) {
    LogMessage("BackupPartition:: seek to %llu blocks failed!\n", Ull(part.firstLBA));
    return false;
  }
  CopyBuffer buffer = AllocateCopyBuffer();
  if (!buffer) {
    LogMessage("BackupPartition:: no memory for a copy buffer of %zu bytes!\n", kCopyChunk);
    return false;
  }
  CopyProgress progress =
      StartCopyProgress(GptPartName(part), "backup", partsize > 0 ? static_cast<uint64_t>(partsize) : 0);
  while (partsize > 0) {
    size_t chunk = partsize < static_cast<int64_t>(kCopyChunk) ? static_cast<size_t>(partsize) : kCopyChunk;
    if (!ReadChunk(pData->fd, buffer.get(), chunk)) {
      LogMessage("Backuppartition:: can't read form /dev/block/mmcblk0\n");
      return false;
    }
    if (!WriteImageChunk(image, buffer.get(), chunk)) {
      const std::string& path = image->piece > 0 ? image->piece_temp : image->temp_path;
      LogMessage("Backuppartition:: can't write to %s, %s\n", path.c_str(), strerror(errno));
      return false;
    }
    partsize -= static_cast<int64_t>(chunk);
    CountCopied(&progress, chunk);
  }
  return true;
}

// A resumed run that adopts a raw image marks its entry as the run that made
// the image did, so that the re-laid entries (which take the attributes of
// the entry at change_pos) come out as they would have without the
// interruption. Only when the table is still to be re-laid: a written table
// already carries what the first run gave it.
void MarkAdoptedImages(GPTData* pData, int32_t change_pos) {
  if (pData->repart_flag != 1 || change_pos < 0) return;
  for (uint32_t i = 0; pData->partitions && i < pData->partitionCount; ++i) {
    const std::string name = GptPartName(pData->partitions[i]);
    if (name.empty() || (name == "system" && pData->block_based == 0)) continue;  // an archive sets no mark
    char path[kImagePathSize];
    if (ImagePath(pData->backup_dir, name.c_str(), path) && access(path, F_OK) == 0) {
      for (uint32_t c = 0; pData->configItems && c < pData->partition_num; ++c) {
        if (SameName(pData->configItems[c], name) && static_cast<int64_t>(c) >= change_pos) {
          pData->partitions[i].attribute |= kBackupMark;
          break;
        }
      }
    }
  }
}

// The length an image of partition `name` (at `part` of the loaded table,
// configured as `item`) has when it is whole: a raw partition's whole
// length; system copied raw, its configured size; userdata, its shrunk file
// system's (its superblock on the disk says how long). 0 when it cannot be
// told (an archive).
uint64_t WholeImageBytes(const GPTData* pData, const GPTPart& part, const PartConfigItem& item) {
  const std::string name = item.partname;
  if (name == "system") {
    uint64_t bytes = 0;
    return pData->block_based == 0 ||
                   __builtin_mul_overflow(item.part_size, static_cast<uint64_t>(pData->blockSize), &bytes)
               ? 0
               : bytes;
  }
  if (name == "userdata") {
    Ext4Usage usage{};
    if (!ReadExt4Usage(pData->fd, part.firstLBA * static_cast<uint64_t>(pData->blockSize), &usage)) return 0;
    return usage.blocks * usage.block_size;
  }
  return PartitionBytes(pData, part);
}

// Whether partition `name`'s image (all its pieces) still holds what the
// disk holds from the entry's first block over the image's whole length,
// and is exactly `whole_bytes` long: an image cut short would match the
// start of its partition.
bool ImageHoldsPartition(GPTData* pData, const GPTPart& part, const char* name, uint64_t whole_bytes) {
  ImageReader image;
  std::string what;
  if (!OpenImage(pData->backup_dir, name, &image, &what)) {
    LogMessage("CheckExistBackup:: the image of %s cannot be read: %s\n", name, what.c_str());
    return false;
  }
  bool same = true;
  const uint64_t size = image.total;
  const uint64_t bs = static_cast<uint64_t>(GetBlockSize(pData->fd));
  if (size != whole_bytes) same = false;
  // What a boot wrote through a partition node is not in the whole-disk cache.
  DropDiskCache(pData->fd);
  const uint64_t offset = part.firstLBA * bs;
  // One copy buffer: its first half for the image, its second for the disk.
  CopyBuffer buffer = same ? AllocateCopyBuffer() : CopyBuffer();
  if (same && !buffer) {
    LogMessage("CheckExistBackup:: no memory for a copy buffer of %zu bytes!\n", kCopyChunk);
    same = false;
  }
  constexpr size_t kHalf = kCopyChunk / 2;
  char* from_image = buffer ? buffer.get() : nullptr;
  char* from_disk = buffer ? buffer.get() + kHalf : nullptr;
  for (uint64_t done = 0; same && done < size;) {
    size_t n = size - done < kHalf ? static_cast<size_t>(size - done) : kHalf;
    same = ReadImageChunk(&image, from_image, n) &&
           pread64(pData->fd, from_disk, n, static_cast<off64_t>(offset + done)) == static_cast<ssize_t>(n) &&
           memcmp(from_image, from_disk, n) == 0;
    done += n;
  }
  CloseImage(&image);
  return same;
}

// A resumed run whose table is still the old one: every partition is still
// at its place, so the truth is on the disk, not in the images (a boot may
// have changed a partition since its image was made). An adopted image is
// kept only while it holds what its partition holds; any other is deleted
// and its partition saved anew. The system archive cannot be compared with
// the partition and is always made anew. `to_save` holds each item's
// backup_flag from before the adoption. False when a deletion failed.
bool KeepOnlyImagesThatHoldTheTruthImpl(GPTData* pData, const std::vector<int32_t>& to_save, bool delete_stale) {
  for (uint32_t c = 0; pData->configItems && c < pData->partition_num; ++c) {
    PartConfigItem& item = pData->configItems[c];
    if (to_save[c] != 1 || item.backup_flag != 0) continue;  // not adopted
    const GPTPart* part = nullptr;
    for (uint32_t i = 0; pData->partitions && i < pData->partitionCount && !part; ++i) {
      if (SameName(item, GptPartName(pData->partitions[i]))) part = &pData->partitions[i];
    }
    char path[kImagePathSize];
    if (!part || !ImagePath(pData->backup_dir, item.partname, path)) continue;
    const std::string name = item.partname;
    bool archive = name == "system" && pData->block_based == 0;
    if (!archive && ImageHoldsPartition(pData, *part, item.partname, WholeImageBytes(pData, *part, item))) {
      LogMessage("CheckExistBackup:: %s still holds what partition %s holds, adopted\n", path, item.partname);
      continue;
    }
    if (archive) {
      LogMessage("CheckExistBackup:: the archive %s is made anew\n", path);
    } else {
      LogMessage("CheckExistBackup:: %s no longer holds what partition %s holds, saving it anew\n", path,
                 item.partname);
    }
    if (delete_stale && !RemoveImage(pData->backup_dir, item.partname)) return false;
    item.backup_flag = 1;  // its restore marks stay as the backup check set them
  }
  return true;
}

}  // namespace

bool KeepOnlyImagesThatHoldTheTruth(GPTData* pData, const std::vector<int32_t>& to_save, bool delete_stale) {
  return KeepOnlyImagesThatHoldTheTruthImpl(pData, to_save, delete_stale);
}

bool ImagesProvenInPlace(GPTData* pData, std::string* why) {
  for (uint32_t c = 0; pData->configItems && c < pData->partition_num; ++c) {
    const PartConfigItem& item = pData->configItems[c];
    const std::string name = item.partname;
    char path[kImagePathSize];
    if (!pData->backup_dir || !ImagePath(pData->backup_dir, item.partname, path)) {
      *why = "the image path of " + name + " does not fit";
      return false;
    }
    if (access(path, F_OK) != 0) continue;
    const GPTPart* part = nullptr;
    for (uint32_t i = 0; pData->partitions && i < pData->partitionCount && !part; ++i)
      if (GptPartName(pData->partitions[i]) == name && pData->partitions[i].lastLBA != 0) part = &pData->partitions[i];
    if (!part) {
      *why = std::string(path) + " is of a partition the table does not hold";
      return false;
    }
    if (name == "system" && pData->block_based == 0) {
      *why = std::string(path) + " is an archive, which cannot be compared with its partition";
      return false;
    }
    if (!ImageHoldsPartition(pData, *part, item.partname, WholeImageBytes(pData, *part, item))) {
      *why = std::string(path) + " does not hold what partition " + name +
             " holds, and which of the two is newer cannot be told";
      return false;
    }
  }
  return true;
}

int BackupPartData2File(GPTData* pData, int32_t change_pos) {
  // A run that decided its fates has taken the backup check first.
  if (!pData->fates) BackupCheck(pData, change_pos);
  std::vector<int32_t> to_save;
  for (uint32_t c = 0; pData->configItems && c < pData->partition_num; ++c)
    to_save.push_back(pData->configItems[c].backup_flag);
  if (CheckExistBackup(pData) == BACKUP_FAILED) return BACKUP_FAILED;
  // The record of completed write-backs describes partitions at the places
  // of a table that was written. A fresh run, and a resumed one whose table
  // is still the old one, write every partition back from its image.
  if ((pData->repart_flag != 1 || change_pos >= 0) && !RemoveWriteBackRecords(pData->backup_dir))
    return BACKUP_FAILED;
  // Before the table write (change_pos 0 or more) the partitions are where
  // the images were taken from; after it the images are the only copy.
  if (pData->repart_flag == 1 && change_pos >= 0 && !KeepOnlyImagesThatHoldTheTruth(pData, to_save, true))
    return BACKUP_FAILED;
  MarkAdoptedImages(pData, change_pos);
  int space = CheckFreeSpaceEnough(pData);
  if (space != BACKUP_DONE) return space;

  LogMessage("BackupPartData2File:: entry!\n");
  for (uint32_t i = 0; pData->partitions && i < pData->partitionCount; ++i) {
    const std::string name = GptPartName(pData->partitions[i]);
    for (uint32_t c = 0; pData->configItems && c < pData->partition_num; ++c) {
      PartConfigItem& item = pData->configItems[c];
      if (!SameName(item, name)) continue;
      if (item.backup_flag != 1) {
        LogMessage("backupPartdata2FIle:: partition %s need not backup!\n", item.partname);
        continue;
      }
      LogMessage("backuppartdata2File:: backup %s part.\n", name.c_str());
      uint64_t bytes = 0;
      if (!ImageBytes(pData, pData->partitions[i], item, name, &bytes)) return BACKUP_FAILED;
      if (bytes > static_cast<uint64_t>(INT64_MAX) ||
          BackupPartition(pData, i, static_cast<int64_t>(bytes)) == BACKUP_PARTITION_FAILED) {
        LogMessage("backup partition data failed! \n");
        return BACKUP_FAILED;
      }
    }
  }
  return BACKUP_DONE;
}

int CheckExistBackup(GPTData* pData) {
  if (!pData->backup_dir || !EnsureTrailingSlash(pData->backup_dir)) {
    LogMessage("CheckExistBackup:: no usable backup directory!\n");
    return BACKUP_FAILED;
  }
  for (uint32_t c = 0; pData->configItems && c < pData->partition_num; ++c) {
    PartConfigItem& item = pData->configItems[c];
    char file[kImagePathSize];
    char path[kImagePathSize];
    // Every image path must fit whole: a cut one could name another
    // partition's image, or none that the restore finds again.
    if (!ImageFileName(item.partname, file) || !ImagePath(pData->backup_dir, item.partname, path)) {
      LogMessage("CheckExistBackup:: image path of %s in %s is longer than %zu characters!\n", item.partname,
                 pData->backup_dir, kImagePathSize - 1);
      return BACKUP_FAILED;
    }
    LogMessage("CheckExistBackup :: buf :%s\n", file);
    LogMessage("BackupPartition:: final filepath =%s\n", path);
    // Pieces without the image's name are of an image that was never
    // completed: nothing adopts them (RemoveUnfinishedImages removes them).
    if (access(path, F_OK) != 0) continue;
    if (pData->repart_flag != 1) {
      // Left by a run that finished or that stopped before it marked the
      // repartition as under way: of no use to this one.
      LogMessage("CheckExistBackup:: repart_flag false, file exist, need to delete file %s\n", path);
      if (!RemoveImage(pData->backup_dir, item.partname)) return BACKUP_FAILED;
      LogMessage("delete %s success!\n", path);
      continue;
    }
    // A resumed run: the image was complete when it got its name.
    item.backup_flag = 0;
    item.restore_flag = 1;
    MarkEarlyRestore(pData, c);
  }
  return BACKUP_DONE;
}

std::vector<SavedImage> ImagesToSave(const GPTData* pData, uint64_t userdata_bytes) {
  std::vector<SavedImage> images;
  for (uint32_t i = 0; pData->partitions && i < pData->partitionCount; ++i) {
    const GPTPart& part = pData->partitions[i];
    const std::string name = GptPartName(part);
    for (uint32_t c = 0; pData->configItems && c < pData->partition_num; ++c) {
      const PartConfigItem& item = pData->configItems[c];
      if (!SameName(item, name) || item.backup_flag == 0) continue;
      images.push_back({name, name != "userdata" ? PartitionBytes(pData, part) : userdata_bytes});
    }
  }
  return images;
}

uint64_t TotalBytes(const std::vector<SavedImage>& images) {
  uint64_t total = 0;
  for (const SavedImage& image : images)
    if (__builtin_add_overflow(total, image.bytes, &total)) return UINT64_MAX;
  return total;
}

bool FreeBytesOf(const char* dir, uint64_t* bytes) {
  struct statfs fs {};
  if (statfs(dir, &fs) != 0) {
    LogMessage("failed to statfs %s: %s\n", dir, strerror(errno));
    return false;
  }
  if (__builtin_mul_overflow(static_cast<uint64_t>(fs.f_bavail), static_cast<uint64_t>(fs.f_bsize), bytes))
    *bytes = UINT64_MAX;
  return true;
}

int CheckFreeSpaceEnough(GPTData* pData) {
  LogMessage("CheckFreeSpaceEnough, entry.\n");
  uint64_t userdata_bytes = 0;
  for (const SavedImage& image : ImagesToSave(pData, 0)) {
    if (image.name != "userdata") continue;
    uint64_t used_size = CacluteUsedSize(pData, kDataPath);
    if (used_size == 0) return BACKUP_FAILED;
    for (uint32_t c = 0; c < pData->partition_num; ++c)
      if (SameName(pData->configItems[c], image.name)) pData->configItems[c].part_size = used_size;  // bytes from here on
    LogMessage("used_size = %llu\n", Ull(used_size));
    userdata_bytes = used_size;
  }
  uint64_t total_used_size = TotalBytes(ImagesToSave(pData, userdata_bytes));
  uint64_t avail_size = 0;
  if (!FreeBytesOf(pData->backup_dir, &avail_size)) return BACKUP_FAILED;
  LogMessage("CheckFreeSpaceEnough: avail_size = %llu, total_used_size = %llu\n", Ull(avail_size),
             Ull(total_used_size));
  if (avail_size >= total_used_size) return BACKUP_DONE;
  LogMessage("BackupPartition failed,cause not enough space in backup_dir\n");
  LogMessage("CheckFreeSpaceEnough: There has no enough size in backup dir\n");
  return BACKUP_DIR_TOO_SMALL;
}

bool BackupDirExists(const char* dir) {
  struct stat st {};
  return dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

bool UserdataFitsNewLayout(const GPTData* pData, uint64_t data_blocks, uint64_t used_bytes) {
  uint64_t data_bytes = 0;
  uint64_t needed = 0;
  return !__builtin_mul_overflow(data_blocks, static_cast<uint64_t>(pData->blockSize), &data_bytes) &&
         !__builtin_add_overflow(used_bytes, kUserdataMargin, &needed) && data_bytes >= needed;
}

std::string UserdataCannotBeShrunk(const GPTData* pData) {
  for (uint32_t i = 0; i < pData->partitionCount; ++i) {
    const GPTPart& part = pData->partitions[i];
    if (GptPartName(part) != "userdata") continue;
    uint64_t offset = 0;
    Ext4Usage usage{};
    if (__builtin_mul_overflow(part.firstLBA, static_cast<uint64_t>(pData->blockSize), &offset) ||
        !ReadExt4Usage(pData->fd, offset, &usage))
      return "userdata holds no ext4 file system that e2fsck and resize2fs can read (encrypted below its file "
             "system, or of another kind): it cannot be shrunk and kept";
    if (usage.stable_inodes)
      return "userdata's ext4 has the stable_inodes feature, and resize2fs refuses to shrink it: it cannot be kept";
    return "";
  }
  return "";
}

uint64_t CacluteUsedSize(GPTData* pData, const char* path) {
  LogMessage("CacluteUsedSize %s\n", path);
  uint64_t data_blocks = CacluteDataSize(pData);
  if (data_blocks == 0) {
    LogMessage("CacluteDataSize failed!\n");
    return 0;
  }
  // Refused before e2fsck, which would write to it.
  const std::string why = UserdataCannotBeShrunk(pData);
  if (!why.empty()) {
    LogMessage("CacluteUsedSize: %s\n", why.c_str());
    return 0;
  }
  if (CheckFS(path) == kCheckFSFailed) {
    LogMessage("CacluteUsedSize: CheckFS failed!\n");
    return 0;
  }
  uint64_t min_size = 0;
  if (Resize2FS(path, kResizeReportMin, &min_size) != 0) {
    LogMessage("CacluteUsedSize Resize2FS get min_size failed!\n");
    return 0;
  }
  // The user-data partition of the new layout must hold the shrunk file
  // system with room to spare.
  uint64_t used_size = 0;
  if (__builtin_mul_overflow(min_size, 4096ULL, &used_size) || !UserdataFitsNewLayout(pData, data_blocks, used_size)) {
    LogMessage("data partition if changed, can't store backup data!\n");
    return 0;
  }
  return used_size;
}

int BackupPartition(GPTData* pData, uint32_t index, int64_t partsize) {
  if (!pData->backup_dir || !EnsureTrailingSlash(pData->backup_dir) || index >= pData->partitionCount)
    return BACKUP_PARTITION_FAILED;
  GPTPart& part = pData->partitions[index];
  const std::string name = GptPartName(part);
  char final_path[kImagePathSize];
  char temp_path[kImagePathSize];
  if (!ImagePath(pData->backup_dir, name.c_str(), final_path) || !TempImagePath(pData->backup_dir, temp_path)) {
    LogMessage("BackupPartition:: image path of %s does not fit!\n", name.c_str());
    return BACKUP_PARTITION_FAILED;
  }
  LogMessage("BackupPartition:: final filepath = %s    partsize = %lld Bytes\n", final_path,
             static_cast<long long>(partsize));

  if (name == "system" && pData->block_based == 0) {
    // A file-level archive of the tree: the update rewrites system files,
    // not blocks, so the archive may be restored into a partition of any size.
    const char* argv[] = {"/tmp/pack", "pack", "-s", kSystemPath, "-p", temp_path, "-S", "-v", "-b", nullptr};
    if (PackData(kSystemPath, temp_path, argv, PACK_DATA_PACK) != 0) return BACKUP_PARTITION_FAILED;
    if (!CommitImage(pData->backup_dir, -1, temp_path, final_path, false)) return BACKUP_PARTITION_FAILED;
    return BACKUP_PARTITION_OK;
  }

  ImageWriter image;
  if (!StartImage(pData->backup_dir, name.c_str(), &image)) {
    perror("BackupPartition::open file");
    AbandonImage(&image);
    return BACKUP_PARTITION_FAILED;
  }
  bool ok = CopyPartitionToImage(pData, part, &image, partsize) && FinishImage(&image);
  AbandonImage(&image);
  if (!ok) return BACKUP_PARTITION_FAILED;
  part.attribute |= kBackupMark;
  LogMessage("BackupPartition :: partition->attribute %llu\n", Ull(part.attribute));
  return BACKUP_PARTITION_OK;
}

int PackData(const char* mount_path, const char* file_path, const char* const argv[], int mode) {
  if (mode == PACK_DATA_PACK) {
    // Archiving only reads the tree. Mounted read-write, the kernel would
    // write the superblock (and the journal) of a file system whose only
    // copy this is until the table is written: a power cut in the middle of
    // that write leaves a superblock that fails its checksum, nothing checks
    // system before this mount, and a file system of one block group has
    // no backup superblock for e2fsck to fall back on anyway.
    if (mount_volume_read_only(mount_path) != 0) {
      LogMessage("PackData :: mount %s failed!\n", mount_path);
      return -1;
    }
    if (run_program(argv) != 0) {
      LogMessage("Packdata: exec_cmd failed!\n");
      return -1;
    }
    if (unmount_volume(mount_path) != 0) {
      LogMessage("PackData :: unmount %s failed!\n", mount_path);
      return -1;
    }
    return 0;
  }
  if (format_volume(mount_path) != 0) {
    LogMessage("UnPackData :: format %s failed!\n", mount_path);
    return -1;
  }
  if (mount_volume(mount_path) != 0) {
    LogMessage("UnPackData :: mount %s failed!\n", mount_path);
    return -1;
  }
  if (run_program(argv) != 0) {
    LogMessage("Packdata: exec_cmd failed!\n");
    return -1;
  }
  // The archive stays until the whole repartition is done: an interruption
  // before that makes the next run unpack it again.
  (void)file_path;
  return 0;
}
