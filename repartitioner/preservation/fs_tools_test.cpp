/*
 * Checks the repair, resize and unmount routines by their return values, by the log text they
 * print to stdout and by the state of a real ext4 volume. The two pure helpers are tested from
 * tables alone. The other tests share a fixture that builds a loop device, formats it, loads a
 * volume table naming it and stages the tools at the paths in /tmp that the routines start. A test
 * then either runs the real tools on the volume or replaces one with a short shell script that
 * exits as wanted or writes down its arguments.
 */
#include "fs_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "process.h"
#include "resize2fs_stand_in.h"
#include "testsupport.h"
#include "volumes.h"

namespace {

namespace ts = testsupport;

// Both the key for find_volume and the place where the ext4 volume gets mounted, so it must match
// the first line of the table written in SetUp.
constexpr char kData[] = "/tmp/mnt/data";

// The flush keeps text that stdio still buffers from landing in the capture. Captures cannot be
// nested, and a failed ASSERT inside the lambda leaves only the lambda, so the calling test goes
// on.
std::string Captured(const std::function<void()>& call) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  call();
  return testing::internal::GetCapturedStdout();
}

bool Has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The count includes the entries "." and ".." and the descriptor opendir itself holds. Only the
// difference between two calls has a meaning.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

TEST(E2fsckSucceeded, CleanAndCorrectedOnly) {
  EXPECT_TRUE(E2fsckSucceeded(0));
  EXPECT_TRUE(E2fsckSucceeded(1));  // errors corrected
  // -1 is the result for a child that did not exit and kExecFailedStatus the one for a program
  // that did not start. Both must count as failures beside e2fsck's own codes.
  for (int status : {-1, 2, 4, 8, 12, 16, 32, 128, kExecFailedStatus}) {
    EXPECT_FALSE(E2fsckSucceeded(status)) << status;
  }
}

// The two rows around 64 bits differ in the last digit only. Before it the value is
// 1844674407370955161; the limit (UINT64_MAX - digit) / 10 is the same number for a 5, which
// passes, and one less for a 6, which is refused.
TEST(ParseMinSizeAnswer, Table) {
  struct Row {
    const char* line;
    bool ok;
    uint64_t blocks;
  } rows[] = {
      {"262144\n", true, 262144},
      {"262144", true, 262144},
      {"  \t42 blocks\n", true, 42},
      {"+7\n", true, 7},
      {"0\n", true, 0},
      {"18446744073709551615\n", true, UINT64_MAX},
      {"18446744073709551616\n", false, 0},  // past 64 bits
      {"", false, 0},                        // the tool wrote nothing
      {"\n", false, 0},
      {"abc\n", false, 0},
      {"-5\n", false, 0},
      {"+\n", false, 0},
  };
  for (const Row& r : rows) {
    // A value no row expects, so a refused line that still wrote to the output shows up. Zero
    // would not do, since "0" is a valid answer.
    uint64_t blocks = 12345;
    EXPECT_EQ(ParseMinSizeAnswer(r.line, &blocks), r.ok) << r.line;
    EXPECT_EQ(blocks, r.ok ? r.blocks : 12345u) << r.line;
  }
}

// A 128 MiB ext4 user-data volume on a loop device, the real e2fsck and the
// resize2fs wrapper staged in the private /tmp, and a table with the volume
// and two that are not ext4 on the same device.
class FsTools : public testing::TestWithParam<unsigned> {
 protected:
  // The private namespace has to come before anything is written under /tmp, because the tools'
  // paths there are fixed in the code under test.
  void SetUp() override {
    REQUIRE_ROOT_FACILITIES();
    ASSERT_EQ(ts::EnterPrivateNamespace(), "");
    image_ = dir_ / "data.img";
    // 128 MiB are 32768 blocks of 4 KiB, the count the shrink test expects once the volume is full
    // size again.
    ASSERT_EQ(ts::Run("truncate -s 128M " + image_).status, 0);
    loop_ = std::make_unique<ts::LoopDevice>(image_, GetParam());
    ASSERT_TRUE(loop_->ok());
    device_ = loop_->device();
    // The block size is fixed because Resize2FS passes plain counts of 4 KiB blocks, and resize2fs
    // reads a bare number in the file system's own block size.
    ASSERT_EQ(ts::Run("mke2fs -q -F -t ext4 -b 4096 " + device_).status, 0);

    // The mount points' parent; mount_volume makes only the last level.
    ASSERT_EQ(ts::Run("mkdir -p /tmp/mnt").status, 0);
    std::string fstab = dir_ / "recovery.fstab";
    ts::WriteFile(fstab, device_ + " /tmp/mnt/data ext4 noatime wait\n" + device_ +
                             " /tmp/mnt/fdata f2fs noatime wait\n" + device_ +
                             " /tmp/mnt/sdcard vfat noatime wait\n");
    (void)Captured([&] { load_volume_table(fstab.c_str()); });
    // The output of the load is dropped, so this lookup is what shows that the table was read.
    ASSERT_NE(find_volume(kData), nullptr);

    // The calls file must start out absent: tests take its existence as proof that resize2fs ran,
    // and one compares its whole content. Missing linker files do no harm, as RepairFS ignores a
    // failed chmod.
    ASSERT_EQ(ts::Run("rm -rf /tmp/e2fsck /tmp/resize2fs /tmp/resize2fs.calls /tmp/linker "
                      "/tmp/linker64 && cp /sbin/e2fsck /tmp/e2fsck")
                  .status,
              0);
    StageScript("resize2fs", ts::kResize2fsWrapper);
  }

