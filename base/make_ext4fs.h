#pragma once

#include <cstdint>

// The ext4 maker that the packaged ext4_utils library of this platform lacks.
// It lays an empty ext4 file system with 4 KiB blocks over a block device
// (or an image file) by running e2fsprogs' mke2fs as a child program.

struct selabel_handle;  // SELinux file-context handle; labels are not supported

// Size rule of `len`: positive = a file system of that many bytes from the
// start of the device; negative = the whole device except -len bytes at its
// end (the crypt footer lives there); 0 = the whole device. The size is
// rounded down to whole 4 KiB blocks. `mountpoint` (may be null) is recorded
// as the last-mounted directory. `sehnd` must be null: mke2fs applies no
// security labels, so a caller asking for them gets a failure instead of an
// unlabelled file system.
// Returns 0 on success; mke2fs's exit status, or -1, on failure.
int make_ext4fs(const char* filename, int64_t len, const char* mountpoint, selabel_handle* sehnd);

// The same with the path of the mke2fs program given.
int make_ext4fs_with(const char* mke2fs_path, const char* filename, int64_t len,
                     const char* mountpoint, selabel_handle* sehnd);

// The file-system size in bytes for a device of `device_bytes` and a length
// `len` as above, rounded down to 4 KiB blocks; 0 when no block is left
// (a footer as large as the device, a length past the device's end).
uint64_t ext4_fs_bytes(uint64_t device_bytes, int64_t len);
