/*
 * Checks the reading, setting and clearing of the progress flag against real files in a temporary
 * directory. The fixture runs a call with its log captured, so a test can compare the return
 * value, the flag, the exact log text and what is left on disk. Table-driven cases feed file
 * contents both to the line parser and to a full read, which have to agree. The later tests
 * provoke failures through a length limit, a file size limit and missing permissions, and change
 * process-wide state that has to be put back. The last one lets a second thread read while the
 * flag is rewritten.
 */
#include "repart_flag.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "log_capture.h"
#include "testsupport.h"

namespace {

using testsupport::ReadFile;
using log_capture::CaptureLog;
using testsupport::TempDir;
using testsupport::WriteFile;

// False on any failure of stat, so a path that cannot be reached counts as absent too.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class RepartFlag : public testing::Test {
 protected:
  std::string flag_file() const { return dir_ / ".repart_flag_file"; }
  // The result starts at -1, which the function does not return, so a call that did not take place
  // cannot pass for a 0 or a 1. `log` is overwritten, not appended to, and can be reused from call
  // to call.
  int Call(const std::string& dir, unsigned mode, int32_t* flag, std::string* log = nullptr) {
    int result = -1;
    std::string out = CaptureLog([&] { result = GetRepartFlagFromBackdir(dir.c_str(), mode, flag); });
    if (log) *log = out;
    return result;
  }
  TempDir dir_;
};

