// Block access on image files (which cannot tell their block size: 512)
// and the by-name link rebuild with stand-in programs and directories.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "device.h"
#include "gpt_save.h"
#include "gpt_test_util.h"
#include "testsupport.h"

namespace {

using gpttest::LogCapture;
using testsupport::TempDir;

// GetBlockSize logs this on a regular file, where its ioctl fails with ENOTTY. Read and
// GetDiskSize both ask for the block size, so their expected output contains the line too.
const char kNoIoctl[] = "<ts>GetBlockSize error! errno = Inappropriate ioctl for device\n";

// Each test gets a fresh 64-block file and one read-write descriptor. Read and Write work from
// that descriptor's current offset, so the tests seek before each transfer.
class GptImageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "disk.img";
    std::string pattern(64 * 512, '\0');
    // 512 * 31 is a multiple of 256, so without i / 512 every block would hold the same bytes.
    // With it, block k starts with the value k (byte 1024 is 2), and a read from the wrong block
    // shows.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 31 + i / 512);
    testsupport::WriteFile(path_, pattern);
    fd_ = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }
  // Seeking by 0 from SEEK_CUR reports the offset without moving it.
  off_t Position() { return lseek(fd_, 0, SEEK_CUR); }

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(GptImageFile, ReadMovesWholeBlocks) {
  // `advance` is the count rounded up to whole 512-byte blocks, and at least one block: 92 and 0
  // both move 512 bytes, 513 moves 1024. The numBlocks line is expected only when a single block
  // is enough.
  struct Case {
    uint32_t count;
    bool oneBlockLine;
    off_t advance;
  } cases[] = {{92, true, 512}, {512, true, 512}, {0, true, 512}, {513, false, 1024}, {16384, false, 16384}};
  std::string file = testsupport::ReadFile(path_);
  for (const Case& c : cases) {
    ASSERT_EQ(lseek(fd_, 1024, SEEK_SET), 1024);
    // The 16 bytes behind the count are a guard. A count of 92 takes 512 bytes from the file, and
    // the other 420 must not reach the caller's buffer.
    std::string buf(c.count + 16, '\x77');
    LogCapture log;
    EXPECT_EQ(Read(buf.data(), c.count, fd_), static_cast<int32_t>(c.count));
    std::string want = "<ts>Read enter!\n" + std::string(kNoIoctl);
    if (c.oneBlockLine) want += "<ts>Read :: numBlocks = 1\n";
    EXPECT_EQ(log.Stdout(), want) << c.count;
    EXPECT_EQ(Position(), 1024 + c.advance) << c.count;
    EXPECT_EQ(buf.substr(0, c.count), file.substr(1024, c.count)) << c.count;
    EXPECT_EQ(buf.substr(c.count), std::string(16, '\x77')) << "wrote past the count " << c.count;
  }
}

TEST_F(GptImageFile, ShortReadIsAFailure) {
  // 700 bytes: the second block is cut short. Its first 92 bytes are there,
  // but a block that was not read whole is never reported as read.
  ASSERT_EQ(ftruncate(fd_, 700), 0);
  char buf[1024];
  for (uint32_t count : {92u, 512u, 1024u}) {
    ASSERT_EQ(lseek(fd_, 512, SEEK_SET), 512);
    EXPECT_EQ(Read(buf, count, fd_), -1) << count;
  }
  ASSERT_EQ(lseek(fd_, 700, SEEK_SET), 700);
  EXPECT_EQ(Read(buf, 0, fd_), -1);  // at the end: not even one block
  // Block 0 is still whole in the 700-byte file, so the same descriptor reads again after the
  // failures.
  ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
  EXPECT_EQ(Read(buf, 92, fd_), 92);
}

TEST_F(GptImageFile, WriteZeroFillsTheLastBlock) {
  // `blocks` is the count rounded up, at least one: 2688 bytes are 5.25 blocks, so 6 are written
  // and the last 384 bytes are zeros. A count of 0 still clears a whole block. The return value is
  // the count, without the padding.
  struct Case {
    uint32_t count;
    uint32_t blocks;
  } cases[] = {{100, 1}, {512, 1}, {16384, 32}, {2688, 6}, {0, 1}};
  for (const Case& c : cases) {
    std::string data(c.count, '\0');
    // The data runs from 0x41 to 0x57 and is never zero, so it can't be mistaken for the padding.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(0x41 + i % 23);
    // Read again for each case, because the earlier cases have already changed the file. Comparing
    // whole files also catches a write outside the expected blocks.
    std::string before = testsupport::ReadFile(path_);
    ASSERT_EQ(lseek(fd_, 2048, SEEK_SET), 2048);
    EXPECT_EQ(Write(data.data(), c.count, fd_), static_cast<int32_t>(c.count));
    EXPECT_EQ(Position(), 2048 + 512 * c.blocks);
    std::string after = testsupport::ReadFile(path_);
    std::string want = before;
    want.replace(2048, 512 * c.blocks, data + std::string(512 * c.blocks - c.count, '\0'));
    EXPECT_EQ(after, want) << c.count;
  }
}

