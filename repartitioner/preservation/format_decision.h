#pragma once

// Whether cache or userdata must be formatted after the re-layout because
// its contents are gone and not written back.

#include <cstdint>

#include "gpt_data.h"

// Formats the volume at `mount_path` when the partition `name` lies at or
// after change_pos (or the run is a resumed one) and is not restored from an
// image. Also refuses a table whose userdata entry is not the last one.
// 1 when nothing was needed, the format succeeded or the name is not in the
// table; 0 on failure.
// Whether entry `i` of the (new) table loses its contents to a format: it
// lies at or after change_pos, or the run is a resumed one, and it is not
// written back from an image.
bool FormatNeeded(const GPTData* pData, int32_t change_pos, uint32_t i);

int IfNeedFormatPartition(GPTData* pData, int32_t change_pos, const char* name, const char* mount_path);
