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
// The bytes are counted from the partition's first block: for a raw
// partition what was copied; for userdata its image, as its last recorded
// step left it. userdata's restore takes several steps, each recorded as
// soon as it is on the medium, so that a resumed run decides from the
// record alone which one comes next (lines of the same four fields):
//
//   <step>:userdata <first LBA> 0 00000000     written, checked or grown:
//                                              the last step done
//   mounts:userdata <first LBA> <last mount time> <mount count, 8 hex digits>
//                                              its ext4 superblock as that
//                                              step left it (ffffffff: none)
//   kept:userdata <first LBA> 0 00000000       what it holds is the phone's
//   rewriting:userdata <first LBA> 0 00000000  a resumed run began to write
//                                              it again from its image
//
// A step is recorded only when the program that did it succeeded. A
// userdata whose superblock says it was mounted since its last step is the
// phone's: that verdict is recorded before anything (e2fsck resets the
// mount count) can erase its evidence, and from then on userdata is only
// checked and grown. One that changed without a mount was cut short in a
// step of this program and is written again from its image; that decision
// is recorded before the format that begins it, beside the step lines it
// rests on, so that a boot between a rewrite cut short and the next run is
// still seen as a mount.
//
// A line is added by writing the whole new file under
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
// The same for several records at once: all of them or none reach the
// medium. Lines named in `dropped` go in the same replacement (also with
// nothing added).
bool AddWriteBackRecords(const char* backup_dir, const std::vector<WriteBackRecord>& added,
                         const std::vector<std::string>& dropped = {});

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
