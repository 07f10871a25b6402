// The built itemweld program on files in a temporary directory: its output,
// exit status and the bytes it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "nv_builder.h"
#include "nv_image.h"
#include "started_command.h"
#include "testsupport.h"

namespace itemweld {
namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::CommandResult;

#if defined(__SANITIZE_ADDRESS__)
// Runs the program as a shell command and compares its output, exit status and files with images
// made by the same builders as the inputs. SetUp lays out an item list, a sound original, a backup
// with one flipped bit and the new data; tests on that fixture change the files they need before
// they call Itemweld. Expected text is put together from ArgsLine, ListLines and CrcLine, because
// paths and checksums are known only at run time. Some tests run the program repeatedly on the
// same files, so a later run starts from what the earlier one left.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse the call, even after a defined() check in the same condition.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
// The programs under test run behind an emulator (a device build).
constexpr bool kEmulated = ITEMWELD_EMULATED;

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The stored checksum is passed separately so that a damaged copy can be described: its data gives
// one value while its header still holds that of the sound data.
std::string CrcLine(const Bytes& data, uint16_t stored) {
  char line[64];
  snprintf(line, sizeof(line), "ITEMWELD:crc = 0x%x,checksum=0x%x\n", __calcChecksum(data.data(), data.size()), stored);
  return line;
}
std::string CrcLine(const Bytes& data) { return CrcLine(data, __calcChecksum(data.data(), data.size())); }

// GoogleTest builds a new fixture object for each test, so every test gets its own directory and
// may damage or remove files freely.
class ItemweldRun : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteFile(cfg_, "# items carried over\ncalib_a 0x0001\n\ncalib_b 5\nmissing 0x30\n");
    ASSERT_TRUE(WriteBytes(ori_, BuildStoredImage(old_data_)));
    bak_image_ = BuildStoredImage(old_data_);
    // Offset 512 skips the stored header, so the data changes while the header keeps the checksum
    // of the sound bytes. That mismatch is what marks the backup as damaged.
    bak_image_[512 + 9] ^= 0x40;  // one flipped payload byte
    ASSERT_TRUE(WriteBytes(bak_, bak_image_));
    ASSERT_TRUE(WriteBytes(new_, new_data_));
  }

  // The prefix is put directly before the command, so it must bring its own separator, as in
  // "umask 027; " or "NAME=value ".
  CommandResult Itemweld(const std::string& fixnv_size, const std::string& prefix = "") {
    return testsupport::Run(prefix + ITEMWELD_COMMAND " " + cfg_ + " " + ori_ + " " + bak_ + " " + new_ + " " +
                            out_ + " " + fixnv_size);
  }
  // The program's first output line: its name and the five paths. The size is not part of it, as
  // it is printed later on a line of its own.
  std::string ArgsLine() const {
    return std::string(ITEMWELD_BINARY) + " " + cfg_ + " " + ori_ + " " + bak_ + " " + new_ + " " + out_ + "\n";
  }
  // Matches the item list SetUp writes; a test that replaces that list cannot use it.
  static const std::string& ListLines() {
    static const std::string lines =
        "ITEMWELD:\tname\tid\t\n"
        "ITEMWELD:\tcalib_a\t0x1\t\n"
        "ITEMWELD:\tcalib_b\t0x5\t\n"
        "ITEMWELD:\tmissing\t0x30\t\n";
    return lines;
  }
  bool Exists(const std::string& path) const {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }

  // Must stay before the paths: members are initialised in the order of declaration, and the paths
  // are built from this directory.
  testsupport::TempDir dir_;
  std::string cfg_ = dir_ / "items.cfg";
  std::string ori_ = dir_ / "nv_ori.bin";
  std::string bak_ = dir_ / "nv_bak.bin";
  std::string new_ = dir_ / "nv_new.bin";
  std::string out_ = dir_ / "nv_out.bin";
  // The two data sets differ in every way a merge has to handle: 0x30 exists only here and 0x40
  // only in the new data, the shared items come in another order, and the lengths are 96 and 128.
  // The payload values tell which side a byte came from.
  Bytes old_data_ = BuildNVData(0x41, {{0x01, Fill(6, 0xA1)}, {0x05, Fill(4, 0xA5)}, {0x30, Fill(2, 0xA3)}}, 96);
  Bytes new_data_ = BuildNVData(0x07, {{0x05, Fill(4, 0x05)}, {0x01, Fill(6, 0x01)}, {0x40, Fill(1, 0x04)}}, 128);
  Bytes bak_image_;
};

