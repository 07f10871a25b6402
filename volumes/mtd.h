#pragma once

// Raw NAND flash partitions ("yaffs2" and "mtd" volumes), which the kernel
// exposes through its MTD layer rather than as eMMC block devices: list
// them from /proc/mtd, mount one through its MTD block device, erase one
// through its character device while skipping bad blocks. On a device
// without raw flash the list is empty.

#include <cstddef>
#include <cstdint>

// One MTD partition; record N of the table describes MTD device N.
struct MtdPart {
  int32_t device_index;       // N, -1 for an empty record
  uint32_t total_size;        // bytes
  uint32_t erase_block_size;  // bytes
  char* part_name;            // private copy, at most 63 characters
};

// The table has a record for each device number 0..31.
constexpr int kMtdMaxParts = 32;
// /proc/mtd is read in one read of at most this many bytes; partitions
// described past them are not seen.
constexpr size_t kMtdProcMax = 2047;

// An open character device of one partition, owned by the caller from
// mtd_open_write until mtd_close_write.
struct MtdWriter {
  const MtdPart* partition;
  int fd;
};

// Fills `table` (kMtdMaxParts records, emptied first: names released,
// every device_index -1) from /proc/mtd text. Lines of the form
// mtd<N>: <size hex> <erase size hex> "<name>" fill record N; other lines
// (the heading) and device numbers outside 0..31 are skipped. Returns the
// number of records filled, or -1 (errno ENOMEM) when a name cannot be
// copied.
int mtd_parse(const char* text, size_t length, MtdPart* table);

// Rereads "/proc/mtd" into the process-wide table. Returns the number of
// partitions found, or -1.
int mtd_scan();
// Same, from another file (test seam).
int mtd_scan_file(const char* path);

// The first record in use, by device number, named exactly `name`; null
// when none or before the first scan.
const MtdPart* mtd_find(const char* name);

// Mounts the partition's "/dev/block/mtdblock%d" at `mount_point`: read-write
// unless `read_only`, falling back to read-only, then makes sure the mount
// point's execute bits are set. Returns 0, or a negative value.
int mtd_mount(const MtdPart* partition, const char* mount_point, const char* fs_type, int read_only);
// Same with the block device path given (test seam).
int mtd_mount_device(const char* device, const char* mount_point, const char* fs_type, int read_only);

// Opens the partition's "/dev/mtd/mtd%d" for reading and writing. Returns a
// new writer, or null.
MtdWriter* mtd_open_write(const MtdPart* partition);
// Same with the character device path given (test seam).
MtdWriter* mtd_open_write_device(const MtdPart* partition, const char* device);

// Erases `blocks` erase blocks (negative: all up to the end of the
// partition) from the descriptor's position, skipping bad blocks; the
// position is not moved. Returns the byte offset past the last block
// handled, or -1 (errno ENOSPC when the count runs past the end).
int64_t mtd_erase_blocks(MtdWriter* writer, int blocks);

// Checks the position, closes the device and releases the writer. Returns 0,
// or -1 when the check or the close failed.
int mtd_close_write(MtdWriter* writer);
