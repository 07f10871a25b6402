#include "file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace {

// errno before each call: a routine that reports by errno must change it,
// one that says it leaves errno alone must not.
constexpr int kUnchangedErrno = EDOM;

// A descriptor to write to and the end that shows what arrived: the same
// descriptor for a file, the read end for a pipe, -1 for a device.
struct Target {
  int fd = -1;
  int readback = -1;
  size_t room = 0;  // for a pipe: the bytes it takes before it is full
};

int OpenPipe(int fds[2], int flags) { return pipe2(fds, O_CLOEXEC | flags); }

// Writes into a non-blocking pipe until nothing more fits; returns the bytes
// written.
size_t Fill(int fd) {
  std::vector<char> block(4096, 'f');
  size_t total = 0;
  ssize_t n;
  while ((n = write(fd, block.data(), block.size())) > 0) total += static_cast<size_t>(n);
  while (write(fd, block.data(), 1) > 0) ++total;
  return total;
}

// Bytes waiting in a non-blocking pipe.
size_t Drain(int fd) {
  size_t total = 0;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) total += static_cast<size_t>(n);
  return total;
}

Target AFile() {
  int fd = memfd_create("file_io", MFD_CLOEXEC);
  return {fd, fd, 0};
}

// A pipe of one page that never waits: a larger buffer is taken in part.
Target AOnePagePipe() {
  int fds[2];
  if (OpenPipe(fds, O_NONBLOCK) != 0) return {};
  int room = fcntl(fds[1], F_SETPIPE_SZ, 4096);
  return {fds[1], fds[0], room > 0 ? static_cast<size_t>(room) : 0};
}

Target AFullPipe() {
  Target t = AOnePagePipe();
  if (t.fd >= 0) (void)Fill(t.fd);
  return t;
}

Target TheFullDevice() { return {open("/dev/full", O_WRONLY | O_CLOEXEC), -1, 0}; }

Target AReadOnlyDescriptor() { return {open("/dev/null", O_RDONLY | O_CLOEXEC), -1, 0}; }

struct WriteCase {
  const char* name;
  Target (*target)();
  size_t count;  // 0: twice the pipe's room
  WriteResult expected;
  int expected_errno;  // kUnchangedErrno where errno must be left alone
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteInOneCall : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteInOneCall, ReportsHowTheOneCallEnded) {
  const WriteCase& c = GetParam();
  Target t = c.target();
  ASSERT_GE(t.fd, 0) << strerror(errno);
  size_t count = c.count != 0 ? c.count : 2 * t.room;
  ASSERT_GT(count, 0u) << "the pipe size cannot be set";
  std::vector<char> buffer(count, 'x');

  errno = kUnchangedErrno;
  WriteResult result = write_in_one_call(t.fd, buffer.data(), count);
  int error = errno;

  EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.expected));
  EXPECT_EQ(error, c.expected_errno) << strerror(error);
  if (t.room > 0) {
    // The pipe holds its room and not a byte more: a short write that was
    // continued would have failed on the full pipe instead of being short.
    EXPECT_EQ(Drain(t.readback), t.room);
  } else if (t.readback == t.fd) {
    EXPECT_EQ(testsupport::ReadAll(t.fd).size(), count);
  }
  close(t.fd);
  if (t.readback >= 0 && t.readback != t.fd) close(t.readback);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WriteInOneCall,
    testing::Values(WriteCase{"FileTakesTheWholeBuffer", AFile, 3 * 4096 + 17, WriteResult::kWhole, kUnchangedErrno},
                    WriteCase{"PipeWithRoomForPartIsShort", AOnePagePipe, 0, WriteResult::kShort, kUnchangedErrno},
                    WriteCase{"FullPipeFails", AFullPipe, 16, WriteResult::kFailed, EAGAIN},
                    WriteCase{"FullDeviceFails", TheFullDevice, 4096, WriteResult::kFailed, ENOSPC},
                    WriteCase{"ReadOnlyDescriptorFails", AReadOnlyDescriptor, 16, WriteResult::kFailed, EBADF}),
    [](const auto& info) { return std::string(info.param.name); });

