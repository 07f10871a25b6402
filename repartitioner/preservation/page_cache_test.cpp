// The whole disk and its partitions are separate block devices, each with a
// page cache of its own. e2fsck, resize2fs, the formatters and a booted phone
// write through the partition nodes; the copies of backup and restore go
// through the whole disk. On a real loop disk with partition nodes: a page of
// the whole disk cached before such a write is stale after it, and the copy
// loops must not carry it (a backup would save old bytes; a write-back whose
// last page is partial would write old bytes back around its end).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "backup.h"
#include "image_files.h"
#include "log_capture.h"
#include "planning_fixture.h"
#include "restore.h"
#include "testsupport.h"

namespace {

namespace ts = testsupport;
using planning_test::Record;

constexpr uint32_t kBlock = 512;
constexpr uint64_t kFirst = 2048;  // the partition: 1 MiB from LBA 2048
constexpr uint64_t kLast = 4095;

class WholeDiskCache : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT_FACILITIES();
    image_ = dir_ / "disk.img";
    ASSERT_EQ(ts::Run("truncate -s 8M " + image_ + " && sgdisk -o -n1:2048:4095 -c1:boot " + image_ + " >/dev/null")
                  .status,
              0);
    loop_ = std::make_unique<ts::LoopDevice>(image_, kBlock, true);
    ASSERT_TRUE(loop_->ok());
    ASSERT_TRUE(loop_->AddPartitions());
    disk_ = open(loop_->device().c_str(), O_RDWR | O_LARGEFILE | O_CLOEXEC);
    ASSERT_GE(disk_, 0);
    backup_ = dir_ / "backup";
    ASSERT_EQ(mkdir(backup_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (disk_ >= 0) close(disk_);
  }

  // Caches the partition's first `bytes` through the whole disk.
  std::string ReadThroughTheDisk(size_t bytes) {
    std::string s(bytes, '\0');
    EXPECT_EQ(pread(disk_, s.data(), bytes, kFirst * kBlock), static_cast<ssize_t>(bytes));
    return s;
  }
  // What another program does: a write through the partition node, synced.
  void WriteThroughThePartition(uint64_t offset, const std::string& bytes) {
    int fd = open(loop_->partition(1).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  // The partition's bytes as the medium holds them.
  std::string ReadTheMedium(uint64_t offset, size_t bytes) {
    int fd = open(loop_->partition(1).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    (void)ioctl(fd, BLKFLSBUF, 0);
    std::string s(bytes, '\0');
    EXPECT_EQ(pread(fd, s.data(), bytes, static_cast<off_t>(offset)), static_cast<ssize_t>(bytes));
    close(fd);
    return s;
  }
  void Attach(Record& r) {
    r.gpt.fd = disk_;
    r.gpt.blockSize = kBlock;
    dir_buffer_.assign(kImagePathSize, '\0');
    memcpy(dir_buffer_.data(), backup_.data(), backup_.size());
    r.gpt.backup_dir = dir_buffer_.data();
  }

  ts::TempDir dir_;
  std::string image_, backup_;
  std::unique_ptr<ts::LoopDevice> loop_;
  int disk_ = -1;
  std::vector<char> dir_buffer_;
};

TEST_F(WholeDiskCache, ABackupSavesWhatThePartitionNodeWrote) {
  const std::string old_bytes = ReadThroughTheDisk(8192);
  const std::string fresh(8192, 'N');
  WriteThroughThePartition(0, fresh);
  // The stale page is there: the whole disk still answers with the old bytes.
  EXPECT_EQ(ReadThroughTheDisk(8192), old_bytes) << "this kernel shares the caches; the drop is not needed here";

  Record r({{"boot", kFirst, kLast}, {"userdata", kLast + 1, 16000}}, {{"boot", 2048, 1}, {"userdata", 0, 0}}, kBlock,
           16000);
  Attach(r);
  ASSERT_TRUE(EnsureTrailingSlash(r.gpt.backup_dir));
  (void)log_capture::CaptureLog([&] { EXPECT_EQ(BackupPartition(&r.gpt, 0, 8192), BACKUP_PARTITION_OK); });
  EXPECT_EQ(ts::ReadFile(backup_ + "/.bak.boot.img"), fresh);
}

TEST_F(WholeDiskCache, AWriteBackLeavesWhatThePartitionNodeWroteAfterItsEnd) {
  (void)ReadThroughTheDisk(8192);
  // The image ends inside the second page; what follows it there was
  // written through the partition node after the disk's page was cached.
  const std::string after(8192 - 5000, 'N');
  WriteThroughThePartition(5000, after);
  const std::string content(5000, 'I');
  ts::WriteFile(backup_ + "/.bak.boot.img", content);

  Record r({{"boot", kFirst, kLast}, {"userdata", kLast + 1, 16000}}, {{"boot", 2048, 1}, {"userdata", 0, 0}}, kBlock,
           16000);
  Attach(r);
  (void)log_capture::CaptureLog([&] { EXPECT_EQ(RecoveryAPartition(&r.gpt, 0), RECOVERY_PARTITION_OK); });
  EXPECT_EQ(ReadTheMedium(0, 5000), content);
  EXPECT_EQ(ReadTheMedium(5000, after.size()), after) << "old bytes written back around the image's end";
}

}  // namespace
