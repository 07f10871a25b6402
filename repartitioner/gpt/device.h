#pragma once

#include <cstdint>

#include "gpt_data.h"

// Block-granular access to the disk: every transfer is a whole number of
// logical blocks through a bounce buffer, starting at the current file
// position, which the caller sets (SeekToLBA) before each Read or Write.

// Opens `path` read-write into pData->fd (-1 on failure). Returns 1 or 0.
// The descriptor is inherited by the child programs of the run on purpose.
int OpenForRead(GPTData* pData, const char* path);

// Opens `path` read-only into pData->fd, for a run that must write
// nothing (the plan). Returns 1 or 0.
int OpenReadOnly(GPTData* pData, const char* path);

// Logical block size of the device; for a descriptor that cannot tell (an
// image file) the image block size below, with an error line at every such
// call.
int32_t GetBlockSize(int fd);

// Size in blocks; for an image file, its size in image blocks.
int64_t GetDiskSize(int fd);

// The block size taken for image files: 512 unless set. An image file
// carries no sector size of its own; a run that reads one (the plan) sets
// the size its table was made for.
void SetImageBlockSize(uint32_t size);
uint32_t ImageBlockSize();

// The block size whose table an image file holds: 512 or 4096, by where a
// GPT header signature stands (block 1 of either size, else the last block
// of either size, for an image whose main header is damaged); 512 when
// none is found.
uint32_t DetectImageBlockSize(int fd);

// Reads `count` bytes from the blocks at the current position into `buffer`
// (one block when `count` is at most a block). Returns `count` when every
// block of the transfer was read, -1 when the transfer fell short or failed
// (a partial block is never taken for good data), 0 when no buffer was had.
int32_t Read(void* buffer, uint32_t count, int fd);

// Writes `count` bytes at the current position as whole blocks, the last
// one zero-filled. Returns `count` when every block was written, -1
// otherwise: a torn table write must never pass for a complete one.
int32_t Write(const void* buffer, uint32_t count, int fd);

// Flushes and asks the kernel to re-read the partition table. Returns 1
// when the kernel took the request, 0 when it refused (it then keeps the
// old table until the next boot).
int DiskSync(int fd);

void Close(int fd);

// Sets the position to `lba` x `blockSize`. False when that offset is not
// representable or the position did not land there (past the end of a
// block device): a read from the old position must never stand in for the
// block that was asked for.
bool SeekToLBA(int fd, uint64_t lba, uint32_t blockSize);
