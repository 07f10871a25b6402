// Any bytes as resize2fs's answer line: never a read past the line, and an
// accepted answer is exactly the number that strtoull reads from it.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fs_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  uint64_t blocks = 0;
  if (!ParseMinSizeAnswer(line.c_str(), &blocks)) return 0;
  errno = 0;
  char* end = nullptr;
  unsigned long long expected = strtoull(line.c_str(), &end, 10);
  if (errno == ERANGE || end == line.c_str() || expected != blocks) abort();
  return 0;
}