TEST_F(ItemweldRun, MergesRepairsAndWrites) {
  CommandResult r = Itemweld("0x80");
  Bytes bad_bak(bak_image_.begin() + 512, bak_image_.end());
  // Items 0x1 and 0x5 print two lookup lines, one for the old data and one for the new. 0x30 is
  // found in the old data alone, so its second lookup runs to the tail; the item is skipped and
  // the run still succeeds.
  EXPECT_EQ(r.out, ArgsLine() + ListLines() +
                       "ITEMWELD:fixnv_size = 0x80 !\n"
                       "__checkNVPartition oribuf ecc\n" +
                       CrcLine(old_data_) +
                       "__checkNVPartition bakbuf ecc\n" +
                       CrcLine(bad_bak, __calcChecksum(old_data_.data(), old_data_.size())) +
                       "__checkNVPartition bak ecc error\n"
                       "bak partition is damaged!\n"
                       "ITEMWELD:get real timestamp = 0x  41\n"
                       "ITEMWELD:___findItem id = 0x1\n"
                       "ITEMWELD:___findItem id = 0x1\n"
                       "ITEMWELD:__mergeItem oldSize 0x6 newSize 0x6\n"
                       "ITEMWELD:__mergeItem success id = 0x1\n"
                       "ITEMWELD:___findItem id = 0x5\n"
                       "ITEMWELD:___findItem id = 0x5\n"
                       "ITEMWELD:__mergeItem oldSize 0x4 newSize 0x4\n"
                       "ITEMWELD:__mergeItem success id = 0x5\n"
                       "ITEMWELD:___findItem id = 0x30\n"
                       "ITEMWELD:___findItem find the tail\n"
                       "ITEMWELD:merge nv item success!\n");
  EXPECT_EQ(r.status, 0);
  // The result keeps the order and length of the new data and takes the old payloads for the
  // listed items. 0x40 is untouched, 0x30 is not added, and the timestamp is the old one plus one:
  // 0x41 gives 0x42.
  Bytes merged = BuildNVData(0x42, {{0x05, Fill(4, 0xA5)}, {0x01, Fill(6, 0xA1)}, {0x40, Fill(1, 0x04)}}, 128);
  EXPECT_EQ(ReadBytes(out_), BuildStoredImage(merged));
  EXPECT_EQ(ReadBytes(bak_), BuildStoredImage(old_data_)) << "backup repaired from the original";
  EXPECT_EQ(ReadBytes(new_), new_data_) << "the new data is only read";
}

TEST_F(ItemweldRun, ZeroSizeTakesOldLength) {
  CommandResult r = Itemweld("0");
  EXPECT_EQ(r.status, 0) << r.out;
  Bytes out = ReadBytes(out_);
  // The old data's 96 bytes set the length although the new data has 128, so the file is 512 + 96
  // = 608 bytes. The header holds that length at offset 4 and the checksum at offset 8, both
  // little-endian.
  ASSERT_EQ(out.size(), 512 + old_data_.size());
  EXPECT_EQ(LoadLE32(out.data() + 4), old_data_.size());
  Bytes data(out.begin() + 512, out.end());
  EXPECT_EQ(LoadLE16(out.data() + 8), __calcChecksum(data.data(), data.size()));
}

TEST_F(ItemweldRun, SizeBeyondNewDataIsFilledWithFF) {
  // "A0" is read as hexadecimal without a prefix: 160 bytes, 32 more than the new data has.
  CommandResult r = Itemweld("A0");
  EXPECT_EQ(r.status, 0) << r.out;
  Bytes merged = BuildNVData(0x42, {{0x05, Fill(4, 0xA5)}, {0x01, Fill(6, 0xA1)}, {0x40, Fill(1, 0x04)}}, 0xA0);
  EXPECT_EQ(ReadBytes(out_), BuildStoredImage(merged)) << "checksum covers the 0xFF fill";
}

