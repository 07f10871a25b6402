#pragma once

#include <cstdio>

#include "gpt_data.h"

// The partition layout configuration file: one statement a line, the
// partitions in disk order ("partition: <name> <MiB> <backup flag>"), plus
// "config_version", "system_torlarate:" and "block_based:".

// Longest partition name accepted: what a GPT entry's name field holds, so
// that the next run finds the name again in the table it wrote.
constexpr size_t kMaxPartNameLength = 36;

// Reads the file at `path` into gpt->configItems, partition_num,
// system_torlarate and block_based. Returns 1 when the file was read, 0 on
// failure (logged). A configItems array already in the record is released.
int ParseConfigFile(GPTData* gpt, const char* path);

// The same over an open, seekable stream (both passes rewind it); the
// caller keeps ownership of the stream.
int ParseConfigStream(GPTData* gpt, FILE* file);

// Logs the configured partitions (sizes in bytes before the GPT is loaded,
// in blocks after).
void DisplayConfigFile(const GPTData* gpt);
