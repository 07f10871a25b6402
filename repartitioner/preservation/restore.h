#pragma once

// Writing the saved images back at the partitions' new places, after the
// new table has been written. Entry i of the new table and configuration
// item i describe the same partition.

#include <cstdint>
#include <string>

#include "gpt_data.h"
#include "write_back_record.h"

// Results of RecoveryAPartition.
constexpr int RECOVERY_PARTITION_OK = 1;
constexpr int RECOVERY_PARTITION_FAILED = -1;

// Restores the early-restore partitions in their table's order, then every
// configuration item marked for restore in configuration order (userdata:
// format, write, then check and grow). 1 when everything marked was written
// back, 0 on the first failure.
int RecoveryPartition(GPTData* pData);

// Writes the image of configuration item `index` into entry `index`.
// The image is kept: it is deleted only once the whole repartition is done.
int RecoveryAPartition(GPTData* pData, uint32_t index);

// Where a resumed run takes up userdata's restore.
enum class UserdataStart { kWrite, kCheck, kGrow, kDone, kFailed };

// What a resumed run does to userdata, decided from its record and from
// what the disk shows against it.
struct UserdataDecision {
  UserdataStart start = UserdataStart::kWrite;
  bool recorded = false;      // a step of it is recorded (else it is written back from its image)
  bool kept = false;          // the phone's: checked and grown, never written over
  bool mark_kept = false;     // that verdict is new: recorded before the check
  bool mark_rewrite = false;  // written again: recorded before the format
  std::string why;            // the line the run logs for it
  WriteBackRecord image;      // the bytes and CRC-32 of its last recorded step
};

// The decision the run takes for userdata (entry and configuration item
// `index`) when it gets there, taken without writing anything: the plan
// shows it. It may read the whole of what userdata's write-back left (its
// CRC-32 against the record).
UserdataDecision DecideUserdata(const GPTData* pData, uint32_t index);
