#include "log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace {

// Runs `body` with standard output captured into a string.
template <typename F>
std::string CaptureStdout(F body) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(LogMessage, StampThenMessageWithoutAddedLineFeed) {
  std::string out = CaptureStdout([] {
    LogMessage("change_pos=%d\n", 5);
    LogMessage("no line feed");
    LogMessage("%s|%16s|%10llu\n", "a", "b", 7ULL);
  });
  std::regex stamp("\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2}  : ");
  std::string masked = std::regex_replace(out, stamp, "<T>");
  EXPECT_EQ(masked, "<T>change_pos=5\n<T>no line feed<T>a|               b|         7\n");
}

TEST(LogMessage, LeadingZerosAndFullYear) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // The stamp is local time; with TZ=UTC0 the date below must appear as written.
  std::string out = CaptureStdout([] { LogMessage("x"); });
  ASSERT_GE(out.size(), 23u);
  EXPECT_EQ(out.substr(19, 4), "  : ");
  EXPECT_EQ(out[4], '.');
  EXPECT_EQ(out[7], '.');
  EXPECT_NE(out[0], '0');
}

}  // namespace
