/*
 * Runs a shell command in a child process and collects its output while it is still running. The
 * constructor forks with standard output and error on a pipe or a file, WaitFor polls through
 * ReadAvailable, and Wait, which Kill also goes through, gathers the rest and reaps the child. A
 * positive pid_ marks a child not yet reaped.
 */
#include "started_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "testsupport.h"

namespace testsupport {

StartedCommand::StartedCommand(const std::string& command, Output output, const std::string& file) {
  int out = -1;
  int fds[2] = {-1, -1};
  if (output == Output::kPipe) {
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pipe_ = fds[0];
    out = fds[1];
  } else {
    file_ = file;
    out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    const std::string shell = "exec " + command;
    execl("/bin/sh", "sh", "-c", shell.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The child must hold the only write end, or the read loop in Wait would never see end of file.
  close(out);
}

StartedCommand::~StartedCommand() {
  if (Running()) Kill();
  if (pipe_ >= 0) close(pipe_);
}

void StartedCommand::ReadAvailable(int timeout_ms) {
  if (pipe_ < 0) {
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    // The whole file is read again, so this replaces the text where the pipe branch appends.
    output_ = ReadFile(file_);
    return;
  }
  struct pollfd p = {pipe_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  ssize_t n = read(pipe_, buf, sizeof buf);
  if (n > 0) output_.append(buf, static_cast<size_t>(n));
}

bool StartedCommand::WaitFor(const std::string& text, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  ReadAvailable(0);
  while (output_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Slices of at most 50 ms let a growing file be looked at again: 120 ms left gives about 50,
    // 50 and 20.
    ReadAvailable(static_cast<int>(std::min<long long>(left.count(), 50)));
  }
  return true;
}

bool StartedCommand::Running() const {
  if (pid_ <= 0) return false;
  // Zeroed because waitid also returns 0 for a child still running; si_pid staying 0 tells the
  // cases apart.
  siginfo_t info{};
  // WNOWAIT: looked at, not reaped, so that Wait and Kill still reap it.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

int StartedCommand::Wait() {
  if (pid_ <= 0) return status_;
  // Drained before waitpid, since a command blocked on a full pipe would never exit.
  if (pipe_ >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // A later Wait returns the stored status, and Kill cannot signal a reused pid.
  pid_ = -1;
  if (pipe_ < 0) output_ = ReadFile(file_);
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return status_;
}

void StartedCommand::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Wait();
}

}  // namespace testsupport