  // A test that stops early may leave the volume mounted, and this runs before the members and
  // their loop device are destroyed. Mostly nothing is mounted, so the result is ignored.
  void TearDown() override { (void)ts::Run("umount /tmp/mnt/data 2>/dev/null"); }

  // Makes an executable /tmp/<name>. A body that begins with "#!" is written as it is, any other
  // gets a shell line in front. A failed ASSERT here ends only this helper, not the test.
  static void StageScript(const std::string& name, const std::string& body) {
    std::string path = "/tmp/" + name;
    unlink(path.c_str());
    ts::WriteFile(path, body.rfind("#!", 0) == 0 ? body : "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  // Reads the size from the superblock, in file system blocks. The leading newline ties the match
  // to the start of a line, and 13 is the length of the searched text including it. 0 means the
  // line was not found.
  uint64_t BlockCount() const {
    std::string out = ts::Run("dumpe2fs -h " + device_ + " 2>/dev/null").out;
    size_t at = out.find("\nBlock count:");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 13));
  }

  // Copies random data into the file system and returns its hash.
  std::string PutData() {
    // 20971520 bytes are 5120 blocks, which puts a floor under the minimum size measured later.
    // The unmount brings the data to the device before debugfs reads it there.
    EXPECT_EQ(ts::Run("mkdir -p /tmp/mnt/data && mount " + device_ + " /tmp/mnt/data && "
                      "head -c 20971520 /dev/urandom > /tmp/mnt/data/payload && "
                      "umount /tmp/mnt/data")
                  .status,
              0);
    return DataHash();
  }
  // Reads the file through debugfs instead of a mount, so taking the hash does not itself alter
  // the file system between two steps.
  std::string DataHash() const {
    return ts::Run("debugfs -R 'cat /payload' " + device_ + " 2>/dev/null | sha256sum").out;
  }

  // Members are destroyed in reverse order, so the loop device goes before the directory that
  // holds its image.
  ts::TempDir dir_;
  std::string image_;
  std::string device_;
  std::unique_ptr<ts::LoopDevice> loop_;
};

