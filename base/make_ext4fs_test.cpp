/*
 * Checks the ext4 maker first by its size arithmetic alone, then by running it on loop devices and
 * image files. Successful runs are judged from outside: dumpe2fs reads back what was recorded and
 * e2fsck checks the structure. Refused runs are judged by their return value and by a hash of the
 * image, which must not change.
 */
#include "make_ext4fs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "process.h"
#include "testsupport.h"

namespace {

namespace ts = testsupport;

constexpr uint64_t kMiB = 1024 * 1024;

// In the -20000 row, 64 MiB less 20000 bytes holds 16379 whole blocks, so five blocks (20480
// bytes) stay free at the end.
TEST(Ext4FsBytes, LengthRules) {
  struct Row {
    uint64_t device;
    int64_t len;
    uint64_t expected;
  } rows[] = {
      {64 * kMiB, 0, 64 * kMiB},                     // whole device
      {64 * kMiB, 32 * kMiB, 32 * kMiB},             // given size
      {64 * kMiB, 64 * kMiB, 64 * kMiB},             // exactly the device
      {64 * kMiB, 64 * kMiB + 4096, 0},              // past the end: refused
      {64 * kMiB, -16384, 64 * kMiB - 16384},        // crypt footer kept free
      {64 * kMiB + 1000, 0, 64 * kMiB},              // rounded down to 4 KiB
      {64 * kMiB, 5000, 4096},                       // rounded down to 4 KiB
      {64 * kMiB, 4095, 0},                          // not one block
      {64 * kMiB, -20000, 64 * kMiB - 20480},        // footer rounding takes a block more
      {16384, -16384, 0},                            // footer as large as the device
      {16384, -16385, 0},
      {64 * kMiB, INT64_MIN, 0},                     // no overflow in the negation
      {0, 0, 0},                                     // unknown size
      {UINT64_MAX, INT64_MAX, (uint64_t{INT64_MAX} / 4096) * 4096},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ext4_fs_bytes(r.device, r.len), r.expected) << r.device << " " << r.len;
  }
}

// The leading line feed ties the match to the start of a line. Line feed, name and colon take
// field.size() + 2 characters, so for "Block count" the value is sought from at + 13. A missing
// field gives "", which fails the caller's comparison.
std::string Dumpe2fsField(const std::string& device, const std::string& field) {
  std::string out = ts::Run("dumpe2fs -h '" + device + "' 2>/dev/null").out;
  size_t at = out.find("\n" + field + ":");
  if (at == std::string::npos) return "";
  size_t start = out.find_first_not_of(' ', at + field.size() + 2);
  return out.substr(start, out.find('\n', start) - start);
}

