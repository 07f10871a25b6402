#include "process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"

ChildResult spawn_and_wait(const char* path, const char* const argv[], int exec_failed_status,
                           const ChildHooks& hooks) {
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

namespace {

// The child's lines stay in its copy of the stdout buffer: they show only
// when standard output is unbuffered or line-buffered, as on the device.
// That copy also holds whatever the parent had not written out yet; it is
// dropped first, or a child line that fills the buffer would write the
// parent's pending log a second time (the parent writes it in any case).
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
