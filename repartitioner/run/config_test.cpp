/*
 * Runs layout texts through the parser and checks the return value, the filled record and the log
 * lines. Most tests write a text into a temporary directory, call ParseConfigFile inside
 * CaptureLog and compare what comes out. A table covers how single lines are split, converted,
 * accepted or refused; separate tests cover the exact log, files that cannot be opened or read,
 * and a second parse into a used record. The last test passes parsed records on to
 * LayoutMeaningCRC to show which differences in the text count.
 */
#include "config.h"
#include "repart_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "testsupport.h"

namespace {

using log_capture::CaptureLog;
using testsupport::TempDir;

// Kept apart from the parser's own constant, which is local to config.cpp, so a wrong factor there
// shows up as a wrong size here.
constexpr uint64_t kMiB = 1048576;

// A zero-filled run record that releases what the parser allocated.
struct Record {
  // The parser frees the configItems it finds and sets an option only when its keyword occurs, so
  // the pointer must start null and the options at 0.
  Record() { memset(&gpt, 0, sizeof gpt); }
  // Pairs with the calloc in ParseConfigStream. After a parse that failed before allocating, the
  // pointer is still null and free does nothing.
  ~Record() { free(gpt.configItems); }
  GPTData gpt;
};

// One expected entry of configItems, with the size already converted from the MiB of the text to
// bytes.
struct Item {
  std::string name;
  uint64_t bytes;
  int32_t backup;
};

struct ParseCase {
  const char* what;
  std::string content;
  int result;
  std::vector<Item> items;  // checked when the result is 1
  // Like the items, the two options are compared only when the result is 1; the defaults are what
  // a zero-filled record keeps when the keyword is absent.
  int64_t torlarate = 0;
  int32_t block_based = 0;
  std::vector<std::string> log = {};  // lines that must appear in the log
};

// Exactly kMaxPartNameLength characters, the longest name accepted; one more character makes the
// refused case. It must stay above kCases, which copies it during initialization.
const std::string k36(36, 'n');

// Some rows depend on exact lengths. "partition: cache 8 1" is 20 characters, so 235 blanks fill
// the 255 that one read takes: the line feed then arrives alone as an empty line, or the text that
// follows is read as a new line. The flag 4294967297 is 2^32 + 1 and keeps only its low 32 bits,
// 1. The row with a zero byte passes its length, 21 + 1 + 20 + 24 = 66, because a string built
// from the bare literal would end at that byte.
const ParseCase kCases[] = {
    {"no partition line", "config_version 1\nblock_based: 1\n", 0, {}, 0, 0, {"load config file failed!\n"}},
    {"empty file", "", 0, {}, 0, 0, {"load config file failed!\n"}},
    {"sizes in bytes, flags as written",
     "config_version 2\npartition: system 1536 1\npartition: userdata 0 1\n",
     1,
     {{"system", 1536 * kMiB, 1}, {"userdata", 0, 1}},
     0,
     0,
     {"ParseConfigFile: configfile version : 2\n", "ParseFileLine:: partition_num:2\n",
      "ParseConfigFile: partname:           system , partsize: 1610612736 , backupflag: 1\n"}},
    {"runs of blanks are one separator", "  partition:   cache    256     0  \npartition: userdata 0 1\n", 1,
     {{"cache", 256 * kMiB, 0}, {"userdata", 0, 1}}},
    {"switches", "system_torlarate: 64\nblock_based: 1\npartition: userdata 0 1\n", 1, {{"userdata", 0, 1}}, 64, 1,
     {"ParseConfigFile: system_torlarate : 64\n", "ParseConfigFile: block_based : 1\n"}},
    // The last line of a file without a line feed keeps its last character.
    {"last line without line feed keeps its value", "partition: userdata 0 1\nblock_based: 1", 1,
     {{"userdata", 0, 1}}, 0, 1},
    {"last partition line without line feed keeps its flag", "partition: userdata 0 1", 1, {{"userdata", 0, 1}}},
    {"carriage return stays on the last token; numbers still read",
     "config_version 1\r\npartition: cache 256 0\r\npartition: userdata 0 1\r\n", 1,
     {{"cache", 256 * kMiB, 0}, {"userdata", 0, 1}}, 0, 0, {"ParseConfigFile: configfile version : 1\r\n"}},
    {"keyword with a capital letter is not counted", "Partition: cache 256 0\n", 0, {}, 0, 0,
     {"load config file failed!\n"}},
    {"keyword with a capital letter is logged and ignored", "Partition: cache 256 0\npartition: userdata 0 1\n", 1,
     {{"userdata", 0, 1}}, 0, 0, {"ParseConfigFile: invalid command line!\n"}},
    {"a tab belongs to its token", "partition:\tcache 1 1\npartition: a\tb 1 1\npartition: userdata 0 1\n", 1,
     {{"a\tb", kMiB, 1}, {"userdata", 0, 1}}, 0, 0, {"ParseConfigFile: invalid command line!\n"}},
    {"letters as size give 0, flag cut to 32 bits, tokens after the flag ignored",
     "partition: cache abc 4294967297 more tokens\npartition: misc 12x -1\npartition: userdata 0 1\n", 1,
     {{"cache", 0, 1}, {"misc", 12 * kMiB, -1}, {"userdata", 0, 1}}},
    {"tokenless lines are passed over silently", "\n   \npartition: userdata 0 1\n\n", 1, {{"userdata", 0, 1}}},
    {"a name of 36 characters", "partition: " + k36 + " 1 1\npartition: userdata 0 1\n", 1,
     {{k36, kMiB, 1}, {"userdata", 0, 1}}},
    {"config_version without a value", "config_version\npartition: userdata 0 1\n", 0, {}, 0, 0,
     {"ParseConfigFile: configfile version : (null)\n", "ParseConfigFile: error options!\n"}},
    {"partition without a name", "partition:\npartition: userdata 0 1\n", 0, {}, 0, 0,
     {"ParseConfigFile: error options!\n"}},
    {"partition without a size", "partition: cache\npartition: userdata 0 1\n", 0, {}, 0, 0,
     {"ParseConfigFile: error options!\n"}},
    {"partition without a backup flag", "partition: cache 256\npartition: userdata 0 1\n", 0, {}, 0, 0,
     {"ParseConfigFile: error options!\n"}},
    {"system_torlarate without a value", "system_torlarate:\npartition: userdata 0 1\n", 0, {}, 0, 0,
     {"ParseConfigFile: error options!\n"}},
    {"block_based without a value", "partition: userdata 0 1\nblock_based:   \n", 0, {}, 0, 0,
     {"ParseConfigFile: error options!\n"}},
    {"a name of 37 characters", "partition: " + k36 + "x 1 1\npartition: userdata 0 1\n", 0, {}, 0, 0,
     {"ParseConfigFile: error options!\n"}},
    {"a name with a slash", "partition: ../../etc/passwd 1 1\npartition: userdata 0 1\n", 0, {}, 0, 0,
     {"ParseConfigFile: error options!\n"}},
    {"the name .", "partition: . 1 1\npartition: userdata 0 1\n", 0, {}, 0, 0, {"ParseConfigFile: error options!\n"}},
    {"the name ..", "partition: .. 1 1\npartition: userdata 0 1\n", 0, {}, 0, 0,
     {"ParseConfigFile: error options!\n"}},
    {"a line of exactly 255 characters",
     "partition: cache 8 1" + std::string(235, ' ') + "\npartition: userdata 0 1\n", 1,
     {{"cache", 8 * kMiB, 1}, {"userdata", 0, 1}}},
    // Past 255 bytes a line goes on as a line of its own.
    {"a longer line is read in pieces",
     "partition: cache 8 1" + std::string(235, ' ') + "partition: misc 4 0\npartition: userdata 0 1\n", 1,
     {{"cache", 8 * kMiB, 1}, {"misc", 4 * kMiB, 0}, {"userdata", 0, 1}}},
    {"text after a zero byte on a line is not seen",
     std::string("partition: cache 8 1\n\0partition: misc 4 0\npartition: userdata 0 1\n", 66), 1,
     {{"cache", 8 * kMiB, 1}, {"userdata", 0, 1}}},
};

class ParseConfig : public testing::Test {
 protected:
  // Every call gives the same path, so a text has to be parsed before the next one is written.
  std::string Write(const std::string& content) {
    std::string path = dir_ / "layout.cfg";
    testsupport::WriteFile(path, content);
    return path;
  }
  TempDir dir_;
};

TEST_F(ParseConfig, Table) {
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string path = Write(c.content);
    // A new record for each case: a block_based of 1 left from one row would otherwise show up in
    // the next row that does not mention it.
    Record record;
    // The parser returns 0 or 1, so -1 can match no row if the call did not take place.
    int result = -1;
    std::string log = CaptureLog([&] { result = ParseConfigFile(&record.gpt, path.c_str()); });
    EXPECT_EQ(result, c.result) << log;
    // rfind at position 0 tests for a prefix. Both lines are logged before the first line of the
    // file is read, so rows that fail have them too.
    EXPECT_EQ(log.rfind("ParseConfigFile : entry!\nParseFileLine :: entry!\n", 0), 0u) << log;
    for (const std::string& line : c.log) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    if (c.result != 1) continue;
    // Fatal, because the loop below indexes configItems by the expected count and could run past a
    // shorter array.
    ASSERT_EQ(record.gpt.partition_num, c.items.size());
    for (size_t i = 0; i < c.items.size(); ++i) {
      SCOPED_TRACE(i);
      const PartConfigItem& item = record.gpt.configItems[i];
      EXPECT_EQ(std::string(item.partname), c.items[i].name);
      EXPECT_EQ(item.part_size, c.items[i].bytes);
      EXPECT_EQ(item.backup_flag, c.items[i].backup);
      // The parser does not write these two members; they are 0 because the array comes from
      // calloc.
      EXPECT_EQ(item.restore_flag, 0);
      EXPECT_EQ(item.config_index, 0);
    }
    EXPECT_EQ(record.gpt.system_torlarate, c.torlarate);
    EXPECT_EQ(record.gpt.block_based, c.block_based);
  }
}

