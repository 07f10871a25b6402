#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

// printf into a string of any length (a report line, a plan row); nothing
// is cut.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Where VFormat writes: on the stack for the usual short line, on the heap
// past it.
struct FormatBuffer {
  char small[512];
  std::vector<char> big;
};

// vprintf into `buffer`, whole at any length; the text stays valid while
// `buffer` lives. An encoding error gives the empty text.
std::string_view VFormat(FormatBuffer& buffer, const char* fmt, va_list args);
