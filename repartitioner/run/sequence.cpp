#include "sequence.h"

#include "config.h"
#include "gpt_load.h"
#include "log.h"
#include "repart_flag.h"
#include "run_result.h"

int RepartitionSequence(GPTData* gpt, int32_t change_pos) {
  DisplayConfigFile(gpt);
  DisplayGPTData(gpt);
  int32_t flag = 0;
  if (!GetRepartFlagFromBackdir(gpt->backup_dir, REPART_FLAG_READ, &flag)) return RUN_FAILED;
  if (change_pos < 0 && flag == 0) return RUN_NOTHING_TO_DO;
  gpt->repart_flag = flag;

  // This build checks layouts only: it never touches the disk or the backup
  // directory in a normal run that would need to change something.
  LogMessage("repartition needed (change_pos=%d, repart_flag=%d), but this build cannot repartition: nothing written\n",
             change_pos, flag);
  return RUN_FAILED;
}
