#pragma once

// Saving the contents of the partitions that move into image files in the
// backup directory, before the new table is written.

#include <cstdint>
#include <string>
#include <vector>

#include "gpt_data.h"

// Results of BackupPartData2File, CheckExistBackup and CheckFreeSpaceEnough,
// as the repartition sequence passes them on as the run's exit status.
constexpr int BACKUP_DONE = 4;
constexpr int BACKUP_DIR_TOO_SMALL = 3;
constexpr int BACKUP_FAILED = 0;

// Results of BackupPartition.
constexpr int BACKUP_PARTITION_OK = 1;
constexpr int BACKUP_PARTITION_FAILED = -1;

// Modes of PackData.
constexpr int PACK_DATA_UNPACK = 0;
constexpr int PACK_DATA_PACK = 1;

// The user-data file system must fit its new partition with this margin.
constexpr uint64_t kUserdataMargin = 104857600;  // 100 MiB

// The backup bit of a partition entry's attribute: set in memory when a raw
// image of the partition is complete, cleared when it is written back.
constexpr uint64_t kBackupMark = 1ULL << 47;

// The backup phase: decides what to save (BackupCheck), deals with images of
// an earlier run, checks the free space, then writes the images in disk
// order. BACKUP_DONE, BACKUP_DIR_TOO_SMALL or BACKUP_FAILED.
int BackupPartData2File(GPTData* pData, int32_t change_pos);

// Fresh run: deletes images left by an earlier run. Resumed run: adopts them
// as saved. BACKUP_DONE, or BACKUP_FAILED when a deletion failed or an
// image path does not fit.
int CheckExistBackup(GPTData* pData);

// A resumed run whose table is still the old one: of the images that
// CheckExistBackup adopted (items with `to_save` 1, the backup_flag from
// before it), each that no longer holds what its partition holds (a boot
// changed the partition since), and the system archive, which cannot be
// compared, is to be saved anew (backup_flag 1 again) and, with
// `delete_stale`, deleted. False when a deletion failed.
bool KeepOnlyImagesThatHoldTheTruth(GPTData* pData, const std::vector<int32_t>& to_save, bool delete_stale);

// A progress flag with no record of the repartition's plan: whether every
// image in the backup directory holds what its partition holds where the
// loaded table puts it (a raw image the whole partition; userdata's its
// file system, as long as it is), so that none of them can be newer than
// the disk. The system archive cannot be compared. False with `why` when
// one does not; nothing is written.
bool ImagesProvenInPlace(GPTData* pData, std::string* why);

// Sums the bytes to save (measuring userdata through CacluteUsedSize, whose
// byte count replaces userdata's part_size) and compares them with the free
// space of the backup directory.
int CheckFreeSpaceEnough(GPTData* pData);

// One image the backup phase writes, with the bytes the free-space check
// counts for it: a raw partition and system (whether raw or archived) at
// their whole size on the disk, userdata at its used size.
struct SavedImage {
  std::string name;
  uint64_t bytes;
};

// The images of the partitions marked for saving (backup_flag, as
// BackupCheck left it), in disk order; userdata counted as `userdata_bytes`.
std::vector<SavedImage> ImagesToSave(const GPTData* pData, uint64_t userdata_bytes);

// Their sum (saturating).
uint64_t TotalBytes(const std::vector<SavedImage>& images);

// The bytes the backup directory has free for the run
// (statfs: available blocks). False (logged) when it cannot be asked.
bool FreeBytesOf(const char* dir, uint64_t* bytes);

// Whether `dir` names an existing directory: a repartition needs one before
// it changes anything (userdata is shrunk before its image is written).
bool BackupDirExists(const char* dir);

// Whether a user-data file system of `used_bytes` fits the new userdata of
// `data_blocks` blocks with the margin.
bool UserdataFitsNewLayout(const GPTData* pData, uint64_t data_blocks, uint64_t used_bytes);

// Why the userdata of the loaded table cannot be shrunk to be kept, in
// words; empty when it can. It cannot when it holds no ext4 that e2fsck and
// resize2fs can read (a partition encrypted below its file system, or a
// file system of another kind), or when its ext4 has stable_inodes, which
// resize2fs refuses to shrink. Reads the superblock alone, at userdata's
// place on the disk: nothing is checked or written, so a refusal leaves
// userdata as the phone had it.
std::string UserdataCannotBeShrunk(const GPTData* pData);

// Repairs and grows the user-data file system at `path`, asks resize2fs for
// its minimum size and checks that it fits the new layout with the margin.
// The minimum size in bytes, or 0 on failure.
uint64_t CacluteUsedSize(GPTData* pData, const char* path);

// Writes the image of entry `index` of the loaded table: a raw copy of its
// first `partsize` bytes, or the archive of /system. BACKUP_PARTITION_OK or
// BACKUP_PARTITION_FAILED.
int BackupPartition(GPTData* pData, uint32_t index, int64_t partsize);

// Pack: mount `mount_path`, run `argv`, unmount. Unpack: format and mount
// `mount_path`, run `argv`; the volume stays mounted and the archive stays
// in the backup directory until the repartition is complete. 0 or -1.
int PackData(const char* mount_path, const char* file_path, const char* const argv[], int mode);
