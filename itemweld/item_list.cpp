#include "item_list.h"

#include <cstring>
#include <string>

#include "print.h"

namespace itemweld {
namespace {

// The blanks of the C locale: what separates a name from its id.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view SkipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

// Takes the next piece of the file the way a line buffer of 512 bytes does:
// up to and including a newline, but never more than kCfgPieceMax characters.
bool NextPiece(std::streambuf& in, std::string& piece) {
  piece.clear();
  while (piece.size() < kCfgPieceMax) {
    int c = in.sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    piece.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !piece.empty();
}

}  // namespace

uint32_t ParseHexU32(std::string_view text, std::string_view* rest) {
  std::string_view s = SkipBlanks(text);
  // "0x" only counts as a prefix when a digit follows; otherwise the "0" is
  // the number.
  if (s.size() >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && HexDigit(s[2]) >= 0) {
    s.remove_prefix(2);
  }
  uint64_t value = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    int d = HexDigit(s[i]);
    if (d < 0) break;
    value = value * 16 + static_cast<uint64_t>(d);
    if (value > 0xFFFFFFFFu) value = 0x100000000u;  // stays past 32 bits without overflowing
  }
  if (rest != nullptr) *rest = s.substr(i);
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

bool ScanItemLine(std::string_view piece, CfgItem& item) {
  // The file is read as C text: a NUL ends what the line says.
  size_t nul = piece.find('\0');
  if (nul != std::string_view::npos) piece = piece.substr(0, nul);
  if (!piece.empty() && piece[0] == '#') return false;

  std::string_view s = SkipBlanks(piece);
  size_t name_len = 0;
  while (name_len < s.size() && !IsBlank(s[name_len])) ++name_len;
  if (name_len == 0) return false;

  // The name only labels the entry in the log; a long one is cut so that
  // the id after it still counts.
  size_t kept = name_len < kCfgNameMax ? name_len : kCfgNameMax;
  memcpy(item.name, s.data(), kept);
  item.name[kept] = '\0';
  item.id = ParseHexU32(s.substr(name_len));
  return true;
}

ItemListResult ParseItemList(std::istream& in, CfgList& list, std::ostream& out) {
  list.count = 0;
  for (CfgItem& item : list.items) item = CfgItem{};
  PrintLine(out, "ITEMWELD:\tname\tid\t");

  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return ItemListResult::kOk;
  std::string piece;
  piece.reserve(kCfgPieceMax);
  while (NextPiece(*buf, piece)) {
    CfgItem item;
    if (!ScanItemLine(piece, item)) continue;
    if (list.count == kMaxCfgItems) {
      Print(out, "ITEMWELD: Max support %d item, this config has too many item!!!\n",
            static_cast<int>(kMaxCfgItems));
      return ItemListResult::kTooManyItems;
    }
    list.items[list.count++] = item;
    Print(out, "ITEMWELD:\t%s\t0x%x\t\n", item.name, item.id);
  }
  return ItemListResult::kOk;
}

}  // namespace itemweld
