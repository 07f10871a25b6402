#pragma once

// The copy loops of backup and restore move a partition through one buffer
// of kCopyChunk bytes, allocated once per copy: one chunk per read and
// write call pair, the last one shorter when the size is not a multiple of
// the chunk. A long copy logs its progress at each tenth of its bytes.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

// 1 MiB. A multiple of every logical block size (512 and 4096 bytes) and of
// the page size, so that every chunk but a shorter last one begins and ends
// on a block boundary of the disk and on a page of the cache; large enough
// that the cost of a call is small against what it moves (a plain copy in
// 1 MiB blocks takes what the medium gives, one in 4096-byte blocks pays
// for its calls); small enough that a whole run stays well under 8 MiB
// resident.
constexpr size_t kCopyChunk = 1024 * 1024;

// The copy buffer's alignment: a page, a multiple of every logical block size.
constexpr size_t kCopyAlignment = 4096;

struct FreeCopyBuffer {
  void operator()(char* buffer) const { free(buffer); }
};
using CopyBuffer = std::unique_ptr<char, FreeCopyBuffer>;

// kCopyChunk bytes aligned to kCopyAlignment, from the heap (a buffer of
// that size has no place on a thread's stack), released when the copy ends.
// Null when there is no memory for it.
CopyBuffer AllocateCopyBuffer();

// One read call of `count` bytes at the descriptor's position (repeated
// only when it was interrupted before it moved anything). True when it
// moved all of them; a short read is a failure, as the source ends or
// fails there. errno tells the error (0 for a short read).
bool ReadChunk(int fd, void* buffer, size_t count);

// One write call of `count` bytes at the descriptor's position (repeated
// only when it was interrupted before it moved anything). True when it
// moved all of them; a short write is a failure. After a short write one
// more call for the rest learns why, for errno: ENOSPC where the device or
// the file system is full, EFBIG where the file can grow no further (FAT32
// at 4 GiB - 1 bytes), EIO when that call took the rest after all.
bool WriteChunk(int fd, const void* buffer, size_t count);

// Drops the pages of the whole disk that the kernel cached for `fd`, after
// writing back the dirty ones. Other programs (formatters, e2fsck,
// resize2fs) change partitions through the partition devices, whose cache
// is not this one: a stale page read here, or completed here around a
// partial write, would carry old bytes over their work. A descriptor that
// is not a block device is left alone.
void DropDiskCache(int fd);

// Copies of more bytes than this log their progress; shorter ones take a
// few seconds at most and log nothing more than before.
constexpr uint64_t kCopyProgressMinBytes = 64ULL * 1024 * 1024;

// The progress of one copy. A copy of more than kCopyProgressMinBytes logs
//   "CopyProgress:: <name> <direction> <done> of <total> bytes, <rate> MiB/s\n"
// once when its bytes done reach each tenth of its total (ten lines, the
// last one at the total), the rate over the time since the copy started;
// in a full run followed by ", run <p>%", the run's share done (run_share.h).
// Every copy, logged or not, is a step of the run's share.
struct CopyProgress {
  std::string name;       // the partition
  const char* direction = "";  // "backup" or "restore"
  uint64_t total = 0;
  uint64_t done = 0;
  int tenths_logged = 10;  // 10: nothing (more) to log
  timespec start{};
};

// The progress of a copy of `total` bytes of partition `name` that starts now.
CopyProgress StartCopyProgress(const std::string& name, const char* direction, uint64_t total);

// Counts `bytes` more as copied and logs the line of a tenth they reached.
void CountCopied(CopyProgress* progress, uint64_t bytes);
