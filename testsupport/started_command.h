#pragma once

// A command left running while a test watches what it writes: started
// through /bin/sh (exec'd, so that the process is the command itself) with
// standard output and standard error on a pipe or on a file, as an updater
// keeps them. The test reads what has arrived so far, and may kill it.

#include <sys/types.h>

#include <string>

namespace testsupport {

class StartedCommand {
 public:
  enum class Output { kPipe, kFile };
  // `file` is the output file for kFile (created, truncated).
  StartedCommand(const std::string& command, Output output, const std::string& file = "");
  ~StartedCommand();  // kills a command still running
  StartedCommand(const StartedCommand&) = delete;
  StartedCommand& operator=(const StartedCommand&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads what has arrived until it holds `text` or `timeout_ms` has
  // passed; true when it holds it.
  bool WaitFor(const std::string& text, int timeout_ms);
  // Whether the command has not ended yet (it is not reaped).
  bool Running() const;
  // Everything that has arrived so far.
  const std::string& output() const { return output_; }
  // Reads to the end of the output and waits: the exit status, or -1 when
  // the command did not exit normally.
  int Wait();
  // Ends the command with SIGKILL, reaps it and reads what it left.
  void Kill();

 private:
  void ReadAvailable(int timeout_ms);

  pid_t pid_ = -1;
  int pipe_ = -1;  // read end, kPipe only
  std::string file_;
  std::string output_;
  int status_ = -1;
};

}  // namespace testsupport
