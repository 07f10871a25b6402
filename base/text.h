#pragma once

#include <string>

// printf into a string of any length (a report line, a plan row); nothing
// is cut.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