// Comparing the whole log also fixes the order of its lines and rules out extra ones. The
// partition count comes before the version, although the version is on the file's first line,
// because the counting pass ends before the parse pass starts.
TEST_F(ParseConfig, WholeLogOfAGoodFile) {
  std::string path = Write(
      "config_version 1.0\n"
      "partition: uboot 4 1\n"
      "bogus line\n"
      "system_torlarate: -3\n"
      "partition: userdata 0 1\n");
  Record record;
  std::string log = CaptureLog([&] { EXPECT_EQ(ParseConfigFile(&record.gpt, path.c_str()), 1); });
  EXPECT_EQ(log,
            "ParseConfigFile : entry!\n"
            "ParseFileLine :: entry!\n"
            "ParseFileLine:: partition_num:2\n"
            "ParseConfigFile: configfile version : 1.0\n"
            "ParseConfigFile: partname:            uboot , partsize:    4194304 , backupflag: 1\n"
            "ParseConfigFile: invalid command line!\n"
            "ParseConfigFile: system_torlarate : -3\n"
            "ParseConfigFile: partname:         userdata , partsize:          0 , backupflag: 1\n");
  EXPECT_EQ(record.gpt.system_torlarate, -3);

  // The same record printed again, now with the size padded to 16 places instead of 10.
  log = CaptureLog([&] { DisplayConfigFile(&record.gpt); });
  EXPECT_EQ(log,
            "~~~~~~~~~~~~DisplayConfigFile~~~~~~~~~~~~~~\n"
            "partition item:           uboot     part_size:         4194304     backup_flag:1 \n"
            "partition item:        userdata     part_size:               0     backup_flag:1 \n"
            "~~~~~~~~~~~DisplayConfigFile~~~~~~~~~~~~~~~\n");
}

