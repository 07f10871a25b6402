#include "log.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "log_capture.h"

namespace {

TEST(LogMessage, StampThenMessageWithoutAddedLineFeed) {
  std::string raw;
  std::string out = log_capture::CaptureLog([] {
    LogMessage("change_pos=%d\n", 5);
    LogMessage("no line feed");
    LogMessage("%s|%16s|%10llu\n", "a", "b", 7ULL);
    LogMessage("\nRecoveryPartition:: entry!\n");
  });
  EXPECT_EQ(out, "change_pos=5\nno line feeda|               b|         7\n\nRecoveryPartition:: entry!\n");
}

// A log turned off makes no line, not even a stamp; turned on again it goes
// on where it was.
TEST(LogMessage, OffMakesNothingUntilOnAgain) {
  std::string out = log_capture::CaptureLog([] {
    LogMessage("before\n");
    SetLogEnabled(false);
    LogMessage("while off %s\n", "x");
    SetLogEnabled(true);
    LogMessage("after\n");
  });
  EXPECT_EQ(out, "before\nafter\n");
}

// Names and texts read from a disk reach the log: control bytes and bytes
// outside well-formed UTF-8 are shown as \xNN, never sent to the terminal.
TEST(LogMessage, ControlBytesAndBrokenUtf8AreEscaped) {
  const std::string long_text(3000, 'y');
  std::string out = log_capture::CaptureLog([&] {
    LogMessage("name %s\n", "c\x1b[2Jache\r\x7f\t");
    LogMessage("%s|%s|%s|%s\n", "gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac", "\xff\xc3(", "\xc0\xaf\xed\xa0\x80",
               "\xf8\x88\x80\x80\x80");
    LogMessage("%s\n", long_text.c_str());
  });
  EXPECT_EQ(out, "name c\\x1b[2Jache\r\\x7f\t\n"
                 "gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac|\\xff\\xc3(|\\xc0\\xaf\\xed\\xa0\\x80|"
                 "\\xf8\\x88\\x80\\x80\\x80\n" +
                     long_text + "\n");
}

TEST(LogMessage, StampIsLocalTimeWithLeadingZerosAndFullYear) {
  setenv("TZ", "UTC0", 1);
  tzset();
  time_t before = time(nullptr);
  fflush(stdout);
  testing::internal::CaptureStdout();
  LogMessage("x");
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  time_t after = time(nullptr);
  // Either second may have been the one stamped.
  bool matched = false;
  for (time_t t = before; t <= after; ++t) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char expected[64];
    snprintf(expected, sizeof expected, "%d.%02d.%02d %02d:%02d:%02d  : x", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    matched = matched || out == expected;
  }
  EXPECT_TRUE(matched) << out;
}

// A report line longer than any fixed buffer arrives whole.
TEST(Format, AnyLengthArrivesWhole) {
  EXPECT_EQ(Format("%s %d", "entry", 12), "entry 12");
  const std::string name(3000, 'n');
  const std::string line = Format("GPT: partition %u (%s) ends before it begins", 3u, name.c_str());
  EXPECT_EQ(line, "GPT: partition 3 (" + name + ") ends before it begins");
  EXPECT_EQ(Format("%s", ""), "");
}

}  // namespace
