#pragma once

// Formatting of the volumes of the volume table (format_volume in
// volumes.h): ext4 through the ext4 maker, f2fs through the formatter the
// system image carries, raw flash by erasing the MTD partition.

#include <cstdint>

// Starts "/sbin/mkfs.f2fs" with `argv` (argv[0] "mkfs.f2fs") and waits for
// it. Returns its exit code (0..255; 255 when it could not be started), -1
// when it did not exit (ended by a signal).
int run_mkfs_f2fs(const char* const argv[]);

// Where format_volume_with finds the raw-flash table and device (test seam):
// null means the device's own ("/proc/mtd", "/dev/mtd/mtd%d").
struct MtdPaths {
  const char* proc_mtd = nullptr;
  const char* char_device = nullptr;
};
int format_volume_with(const char* volume, const MtdPaths& mtd);

// The length an ext4 or f2fs volume is formatted with: the table's
// length= value (its low 32 bits, as a signed number) when given, else
// -16384 (room for the crypt footer) when the key lives in the footer,
// else 0 (the whole device).
int32_t format_length(int64_t length, const char* key_location);