TEST_F(ParseConfig, MissingFile) {
  std::string path = dir_ / "absent.cfg";
  Record record;
  std::string log = CaptureLog([&] { EXPECT_EQ(ParseConfigFile(&record.gpt, path.c_str()), 0); });
  EXPECT_EQ(log, "ParseConfigFile : entry!\nCannot open file " + path + " No such file or directory\n");
  // The open fails before the record is touched, so there is no array to release.
  EXPECT_EQ(record.gpt.configItems, nullptr);
}

// Members set before a failure keep their values; a second parse replaces
// the array of the first (the sanitizer build reports a leak otherwise).
TEST_F(ParseConfig, FailureKeepsWhatWasReadAndReparseReplacesTheArray) {
  Record record;
  std::string good = Write("partition: a 1 1\npartition: userdata 0 1\n");
  CaptureLog([&] { ASSERT_EQ(ParseConfigFile(&record.gpt, good.c_str()), 1); });
  // The counting pass finds three partition lines and sets partition_num to 3 before any is
  // parsed. Then block_based becomes 7, b fills entry 0, and "partition: c" stops the parse for
  // want of a size and a flag.
  std::string bad = Write("block_based: 7\npartition: b 2 0\npartition: c\npartition: userdata 0 1\n");
  CaptureLog([&] { EXPECT_EQ(ParseConfigFile(&record.gpt, bad.c_str()), 0); });
  EXPECT_EQ(record.gpt.block_based, 7);
  ASSERT_EQ(record.gpt.partition_num, 3u);
  EXPECT_STREQ(record.gpt.configItems[0].partname, "b");
  // The token count is checked before the entry is written, so the refused c leaves entry 1 as
  // calloc made it.
  EXPECT_STREQ(record.gpt.configItems[1].partname, "");
}

