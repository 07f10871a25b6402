/*
 * Formats into a stack buffer first, and formats again on the heap only when the text is too long.
 */
#include "print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace itemweld {

void Print(std::ostream& out, const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs this copy.
  va_copy(again, args);
  int n = vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  // n leaves out the terminator: 255 characters fit, 256 do not.
  if (static_cast<size_t>(n) < sizeof(small)) {
    out.write(small, n);
  } else {
    // Item names and paths may make a line longer than the small buffer.
    std::vector<char> large(static_cast<size_t>(n) + 1);
    vsnprintf(large.data(), large.size(), format, again);
    out.write(large.data(), n);
  }
  va_end(again);
}

void PrintLine(std::ostream& out, const char* text) {
  // Written as it stands: a % in text is no conversion.
  out.write(text, static_cast<std::streamsize>(strlen(text)));
  out.put('\n');
}

}  // namespace itemweld
