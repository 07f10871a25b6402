#pragma once

// printf-style lines on the run's output stream. itemweld's messages are
// fixed printf formats read by the updater's logs, so they are formatted by
// the C formatter exactly as written, then handed to the stream.

#include <ostream>

namespace itemweld {

void Print(std::ostream& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints `text` followed by a newline.
void PrintLine(std::ostream& out, const char* text);

}  // namespace itemweld
