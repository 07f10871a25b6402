#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The progress flag file ".repart_flag_file" in the backup directory: one
// line "repart_flag=1" while a repartition is under way (set before the new
// table is written), "repart_flag=0" once the run has finished everything.
// A run that finds it set finishes the interrupted repartition.

enum RepartFlagMode : unsigned {
  REPART_FLAG_CLEAR = 0,  // write "repart_flag=0"
  REPART_FLAG_SET = 1,    // write "repart_flag=1"
  REPART_FLAG_READ = 2,   // *repart_flag = 1 when a repartition is under way, else 0
};

// Reads, sets or clears the flag in `backup_dir` by `mode`. `repart_flag`
// must be given in every mode; only a read changes it. Returns 1 on success,
// 0 on failure (logged). An absent file reads as flag 0 with success. A set
// or clear replaces the file whole: an interruption leaves the old line or
// the new one.
int GetRepartFlagFromBackdir(const char* backup_dir, unsigned mode, int32_t* repart_flag);

// What the start of the flag file says. Only the first line counts, and of
// it at most 63 characters (up to and with its line feed); the line ends at
// a NUL byte, and its last character, taken to be the line feed, is dropped.
struct RepartFlagLine {
  std::string text;  // the line as it is logged, without its last character
  int32_t flag;      // 1 when "repart_flag=1" stands anywhere in `text`, else 0
};

// Interprets `head`, the first bytes of the file (more than its first line
// may be given). Returns false when there is nothing to read (an empty file).
bool ParseRepartFlagLine(std::string_view head, RepartFlagLine* line);
