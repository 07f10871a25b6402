#pragma once

#include <cstdint>

// CRC-32 of IEEE 802.3 (the checksum UEFI prescribes for GPT headers and
// entry arrays, the one zlib's crc32 computes): reflected polynomial
// 0xEDB88320, register preset to all ones, result complemented.

// Readies the process-wide lookup tables (built at compile time: it has
// nothing left to do, and a checksum taken before it is already right).
void InitCRC32Table();

// CRC-32 of `length` bytes at `data`; 0 for no bytes.
uint32_t ComputeCRC32(const void* data, uint32_t length);

// The running register form, for a checksum over bytes that are not all in
// one buffer (a header image followed by zero padding). Start with
// kCRC32Preset, feed the pieces in order, finish with FinishCRC32.
constexpr uint32_t kCRC32Preset = 0xFFFFFFFFu;
uint32_t UpdateCRC32(uint32_t crc, const void* data, uint64_t length);
uint32_t UpdateCRC32Zeros(uint32_t crc, uint64_t count);
inline uint32_t FinishCRC32(uint32_t crc) { return crc ^ 0xFFFFFFFFu; }