TEST_F(ItemweldRun, BothCopiesDamaged) {
  Bytes ori = BuildStoredImage(old_data_);
  ori[512 + 20] ^= 1;
  // The four extra bytes lie behind the image and show below that clearing a damaged copy stops at
  // the image's end.
  ASSERT_TRUE(WriteBytes(ori_, Concat(ori, {'T', 'A', 'I', 'L'})));
  CommandResult r = Itemweld("0x80");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("both org and bak partition are damaged!\n"), std::string::npos);
  EXPECT_EQ(r.out.find("timestamp"), std::string::npos);
  EXPECT_EQ(ReadBytes(out_), BuildStoredImage(new_data_)) << "new data unchanged, own timestamp";
  EXPECT_EQ(ReadBytes(ori_), Concat(Bytes(512 + old_data_.size()), {'T', 'A', 'I', 'L'}));
  EXPECT_EQ(ReadBytes(bak_), Bytes(512 + old_data_.size()));
}

// Size 0 means "as long as the old data"; with no sound old copy the new
// data goes out whole at its own length, never as an empty image.
TEST_F(ItemweldRun, BothCopiesDamagedZeroSizeTakesNewLength) {
  Bytes ori = BuildStoredImage(old_data_);
  ori[512 + 20] ^= 1;
  ASSERT_TRUE(WriteBytes(ori_, ori));
  CommandResult r = Itemweld("0");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("both org and bak partition are damaged!\n"
                       "ITEMWELD:no old data: fixnv_size takes the new data's length 0x80\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadBytes(out_), BuildStoredImage(new_data_)) << "new data unchanged under a fresh header";

  // A second run finds both copies zeroed by the first (damaged again).
  std::remove(out_.c_str());
  // The output was removed first, so a match cannot be a leftover of the first run.
  r = Itemweld("0");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadBytes(out_), BuildStoredImage(new_data_));

  // With an empty new file too there is nothing to write: exit 1, no output.
  std::remove(out_.c_str());
  ASSERT_TRUE(WriteBytes(new_, Bytes()));
  r = Itemweld("0");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string end = "ITEMWELD:no old data and no new data: nothing to write\nITEMWELD:_mergeItem error !\n";
  // The size is asserted before the subtraction: with output shorter than the expected ending, the
  // unsigned difference would wrap and substr would throw.
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  EXPECT_FALSE(Exists(out_));
}