std::atomic<int> signals_caught{0};
void CountSignal(int) { ++signals_caught; }

// What the thread `tid` of this process waits in: the number of the system
// call it is blocked in, or -1 while it runs.
long BlockedIn(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return -1;
  return number;
}

// A signal that interrupts the write before it took anything (a full pipe
// that waits) does not end it: the call is made again and takes the buffer.
TEST(WriteInOneCallInterrupted, IsMadeAgainAndTakesTheBuffer) {
  int fds[2];
  ASSERT_EQ(OpenPipe(fds, O_NONBLOCK), 0);
  size_t filled = Fill(fds[1]);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);  // the next write waits for room

  struct sigaction action = {};
  action.sa_handler = CountSignal;  // no SA_RESTART: the kernel returns EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  signals_caught = 0;

  pthread_t writer = pthread_self();
  pid_t writer_tid = gettid();
  std::thread helper([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (BlockedIn(writer_tid) != SYS_write && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pthread_kill(writer, SIGUSR1);
    while (signals_caught == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Room again: the repeated call can finish. Only the filling is read,
    // so that the line stays in the pipe.
    std::vector<char> filling(filled);
    size_t got = 0;
    for (ssize_t n; got < filled && (n = read(fds[0], filling.data() + got, filled - got)) > 0;)
      got += static_cast<size_t>(n);
  });

  const char line[] = "sixteen bytes!!\n";
  WriteResult result = write_in_one_call(fds[1], line, sizeof line - 1);
  int error = errno;
  helper.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(signals_caught.load(), 1);
  EXPECT_EQ(static_cast<int>(result), static_cast<int>(WriteResult::kWhole)) << strerror(error);
  char got[64];
  ssize_t n = read(fds[0], got, sizeof got);
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "sixteen bytes!!\n");
  close(fds[0]);
  close(fds[1]);
}

struct SyncCase {
  const char* name;
  const char* entry;  // under a fresh directory; "" for the directory itself
  bool make_file;     // create `entry` as a regular file
  bool expected;
  int expected_errno;
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class SyncDirectory : public testing::TestWithParam<SyncCase> {};

TEST_P(SyncDirectory, SyncsOnlyADirectoryThatIsThere) {
  const SyncCase& c = GetParam();
  testsupport::TempDir dir;
  std::string path = std::string(c.entry).empty() ? dir.path() : dir / c.entry;
  if (c.make_file) testsupport::WriteFile(path, "x");
  errno = kUnchangedErrno;
  bool synced = sync_directory(path.c_str());
  int error = errno;
  EXPECT_EQ(synced, c.expected);
  EXPECT_EQ(error, c.expected_errno) << strerror(error);
}

INSTANTIATE_TEST_SUITE_P(Paths, SyncDirectory,
                         testing::Values(SyncCase{"ExistingDirectory", "", false, true, kUnchangedErrno},
                                         SyncCase{"MissingDirectory", "gone", false, false, ENOENT},
                                         SyncCase{"RegularFile", "file", true, false, ENOTDIR}),
                         [](const auto& info) { return std::string(info.param.name); });

// A record replaced whole: the new text under its name, no temporary file
// left; where the directory is not there, nothing and the cause. A file
// read whole up to its limit, and one past it refused.
TEST(SmallFiles, ReplacedDurablyAndReadWhole) {
  testsupport::TempDir dir;
  const std::string path = dir / "record";
  ASSERT_TRUE(replace_file_durably(dir.path().c_str(), path, "first\n"));
  ASSERT_TRUE(replace_file_durably(dir.path().c_str(), path, "second\n"));
  EXPECT_EQ(testsupport::ReadFile(path), "second\n");
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);

  std::string text;
  bool missing = true;
  ASSERT_TRUE(read_small_file(path, 7, &text, &missing));
  EXPECT_EQ(text, "second\n");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(read_small_file(path, 6, &text, &missing));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(read_small_file(dir / "absent", 100, &text, &missing));
  EXPECT_TRUE(missing);

  const std::string gone = dir / "gone";
  EXPECT_FALSE(replace_file_durably(gone.c_str(), gone + "/record", "x\n"));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
