// The file-size query and the block-device wipe of device builds: sizes
// past 4 GiB come back whole on every target, and the wipe discards exactly
// the range asked for and nothing that is not a block device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "testsupport.h"

#include <ext4_utils/ext4_utils.h>
#include <ext4_utils/wipe.h>

namespace {

namespace ts = testsupport;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

// A sparse file of `bytes`, made without the code under test.
void MakeSparse(const std::string& path, uint64_t bytes) {
  ASSERT_EQ(ts::Run("truncate -s " + std::to_string(bytes) + " '" + path + "'").status, 0);
}

uint64_t SizeOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return UINT64_MAX;
  uint64_t size = get_file_size(fd);
  close(fd);
  return size;
}

TEST(FileSizeQuery, RegularFilesOfEverySize) {
  ts::TempDir dir;
  const uint64_t sizes[] = {0, 4096, 2 * kGiB - 1, 2 * kGiB, 4 * kGiB + 512, 6 * kGiB + 4096};
  for (uint64_t bytes : sizes) {
    std::string path = dir / ("f" + std::to_string(bytes));
    ASSERT_NO_FATAL_FAILURE(MakeSparse(path, bytes));
    EXPECT_EQ(SizeOf(path), bytes);
  }
}

TEST(FileSizeQuery, NeitherFileNorDeviceHasNoSize) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(get_file_size(fds[0]), 0u);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(get_file_size(-1), 0u);
}

TEST(FileSizeQuery, BlockDevicePastFourGiB) {
  REQUIRE_ROOT_FACILITIES();
  ts::TempDir dir;
  std::string image = dir / "disk.img";
  ASSERT_NO_FATAL_FAILURE(MakeSparse(image, 5 * kGiB + 8 * kMiB));
  for (unsigned sector : {512u, 4096u}) {
    ts::LoopDevice loop(image, sector);
    ASSERT_TRUE(loop.ok());
    EXPECT_EQ(SizeOf(loop.device()), 5 * kGiB + 8 * kMiB) << sector;
  }
}

// A loop device discards by punching holes in its file: the wiped range
// reads as zeros, the rest keeps its bytes.
TEST(WipeBlockDevice, DiscardsTheRangeAndNoMore) {
  REQUIRE_ROOT_FACILITIES();
  ts::TempDir dir;
  std::string image = dir / "key.img";
  ASSERT_EQ(ts::Run("head -c 16777216 /dev/urandom > '" + image + "'").status, 0);
  std::string tail_before = ts::Run("tail -c 8388608 '" + image + "' | sha256sum").out;
  ts::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  int fd = open(loop.device().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(wipe_block_device(fd, static_cast<s64>(8 * kMiB)), 0);
  close(fd);
  EXPECT_EQ(ts::Run("head -c 8388608 '" + loop.device() + "' | cmp -s - /dev/zero -n 8388608").status, 0);
  EXPECT_EQ(ts::Run("tail -c 8388608 '" + image + "' | sha256sum").out, tail_before);
}

TEST(WipeBlockDevice, LeavesAFileAlone) {
  ts::TempDir dir;
  std::string path = dir / "key";
  ts::WriteFile(path, std::string(8192, 'k'));
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(wipe_block_device(fd, 8192), 0);
  close(fd);
  EXPECT_EQ(ts::ReadFile(path), std::string(8192, 'k'));
}

}  // namespace