// A sound old copy of length 0 holds no data either.
TEST_F(ItemweldRun, EmptySoundOldCopyZeroSizeTakesNewLength) {
  ASSERT_TRUE(WriteBytes(ori_, BuildStoredImage(Bytes())));
  ASSERT_TRUE(WriteBytes(bak_, BuildStoredImage(Bytes())));
  CommandResult r = Itemweld("0");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("both org and bak partition are ok!\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadBytes(out_), BuildStoredImage(new_data_));
}

TEST_F(ItemweldRun, DamagedOriginalLineContinues) {
  Bytes ori = BuildStoredImage(old_data_);
  // Here the original is damaged and the backup is sound, so the repair goes the other way.
  ori[512 + 20] ^= 1;
  ASSERT_TRUE(WriteBytes(ori_, ori));
  ASSERT_TRUE(WriteBytes(bak_, BuildStoredImage(old_data_)));
  CommandResult r = Itemweld("0x80");
  EXPECT_EQ(r.status, 0) << r.out;
  // The "!" follows the newline of the message, so it opens the next line; the expected text keeps
  // it there.
  EXPECT_NE(r.out.find("org partition is damaged!\n!ITEMWELD:get real timestamp = 0x  41\n"), std::string::npos);
  EXPECT_EQ(ReadBytes(ori_), BuildStoredImage(old_data_));
}

TEST_F(ItemweldRun, SizeMismatchWritesPartialOutput) {
  testsupport::WriteFile(cfg_, "a 1\nb 5\n");
  // Item 5 has 2 payload bytes here and 4 in the old data. Item 1 comes first in the list and is
  // already merged when the mismatch ends the run, so the output holds the old item 1, the new
  // item 5 and the raised timestamp, although the exit status is 1.
  new_data_ = BuildNVData(0x07, {{0x01, Fill(6, 0x01)}, {0x05, Fill(2, 0x05)}}, 128);
  ASSERT_TRUE(WriteBytes(new_, new_data_));
  CommandResult r = Itemweld("80");
  EXPECT_EQ(r.status, 1);
  const std::string end = "ITEMWELD:__mergeItem oldSize 0x4 newSize 0x2\nITEMWELD:_mergeItem error !\n";
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  EXPECT_EQ(ReadBytes(out_),
            BuildStoredImage(BuildNVData(0x42, {{0x01, Fill(6, 0xA1)}, {0x05, Fill(2, 0x05)}}, 128)));
}

TEST_F(ItemweldRun, ExistingOutputKeepsTailAndMode) {
  ASSERT_TRUE(WriteBytes(out_, Bytes(2000, 0x77)));
  ASSERT_EQ(chmod(out_.c_str(), 0600), 0);
  CommandResult r = Itemweld("0x80");
  EXPECT_EQ(r.status, 0) << r.out;
  Bytes out = ReadBytes(out_);
  ASSERT_EQ(out.size(), 2000u);
  // Header and data take 512 + 128 = 640 bytes; the other 1360 must survive, which shows that an
  // existing output is overwritten in place and not truncated.
  EXPECT_EQ(Bytes(out.begin() + 512 + 128, out.end()), Bytes(2000 - 640, 0x77));
  struct stat st;
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(unlink(out_.c_str()), 0);
  // The umask is set in the shell that starts the program, so the test process keeps its own. 0777
  // without the bits of 027 is 0750.
  r = Itemweld("0x80", "umask 027; ");
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "created 0777 under the umask";
}

// Runs that end before the merge leave every file as it was.
TEST_F(ItemweldRun, EarlyFailuresTouchNothing) {
  std::string hundred_and_one;
  for (int i = 0; i < 101; ++i) hundred_and_one += "n" + std::to_string(i) + " " + std::to_string(i) + "\n";
  struct Case {
    const char* what;
    std::string args;  // after the binary
    std::string cfg;   // item list contents ("" keeps the fixture's)
    std::string expected;
  } cases[] = {
      {"no arguments", "", "", "Usage:\n\tITEMWELD cfg_path old_path1 old_path2 new_path out_path fixnv_size\n"},
      {"five arguments", cfg_ + " " + ori_ + " " + bak_ + " " + new_ + " " + out_, "",
       "Usage:\n\tITEMWELD cfg_path old_path1 old_path2 new_path out_path fixnv_size\n"},
      {"seven arguments", cfg_ + " " + ori_ + " " + bak_ + " " + new_ + " " + out_ + " 80 x", "",
       "Usage:\n\tITEMWELD cfg_path old_path1 old_path2 new_path out_path fixnv_size\n"},
      {"item list missing", dir_ / "none.cfg" + " " + ori_ + " " + bak_ + " " + new_ + " " + out_ + " 80", "",
       ITEMWELD_BINARY " " + dir_ / "none.cfg" + " " + ori_ + " " + bak_ + " " + new_ + " " + out_ +
           "\nITEMWELD:open cfg file error\nITEMWELD:Get cfg file error !\n"},
  };
  Bytes ori = ReadBytes(ori_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandResult r = testsupport::Run(ITEMWELD_COMMAND " " + c.args);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadBytes(ori_), ori);
    // The backup still has its flipped bit, so the run ended before the repair step.
    EXPECT_EQ(ReadBytes(bak_), bak_image_);
    EXPECT_FALSE(Exists(out_));
  }

  // The 101st line, n100, is refused while the list is read, before the partitions are looked at.
  testsupport::WriteFile(cfg_, hundred_and_one);
  CommandResult r = Itemweld("80");
  EXPECT_EQ(r.status, 1);
  const std::string end =
      "ITEMWELD:\tn99\t0x99\t\n"
      "ITEMWELD: Max support 100 item, this config has too many item!!!\n"
      "ITEMWELD:Get cfg file error !\n";
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  EXPECT_EQ(ReadBytes(bak_), bak_image_);
  EXPECT_FALSE(Exists(out_));
}

