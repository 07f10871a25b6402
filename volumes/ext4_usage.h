#pragma once

// How much of an ext4 file system is in use, read from its superblock
// without mounting it or running a tool: the only measure available to a
// run that must write nothing and may run on an image file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The leading fields of the ext4 superblock (1024 bytes at byte 1024 of the
// file system), little-endian; only the fields read here are named.
struct Ext4Superblock {
  uint32_t s_inodes_count;
  uint32_t s_blocks_count_lo;
  uint32_t s_r_blocks_count_lo;
  uint32_t s_free_blocks_count_lo;
  uint32_t s_free_inodes_count;
  uint32_t s_first_data_block;
  uint32_t s_log_block_size;  // block size = 1024 << s_log_block_size
  uint8_t unused_1[0x2C - 0x1C];
  uint32_t s_mtime;  // last mount time, low 32 bits (seconds)
  uint32_t s_wtime;
  uint16_t s_mnt_count;  // mounts since the last full check (e2fsck sets 0)
  uint16_t s_max_mnt_count;
  uint16_t s_magic;  // 0xEF53
  uint8_t unused_2[0x5C - 0x3A];
  uint32_t s_feature_compat;    // 0x800: inode numbers must stay as they are
  uint32_t s_feature_incompat;  // 0x80: 64-bit block counts
  uint32_t s_feature_ro_compat;  // 0x400: metadata checksums
  uint8_t s_uuid[16];  // the file system's identity, made with it
  uint8_t unused_3[0x108 - 0x78];
  uint32_t s_mkfs_time;  // when it was made, low 32 bits (seconds)
  uint8_t unused_3b[0x150 - 0x10C];
  uint32_t s_blocks_count_hi;
  uint32_t s_r_blocks_count_hi;
  uint32_t s_free_blocks_count_hi;
  uint8_t unused_4[0x274 - 0x15C];
  uint8_t s_mtime_hi;  // last mount time, bits 32 to 39
  uint8_t unused_5[0x277 - 0x275];
  uint8_t s_mkfs_time_hi;  // when it was made, bits 32 to 39
  uint8_t unused_6[0x3FC - 0x278];
  uint32_t s_checksum;  // CRC-32C of the bytes before it, with metadata checksums
};
static_assert(std::is_trivially_copyable_v<Ext4Superblock>);
static_assert(sizeof(Ext4Superblock) == 1024);
static_assert(offsetof(Ext4Superblock, s_free_blocks_count_lo) == 0x0C);
static_assert(offsetof(Ext4Superblock, s_log_block_size) == 0x18);
static_assert(offsetof(Ext4Superblock, s_mtime) == 0x2C);
static_assert(offsetof(Ext4Superblock, s_mnt_count) == 0x34);
static_assert(offsetof(Ext4Superblock, s_magic) == 0x38);
static_assert(offsetof(Ext4Superblock, s_feature_compat) == 0x5C);
static_assert(offsetof(Ext4Superblock, s_feature_incompat) == 0x60);
static_assert(offsetof(Ext4Superblock, s_blocks_count_hi) == 0x150);
static_assert(offsetof(Ext4Superblock, s_free_blocks_count_hi) == 0x158);
static_assert(offsetof(Ext4Superblock, s_mtime_hi) == 0x274);
static_assert(offsetof(Ext4Superblock, s_feature_ro_compat) == 0x64);
static_assert(offsetof(Ext4Superblock, s_uuid) == 0x68);
static_assert(offsetof(Ext4Superblock, s_mkfs_time) == 0x108);
static_assert(offsetof(Ext4Superblock, s_mkfs_time_hi) == 0x277);
static_assert(offsetof(Ext4Superblock, s_checksum) == 0x3FC);

constexpr uint16_t kExt4Magic = 0xEF53;
constexpr uint32_t kExt4FeatureStableInodes = 0x800;
constexpr uint32_t kExt4Feature64Bit = 0x80;
constexpr uint32_t kExt4FeatureMetadataCsum = 0x400;

struct Ext4Usage {
  uint64_t block_size;
  uint64_t blocks;       // the file system's size in blocks
  uint64_t free_blocks;  // as last recorded in the superblock
  uint16_t mount_count;  // mounts since the last full check
  uint64_t mount_time;   // when it was last mounted read-write (seconds); a full check leaves it
  // The superblock carries a checksum that its bytes do not match (a write
  // of it cut short): the kernel refuses to mount it.
  bool checksum_fails;
  // Which file system this is: its UUID and the time it was made. A copy
  // (an image, or the image written back) keeps both; a new one made in
  // the same place has others.
  std::array<uint8_t, 16> uuid;
  uint64_t made;
  // Inode numbers must never change (set by some encryption options):
  // resize2fs refuses to shrink such a file system.
  bool stable_inodes;
  uint64_t used_bytes() const { return (blocks - free_blocks) * block_size; }
};

// Interprets a superblock image. False when it is not one of ext4 (no
// magic, a block size outside 1 KiB..64 KiB, more free blocks than blocks).
bool ParseExt4Superblock(const Ext4Superblock& sb, Ext4Usage* usage);

// Reads the superblock of the file system starting at byte `offset` of `fd`
// (a disk or an image file). False when it cannot be read or is not ext4.
bool ReadExt4Usage(int fd, uint64_t offset, Ext4Usage* usage);