TEST_F(RepartFlag, AbsentFileMeansNoRepartition) {
  // 7 is a value that a read does not store, so a later 0 shows that the flag was written and a
  // later 7 that it was left alone.
  int32_t flag = 7;
  std::string log;
  EXPECT_EQ(Call(dir_.path(), REPART_FLAG_READ, &flag, &log), 1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(log, "GetRepartFlagFromBackdir: repart_flag_file = " + flag_file() + "\nmode=2\ncan't open file " +
                     flag_file() + ": [2] No such file or directory!\n");
  EXPECT_FALSE(Exists(flag_file()));
}

TEST_F(RepartFlag, SetClearRead) {
  int32_t flag = 7;
  std::string log;
  EXPECT_EQ(Call(dir_.path(), REPART_FLAG_SET, &flag, &log), 1);
  EXPECT_EQ(flag, 7);
  // Two line feeds end the log: the line written carries its own, and the log format adds another.
  EXPECT_EQ(log, "GetRepartFlagFromBackdir: repart_flag_file = " + flag_file() +
                     "\nmode=1\nfputs repart_flag=1\n\n");
  EXPECT_EQ(ReadFile(flag_file()), "repart_flag=1\n");
  EXPECT_EQ(Call(dir_.path(), REPART_FLAG_READ, &flag, &log), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_NE(log.find("fgets buffer = repart_flag=1\n"), std::string::npos) << log;

  EXPECT_EQ(Call(dir_.path(), REPART_FLAG_CLEAR, &flag), 1);
  EXPECT_EQ(ReadFile(flag_file()), "repart_flag=0\n");
  EXPECT_EQ(Call(dir_.path(), REPART_FLAG_READ, &flag), 1);
  EXPECT_EQ(flag, 0);
  // Nothing but the flag file is left in the directory.
  EXPECT_EQ(testsupport::Run("ls -A " + dir_.path()).out, ".repart_flag_file\n");
}

TEST_F(RepartFlag, FileTakesTheProcessDefaultPermissions) {
  // The file is created with mode 0666, and 0666 without the bits of 027 gives 0640. The rename
  // keeps the mode of the temporary file. The mask belongs to the whole process, so it is restored
  // before the first ASSERT that could leave the test.
  mode_t old = umask(027);
  int32_t flag = 0;
  EXPECT_EQ(Call(dir_.path(), REPART_FLAG_SET, &flag), 1);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(flag_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(RepartFlag, ReadFromContents) {
  // Contents with a zero byte need an explicit length, as a plain literal would end at that byte:
  // 1 + 13 + 1 = 15 characters.
  struct Case {
    const char* what;
    std::string content;
    int result;
    int32_t flag;
  } cases[] = {
      {"set line", "repart_flag=1\n", 1, 1},
      {"cleared line", "repart_flag=0\n", 1, 0},
      {"no line feed: the last character is dropped", "repart_flag=1", 1, 0},
      {"further digits: substring match", "repart_flag=12\n", 1, 1},
      {"text around it", "x repart_flag=1 y\n", 1, 1},
      {"only the first line counts", "repart_flag=0\nrepart_flag=1\n", 1, 0},
      {"only 63 characters are read", std::string(55, 'x') + "repart_flag=1\n", 1, 0},
      {"garbage", "garbage\n", 1, 0},
      {"lone line feed", "\n", 1, 0},
      {"zero byte", std::string("\0repart_flag=1\n", 15), 1, 0},
      {"empty file", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(flag_file(), c.content);
    int32_t flag = 7;
    EXPECT_EQ(Call(dir_.path(), REPART_FLAG_READ, &flag), c.result);
    if (c.result) {
      EXPECT_EQ(flag, c.flag);
    }
  }
}

// What the first line says, from the start of the file; the read of a flag
// file with that content logs the same text and gives the same flag.
TEST_F(RepartFlag, FirstLineInterpretation) {
  // The limit in numbers: 49 + 13 + 1 = 63 characters just fit, and the character dropped is the
  // line feed. With 50 in front, the first 63 bytes end at the "1", which is dropped in its place,
  // and the flag reads 0. In "ab" before a zero byte, the "b" is the last character and goes,
  // leaving "a".
  struct Case {
    const char* what;
    std::string head;
    bool readable;
    std::string text;  // as logged after "fgets buffer = "
    int32_t flag;
  } cases[] = {
      {"set line", "repart_flag=1\n", true, "repart_flag=1", 1},
      {"cleared line", "repart_flag=0\n", true, "repart_flag=0", 0},
      {"no line feed: the last character is dropped", "repart_flag=1", true, "repart_flag=", 0},
      {"no line feed, one character more", "repart_flag=1x", true, "repart_flag=1", 1},
      {"further digits: substring match", "repart_flag=12\n", true, "repart_flag=12", 1},
      {"carriage return stays", "repart_flag=1\r\n", true, "repart_flag=1\r", 1},
      {"only the first line counts", "repart_flag=0\nrepart_flag=1\n", true, "repart_flag=0", 0},
      {"63 characters with the line feed", std::string(49, 'x') + "repart_flag=1\n", true,
       std::string(49, 'x') + "repart_flag=1", 1},
      {"64 characters: the 63rd is dropped", std::string(50, 'x') + "repart_flag=1\n", true,
       std::string(50, 'x') + "repart_flag=", 0},
      {"far past 63 characters", std::string(55, 'x') + "repart_flag=1\n", true,
       std::string(55, 'x') + "repart_", 0},
      {"lone line feed", "\n", true, "", 0},
      {"zero byte first", std::string("\0repart_flag=1\n", 15), true, "", 0},
      {"zero byte inside", std::string("ab\0repart_flag=1\n", 17), true, "a", 0},
      {"empty file", "", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RepartFlagLine line{"unset", 7};
    ASSERT_EQ(ParseRepartFlagLine(c.head, &line), c.readable);
    if (c.readable) {
      EXPECT_EQ(line.text, c.text);
      EXPECT_EQ(line.flag, c.flag);
    }

    WriteFile(flag_file(), c.head);
    int32_t flag = 7;
    std::string log;
    EXPECT_EQ(Call(dir_.path(), REPART_FLAG_READ, &flag, &log), c.readable ? 1 : 0);
    // The comparison starts at the mode line and runs to the end of the log, so for an empty file
    // it also proves that nothing more is logged.
    std::string logged = "\nmode=2\n";
    if (c.readable) {
      logged += "fgets buffer = " + c.text + "\n";
      EXPECT_EQ(flag, c.flag);
    } else {
      EXPECT_EQ(flag, 7);
    }
    EXPECT_EQ(log.substr(log.find("\nmode=2\n")), logged);
  }
}

TEST_F(RepartFlag, Refusals) {
  int32_t flag = 7;
  std::string log;
  log = CaptureLog([&] { EXPECT_EQ(GetRepartFlagFromBackdir(dir_.path().c_str(), REPART_FLAG_READ, nullptr), 0); });
  EXPECT_EQ(log, "GetRepartFlagFromBackdir : repart_flag = NULL\n");
  // Called directly, because the fixture's helper takes a std::string, which cannot carry a null
  // pointer.
  log = CaptureLog([&] { EXPECT_EQ(GetRepartFlagFromBackdir(nullptr, REPART_FLAG_SET, &flag), 0); });
  EXPECT_EQ(log, "GetRepartFlagFromBackdir: no backup directory!\n");
  EXPECT_EQ(Call("", REPART_FLAG_SET, &flag), 0);
  EXPECT_FALSE(Exists("/.repart_flag_file"));

  // An unknown mode passes the argument checks, so path and mode are logged before it is refused,
  // and no file is touched.
  EXPECT_EQ(Call(dir_.path(), 3, &flag, &log), 0);
  EXPECT_EQ(log, "GetRepartFlagFromBackdir: repart_flag_file = " + flag_file() + "\nmode=3\n");
  EXPECT_EQ(flag, 7);
  EXPECT_FALSE(Exists(flag_file()));

  std::string absent = dir_ / "absent";
  EXPECT_EQ(Call(absent, REPART_FLAG_SET, &flag, &log), 0);
  EXPECT_NE(log.find("can't open or create file " + absent + "/.repart_flag_file: No such file or directory!\n"),
            std::string::npos)
      << log;

  // A backup "directory" that is a file: any open error but ENOENT fails a read.
  WriteFile(dir_ / "plain", "x");
  EXPECT_EQ(Call(dir_ / "plain", REPART_FLAG_READ, &flag, &log), 0);
  EXPECT_NE(log.find(": [20] Not a directory!\n"), std::string::npos) << log;
  // A flag file that cannot be read.
  ASSERT_EQ(mkdir(flag_file().c_str(), 0755), 0);
  // Opening a directory for reading succeeds and the read then fails, which reaches the read error
  // branch even as root, whom file permissions would not stop.
  EXPECT_EQ(Call(dir_.path(), REPART_FLAG_READ, &flag), 0);
}

// The directory, "/" and the 17-character name fit in 255 characters.
TEST_F(RepartFlag, DirectoryLengthLimit) {
  // 237 + 1 + 17 = 255 characters, which with the closing NUL fill the 256-byte path buffer; 238
  // is one too many.
  for (size_t length : {237u, 238u}) {
    SCOPED_TRACE(length);
    std::string dir = dir_.path() + "/";
    // The temporary directory's path must be shorter than the wanted length, or the unsigned
    // subtraction wraps around.
    dir += std::string(length - dir.size(), 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    int32_t flag = 0;
    std::string log;
    EXPECT_EQ(Call(dir, REPART_FLAG_SET, &flag, &log), length == 237 ? 1 : 0) << log;
    EXPECT_EQ(Exists(dir + "/.repart_flag_file"), length == 237);
  }
}

TEST_F(RepartFlag, TrailingSlashKept) {
  int32_t flag = 0;
  std::string log;
  EXPECT_EQ(Call(dir_.path() + "/", REPART_FLAG_SET, &flag, &log), 1);
  EXPECT_NE(log.find("repart_flag_file = " + dir_.path() + "//.repart_flag_file\n"), std::string::npos);
  EXPECT_EQ(ReadFile(flag_file()), "repart_flag=1\n");
}

// A write that fails part way leaves the old line in place: a file size
// limit of 5 bytes lets the new line start and then stops it.
TEST_F(RepartFlag, FailedWriteKeepsTheOldLine) {
  WriteFile(flag_file(), "repart_flag=1\n");
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered, so an ordinary user can raise it again.
  small.rlim_cur = 5;
  // The default action of SIGXFSZ ends the process; ignored, it leaves the write to report the
  // failure.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int32_t flag = 0;
  // Not captured: the capture file would be limited too. Standard output
  // is flushed only once the limit is lifted.
  fflush(stdout);
  int result = GetRepartFlagFromBackdir(dir_.path().c_str(), REPART_FLAG_CLEAR, &flag);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, old_handler);
  fflush(stdout);
  EXPECT_EQ(result, 0);
  // The 5 bytes that fit went to the temporary file, which is removed without being renamed, so
  // the old line was not touched.
  EXPECT_EQ(ReadFile(flag_file()), "repart_flag=1\n");
  EXPECT_EQ(testsupport::Run("ls -A " + dir_.path()).out, ".repart_flag_file\n");
  EXPECT_EQ(Call(dir_.path(), REPART_FLAG_READ, &flag), 1);
  EXPECT_EQ(flag, 1);
}

// A directory the tool may not write to: the set fails and the file keeps
// its line. As root, the permission check runs as an unprivileged user.
TEST_F(RepartFlag, UnwritableDirectory) {
  WriteFile(flag_file(), "repart_flag=0\n");
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  // Changes the user for file access checks alone, and for this thread alone. When the test does
  // not run as root the call has no effect, and mode 0555 already denies the owner.
  int previous = setfsuid(65534);
  int32_t flag = 0;
  std::string log;
  int result = Call(dir_.path(), REPART_FLAG_SET, &flag, &log);
  setfsuid(previous);
  // Write permission has to return before entries in the directory can be removed by an ordinary
  // user.
  chmod(dir_.path().c_str(), 0755);
  EXPECT_EQ(result, 0);
  EXPECT_NE(log.find("can't open or create file " + flag_file() + ": Permission denied!\n"), std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(flag_file()), "repart_flag=0\n");
}

// Whoever opens the flag file while it is being set and cleared finds one
// whole line, never an empty or partly written file.
TEST_F(RepartFlag, ReaderAlwaysSeesAWholeLine) {
  int32_t flag = 0;
  // The file must exist before the reader starts, since an absent one would read as empty and
  // count as bad.
  ASSERT_EQ(Call(dir_.path(), REPART_FLAG_CLEAR, &flag), 1);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::string path = flag_file();
  std::thread reader([&] {
    while (!done) {
      // Opened anew on each pass to meet the current file; a stream opened before a rename goes on
      // reading the old file, which is still whole.
      std::ifstream in(path, std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      std::string text = content.str();
      if (text != "repart_flag=0\n" && text != "repart_flag=1\n") ++bad;
      ++reads;
    }
  });
  std::string log = CaptureLog([&] {
    // Even passes set the flag and odd ones clear it, so the content changes with each call.
    for (int i = 0; i < 200; ++i) GetRepartFlagFromBackdir(dir_.path().c_str(), i % 2 ? 0 : 1, &flag);
  });
  done = true;
  // The thread uses local variables of this test by reference, so it must end before they do.
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  // Without at least one read, a count of zero bad reads would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
