/*
 * Formats printf-style text into a fixed stack buffer first, then again into a heap buffer sized
 * from the first result if that was too small.
 */
#include "text.h"

#include <cstdio>

std::string_view VFormat(FormatBuffer& buffer, const char* fmt, va_list args) {
  va_list again;
  // The first vsnprintf uses up `args`, so a second pass needs its own copy.
  va_copy(again, args);
  int n = vsnprintf(buffer.small, sizeof buffer.small, fmt, args);
  std::string_view text;
  if (n >= 0 && static_cast<size_t>(n) < sizeof buffer.small) {
    text = std::string_view(buffer.small, static_cast<size_t>(n));
  } else if (n >= 0) {
    // A 512-character result needs 513 bytes with its terminator.
    buffer.big.resize(static_cast<size_t>(n) + 1);
    vsnprintf(buffer.big.data(), buffer.big.size(), fmt, again);
    text = std::string_view(buffer.big.data(), static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

std::string Format(const char* fmt, ...) {
  FormatBuffer buffer;
  va_list args;
  va_start(args, fmt);
  std::string out(VFormat(buffer, fmt, args));
  va_end(args);
  return out;
}
