#pragma once

// The one place that starts child programs. Every caller passes an argument
// vector (never a shell string); argv[0] is the program's path and its own
// argv[0]. Children inherit every open descriptor, the run's disk descriptor
// included, and the environment.

// How a child ended.
struct ChildResult {
  enum Kind { kExited, kSignaled, kOther, kNotStarted } kind;
  int code;  // exit status for kExited, signal number for kSignaled, errno for kNotStarted
};

// Exit status of a child whose exec failed: the shell's convention for
// "command not found or not executable", so a missing program is never
// mistaken for one that ran and reported status 1.
constexpr int kExecFailedStatus = 127;

// Hooks run inside the child, before the exec and after a failed exec.
struct ChildHooks {
  void (*before_exec)(const char* const argv[]) = nullptr;
  void (*exec_failed)(const char* const argv[], int err) = nullptr;
};

// Fork, exec `path` with argv, wait
// once for the child and decode its status. A failed exec ends the child at
// once (no exit handlers, no stdio flush) with `exec_failed_status`. The
// log gets "child: <path> started" and, once it has run, "child: <path>
// ended after <s> s"; in a full run both followed by ", run <p>%", the
// run's share done (run_share.h).
ChildResult spawn_and_wait(const char* path, const char* const argv[], int exec_failed_status,
                           const ChildHooks& hooks = {});

// Start argv[0] (made mode 0755 first) and wait for it. Returns 0 when it
// exited with 0, its exit status (1..255) otherwise, -1 when it was killed
// or stopped or could not be forked. A program that cannot be executed
// exits with kExecFailedStatus.
int run_program(const char* const argv[]);
