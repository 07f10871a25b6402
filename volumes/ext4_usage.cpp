/*
 * Turns raw superblock bytes into usage figures. ReadExt4Usage fetches the bytes and
 * ParseExt4Superblock validates them, filling a local copy first so that the caller's result is
 * untouched on refusal. A checksum mismatch is only flagged, not refused.
 */
#include "ext4_usage.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstddef>

namespace {

constexpr uint64_t kSuperblockOffset = 1024;

// CRC-32C (Castagnoli, reflected), without the final inversion, as ext4
// seeds and stores it.
uint32_t Crc32c(uint32_t crc, const uint8_t* p, size_t n) {
  while (n--) {
    crc ^= *p++;
    // The subtraction yields all ones when the low bit is set and zero otherwise, applying the
    // polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return crc;
}

}  // namespace

bool ParseExt4Superblock(const Ext4Superblock& sb, Ext4Usage* usage) {
  // The limit of 6 allows blocks up to 1024 << 6 = 65536 bytes and is checked before the shift.
  if (sb.s_magic != kExt4Magic || sb.s_log_block_size > 6) return false;
  Ext4Usage u{};
  u.block_size = 1024ULL << sb.s_log_block_size;
  u.blocks = sb.s_blocks_count_lo;
  u.free_blocks = sb.s_free_blocks_count_lo;
  u.mount_count = sb.s_mnt_count;
  u.mount_time = sb.s_mtime | static_cast<uint64_t>(sb.s_mtime_hi) << 32;
  std::copy(std::begin(sb.s_uuid), std::end(sb.s_uuid), u.uuid.begin());
  u.made = sb.s_mkfs_time | static_cast<uint64_t>(sb.s_mkfs_time_hi) << 32;
  u.stable_inodes = (sb.s_feature_compat & kExt4FeatureStableInodes) != 0;
  u.checksum_fails = (sb.s_feature_ro_compat & kExt4FeatureMetadataCsum) &&
                     Crc32c(~0u, reinterpret_cast<const uint8_t*>(&sb), offsetof(Ext4Superblock, s_checksum)) !=
                         sb.s_checksum;
  if (sb.s_feature_incompat & kExt4Feature64Bit) {
    u.blocks |= static_cast<uint64_t>(sb.s_blocks_count_hi) << 32;
    u.free_blocks |= static_cast<uint64_t>(sb.s_free_blocks_count_hi) << 32;
  }
  // Keeps the subtraction in used_bytes() from wrapping.
  if (u.free_blocks > u.blocks) return false;
  // A count whose byte size does not fit 64 bits is no file system this
  // tool can meet.
  if (u.blocks > UINT64_MAX / u.block_size) return false;
  *usage = u;
  return true;
}

bool ReadExt4Usage(int fd, uint64_t offset, Ext4Usage* usage) {
  // Rules out wraparound: UINT64_MAX - 10 plus 1024 would become 1013, a plausible offset.
  if (offset > static_cast<uint64_t>(INT64_MAX) - kSuperblockOffset) return false;
  Ext4Superblock sb;
  ssize_t n = pread(fd, &sb, sizeof sb, static_cast<off_t>(offset + kSuperblockOffset));
  return n == static_cast<ssize_t>(sizeof sb) && ParseExt4Superblock(sb, usage);
}