TEST_F(GptImageFile, FailedAndShortWritesAreFailures) {
  int ro = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  char block[512] = {1};
  {
    LogCapture log;
    EXPECT_EQ(Write(block, sizeof block, ro), -1);
    log.Stdout();
    EXPECT_EQ(log.Stderr(), "write error:: Bad file descriptor\n");
  }
  close(ro);

  // A write that the file size limit cuts after 100 bytes: the call moves
  // 100 bytes and the transfer has failed; nothing more is tried.
  std::string before = testsupport::ReadFile(path_);
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ kills the process when a write starts at the limit. Ignored, such a write
  // fails with EFBIG instead.
  sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old;
  // The file is 32768 bytes long, so the limit is 32868 and a 512-byte write at the end has room
  // for 100 bytes.
  limit.rlim_cur = before.size() + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  ASSERT_EQ(lseek(fd_, static_cast<off_t>(before.size()), SEEK_SET), static_cast<off_t>(before.size()));
  LogCapture log;
  int32_t n = Write(block, sizeof block, fd_);
  // The limit and the signal handler belong to the whole process, so both are put back before the
  // checks and the later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  log.Stdout();
  EXPECT_EQ(n, -1);
  // A short write sets no errno and gets no error line. A second attempt at the limit would have
  // failed and logged one.
  EXPECT_EQ(log.Stderr(), "");
  EXPECT_EQ(testsupport::ReadFile(path_).size(), before.size() + 100);
}

