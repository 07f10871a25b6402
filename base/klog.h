#pragma once

// The kernel-log writer. The file-system table parser reports through the
// kernel log ("<3>fs_mgr: ...") because the recovery console may not be
// watched; the line lands in dmesg and in the last_kmsg of the next boot.
//
// Every line carries its level as a "<N>" prefix in its own text; the level
// argument decides only whether it is written at all.

// The threshold: lines of this level or a more urgent one (a smaller number)
// are written. It stays at this initial value for the whole program.
constexpr int kKlogDefaultLevel = 3;

// A formatted line is cut to this many characters: the writer formats into
// one 512-byte buffer and writes it as one kernel-log record.
constexpr int kKlogMaxLine = 511;

// Formats the line and, when `level` is at or below the threshold, writes it
// to /dev/kmsg (opened at the first line written). Failures to open or write
// are ignored: the kernel log is a diagnostic channel, never a result.
void klog_write(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Test seam: send the lines to `fd` instead of /dev/kmsg; -1 goes back to
// /dev/kmsg. The descriptor stays the caller's.
void klog_redirect(int fd);
