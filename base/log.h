#pragma once

#include <cstdint>
#include <cstdio>

// The repartition code's one log routine: a local-time stamp, then the
// caller's printf-style message, both on standard output. It never adds a
// line feed: the updater keeps standard output as the update log, and a
// message without "\n" is continued by the next stamp.
void LogMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Makes standard output and standard error line-buffered, whatever they are
// connected to (a terminal, a pipe, a file): each line goes out with one
// write as soon as its line feed is made, so an updater reading a pipe sees
// the progress as it happens, and a run that is killed or loses its power
// leaves every line it finished. A line longer than the stream's buffer
// goes out in more writes. Called first thing in main, before anything is
// written to either stream.
void LogLineByLine();

// Sends the log lines to `stream` instead (standard error for a run whose
// standard output carries a result of its own, such as the plan); null:
// standard output again.
void SetLogStream(FILE* stream);

// Whether LogMessage makes its lines at all (it does unless told not to).
// Off, a call returns before it formats anything: for code run a great many
// times over with no one to read its log (a fuzz target, where formatting
// would otherwise take a quarter to a half of the time spent). The compiler
// still checks every format against its arguments.
void SetLogEnabled(bool enabled);

// A 64-bit count as the argument that "%llu" takes: uint64_t is unsigned
// long on some targets and unsigned long long on others, and a mismatch is
// undefined in a variadic call.
inline unsigned long long Ull(uint64_t value) { return static_cast<unsigned long long>(value); }
