#pragma once

// The copy loops of backup and restore move a partition through one
// 4096-byte buffer, one chunk per read and write call pair.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr size_t kCopyChunk = 4096;

// One read or write call of `count` bytes at the descriptor's position
// (repeated only when it was interrupted before it moved anything). True
// when it moved all of them; a short transfer is a failure, as the medium
// is full or failing. errno tells the error (0 for a short transfer).
bool ReadChunk(int fd, void* buffer, size_t count);
bool WriteChunk(int fd, const void* buffer, size_t count);

// Drops the pages of the whole disk that the kernel cached for `fd`, after
// writing back the dirty ones. Other programs (formatters, e2fsck,
// resize2fs) change partitions through the partition devices, whose cache
// is not this one: a stale page read here, or completed here around a
// partial write, would carry old bytes over their work. A descriptor that
// is not a block device is left alone.
void DropDiskCache(int fd);
