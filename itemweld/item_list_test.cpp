// The item list parser and the hexadecimal numbers of the command line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "item_list.h"

namespace itemweld {
namespace {

using Entries = std::vector<std::pair<std::string, uint32_t>>;

// Checks ParseItemList and ParseHexU32 against tables of input text and expected results. A row of
// the list table is parsed from a string stream, then the stored entries are compared, and the
// printed log is compared with the text Listing builds from the same expected entries. Further
// tests use Items to reach the entry limit, and parse twice into one CfgList to show that nothing
// of the first list survives.
struct ListCase {
  const char* what;
  std::string file;
  Entries expected;
};

const std::string kHeading = "ITEMWELD:\tname\tid\t\n";

// Rebuilds the log of a successful parse: the heading, then a line per entry with the id in
// lower-case hex, so 0xAB is expected as 0xab.
std::string Listing(const Entries& entries) {
  std::string out = kHeading;
  for (const auto& [name, id] : entries) {
    char line[128];
    snprintf(line, sizeof(line), "ITEMWELD:\t%s\t0x%x\t\n", name.c_str(), id);
    out += line;
  }
  return out;
}

TEST(ItemList, Table) {
  const std::string long_name(60, 'n');
  const std::string piece_filler(511, 'p');
  // Pieces of 511 characters decide the last rows. "#" and 511 'p's leave one 'p' for the second
  // piece, which no longer starts with "#", so "p 9" becomes an entry. 506 'q's and " 0x11" fill a
  // piece exactly, and the newline left over adds nothing.
  const ListCase cases[] = {
      {"empty file", "", {}},
      {"0x prefix", "calib 0x0005\n", {{"calib", 5}}},
      {"bare hex and upper case", "a 1f\nb 0XAB\nc 0xCafe\n", {{"a", 0x1f}, {"b", 0xab}, {"c", 0xcafe}}},
      {"comment in the first column only", "#skip 1\n #kept 2\n", {{"#kept", 2}}},
      {"blank and whitespace-only lines", "\n   \n\t\r\nx 3\n", {{"x", 3}}},
      {"leading blanks and tabs", "  \tname\t\t0x7  trailing\n", {{"name", 7}}},
      {"name without id gets 0", "lonely\nbad zz\n", {{"lonely", 0}, {"bad", 0}}},
      {"hex digits stop at the first other character", "m 12g4\n", {{"m", 0x12}}},
      {"CRLF line ends", "a 1\r\nb 2\r\n", {{"a", 1}, {"b", 2}}},
      {"no newline at the end", "last 9", {{"last", 9}}},
      {"id past 32 bits names nothing", "big 100000005\n", {{"big", 0xFFFFFFFF}}},
      {"long name cut, id still read", long_name + " 0x42\n", {{long_name.substr(0, 51), 0x42}}},
      {"NUL ends what a line says", std::string("a 5\0 b 6\n", 9) + "c 7\n", {{"a", 5}, {"c", 7}}},
      // 511 characters are taken at a time: the rest of a longer line is a line of its own.
      {"line longer than 511 characters", piece_filler + "rest 0x3\n", {{piece_filler.substr(0, 51), 0}, {"rest", 3}}},
      {"511 characters, then the newline alone", std::string(506, 'q') + " 0x11\n",
       {{std::string(51, 'q'), 0x11}}},
      {"comment longer than 511 characters", "#" + piece_filler + " 9\n", {{"p", 9}}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream in(c.file);
    std::ostringstream out;
    CfgList list;
    ASSERT_EQ(ParseItemList(in, list, out), ItemListResult::kOk);
    ASSERT_EQ(list.count, c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(list.items[i].name, c.expected[i].first);
      EXPECT_EQ(list.items[i].id, c.expected[i].second);
    }
    EXPECT_EQ(out.str(), Listing(c.expected));
  }
}

// The ids are written in decimal but read as hexadecimal: "item99 99" is stored with id 0x99. The
// comment and blank line after an entry must not use up a slot.
std::string Items(int count) {
  std::string file;
  for (int i = 0; i < count; ++i) file += "item" + std::to_string(i) + " " + std::to_string(i) + "\n# comment\n\n";
  return file;
}

TEST(ItemList, HundredEntriesAreTheLimit) {
  {
    std::istringstream in(Items(100) + "# trailing comments and blanks do not count\n\n   \n");
    std::ostringstream out;
    CfgList list;
    EXPECT_EQ(ParseItemList(in, list, out), ItemListResult::kOk);
    EXPECT_EQ(list.count, 100u);
    EXPECT_EQ(std::string(list.items[99].name), "item99");
  }
  {
    std::istringstream in(Items(101));
    std::ostringstream out;
    CfgList list;
    // item100 is the 101st entry: it is refused before it is stored or printed, so item99 stays
    // the last one logged.
    EXPECT_EQ(ParseItemList(in, list, out), ItemListResult::kTooManyItems);
    EXPECT_EQ(list.count, 100u);
    const std::string tail = "ITEMWELD:\titem99\t0x99\t\n"
                             "ITEMWELD: Max support 100 item, this config has too many item!!!\n";
    ASSERT_GE(out.str().size(), tail.size());
    EXPECT_EQ(out.str().substr(out.str().size() - tail.size()), tail);
  }
}

TEST(ItemList, ListIsClearedFirst) {
  CfgList list;
  std::ostringstream out;
  std::istringstream first("a 1\nb 2\n");
  ASSERT_EQ(ParseItemList(first, list, out), ItemListResult::kOk);
  std::istringstream second("c 3\n");
  ASSERT_EQ(ParseItemList(second, list, out), ItemListResult::kOk);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(std::string(list.items[0].name), "c");
  // Slot 1 held id 2 after the first parse. Resetting the count alone would leave it there.
  EXPECT_EQ(list.items[1].id, 0u);
}

TEST(ParseHexU32, Table) {
  // Leading zeros do not count towards the 32-bit limit: "0x00000000ffff" has twelve digits and
  // still gives 0xFFFF, while "100000000" is one past the largest value and is held at 0xFFFFFFFF.
  const std::pair<const char*, uint32_t> cases[] = {
      {"0", 0},         {"", 0},          {"zz", 0},           {"0x", 0},
      {"100", 0x100},   {"0x100", 0x100}, {"0X1f", 0x1f},      {"  20", 0x20},
      {"12zz", 0x12},   {"ffffffff", 0xFFFFFFFF},              {"0x00000000ffff", 0xFFFF},
      {"100000000", 0xFFFFFFFF},          {"fffffffffffffffffffff", 0xFFFFFFFF},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParseHexU32(text), expected) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace itemweld