// A directory opens but cannot be read: not a configuration.
TEST_F(ParseConfig, UnreadableFileIsNotAnEmptyConfiguration) {
  Record record;
  std::string log = CaptureLog([&] { EXPECT_EQ(ParseConfigFile(&record.gpt, dir_.path().c_str()), 0); });
  // The return value alone would not tell the cases apart, since a file without partitions gives 0
  // as well; the message shows that the read error was noticed.
  EXPECT_NE(log.find("ParseConfigFile: read error"), std::string::npos) << log;
}

}  // namespace

// A layout is named, in the record of a repartition under way, by what it
// says: the same layout written otherwise is the same layout, and any
// change of a partition, a size, a flag or an option is another one.
TEST_F(ParseConfig, LayoutIsNamedByWhatItSays) {
  // Parses a text into a record of its own and gives the CRC of that record, taken before the
  // record releases its array on return.
  auto crc_of = [&](const std::string& content) {
    Record record;
    int result = 0;
    (void)CaptureLog([&] { result = ParseConfigFile(&record.gpt, Write(content).c_str()); });
    // Not an ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(result, 1) << content;
    return LayoutMeaningCRC(&record.gpt);
  };
  const std::string base = "config_version 1\npartition: uboot 4 1\npartition: cache 8 0\npartition: userdata 0 1\n";
  const uint32_t crc = crc_of(base);
  // The parser drops each of these differences: the comment line is logged as invalid and skipped,
  // number reading stops at the carriage return, the version is only logged, runs of blanks
  // separate like one, and an option set to 0 equals one left out.
  const std::string same[] = {
      "# the phone's layout\n" + base,
      "config_version 1\r\npartition: uboot 4 1\r\npartition: cache 8 0\r\npartition: userdata 0 1\r\n",
      "config_version 2\npartition:   uboot 4  1\npartition: cache 8 0\n\n  partition: userdata 0 1\n",
      base + "block_based: 0\n",
      base + "system_torlarate: 0\n",
  };
  for (const std::string& text : same) EXPECT_EQ(crc_of(text), crc) << text;
  // Each text differs from the base in one respect: a size, a flag, the order of two partitions,
  // an added partition, or one of the two options. The order counts because partitions are listed
  // in disk order.
  const std::string other[] = {
      "config_version 1\npartition: uboot 5 1\npartition: cache 8 0\npartition: userdata 0 1\n",
      "config_version 1\npartition: uboot 4 0\npartition: cache 8 0\npartition: userdata 0 1\n",
      "config_version 1\npartition: cache 8 0\npartition: uboot 4 1\npartition: userdata 0 1\n",
      "config_version 1\npartition: uboot 4 1\npartition: extra 8 0\npartition: cache 8 0\npartition: userdata 0 1\n",
      base + "block_based: 1\n",
      base + "system_torlarate: 64\n",
  };
  for (const std::string& text : other) EXPECT_NE(crc_of(text), crc) << text;
}
