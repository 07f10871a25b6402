#pragma once

// The record of the write-backs that completed, kept in the backup directory
// beside the flag file as ".repart_restored". After the new table is
// written, the phone can boot between two runs (a failed run is reported,
// the user restarts) and change what was already written back: a resumed
// run must not write its older image over that. The record tells it which
// partitions were written back and what the write-back left there.
//
// The file is text, one line per completed write-back:
//
//   <partition name> <first LBA> <bytes> <CRC-32 of those bytes, 8 hex digits>
//
// The bytes are counted from the partition's first block (the whole image:
// for a raw partition what was copied; for userdata its image after e2fsck
// and before the grow, and once the grow has ended the same bytes as the
// grow left them). When userdata's grow has ended, whether resize2fs
// succeeded or not, a second line "grown:userdata <first LBA> 0 00000000"
// says so: from then on what userdata holds is the phone's. Without it, a
// userdata that no longer holds what the record says and was not mounted
// since its check (its mount count, which e2fsck set to 0, is still 0, or
// its superblock does not read as ext4) was cut short in its grow
// (resize2fs does not survive a power loss half-way) and is written again
// from its image; one that was mounted is the phone's. A line is added by writing the whole new file under
// ".repart_restored.tmp", syncing it, renaming it over the record and
// syncing the directory, so the record is always a whole one, also after a
// power loss. It is deleted by every run that starts a repartition and
// once a finished one has cleared its flag.

#include <cstdint>
#include <string>
#include <vector>

constexpr char kWriteBackRecordName[] = ".repart_restored";

struct WriteBackRecord {
  std::string name;
  uint64_t first_lba = 0;
  uint64_t bytes = 0;
  uint32_t crc = 0;
};

// The records in the backup directory (which ends in '/') into *records. No
// file is no records; a line that does not read as a record is left out and
// logged (its partition is then written back from its image as if never
// recorded). False, logged, when a record is there but cannot be read: a
// run must not take the records it holds for absent.
bool ReadWriteBackRecords(const char* backup_dir, std::vector<WriteBackRecord>* records);

// Adds `record` (replacing one of the same name) and makes it durable.
// False, logged, when any step failed (also when the record there cannot be
// read); the record on the medium is then the earlier whole one.
bool AddWriteBackRecord(const char* backup_dir, const WriteBackRecord& record);
// The same for several records at once: all of them or none reach the medium.
bool AddWriteBackRecords(const char* backup_dir, const std::vector<WriteBackRecord>& added);

// Deletes the record and syncs the directory. True when no record is left.
bool RemoveWriteBackRecords(const char* backup_dir);

// The record's line for `record`, and the reading of one line; false when
// the line is not a record (a name with a blank, a missing or extra field, a
// number that does not fit).
std::string WriteBackRecordLine(const WriteBackRecord& record);
bool ParseWriteBackRecordLine(const std::string& line, WriteBackRecord* record);

// CRC-32 of `bytes` bytes of the disk from `first_lba`, read through the
// whole-disk descriptor after its cache was dropped (a boot or e2fsck wrote
// through the partition node). False, errno set, when a read failed or came
// short.
bool ChecksumDiskBytes(int fd, uint64_t first_lba, uint32_t block_size, uint64_t bytes, uint32_t* crc);
