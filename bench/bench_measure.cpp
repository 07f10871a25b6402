/*
 * Starts child programs with their output sent to /dev/null and collects their exit status, along
 * with either their resource use or their peak resident memory. Both runners build the argv before
 * the fork, so the child has only descriptors and tracing to set up before its exec. A program
 * that cannot be executed shows up as exit status 127. The rest compares byte ranges, reads CPU
 * time and silences this process's own standard output.
 */
#include "bench_measure.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace bench {

namespace {

constexpr uint64_t kMiB = 1048576;

// The pointers lead into the strings of `args`, which must outlive the result; execv needs the
// closing null.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

int Run(const std::vector<std::string>& args, struct rusage* usage) {
  std::vector<char*> argv = Argv(args);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage own {};
  if (wait4(pid, &status, 0, usage ? usage : &own) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

long VmHwmKiB(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

}  // namespace

Measured RunMeasured(const std::vector<std::string>& args) {
  Measured m;
  std::vector<char*> argv = Argv(args);
  pid_t pid = fork();
  if (pid < 0) return m;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // Makes the parent the tracer, so that a successful exec stops this child with SIGTRAP before
    // the new program runs.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  bool options_set = false;
  while (waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) {
      m.status = WEXITSTATUS(status);
      break;
    }
    if (WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    // PTRACE_CONT below passes this signal on to the child. The two tracing stops set it to 0,
    // since a delivered SIGTRAP would by default kill the program.
    int signal = WSTOPSIG(status);
    if (!options_set && signal == SIGTRAP) {
      // The stop after the exec: from here on, stop at the exit too.
      (void)ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
      options_set = true;
      signal = 0;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      // The event number above the signal byte tells this stop from a plain SIGTRAP.
      m.hwm_kib = VmHwmKiB(pid);
      signal = 0;
    }
    (void)ptrace(PTRACE_CONT, pid, nullptr, signal);
  }
  return m;
}

bool SameBytes(const std::string& a, uint64_t a_offset, const std::string& b, uint64_t b_offset, uint64_t bytes) {
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> ba(kMiB), bb(kMiB);
  for (uint64_t done = 0; same && done < bytes; done += kMiB) {
    // The last block may be shorter: 2.5 MiB is compared as 1, 1 and 0.5 MiB.
    size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, bytes - done));
    // A short read, as at the end of a file, counts as a difference, and so does a failed open
    // above.
    same = pread(fa, ba.data(), n, static_cast<off_t>(a_offset + done)) == static_cast<ssize_t>(n) &&
           pread(fb, bb.data(), n, static_cast<off_t>(b_offset + done)) == static_cast<ssize_t>(n) &&
           memcmp(ba.data(), bb.data(), n) == 0;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

double ThreadCpuSeconds() {
  timespec ts {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double CpuSeconds(const struct rusage& usage) {
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

QuietStdout::QuietStdout() {
  // Text still buffered belongs to the old destination, so it must go out before the descriptor
  // changes.
  fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
}

QuietStdout::~QuietStdout() {
  // Sends what was printed meanwhile to /dev/null; flushed after the dup2, it would appear on the
  // real output.
  fflush(stdout);
  if (saved_ >= 0) {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
}

}  // namespace bench
