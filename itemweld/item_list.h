#pragma once

// The item list file names the NV items to carry from the old image into
// the new data: one "name id" pair a line, the id hexadecimal with or
// without 0x, "#" in the first column for a comment.

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string_view>

namespace itemweld {

inline constexpr uint32_t kMaxCfgItems = 100;
inline constexpr size_t kCfgNameMax = 51;      // characters kept of a name
inline constexpr size_t kCfgPieceMax = 511;    // characters taken from the file at a time

struct CfgItem {
  uint32_t id;
  char name[kCfgNameMax + 1];  // NUL-terminated; a longer name is cut
};

struct CfgList {
  std::array<CfgItem, kMaxCfgItems> items;
  uint32_t count = 0;
};

enum class ItemListResult {
  kOk,
  kTooManyItems,  // an item line after kMaxCfgItems entries
};

// Reads the item list from `in` into `list` (cleared first), printing the
// heading line and each entry as it is stored. A line longer than
// kCfgPieceMax characters is taken as several lines. On kTooManyItems the
// "Max support" line has been printed.
ItemListResult ParseItemList(std::istream& in, CfgList& list, std::ostream& out);

// Scans one piece of the file. Returns false for a comment or a piece with
// no non-blank character; else fills `item` (id 0 when no id can be read).
bool ScanItemLine(std::string_view piece, CfgItem& item);

// Leading hexadecimal digits of `text` after optional blanks and an optional
// 0x/0X. No digits gives 0; a value past 32 bits gives 0xFFFFFFFF, which
// names no item and no size that can be met. `rest` (if given) receives what
// follows the digits.
uint32_t ParseHexU32(std::string_view text, std::string_view* rest = nullptr);

}  // namespace itemweld