TEST_P(FsTools, RepairFSWithTheRealE2fsck) {
  ts::WriteFile("/tmp/linker", "");
  ts::WriteFile("/tmp/linker64", "");
  chmod("/tmp/linker", 0644);
  chmod("/tmp/linker64", 0644);
  // -2 is none of the results RepairFS can give here, so a call that never assigned is noticed.
  int result = -2;
  std::string out = Captured([&] { result = RepairFS(kData); });
  EXPECT_EQ(result, 0) << out;
  struct stat st {};
  ASSERT_EQ(stat("/tmp/linker64", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat("/tmp/linker", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A block wrongly marked free: e2fsck corrects it and exits with 1.
  ASSERT_EQ(ts::Run("debugfs -w -R 'freeb 1000' " + device_).status, 0);
  out = Captured([&] { result = RepairFS(kData); });
  EXPECT_EQ(result, 0) << out;
  // A result of 0 alone could also come from a clean file system; the logged status 1 proves that
  // e2fsck had something to correct.
  EXPECT_TRUE(Has(out, "run_program: child exited with status 1\n")) << out;
  ts::CommandResult fsck = ts::Run("e2fsck -fn " + device_);
  EXPECT_EQ(fsck.status, 0) << fsck.out;
}

// What each e2fsck outcome makes of RepairFS and CheckFS. A program that
// cannot be started is a failure, never a clean file system.
TEST_P(FsTools, RepairFSOutcomes) {
  struct Row {
    const char* script;  // null: /tmp/e2fsck missing
    int repair;
    int check;
  } rows[] = {
      {"echo \"$*\" > /tmp/e2fsck.args; exit 0", 0, kCheckFSOk},
      {"exit 1", 0, kCheckFSOk},
      {"exit 4", 4, kCheckFSFailed},
      {"exit 8", 8, kCheckFSFailed},
      {"kill -9 $$", -1, kCheckFSFailed},
      {nullptr, kExecFailedStatus, kCheckFSFailed},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script ? r.script : "missing");
    unlink("/tmp/e2fsck");
    // Removed for each row, since its presence below must tell about this row's CheckFS and not an
    // earlier one.
    unlink("/tmp/resize2fs.calls");
    if (r.script) StageScript("e2fsck", r.script);
    int result = -2;
    std::string out = Captured([&] { result = RepairFS(kData); });
    EXPECT_EQ(result, r.repair) << out;
    out = Captured([&] { result = CheckFS(kData); });
    EXPECT_EQ(result, r.check) << out;
    bool failed = r.check == kCheckFSFailed;
    EXPECT_EQ(Has(out, "CheckFS: RepairFS /tmp/mnt/data failed!\n"), failed) << out;
    // resize2fs runs only after a successful repair.
    EXPECT_EQ(access("/tmp/resize2fs.calls", F_OK) == 0, !failed);
  }
  // Only the first row's script writes this file and later rows leave it alone, so it still holds
  // that row's arguments.
  EXPECT_EQ(ts::ReadFile("/tmp/e2fsck.args"), "-fy " + device_ + "\n");
}

// Mode 0 turns bytes into whole blocks by dropping the low 12 bits: 8191 gives 1, 4095 gives 0 and
// 1 << 30 gives 262144. In fill mode nothing may follow the device.
TEST_P(FsTools, Resize2FSArgumentsAndResults) {
  StageScript("resize2fs", "echo \"$*\" > /tmp/resize2fs.args; exit 0");
  struct Row {
    int mode;
    uint64_t size;
    const char* args;  // after the device; null: not run
    const char* log;
  } rows[] = {
      {kResizeToSize, 8191, " 1", "Resize2FS convert partsize : 1 4K blcoks\n"},
      {kResizeToSize, 4095, " 0", "Resize2FS convert partsize : 0 4K blcoks\n"},
      {kResizeToSize, uint64_t{1} << 30, " 262144", "Resize2FS convert partsize : 262144 4K blcoks\n"},
      {kResizeToFill, 0, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    uint64_t size = r.size;
    int result = -2;
    std::string out = Captured([&] { result = Resize2FS(kData, r.mode, &size); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(size, r.size);
    EXPECT_TRUE(Has(out, r.log)) << out;
    EXPECT_EQ(ts::ReadFile("/tmp/resize2fs.args"), "-e -f " + device_ + r.args + "\n");
  }
  uint64_t size = 4096;
  // The staged script still exits with 0, so -1 can only come from the refused mode.
  EXPECT_EQ(Resize2FS(kData, 3, &size), -1);
  EXPECT_EQ(Resize2FS(kData, -1, &size), -1);
  EXPECT_EQ(Resize2FS(kData, kResizeToFill, nullptr), 0);
  int result = -2;
  std::string out = Captured([&] { result = Resize2FS(kData, kResizeToSize, nullptr); });
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(Has(out, "Resize2FS: partsize = NULL\n")) << out;


  // Modes 0 and 1 hand the tool's status through unchanged, while mode 2 turns each failure into
  // -1 and leaves the size alone.
  StageScript("resize2fs", "exit 3");
  EXPECT_EQ(Resize2FS(kData, kResizeToSize, &size), 3);
  EXPECT_EQ(Resize2FS(kData, kResizeToFill, nullptr), 3);
  unlink("/tmp/resize2fs");
  EXPECT_EQ(Resize2FS(kData, kResizeToSize, &size), kExecFailedStatus);
  EXPECT_EQ(Resize2FS(kData, kResizeToFill, nullptr), kExecFailedStatus);
  EXPECT_EQ(Resize2FS(kData, kResizeReportMin, &size), -1);
  EXPECT_EQ(size, 4096u);
}

// Mode 2: the answer on the descriptor named after -c, every failure -1
// with the size untouched, and no pipe descriptor left behind.
TEST_P(FsTools, Resize2FSMinimumSizeAnswers) {
  // The script sees "-c <fd> -e -f -M <device>", so $2 is the number of the inherited pipe end.
  // Where the log shows two newlines, the first is the tool's own, kept by fgets. The last row
  // answers only if the other arguments match.
  struct Row {
    const char* script;
    bool null_size;
    int result;
    uint64_t size;
    const char* log;
  } rows[] = {
      {"printf '262144\\n' >&\"$2\"", false, 0, 262144, "min_size = 262144\n\n"},
      {"printf '  42 blocks' >&\"$2\"", false, 0, 42, "min_size =   42 blocks\n"},
      {"exit 0", false, -1, 7, "min_size = \n"},               // nothing written
      {"printf 'abc\\n' >&\"$2\"", false, -1, 7, "min_size = abc\n\n"},
      {"printf '100\\n' >&\"$2\"; exit 1", false, -1, 7, ""},  // answer of a failed run
      {"kill -9 $$", false, -1, 7, ""},
      {"printf '100\\n' >&\"$2\"", true, -1, 7, "Resize2FS: min_size = NULL"},
      {"[ \"$1 $3 $4 $5 $6\" = '-c -e -f -M " "DEVICE' ] && printf '5\\n' >&\"$2\"", false, 0, 5,
       "min_size = 5\n"},
  };
  for (const Row& r : rows) {
    std::string script = r.script;
    // The device name is known only once SetUp has run, so the table carries a placeholder of 6
    // characters.
    size_t at = script.find("DEVICE");
    if (at != std::string::npos) script.replace(at, 6, device_);
    SCOPED_TRACE(script);
    StageScript("resize2fs", script);
    int before = OpenDescriptors();
    uint64_t size = 7;
    int result = -2;
    std::string out =
        Captured([&] { result = Resize2FS(kData, kResizeReportMin, r.null_size ? nullptr : &size); });
    EXPECT_EQ(result, r.result) << out;
    EXPECT_EQ(size, r.size);
    EXPECT_TRUE(Has(out, r.log)) << out;
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// The real tools end to end: measure, shrink to just above the minimum,
// then CheckFS grows the file system back to fill the partition, the data
// intact throughout.
TEST_P(FsTools, ShrinkThenCheckFSGrowsToFill) {
  std::string data = PutData();
  uint64_t min_blocks = 0;
  std::string out = Captured([&] { ASSERT_EQ(Resize2FS(kData, kResizeReportMin, &min_blocks), 0); });
  uint64_t expected_min =
      std::stoull(ts::Run("resize2fs -P " + device_ + " 2>/dev/null | sed -n 's/.*: *//p'").out);
  EXPECT_EQ(min_blocks, expected_min);
  // The minimum must lie above the payload's 5120 blocks and below the full 32768, or the next
  // step would not shrink anything.
  EXPECT_GT(min_blocks, 20971520u / 4096);
  EXPECT_LT(min_blocks, 32768u);
  EXPECT_TRUE(Has(out, "min_size = " + std::to_string(min_blocks) + "\n\n")) << out;

  // Blocks become bytes here and Resize2FS shifts them back: a minimum of 6000 would give 6100
  // blocks, passed as 24985600 bytes.
  uint64_t bytes = (min_blocks + 100) << 12;
  int result = -2;
  out = Captured([&] { result = Resize2FS(kData, kResizeToSize, &bytes); });
  ASSERT_EQ(result, 0) << out;
  EXPECT_EQ(BlockCount(), min_blocks + 100);
  EXPECT_EQ(ts::Run("e2fsck -fn " + device_).status, 0);
  EXPECT_EQ(DataHash(), data);

  out = Captured([&] { result = CheckFS(kData); });
  EXPECT_EQ(result, kCheckFSOk) << out;
  EXPECT_TRUE(Has(out, "unmount /tmp/mnt/data success!\n")) << out;
  EXPECT_EQ(BlockCount(), 32768u);
  EXPECT_EQ(ts::Run("e2fsck -fn " + device_).status, 0);
  EXPECT_EQ(DataHash(), data);
  EXPECT_FALSE(Has(ts::ReadFile("/proc/mounts"), " /tmp/mnt/data "));
  // The descriptor number after -c is the pipe's write end, whatever it is.
  std::string calls = ts::ReadFile("/tmp/resize2fs.calls");
  // The descriptor number starts at index 3, right after "-c ", and ends at the next space.
  size_t fd_end = calls.find(' ', 3);
  ASSERT_EQ(calls.rfind("-c ", 0), 0u) << calls;
  EXPECT_GT(std::stoi(calls.substr(3, fd_end - 3)), 2);
  // The rest of the file is compared whole, so exactly three runs are allowed, in this order:
  // measure, shrink, fill.
  EXPECT_EQ(calls.substr(fd_end), " -e -f -M " + device_ + "\n-e -f " + device_ + " " +
                                      std::to_string(min_blocks + 100) + "\n-e -f " + device_ +
                                      "\n");
}

TEST_P(FsTools, UmountFSRetriesABusyVolume) {
  ASSERT_EQ(Captured([] { ASSERT_EQ(mount_volume(kData), 0); }), "");
  // The open file keeps the volume busy. With O_CLOEXEC no program started meanwhile can hold it
  // open past the close below.
  int busy = open("/tmp/mnt/data/busy", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(busy, 0);
  auto start = std::chrono::steady_clock::now();
  std::string out = Captured([] { UmountFS(kData); });
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(Count(out, "CheckFS: umount(/tmp/mnt/data) failed!: Device or resource busy\n"), 5u) << out;
  // Each of the five failed attempts is followed by a one-second sleep, the last one too, so about
  // 5 seconds pass.
  EXPECT_GE(seconds, 4.5);
  EXPECT_TRUE(Has(ts::ReadFile("/proc/mounts"), " /tmp/mnt/data "));
  close(busy);

  // The volume is still mounted from before, so this also shows that UmountFS gets past its own
  // mount step in that case.
  out = Captured([] { UmountFS(kData); });
  EXPECT_TRUE(Has(out, "unmount /tmp/mnt/data success!\n")) << out;
  EXPECT_EQ(Count(out, "failed"), 0u) << out;
  EXPECT_FALSE(Has(ts::ReadFile("/proc/mounts"), " /tmp/mnt/data "));
}

// Volumes that are not ext4 are left alone, unknown paths are failures, and
// neither starts a program.
TEST_P(FsTools, OtherVolumesStartNothing) {
  StageScript("e2fsck", "touch /tmp/started; exit 0");
  StageScript("resize2fs", "touch /tmp/started; exit 0");
  unlink("/tmp/started");
  for (const char* path : {"/tmp/mnt/fdata", "/tmp/mnt/sdcard"}) {
    SCOPED_TRACE(path);
    std::string type = find_volume(path)->fs_type;
    std::string line = "file system is " + type + ", but not ext4\n";
    uint64_t size = 1234;
    int result = -2;
    std::string out = Captured([&] { result = RepairFS(path); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Has(out, line)) << out;
    for (int mode : {kResizeToSize, kResizeToFill, kResizeReportMin}) {
      out = Captured([&] { result = Resize2FS(path, mode, &size); });
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(Has(out, line)) << out;
    }
    // Mode 2 returned 0 as well without storing a size, so a caller cannot take 0 as proof that a
    // minimum was measured.
    EXPECT_EQ(size, 1234u);
    // CheckFS looks at the type itself before it mounts or repairs anything, hence no output at
    // all, unlike the two calls above.
    EXPECT_EQ(Captured([&] { result = CheckFS(path); }), "");
    EXPECT_EQ(result, kCheckFSOk);
  }
  uint64_t size = 1234;
  int result = -2;
  std::string line = "unknown volume for path [/nowhere]\n";
  EXPECT_TRUE(Has(Captured([&] { result = RepairFS("/nowhere"); }), line));
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(Has(Captured([&] { result = Resize2FS("/nowhere", kResizeReportMin, &size); }), line));
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(Has(Captured([&] { result = CheckFS("/nowhere"); }), line));
  // The scales differ: 0 is the failure value of CheckFS but success for RepairFS and Resize2FS,
  // which answer -1 for the same path.
  EXPECT_EQ(result, kCheckFSFailed);
  EXPECT_EQ(size, 1234u);
  EXPECT_NE(access("/tmp/started", F_OK), 0);
}

// Each fixture test runs once per sector size of the loop device, under names such as "sector512".
INSTANTIATE_TEST_SUITE_P(SectorSizes, FsTools, testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector" + std::to_string(info.param); });

}  // namespace
