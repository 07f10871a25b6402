#pragma once

// userdata's write-back, apart from the raw partitions': formatted,
// written back from its image, checked and grown, each step recorded once
// it is on the medium, and taken up by a resumed run where its record and
// the disk say (restore.h has the decision it takes, DecideUserdata).

#include <cstdint>

#include "gpt_data.h"
#include "write_back_record.h"

// What the raw write-back and userdata's share, inside the restore phase.
namespace restore_internal {

// The backup mark of a written-back entry goes, as the write-back did.
void ClearBackupMark(GPTData* pData, uint32_t index);

// Writes the image of item `index` into entry `index`: a raw copy, or the
// system archive unpacked (which leaves *written empty).
int WriteImage(GPTData* pData, uint32_t index, WriteBackRecord* written);

// Whether record `r` can describe `part`: the same place, and no more bytes
// than the partition holds.
bool RecordFits(const WriteBackRecord& r, const GPTPart& part, uint64_t bs);

// The CRC-32 of the first `bytes` of `part` as the disk holds them now.
// False when they cannot be read (logged).
bool ChecksumPartition(const GPTData* pData, const GPTPart& part, uint64_t bytes, uint32_t* crc);

// userdata (entry and configuration item `index`): written back, checked
// and grown, or taken up where its record says. 1 or 0.
int RestoreUserdata(GPTData* pData, uint32_t index);

}  // namespace restore_internal
