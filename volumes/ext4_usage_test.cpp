// The used size read from the superblock against what e2fsprogs reports for
// the same file system, over file systems made by mke2fs in image files.

#include "ext4_usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testsupport.h"

namespace {

namespace ts = testsupport;

// A figure that dumpe2fs -h prints, as a number.
uint64_t Dumpe2fsField(const std::string& image, const std::string& field) {
  ts::CommandResult r = ts::Run("dumpe2fs -h " + image + " 2>/dev/null | sed -n 's/^" + field + ": *//p'");
  return r.out.empty() ? UINT64_MAX : std::stoull(r.out);
}

struct Made {
  const char* what;
  const char* mke2fs_options;
  uint64_t offset;  // where the file system starts in the image
  bool checksums;   // the superblock carries a checksum
  bool stable_inodes = false;  // made with inode numbers that must not change
};

class Ext4UsageOfMadeFileSystems : public testing::TestWithParam<Made> {};

TEST_P(Ext4UsageOfMadeFileSystems, MatchesWhatE2fsprogsReports) {
  if (ts::Run("command -v mke2fs && command -v dumpe2fs").status != 0)
    GTEST_SKIP() << "SKIPPED (needs e2fsprogs): mke2fs or dumpe2fs missing";
  const Made m = GetParam();
  ts::TempDir dir;
  std::string tree = dir / "tree", fs = dir / "fs.img", disk = dir / "disk.img";
  ASSERT_EQ(ts::Run("mkdir -p " + tree + "/a && head -c 3000000 /dev/urandom > " + tree + "/a/blob && " +
                    "truncate -s 48M " + fs + " && E2FSPROGS_FAKE_TIME=1600000000 mke2fs -q -F -t ext4 " +
                    "-U 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 " + m.mke2fs_options + " -d " + tree +
                    " " + fs + " && tune2fs -C 7 " + fs + " >/dev/null && debugfs -w -R 'ssv mtime @1234567890' " + fs +
                    " >/dev/null 2>&1")
                .status,
            0);
  // The file system inside a disk image, at its partition's place.
  ASSERT_EQ(ts::Run("truncate -s " + std::to_string(m.offset + (48 << 20)) + " " + disk + " && dd if=" + fs +
                    " of=" + disk + " bs=4096 seek=" + std::to_string(m.offset / 4096) +
                    " conv=notrunc,sparse status=none")
                .status,
            0);
  int fd = open(disk.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Ext4Usage usage{};
  ASSERT_TRUE(ReadExt4Usage(fd, m.offset, &usage));
  EXPECT_FALSE(usage.checksum_fails);
  // A superblock write cut short: its mount count is new, its checksum
  // old. e2fsprogs and this reader agree on what the checksum says.
  Ext4Usage torn{};
  const uint16_t count = 8;
  ASSERT_EQ(pwrite(fd, &count, sizeof count, static_cast<off_t>(m.offset + 1024 + 0x34)), 2);
  ASSERT_TRUE(ReadExt4Usage(fd, m.offset, &torn));
  close(fd);
  EXPECT_EQ(torn.checksum_fails, m.checksums);
  EXPECT_EQ(ts::Run("dd if=" + disk + " of=" + dir / "torn.img" + " bs=4096 skip=" + std::to_string(m.offset / 4096) +
                    " count=16 status=none && dumpe2fs -h " + dir / "torn.img" + " 2>&1 | grep -qi checksum")
                    .status == 0,
            m.checksums);
  EXPECT_EQ(usage.block_size, Dumpe2fsField(fs, "Block size"));
  EXPECT_EQ(usage.blocks, Dumpe2fsField(fs, "Block count"));
  EXPECT_EQ(usage.free_blocks, Dumpe2fsField(fs, "Free blocks"));
  EXPECT_EQ(usage.mount_count, Dumpe2fsField(fs, "Mount count"));
  EXPECT_EQ(usage.mount_count, 7u);
  EXPECT_EQ(usage.mount_time, 1234567890u);
  EXPECT_EQ(usage.made, 1600000000u);
  EXPECT_EQ(usage.stable_inodes, m.stable_inodes);
  EXPECT_EQ(ts::Run("dumpe2fs -h " + fs + " 2>/dev/null | grep -q '^Filesystem features:.* stable_inodes'").status == 0,
            m.stable_inodes);
  const std::array<uint8_t, 16> uuid = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                        0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  EXPECT_EQ(usage.uuid, uuid);
  // The tree's 3 MB are in use, and far less than the whole.
  EXPECT_GT(usage.used_bytes(), 3000000u);
  EXPECT_LT(usage.used_bytes(), 48ull << 20);
}

INSTANTIATE_TEST_SUITE_P(Ext4Usage, Ext4UsageOfMadeFileSystems,
                         testing::Values(Made{"Blocks4KiB", "-b 4096 -O metadata_csum", 0, true},
                                         Made{"Blocks1KiB", "-b 1024 -O metadata_csum", 0, true},
                                         Made{"Blocks64Bit", "-b 4096 -O 64bit,metadata_csum", 0, true},
                                         Made{"AtAPartitionsPlace", "-b 4096 -O ^64bit,metadata_csum", 17 << 20, true},
                                         Made{"NoChecksums", "-b 4096 -O ^metadata_csum", 0, false},
                                         Made{"StableInodes", "-b 4096 -O stable_inodes,metadata_csum", 0, true, true}),
                         [](const testing::TestParamInfo<Made>& i) { return i.param.what; });

TEST(Ext4Usage, WhatIsNoExt4IsRefused) {
  Ext4Superblock sb{};
  Ext4Usage usage{};
  EXPECT_FALSE(ParseExt4Superblock(sb, &usage)) << "zeros";
  sb.s_magic = kExt4Magic;
  sb.s_blocks_count_lo = 100;
  sb.s_free_blocks_count_lo = 40;
  sb.s_log_block_size = 2;
  ASSERT_TRUE(ParseExt4Superblock(sb, &usage));
  EXPECT_EQ(usage.used_bytes(), 60u * 4096);
  // A mount time past 2106 carries its high bits in a field of its own.
  sb.s_mtime = 0x89ABCDEF;
  sb.s_mtime_hi = 0x01;
  ASSERT_TRUE(ParseExt4Superblock(sb, &usage));
  EXPECT_EQ(usage.mount_time, 0x189ABCDEFull);
  sb.s_mkfs_time = 0x12345678;
  sb.s_mkfs_time_hi = 0x02;
  ASSERT_TRUE(ParseExt4Superblock(sb, &usage));
  EXPECT_EQ(usage.made, 0x212345678ull);
  sb.s_free_blocks_count_lo = 101;
  EXPECT_FALSE(ParseExt4Superblock(sb, &usage)) << "more free blocks than blocks";
  sb.s_free_blocks_count_lo = 40;
  sb.s_log_block_size = 31;
  EXPECT_FALSE(ParseExt4Superblock(sb, &usage)) << "block size shifted out of range";
  sb.s_log_block_size = 2;
  sb.s_feature_incompat = kExt4Feature64Bit;
  sb.s_blocks_count_hi = 0xFFFFFFFF;
  EXPECT_FALSE(ParseExt4Superblock(sb, &usage)) << "a byte size past 64 bits";

  // A superblock that cannot be read whole: a file shorter than it.
  ts::TempDir dir;
  ts::WriteFile(dir / "short", std::string(1500, '\0'));
  int fd = open((dir / "short").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(ReadExt4Usage(fd, 0, &usage));
  EXPECT_FALSE(ReadExt4Usage(fd, UINT64_MAX - 10, &usage));
  close(fd);
}

}  // namespace
