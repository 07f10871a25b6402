// Fuzzes the item list parser and the hexadecimal number reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "item_list.h"

// Feeds the same bytes to ParseItemList as a stream and to ParseHexU32 as a view, and traps when
// the list breaks its limits on count or name length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace itemweld;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  std::ostringstream out;
  CfgList list;
  ItemListResult result = ParseItemList(in, list, out);
  if (list.count > kMaxCfgItems) __builtin_trap();
  if (result == ItemListResult::kTooManyItems && list.count != kMaxCfgItems) __builtin_trap();
  for (uint32_t i = 0; i < list.count; ++i) {
    // strnlen gives 52 when the array holds no NUL, so a missing terminator traps too.
    if (strnlen(list.items[i].name, sizeof(list.items[i].name)) > kCfgNameMax) __builtin_trap();
  }
  (void)ParseHexU32(std::string_view(text));
  return 0;
}
