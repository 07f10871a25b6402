#pragma once

// The repartition code's one log routine: a local-time stamp, then the
// caller's printf-style message, both on buffered standard output. It never
// flushes and never adds a line feed: the updater keeps standard output as
// the update log, and a message without "\n" is continued by the next stamp.
void LogMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