TEST_F(GptImageFile, SizeAndBlockSizeFallBackToTheFile) {
  {
    LogCapture log;
    EXPECT_EQ(GetBlockSize(fd_), 512);
    EXPECT_EQ(log.Stdout(), kNoIoctl);
  }
  // Sectors are the bytes divided by 512, rounded down: 32868 gives 64 and 300 gives 0, both with
  // the warning. An empty file is a multiple of 512 and gives none.
  struct Case {
    off_t bytes;
    int64_t sectors;
    bool warn;
  } cases[] = {{64 * 512, 64, false}, {64 * 512 + 100, 64, true}, {300, 0, true}, {0, 0, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(ftruncate(fd_, c.bytes), 0);
    LogCapture log;
    EXPECT_EQ(GetDiskSize(fd_), c.sectors);
    std::string want = "<ts>GetDiskSize enter!\n<ts>GetDiskSize error\n<ts>b = 0\n" +
                       std::string(kNoIoctl) + "<ts>GetDiskSize all failed!\n";
    if (c.warn) want += "<ts>Warning: File size is not a multiple of 512 bytes! Misbehavior is likely!\n";
    want += "<ts>sectors = " + std::to_string(c.sectors) + "\n";
    EXPECT_EQ(log.Stdout(), want) << c.bytes;
  }
}

TEST(GptDevice, OpenAndCloseFailures) {
  GPTData d{};
  {
    LogCapture log;
    EXPECT_EQ(OpenForRead(&d, "/nonexistent/disk"), 0);
    EXPECT_EQ(log.Stdout(),
              "<ts>OpenForRead enter!\n<ts>can't open /nonexistent/disk, No such file or directory\n");
    // A failed open stores -1, so the record never names a descriptor that isn't its own.
    EXPECT_EQ(d.fd, -1);
  }
  {
    LogCapture log;
    Close(-1);
    EXPECT_EQ(log.Stdout(), "<ts>Close enter!\n<ts>Close device error : Bad file descriptor\n");
  }
  TempDir dir;
  gpttest::MakeImage(dir / "disk.img", 4096);
  EXPECT_EQ(OpenForRead(&d, (dir / "disk.img").c_str()), 1);
  EXPECT_GE(d.fd, 0);
  // Despite its name, OpenForRead opens the disk for writing as well.
  EXPECT_EQ(fcntl(d.fd, F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_EQ(fcntl(d.fd, F_GETFD) & FD_CLOEXEC, 0) << "the child programs inherit the disk descriptor";
  LogCapture log;
  Close(d.fd);
  EXPECT_EQ(log.Stdout(), "<ts>Close enter!\n");
}

// The link rebuild with a stand-in wrapper and directory.
class GptByNameLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rebuild leaves the process in the by-name directory, so the starting directory is kept
    // for TearDown. With a null buffer getcwd allocates the string, which has to be freed.
    char* cwd = getcwd(nullptr, 0);
    cwd_ = cwd;
    free(cwd);
    byName_ = dir_ / "by-name";
    ASSERT_EQ(mkdir(byName_.c_str(), 0755), 0);
    // Four kinds of entry have to go: a live link, a dangling one, a plain file and an empty
    // directory.
    ASSERT_EQ(symlink("/dev/null", (byName_ + "/system").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/node", (byName_ + "/gone").c_str()), 0);
    testsupport::WriteFile(byName_ + "/file", "x");
    ASSERT_EQ(mkdir((byName_ + "/emptydir").c_str(), 0755), 0);
  }
  // Members are destroyed after TearDown, so the process has left the directory before dir_ goes.
  void TearDown() override { ASSERT_EQ(chdir(cwd_.c_str()), 0); }
  // The script first writes its argument count to `args`, outside the by-name directory, which
  // shows whether it ran and how it was called.
  void Wrapper(const std::string& body) {
    wrapper_ = dir_ / "path_wrapper";
    testsupport::WriteFile(wrapper_, "#!/bin/sh\necho \"$#\" > " + dir_.path() + "/args\n" + body + "\n");
    chmod(wrapper_.c_str(), 0644);  // made executable by the run itself
  }
  std::string Listing() { return testsupport::Run("ls -A '" + byName_ + "'").out; }

  TempDir dir_;
  std::string cwd_, byName_, wrapper_;
};

TEST_F(GptByNameLinks, RemovesEveryEntryAndRunsTheWrapper) {
  Wrapper("ln -s /dev/zero userdata");
  LogCapture log;
  EXPECT_EQ(RebuildByNameLinksAt(wrapper_.c_str(), byName_.c_str()), 1);
  std::string out = log.Stdout();
  EXPECT_EQ(gpttest::CountLines(out, "<ts>stat error"), 1) << out;  // the dangling link
  EXPECT_EQ(Listing(), "userdata\n");  // the wrapper ran in the by-name directory
  EXPECT_EQ(testsupport::ReadFile(dir_ / "args"), "0\n");
  char* cwd = getcwd(nullptr, 0);
  EXPECT_EQ(std::string(cwd), byName_);
  free(cwd);
}

TEST_F(GptByNameLinks, FailuresOfTheWrapper) {
  // A non-zero exit status and death by a signal must both count as failure.
  struct Case {
    const char* body;
    bool logged;
  } cases[] = {{"exit 3", true}, {"kill -9 $$", true}};
  for (const Case& c : cases) {
    Wrapper(c.body);
    LogCapture log;
    EXPECT_EQ(RebuildByNameLinksAt(wrapper_.c_str(), byName_.c_str()), -1) << c.body;
    EXPECT_EQ(gpttest::CountLines(log.Stdout(), wrapper_ + ": exec_cmd failed!"), 1) << c.body;
    // The old entries are removed before the wrapper runs, so its failure leaves the directory
    // empty.
    EXPECT_EQ(Listing(), "");
  }
}

TEST_F(GptByNameLinks, NothingHappensWithoutWrapperOrDirectory) {
  std::string before = Listing();
  {
    LogCapture log;
    // A missing wrapper is noticed before anything is removed; otherwise the old links would be
    // lost with nothing to make new ones.
    EXPECT_EQ(RebuildByNameLinksAt((dir_ / "missing").c_str(), byName_.c_str()), -1);
    EXPECT_EQ(log.Stdout(), "");
  }
  EXPECT_EQ(Listing(), before);
  Wrapper("exit 0");
  LogCapture log;
  EXPECT_EQ(RebuildByNameLinksAt(wrapper_.c_str(), (dir_ / "no-such-dir").c_str()), -1);
  EXPECT_EQ(log.Stdout(), "");
  // No `args` file means the wrapper never started, since writing it is the script's first step.
  EXPECT_FALSE(testsupport::Run("test -e '" + dir_.path() + "/args'").status == 0);
}

}  // namespace
