#pragma once

// Whether cache or userdata must be formatted after the re-layout because
// its contents are gone and not written back.

#include <cstdint>
#include <string>

#include "gpt_data.h"

// Whether entry `i` of the (new) table, configuration item `i`, loses its
// contents to a format. With the run's fates decided (pData->fates): where
// they say so for the entry's partition (a re-laid cache or userdata that was not saved, or a new
// one), and never for one that is written back. Without them: where it lies
// at or after change_pos, or the run is a resumed one, and it is not
// written back from an image.
bool FormatNeeded(const GPTData* pData, int32_t change_pos, uint32_t i);

// The write-back record's line of a volume formatted by the repartition
// under way: a resumed run does not format it again (a boot between the two
// runs may have put the user's data on it).
std::string FormattedMark(const std::string& name);

// Formats the volume at `mount_path` when FormatNeeded says so for the
// partition `name`, unless the repartition under way has formatted it
// already (recorded); records the format once it is done. Also refuses a
// table whose userdata entry is not the last one. 1 when nothing was
// needed, the format succeeded or the name is not in the table; 0 on
// failure.
int IfNeedFormatPartition(GPTData* pData, int32_t change_pos, const char* name, const char* mount_path);
