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
