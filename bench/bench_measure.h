#pragma once

// What the benchmarks of the copy loops measure with: child programs with
// their resource use, the peak resident memory of a program read at its
// exit, and a quiet standard output for the library's own log lines.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Runs a program with standard output and error thrown away; its exit
// status, or -1 when it did not exit normally. `usage` receives its
// resource use.
int Run(const std::vector<std::string>& args, struct rusage* usage = nullptr);

struct Measured {
  int status = -1;   // exit status, -1 when it did not exit normally
  long hwm_kib = -1; // peak resident set of the program after its exec
};

// Runs a program (output thrown away) under ptrace only to stop it at its
// exit, where its peak resident set is read before its memory goes.
Measured RunMeasured(const std::vector<std::string>& args);

// Compares `bytes` bytes of two files or devices at their offsets.
bool SameBytes(const std::string& a, uint64_t a_offset, const std::string& b, uint64_t b_offset, uint64_t bytes);

double CpuSeconds(const struct rusage& usage);
double ThreadCpuSeconds();

// Standard output to /dev/null while it lives: the library logs every step.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace bench
