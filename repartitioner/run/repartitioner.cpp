#include "repartitioner.h"

#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "change_detection.h"
#include "config.h"
#include "gpt.h"
#include "gpt_load.h"
#include "gpt_soundness.h"
#include "log.h"
#include "plan.h"
#include "repart_flag.h"
#include "repart_plan.h"
#include "run_result.h"
#include "sequence.h"
#include "volumes.h"

namespace {

constexpr size_t kPathBufferSize = 256;   // device path and backup directory buffers
constexpr size_t kConfigPathSize = 40;    // at most 39 characters of the -c argument are kept

// Copies at most size-1 characters of src into dst and terminates it.
void CopyTruncated(char* dst, const char* src, size_t size) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The backup directory as a 256-byte buffer. A relative directory is made
// absolute against the working directory at start: rebuilding the by-name
// links later changes the working directory, and a relative path would then
// name another place.
char* MakeBackupDir(const char* arg) {
  char* dir = static_cast<char*>(calloc(kPathBufferSize, 1));
  if (!dir) return nullptr;
  if (arg[0] == '/' || arg[0] == '\0') {
    CopyTruncated(dir, arg, kPathBufferSize);
    return dir;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    CopyTruncated(dir, arg, kPathBufferSize);
    return dir;
  }
  size_t used = strnlen(cwd, kPathBufferSize - 1);
  memcpy(dir, cwd, used);
  if (used < kPathBufferSize - 1 && (used == 0 || dir[used - 1] != '/')) dir[used++] = '/';
  CopyTruncated(dir + used, arg, kPathBufferSize - used);
  return dir;
}

struct Options {
  char* device;                      // 256-byte buffer
  char config[kConfigPathSize];
  int check_only;
  bool device_too_long;
  const char* plan;  // -p: "text" or "json" (anything else is refused), null without it
};

constexpr char kOptions[] = "+b:c:d:k:p:";

// The plan on standard output, in `format` ("json" or "text"), after every
// log line before it.
void PrintPlan(const Plan& plan, const char* format) {
  const std::string out = strcmp(format, "json") == 0 ? PlanJson(plan) : PlanText(plan);
  fflush(stderr);
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
}

// The plan format when -p is among the options, found before anything is
// logged: a plan's log lines go to standard error, so that standard output
// carries the plan alone.
const char* PlanOption(int argc, char** argv) {
  const char* plan = nullptr;
  int saved_opterr = opterr;
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1)
    if (c == 'p') plan = optarg;
  opterr = saved_opterr;
  optind = 1;
  return plan;
}

void ParseOptions(int argc, char** argv, GPTData* gpt, Options* opt) {
  optind = 1;
  int c;
  // "+": stop at the first argument that is not an option, as the updater's
  // command lines expect; glibc would otherwise permute the arguments.
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'b':
        free(gpt->backup_dir);  // a repeated -b replaces the earlier directory
        gpt->backup_dir = MakeBackupDir(optarg);
        LogMessage(" Have option -b is %s !\n", gpt->backup_dir ? gpt->backup_dir : "");
        break;
      case 'c':
        LogMessage(" Have option -c is %s !\n", optarg);
        CopyTruncated(opt->config, optarg, sizeof opt->config);
        break;
      case 'd':
        // A device path that does not fit is refused rather than cut: a cut
        // path could name another device.
        opt->device_too_long = strlen(optarg) > kPathBufferSize - 1;
        CopyTruncated(opt->device, optarg, kPathBufferSize);
        LogMessage(" Have option -d is %s !\n", opt->device);
        break;
      case 'k':
        opt->check_only = atoi(optarg);
        LogMessage(" Have option -k is %d !\n", opt->check_only);
        break;
      case 'p':
        opt->plan = optarg;
        LogMessage(" Have option -p is %s !\n", optarg);
        break;
      default:
        LogMessage("Unknown option: %c !\n", optopt);
        break;
    }
  }
}

