#pragma once

// Exit statuses of the repartitioner, as the updater reads them. The backup
// and layout phases also report success with RUN_DONE.
enum RunResult : int {
  RUN_FAILED = 0,
  RUN_NOTHING_TO_DO = 1,
  RUN_CHANGE_NEEDED = 2,
  RUN_BACKUP_DIR_TOO_SMALL = 3,
  RUN_DONE = 4,
};

// What the backup directory's progress flag said, for the check run.
enum class CheckFlag {
  kNotRead,     // no backup directory given
  kClear,       // no repartition under way (or no flag file)
  kSet,         // a repartition is under way
  kUnreadable,  // the flag file cannot be read
};

// What a check run (and the plan's check_status) answers: a repartition
// under way needs the full run whatever the table says (its new table may
// be written already, with its partitions still to be written back); a flag
// that cannot be read leaves no answer.
inline int CheckRunStatus(int change_pos, CheckFlag flag) {
  if (flag == CheckFlag::kUnreadable) return RUN_FAILED;
  if (flag == CheckFlag::kSet) return RUN_CHANGE_NEEDED;
  return change_pos < 0 ? RUN_NOTHING_TO_DO : RUN_CHANGE_NEEDED;
}