TEST_F(ItemweldRun, NoNewDataNoOutput) {
  // The new data is opened after the old copies are checked, so the run fails with the backup
  // already repaired.
  ASSERT_EQ(unlink(new_.c_str()), 0);
  CommandResult r = Itemweld("80");
  EXPECT_EQ(r.status, 1);
  const std::string end = "bak partition is damaged!\n"
                          "ITEMWELD:findItemfromFile open out file error out_fd =-1\n"
                          "ITEMWELD:_mergeItem error !\n";
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  EXPECT_FALSE(Exists(out_));
  EXPECT_EQ(ReadBytes(bak_), BuildStoredImage(old_data_)) << "the repair happened before";
}

TEST_F(ItemweldRun, UnopenableOutput) {
  // The parent directory does not exist, so the file cannot be created. The path must change
  // before Itemweld builds its command from it.
  out_ = dir_ / "missing/nv_out.bin";
  CommandResult r = Itemweld("80");
  EXPECT_EQ(r.status, 1);
  const std::string end = "ITEMWELD:Open output file fail\nITEMWELD:_mergeItem error !\n";
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
}

// A size near 4 GiB must not wrap the buffer size; when there is no memory
// for it the run ends with exit 1 and writes nothing.
TEST_F(ItemweldRun, HugeSizeWithoutMemory) {
  // The sanitizer runtime reserves more address space than a ulimit allows;
  // its own allocation limit stands in for it. qemu-user reserves the
  // guest's address space up front (more than a ulimit allows): a 64-bit
  // guest's space is limited instead, and a 32-bit guest's is too small
  // for such a buffer anyway.
  const std::string limit = kSanitized                        ? "ASAN_OPTIONS=max_allocation_size_mb=256:allocator_may_return_null=1 "
                            : kEmulated && sizeof(void*) == 4 ? ""
                            : kEmulated                       ? "QEMU_RESERVED_VA=0x10000000 "
                                                              : "ulimit -v 262144; ";
  // Where a limit is set it comes to 256 MiB: 262144 KiB for ulimit, 0x10000000 bytes for the
  // emulator. A buffer of nearly 4 GiB cannot fit.
  CommandResult r = Itemweld("0xFFFFFFFF", limit);
  // Under the sanitizers their allocator warns of the refused size on
  // standard error, which now comes line by line between the program's own.
  static const std::regex warning("[^\n]*AddressSanitizer failed to allocate[^\n]*\n");
  r.out = std::regex_replace(r.out, warning, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ITEMWELD:fixnv_size = 0xffffffff !\n"), std::string::npos);
  const std::string end = "bak partition is damaged!\nITEMWELD:_mergeItem error !\n";
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  EXPECT_FALSE(Exists(out_));
  // Cutting the number to 32 bits would give 0x23456789 instead.
  r = Itemweld("123456789", limit);  // past 32 bits: the largest size, not a wrapped small one
  EXPECT_NE(r.out.find("ITEMWELD:fixnv_size = 0xffffffff !\n"), std::string::npos);
  EXPECT_EQ(r.status, 1);
}

// Each line reaches standard output when it is made, whether that is a pipe
// an updater reads or a file it keeps: the run below waits on an item list
// that is a FIFO, after its first line. Fed, it finishes; killed, it has
// left the line it printed.
TEST_F(ItemweldRun, LinesArriveAsTheyAreMade) {
  using Output = testsupport::StartedCommand::Output;
  const std::string fifo = dir_ / "items.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The list is read before cfg_ is pointed at the FIFO, which has no content of its own to read
  // back.
  const std::string cfg_text = testsupport::ReadFile(cfg_);
  cfg_ = fifo;
  for (Output output : {Output::kPipe, Output::kFile}) {
    for (bool killed : {false, true}) {
      SCOPED_TRACE(std::string(output == Output::kPipe ? "pipe" : "file") + (killed ? ", killed" : ", fed"));
      testsupport::StartedCommand run(ITEMWELD_COMMAND " " + cfg_ + " " + ori_ + " " + bak_ + " " + new_ + " " +
                                          out_ + " 80",
                                      output, dir_ / "output.txt");
      ASSERT_TRUE(run.started());
      EXPECT_TRUE(run.WaitFor(ArgsLine(), 20000)) << "nothing arrived while it waits: " << run.output();
      EXPECT_TRUE(run.Running()) << "it waits for its item list";
      if (killed) {
        // No writer has opened the FIFO, so the program cannot have got past its first line, and
        // the output must be exactly that line.
        run.Kill();
        EXPECT_EQ(run.output(), ArgsLine());
        continue;
      }
      // Opening a FIFO for writing blocks until a reader has it open, so this meets the program at
      // its own open.
      int fd = open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, cfg_text.data(), cfg_text.size()), static_cast<ssize_t>(cfg_text.size()));
      // Closing the only write end gives the program its end of file; without it the parser would
      // wait for more and Wait would not return.
      close(fd);
      EXPECT_EQ(run.Wait(), 0) << run.output();
      EXPECT_EQ(run.output().substr(0, ArgsLine().size()), ArgsLine());
      EXPECT_NE(run.output().find("ITEMWELD:merge nv item success!\n"), std::string::npos) << run.output();
    }
  }
}