// The check run's answer. With -b it looks at the progress flag too: a
// repartition under way needs the full run even where the table already
// matches the layout (its new table written, its partitions not yet written
// back), and one line says so.
int CheckRun(const GPTData* gpt, int32_t change_pos) {
  CheckFlag state = CheckFlag::kNotRead;
  if (gpt->backup_dir) {
    int32_t flag = 0;
    if (!GetRepartFlagFromBackdir(gpt->backup_dir, REPART_FLAG_READ, &flag)) {
      LogMessage("check: the progress flag file in %s cannot be read: no answer!\n", gpt->backup_dir);
      state = CheckFlag::kUnreadable;
    } else if (flag == 1) {
      LogMessage("check: a repartition is under way (repart_flag=1 in %s): the full run must finish it!\n",
                 gpt->backup_dir);
      state = CheckFlag::kSet;
    } else {
      state = CheckFlag::kClear;
    }
  }
  return CheckRunStatus(change_pos, state);
}

// The run record and the option buffers live until the process exits;
// nothing is freed. Held here so they stay reachable to the end.
GPTData* g_run_record;
Options g_options;

}  // namespace

int RepartitionerMain(int argc, char** argv) {
  LogLineByLine();
  const char* plan_format = PlanOption(argc, argv);
  if (plan_format) SetLogStream(stderr);
  LogMessage("gpt partition enter!\n");

  Options& opt = g_options;
  opt = Options{};
  opt.device = static_cast<char*>(calloc(kPathBufferSize, 1));
  GPTData* gpt = g_run_record = static_cast<GPTData*>(malloc(sizeof(GPTData)));
  if (!gpt || !opt.device) {
    LogMessage("malloc GPTData failer!\n");
    return RUN_FAILED;
  }
  CopyTruncated(opt.device, "/dev/block/mmcblk0", kPathBufferSize);
  memset(gpt, 0, sizeof *gpt);
  if (!InitializeGPTData(gpt)) {  // the early-restore table could not be allocated
    LogMessage("malloc GPTData failer!\n");
    return RUN_FAILED;
  }
  // The plan mounts nothing, but decides from the volume table as the run
  // does (what /data holds); its standard output carries the plan alone.
  read_volume_table(plan_format ? stderr : stdout);

  ParseOptions(argc, argv, gpt, &opt);

  if (opt.config[0] == '\0') {
    LogMessage("this tool must have -c option pointed a configfile!\n");
    return RUN_FAILED;
  }
  if (opt.device_too_long) {
    LogMessage("device path longer than %zu characters!\n", kPathBufferSize - 1);
    return RUN_FAILED;
  }
  if (opt.plan && strcmp(opt.plan, "text") != 0 && strcmp(opt.plan, "json") != 0) {
    LogMessage("plan format %s unknown: -p takes text or json!\n", opt.plan);
    return RUN_FAILED;
  }
  if (!ParseConfigFile(gpt, opt.config)) {
    LogMessage("Parse config file error!\n");
    return RUN_FAILED;
  }
  DisplayConfigFile(gpt);
  // The record of a repartition under way names the layout it was made for
  // by what the layout says (sizes as parsed, before they become blocks):
  // the full run and the plan hold it against this one.
  const uint32_t layout_crc = LayoutMeaningCRC(gpt);
  // The plan reads the disk (or an image of it) and writes nothing.
  if (!(opt.plan ? LoadPartitionsReadOnly(gpt, opt.device) : LoadPartitions(gpt, opt.device))) {
    LogMessage("LoadPartitions failed!\n");
    if (opt.plan) PrintPlan(RefusedPlan(gpt, opt.device, "no GPT can be loaded from the disk (the log says why)"), opt.plan);
    return RUN_FAILED;
  }
  DisplayConfigFile(gpt);
  DisplayGPTData(gpt);
  // A table whose CRCs hold can still be inconsistent: nothing is planned
  // on it, in any mode.
  const std::string unsound = TableUnsoundness(gpt);
  if (!unsound.empty()) {
    LogMessage("%s!\n", unsound.c_str());
    LogMessage("LoadPartitions failed!\n");
    if (opt.plan) PrintPlan(RefusedPlan(gpt, opt.device, unsound), opt.plan);
    return RUN_FAILED;
  }

  int32_t change_pos = CheckPartitionChange(gpt);
  LogMessage("change_pos=%d\n", change_pos);

  if (opt.plan) {
    Plan plan = MakePlan(gpt, change_pos, opt.device, gpt->backup_dir, layout_crc);
    PrintPlan(plan, opt.plan);
    return plan.status;
  }
  if (opt.check_only) return CheckRun(gpt, change_pos);
  return RepartitionSequence(gpt, change_pos, layout_crc);
}