struct Case {
  const char* name;
  unsigned sector_size;
  int64_t len;
  // Text, because it is compared with what dumpe2fs prints.
  const char* block_count;  // in 4 KiB blocks, of a 64 MiB device
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MakeExt4fsOnLoop : public testing::TestWithParam<Case> {};

// Each length rule on a real device: the block count, the recorded mount
// point, a clean e2fsck, and the bytes past the file system left alone.
TEST_P(MakeExt4fsOnLoop, BuildsTheRequestedFileSystem) {
  REQUIRE_ROOT_FACILITIES();
  const Case& c = GetParam();
  testsupport::TempDir dir;
  std::string image = dir / "disk.img";
  // Random bytes make a stray write show in the hash; over zeros, written zeros would go
  // unnoticed.
  ASSERT_EQ(ts::Run("head -c 67108864 /dev/urandom > '" + image + "'").status, 0);
  // Declared after dir, so it is destroyed before the directory that holds its image.
  testsupport::LoopDevice loop(image, c.sector_size);
  ASSERT_TRUE(loop.ok());
  std::string tail_before = ts::Run("tail -c 16384 '" + image + "' | sha256sum").out;

  ASSERT_EQ(make_ext4fs(loop.device().c_str(), c.len, "/cache", nullptr), 0);

  EXPECT_EQ(Dumpe2fsField(loop.device(), "Block count"), c.block_count);
  EXPECT_EQ(Dumpe2fsField(loop.device(), "Block size"), "4096");
  EXPECT_EQ(Dumpe2fsField(loop.device(), "Last mounted on"), "/cache");
  // -f forces a full check even of a file system marked clean; -n keeps the check read-only.
  testsupport::CommandResult fsck = ts::Run("e2fsck -fn " + loop.device());
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  // With length 0 the file system covers the tail as well, so its bytes may change.
  if (c.len != 0) {
    EXPECT_EQ(ts::Run("tail -c 16384 '" + image + "' | sha256sum").out, tail_before);
  }
}

// 64 MiB is 16384 blocks of 4 KiB; a footer of 16384 bytes takes four of them and leaves 16380.
INSTANTIATE_TEST_SUITE_P(
    Lengths, MakeExt4fsOnLoop,
    testing::Values(Case{"whole512", 512, 0, "16384"}, Case{"whole4096", 4096, 0, "16384"},
                    Case{"sized512", 512, 32 * int64_t{kMiB}, "8192"},
                    Case{"footer512", 512, -16384, "16380"},
                    Case{"footer4096", 4096, -16384, "16380"}),
    [](const auto& info) { return std::string(info.param.name); });

class MakeExt4fsRefuses : public testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "fs.img";
    ASSERT_EQ(ts::Run("head -c 16777216 /dev/urandom > '" + image_ + "'").status, 0);
    before_ = testsupport::Sha256(image_);
  }
  void ExpectUnchanged() { EXPECT_EQ(testsupport::Sha256(image_), before_); }

  testsupport::TempDir dir_;
  std::string image_;
  std::string before_;
};

TEST_F(MakeExt4fsRefuses, LengthPastTheEndOrNoRoomLeft) {
  // One block past the end of the 16 MiB image, then a footer as large as the image: by the size
  // rule neither leaves a block.
  EXPECT_EQ(make_ext4fs(image_.c_str(), 16 * int64_t{kMiB} + 4096, "/data", nullptr), -1);
  EXPECT_EQ(make_ext4fs(image_.c_str(), -16 * int64_t{kMiB}, "/data", nullptr), -1);
  ExpectUnchanged();
}

TEST_F(MakeExt4fsRefuses, SecurityLabelsItCannotApply) {
  // The type is only declared here, so a buffer stands in to give a non-null pointer.
  alignas(8) char handle[64] = {};
  EXPECT_EQ(make_ext4fs(image_.c_str(), 0, "/data", reinterpret_cast<selabel_handle*>(handle)), -1);
  ExpectUnchanged();
}

TEST_F(MakeExt4fsRefuses, MissingDeviceOrMaker) {
  EXPECT_EQ(make_ext4fs((dir_ / "absent.img").c_str(), 0, "/data", nullptr), -1);
  // Here the image exists and only the program is missing, so the failed exec's status 127 is
  // expected instead of -1.
  EXPECT_EQ(make_ext4fs_with((dir_ / "no-mke2fs").c_str(), image_.c_str(), 0, "/data", nullptr),
            kExecFailedStatus);
  ExpectUnchanged();
}

TEST(MakeExt4fsImage, RegularFileWithoutMountPoint) {
  testsupport::TempDir dir;
  std::string image = dir / "fs.img";
  ASSERT_EQ(ts::Run("truncate -s 8M '" + image + "'").status, 0);
  ASSERT_EQ(make_ext4fs(image.c_str(), 0, nullptr, nullptr), 0);
  EXPECT_EQ(Dumpe2fsField(image, "Block count"), "2048");
  // dumpe2fs prints this text when no directory is recorded.
  EXPECT_EQ(Dumpe2fsField(image, "Last mounted on"), "<not available>");
  EXPECT_EQ(ts::Run("e2fsck -fn '" + image + "'").status, 0);
}

}  // namespace
