// Fuzzes the /proc/mtd parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mtd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MtdPart table[kMtdMaxParts];
  for (MtdPart& p : table) p = MtdPart{-1, 0, 0, nullptr};
  // The scan reads at most this much; the parse itself takes any length.
  int count = mtd_parse(reinterpret_cast<const char*>(data), size, table);
  int used = 0;
  for (int i = 0; i < kMtdMaxParts; ++i) {
    if (table[i].device_index == -1) continue;
    if (table[i].device_index != i || !table[i].part_name || strlen(table[i].part_name) > 63) __builtin_trap();
    ++used;
  }
  if (count != used) __builtin_trap();
  for (MtdPart& p : table) free(p.part_name);
  return 0;
}
