#pragma once

#include <string>

#include "gpt_data.h"

// Whether a loaded table can be planned on. The loader only proves that a
// header and an array carry their CRCs; a table can still be inconsistent
// (a disk shorter than its table, entries that end before they begin, lie
// outside the usable area or over an entry array, overlap, or share a name;
// no entry in use) or its two sound copies can disagree on their geometry.
// Planning on such a table would save bytes from the wrong places and write
// them over others, so it is refused before anything is planned.

// Empty when the loaded table (pData after LoadPartitions) is sound; else
// one line that names the rule and the entry or header it fails, such as
// "GPT: partition 12 (cache) ends before it begins (LBA 5000 to 4000)".
// Reads the stored headers and arrays again through pData->fd; writes
// nothing, logs nothing but the one line the program's own cut table write
// is recognised by.
std::string TableUnsoundness(const GPTData* pData);

// A partition name fit for a log line or a terminal: printable ASCII as it
// is, every other byte as \xNN (a name can hold control bytes).
std::string PrintableName(const std::string& name);
