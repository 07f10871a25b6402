#include "process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "log.h"
#include "run_share.h"

namespace {

uint64_t MonotonicMillis() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Fork, exec `path` with argv, wait once for the child and decode its status.
ChildResult ForkExecWait(const char* path, const char* const argv[], int exec_failed_status, const ChildHooks& hooks) {
  pid_t pid = fork();
  if (pid < 0) return {ChildResult::kNotStarted, errno};
  if (pid == 0) {
    if (hooks.before_exec) hooks.before_exec(argv);
    execv(path, const_cast<char* const*>(argv));
    int err = errno;
    if (hooks.exec_failed) hooks.exec_failed(argv, err);
    _exit(exec_failed_status);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return {ChildResult::kNotStarted, errno};
  if (WIFEXITED(status)) return {ChildResult::kExited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {ChildResult::kSignaled, WTERMSIG(status)};
  return {ChildResult::kOther, status};
}

}  // namespace

ChildResult spawn_and_wait(const char* path, const char* const argv[], int exec_failed_status,
                           const ChildHooks& hooks) {
  // Each program's start and end, with how long it ran: a check or a grow
  // of a large userdata runs for minutes with no line of its own.
  // In a full run each program is a step of the run's share, estimated by
  // what it must read; both lines then carry the share.
  RunShare* share = TheRunShare();
  RunShareBeginStep(share, std::string("child ") + path, 0, false);
  LogMessage("child: %s started%s\n", path, RunShareSuffix(*share).c_str());
  const uint64_t started = MonotonicMillis();
  const ChildResult r = ForkExecWait(path, argv, exec_failed_status, hooks);
  RunShareEndStep(share);
  if (r.kind == ChildResult::kExited || r.kind == ChildResult::kSignaled) {
    const uint64_t took = MonotonicMillis() - started;
    LogMessage("child: %s ended after %llu.%03llu s%s\n", path, static_cast<unsigned long long>(took / 1000),
               static_cast<unsigned long long>(took % 1000), RunShareSuffix(*share).c_str());
  }
  return r;
}

namespace {

// The child's line goes out from its copy of the stdout buffer at its line
// feed, before the exec (the programs' standard output is line-buffered;
// with a fully buffered one it would be lost at the exec). That copy also
// holds whatever the parent had not written out yet (a line not ended); it
// is dropped first, or the child would write the parent's pending log a
// second time (the parent writes it in any case).
void log_argv(const char* const argv[]) {
  __fpurge(stdout);
  LogMessage("about to run execv");
  for (const char* const* arg = argv; *arg; ++arg) {
    LogMessage(" ");
    LogMessage("%s", *arg);
  }
  LogMessage("!\n");
}

void log_exec_failure(const char* const argv[], int err) {
  LogMessage("run_program: execv %s failed: %s\n", argv[0], strerror(err));
}

}  // namespace

int run_program(const char* const argv[]) {
  (void)chmod(argv[0], 0755);  // the update may unpack programs without the x bit; a failure shows at exec
  ChildResult r = spawn_and_wait(argv[0], argv, kExecFailedStatus, {log_argv, log_exec_failure});
  switch (r.kind) {
    case ChildResult::kExited:
      if (r.code != 0) LogMessage("run_program: child exited with status %d\n", r.code);
      return r.code;
    case ChildResult::kSignaled:
      LogMessage("run_program: child terminated by signal %d\n", r.code);
      return -1;
    case ChildResult::kNotStarted:  // fork failed: nothing ran
    case ChildResult::kOther:       // stopped
      break;
  }
  return -1;
}
