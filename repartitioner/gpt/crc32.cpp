#include "crc32.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define CRC32_CARRYLESS_FOLD 1
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_acle.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define CRC32_ARM_INSTRUCTIONS 1
#endif

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// Slice k of the table is the register's change for a byte followed by k
// zero bytes: slice 0 is the classic byte table, and eight slices take
// eight bytes per step with eight independent look-ups instead of eight
// dependent ones.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables BuildTables() {
  Tables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? kPolynomial ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (size_t k = 1; k < t.size(); ++k)
    for (uint32_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  return t;
}

// Built at compile time, so that a checksum taken before start-up has run
// is already the right one.
constinit const Tables crc_tables = BuildTables();

// Four bytes as the little-endian number the reflected register takes them
// as, on any host.
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t UpdateByTables(uint32_t crc, const uint8_t* p, uint64_t length) {
  const Tables& t = crc_tables;
  for (; length >= 8; p += 8, length -= 8) {
    const uint32_t lo = Le32(p) ^ crc;
    const uint32_t hi = Le32(p + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; length > 0; ++p, --length) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if CRC32_CARRYLESS_FOLD

// Folding with carry-less multiplication: four 16-byte lanes are carried
// 64 bytes forward at a time (each half multiplied by x to the power of
// its distance, modulo the polynomial), then folded into one, whose 16
// bytes the tables finish. A write-back checksums every byte it writes;
// byte tables would cost more than the copy itself.

// x^n modulo the polynomial, in normal bit order.
constexpr uint32_t XPowMod(uint32_t n) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  return r;
}

// The same in the reflected order of the register, one bit up: a
// carry-less product of two reflected 64-bit halves lands one bit low.
constexpr uint64_t FoldConstant(uint32_t n) {
  const uint32_t v = XPowMod(n);
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i)
    if (v & (1u << i)) r |= 1u << (31 - i);
  return static_cast<uint64_t>(r) << 1;
}

__attribute__((target("pclmul"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

__attribute__((target("pclmul"))) uint32_t UpdateByFolding(uint32_t crc, const uint8_t* p, uint64_t length) {
  if (length < 64) return UpdateByTables(crc, p, length);
  // The first half of a lane (earlier bytes) lies 32 bits further from the
  // end than a whole lane's distance, the second half 32 bits nearer.
  const __m128i by_four = _mm_set_epi64x(static_cast<long long>(FoldConstant(4 * 128 - 32)),
                                         static_cast<long long>(FoldConstant(4 * 128 + 32)));
  const __m128i by_one = _mm_set_epi64x(static_cast<long long>(FoldConstant(128 - 32)),
                                        static_cast<long long>(FoldConstant(128 + 32)));
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48);
  for (p += 64, length -= 64; length >= 64; p += 64, length -= 64) {
    x0 = Fold(x0, by_four, Load(p));
    x1 = Fold(x1, by_four, Load(p + 16));
    x2 = Fold(x2, by_four, Load(p + 32));
    x3 = Fold(x3, by_four, Load(p + 48));
  }
  __m128i x = Fold(Fold(Fold(x0, by_one, x1), by_one, x2), by_one, x3);
  for (; length >= 16; p += 16, length -= 16) x = Fold(x, by_one, Load(p));
  // What is left is congruent to the message so far: its CRC from a clear
  // register is the message's.
  uint8_t folded[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), x);
  return UpdateByTables(UpdateByTables(0, folded, sizeof folded), p, length);
}

bool HasFolding() {
  __builtin_cpu_init();  // also before the constructors that would do it have run
  return __builtin_cpu_supports("pclmul");
}

#elif CRC32_ARM_INSTRUCTIONS

// ARMv8's CRC32 instructions compute this very register, eight bytes per
// instruction.
__attribute__((target("+crc"))) uint32_t UpdateByInstructions(uint32_t crc, const uint8_t* p, uint64_t length) {
  for (; length >= 8; p += 8, length -= 8) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    crc = __crc32d(crc, v);
  }
  for (; length > 0; ++p, --length) crc = __crc32b(crc, *p);
  return crc;
}

bool HasInstructions() { return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0; }

#endif

}  // namespace

// The tables are there from the start: nothing is left to fill.
void InitCRC32Table() {}

uint32_t UpdateCRC32(uint32_t crc, const void* data, uint64_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
#if CRC32_CARRYLESS_FOLD
  static const bool folding = HasFolding();
  if (folding) return UpdateByFolding(crc, p, length);
#elif CRC32_ARM_INSTRUCTIONS
  static const bool instructions = HasInstructions();
  if (instructions) return UpdateByInstructions(crc, p, length);
#endif
  return UpdateByTables(crc, p, length);
}

uint32_t UpdateCRC32Zeros(uint32_t crc, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) crc = crc_tables[0][crc & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t ComputeCRC32(const void* data, uint32_t length) {
  if (length == 0) return 0;
  return FinishCRC32(UpdateCRC32(kCRC32Preset, data, length));
}