// --version and --help alone print and exit 0, touching no file; with the
// six arguments of a run nothing of this is seen.
TEST_F(ItemweldRun, VersionAndHelp) {
  struct Case {
    const char* arg;
    std::string pattern;
  } cases[] = {
      {"--version", "itemweld " PROJECT_VERSION_TEXT R"( \(commit ([0-9a-f]{12}(\+changes)?|unknown)\)\n)"},
      {"--help", R"(usage: itemweld cfg_path old_path1 old_path2 new_path out_path fixnv_size\n)"
                 R"(       itemweld --version \| --help\n[^]*See itemweld\(8\)\.\n)"},
  };
  // The listing shows names, sizes, modes and full modification times, so even a rewrite with the
  // same bytes would normally be noticed.
  const std::string listing = testsupport::Run("ls -lA --time-style=full-iso " + dir_.path()).out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    CommandResult r = testsupport::Run(std::string(ITEMWELD_COMMAND) + " " + c.arg);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.pattern))) << r.out;
    EXPECT_EQ(testsupport::Run("ls -lA --time-style=full-iso " + dir_.path()).out, listing);
  }
  // As a size, "--version" starts with no hexadecimal digit and counts as 0, which means the old
  // data's length, so this is an ordinary successful run.
  CommandResult r = Itemweld("--version");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("commit"), std::string::npos) << "the sixth argument is a size";
}

// The demonstration files of itemweld_sample make a successful run.
TEST(ItemweldSample, DemoRuns) {
  testsupport::TempDir dir;
  CommandResult made = testsupport::Run(std::string(ITEMWELD_SAMPLE_COMMAND) + " " + dir.path());
  ASSERT_EQ(made.status, 0) << made.out;
  CommandResult r = testsupport::Run("cd " + dir.path() + " && " ITEMWELD_COMMAND
                                     " items.cfg nv_ori.bin nv_bak.bin nv_new.bin nv_out.bin 0");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("bak partition is damaged!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ITEMWELD:__mergeItem success"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ITEMWELD:merge nv item success!"), std::string::npos) << r.out;
  // The sample's backup starts out damaged, as the message checked above shows; equal files mean
  // it was repaired from the original.
  EXPECT_EQ(ReadBytes(dir / "nv_bak.bin"), ReadBytes(dir / "nv_ori.bin"));
}

}  // namespace
}  // namespace itemweld
