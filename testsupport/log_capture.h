#pragma once

// Test helper: standard output of a piece of code, with the log stamps
// ("2017.03.03 14:05:09  : ") taken out so that lines can be compared.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace log_capture {

inline bool IsStampAt(const std::string& s, size_t i) {
  static const char kShape[] = "dddd.dd.dd dd:dd:dd  : ";
  if (s.size() - i < sizeof kShape - 1) return false;
  for (size_t k = 0; k + 1 < sizeof kShape; ++k) {
    char c = s[i + k];
    if (kShape[k] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != kShape[k]) return false;
  }
  return true;
}

inline std::string Unstamped(const std::string& s) {
  static const size_t kStampLength = 23;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (IsStampAt(s, i)) {
      i += kStampLength;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

template <typename F>
std::string CaptureLog(F body) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  return Unstamped(testing::internal::GetCapturedStdout());
}

}  // namespace log_capture
