#pragma once

// The user-data file system is never checked, shrunk or grown here: the
// update places e2fsck and resize2fs in /tmp, and these routines start them
// on a volume of the recovery volume table (named by its mount path, such as
// "/data") and judge them by their exit status alone.

#include <cstdint>

// Modes of Resize2FS. Sizes exchanged with resize2fs are 4 KiB blocks.
constexpr int kResizeToSize = 0;     // shrink or grow to *size bytes (rounded down to 4 KiB)
constexpr int kResizeToFill = 1;     // grow to fill the partition; size unused
constexpr int kResizeReportMin = 2;  // store the minimum size, in 4 KiB blocks, into *size

// Results of CheckFS.
constexpr int kCheckFSFailed = 0;
constexpr int kCheckFSOk = 1;

// Check and repair an ext4 volume with "/tmp/e2fsck -fy". 0 when e2fsck
// reports a clean or a repaired file system and when the volume is not ext4;
// -1 when the path names no volume or e2fsck did not exit; otherwise
// e2fsck's exit status (kExecFailedStatus when it could not be started).
int RepairFS(const char* path);

// Run "/tmp/resize2fs" on an ext4 volume in `mode`. 0 on success and when
// the volume is not ext4 (nothing is run, *size untouched); -1 when the path
// names no volume, for an unknown mode, and on any failure of mode 2;
// resize2fs's result (run_program) in modes 0 and 1.
int Resize2FS(const char* path, int mode, uint64_t* size);

// Mount the volume (if it is not mounted), then unmount it, with up to five
// attempts one second apart. Never fails: the tools that follow decide.
void UmountFS(const char* path);

// Unmount, repair and grow an ext4 volume before it is measured and after it
// is written back. kCheckFSOk also when the volume is not ext4.
int CheckFS(const char* path);

// The two halves of CheckFS, for a caller that acts between them: unmount
// and repair; then grow to fill the partition. Each kCheckFSOk also when the
// volume is not ext4.
int CheckFSBeforeGrow(const char* path);
int GrowFS(const char* path);

// e2fsck's exit status 1 means "errors corrected": the file system is sound.
bool E2fsckSucceeded(int status);

// The answer of resize2fs in mode 2: one line whose leading decimal number
// (after white space) is the minimum size in 4 KiB blocks. False when the
// line holds no such number or it does not fit in 64 bits.
bool ParseMinSizeAnswer(const char* line, uint64_t* blocks);
