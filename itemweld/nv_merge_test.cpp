// Carrying items into the new data, loading the new data and writing the output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "nv_builder.h"
#include "nv_merge.h"
#include "testsupport.h"

namespace itemweld {
namespace {

using Bytes = std::vector<uint8_t>;

// Sets `present` even for empty data, so a test can tell a sound copy of length 0 from no copy at
// all (a default WorkingCopy). The buffer has no bytes to spare: `length` is exactly what may be
// read. The copy is skipped for empty input because data() may then be null, which memcpy must not
// be given even for 0 bytes.
WorkingCopy Working(const Bytes& data) {
  WorkingCopy w;
  w.present = true;
  w.data.reset(new uint8_t[data.size()]);
  if (!data.empty()) memcpy(w.data.get(), data.data(), data.size());
  w.length = static_cast<uint32_t>(data.size());
  return w;
}

// New data as loaded: the bytes, then the four 0xFF bytes past `size`.
NewData Fresh(const Bytes& data) {
  NewData d;
  d.size = static_cast<uint32_t>(data.size());
  d.buf.reset(new uint8_t[data.size() + 4]);
  // MergeItems stores 4 timestamp bytes whatever the size is, so this slack is needed even when
  // `data` is empty.
  memset(d.buf.get(), 0xFF, data.size() + 4);
  if (!data.empty()) memcpy(d.buf.get(), data.data(), data.size());
  return d;
}

// `n` must not exceed b.size(), or the end iterator lies outside the vector.
Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }
// Compares the slack along with the data, so a payload written past `size` shows up as a
// difference.
Bytes Buffer(const NewData& d) { return Bytes(d.buf.get(), d.buf.get() + d.size + 4); }
Bytes WithSlack(Bytes b) {
  b.insert(b.end(), 4, 0xFF);
  return b;
}

CfgList List(std::initializer_list<uint32_t> ids) {
  CfgList list;
  for (uint32_t id : ids) {
    // `count` is both the next free slot and the number of items, so the list keeps the order of
    // `ids`, which is the order they are merged in. Repeated ids stay as separate entries.
    CfgItem& item = list.items[list.count++];
    item.id = id;
    snprintf(item.name, sizeof(item.name), "item%x", id);
  }
  return list;
}

// Each payload has a fill byte of its own, so a merged buffer shows which old item its bytes came
// from. The ids are not in ascending order: 0x10 comes after 0x20 and is found only if the lookup
// goes on past larger ids.
const Bytes kOld = BuildNVData(0x41, {{0x01, Fill(6, 0xA1)}, {0x05, Fill(4, 0xA5)}, {0x20, Fill(2, 0xA7)},
                                      {0x10, Fill(16, 0xB0)}});

TEST(MergeItems, CarriesListedItemsAndSkipsMissingOnes) {
  WorkingCopy old = Working(kOld);
  // The new chain has its items in another order than the old one, so a payload has to go to the
  // offset found in the new data, not to the one it had in the old.
  NewData fresh = Fresh(BuildNVData(0x7, {{0x10, Fill(16, 0)}, {0x01, Fill(6, 1)}, {0x09, Fill(3, 9)},
                                          {0x05, Fill(4, 5)}}, 128));
  std::ostringstream out;
  // 9 is only in the new data, 0x20 only in the old, 0x10005 in neither.
  EXPECT_TRUE(MergeItems(List({0x01, 0x09, 0x20, 0x10005, 0x05, 0x10}), old, fresh, out));
  // The timestamp is the old 0x41 plus 1; the new data's own 0x7 is lost. Item 0x09 keeps its new
  // payload because there is no old one to carry.
  EXPECT_EQ(Buffer(fresh), WithSlack(BuildNVData(0x42, {{0x10, Fill(16, 0xB0)}, {0x01, Fill(6, 0xA1)},
                                                        {0x09, Fill(3, 9)}, {0x05, Fill(4, 0xA5)}}, 128)));
  // A carried item logs two lookups, the old data first. A miss in the old data ends the item
  // there, so 0x09 and 0x10005 log one tail line each, while 0x20 logs a hit and then a tail line.
  // 0x10005 shares its low 16 bits with the present item 0x05 and must still count as missing.
  EXPECT_EQ(out.str(),
            "ITEMWELD:get real timestamp = 0x  41\n"
            "ITEMWELD:___findItem id = 0x1\n"
            "ITEMWELD:___findItem id = 0x1\n"
            "ITEMWELD:__mergeItem oldSize 0x6 newSize 0x6\n"
            "ITEMWELD:__mergeItem success id = 0x1\n"
            "ITEMWELD:___findItem find the tail\n"
            "ITEMWELD:___findItem id = 0x20\n"
            "ITEMWELD:___findItem find the tail\n"
            "ITEMWELD:___findItem find the tail\n"
            "ITEMWELD:___findItem id = 0x5\n"
            "ITEMWELD:___findItem id = 0x5\n"
            "ITEMWELD:__mergeItem oldSize 0x4 newSize 0x4\n"
            "ITEMWELD:__mergeItem success id = 0x5\n"
            "ITEMWELD:___findItem id = 0x10\n"
            "ITEMWELD:___findItem id = 0x10\n"
            "ITEMWELD:__mergeItem oldSize 0x10 newSize 0x10\n"
            "ITEMWELD:__mergeItem success id = 0x10\n");
}

TEST(MergeItems, SizeMismatchStopsMerging) {
  WorkingCopy old = Working(kOld);
  Bytes new_data = BuildNVData(0x7, {{0x01, Fill(6, 1)}, {0x05, Fill(8, 5)}, {0x10, Fill(16, 0)}});
  NewData fresh = Fresh(new_data);
  std::ostringstream out;
  // The timestamp is stored before the first item is merged, so the buffer below has 0x42 although
  // merging stopped.
  EXPECT_FALSE(MergeItems(List({0x01, 0x05, 0x10}), old, fresh, out));
  // 1 is carried; 5 (4 bytes old, 8 new) and everything after it are not.
  EXPECT_EQ(Buffer(fresh), WithSlack(BuildNVData(0x42, {{0x01, Fill(6, 0xA1)}, {0x05, Fill(8, 5)},
                                                        {0x10, Fill(16, 0)}})));
  // Ending on the size line proves that item 0x10 was not even looked up after the stop. The size
  // check comes first because the subtraction is unsigned and would wrap on shorter output.
  const std::string last = "ITEMWELD:__mergeItem oldSize 0x4 newSize 0x8\n";
  ASSERT_GE(out.str().size(), last.size());
  EXPECT_EQ(out.str().substr(out.str().size() - last.size()), last);
}

// ___findItem bounds only the item headers; a payload that runs past its
// data is never copied, and the run fails as on a size mismatch.
TEST(MergeItems, PayloadOutsideItsDataIsNotCopied) {
  // In both cases the payload starts at offset 8, after the timestamp and the item header, and
  // claims 8 bytes. It would end at 16, but the cut data ends at 12. The sizes agree, so only the
  // bounds check can stop the merge.
  struct Case {
    const char* what;
    Bytes old_data, new_data;
  } cases[] = {
      {"old payload past the old length",
       Prefix(BuildNVData(1, {{0x05, Fill(8, 0xA5)}}), 12),
       BuildNVData(2, {{0x05, Fill(8, 0x05)}})},
      // The last 4 bytes of this payload would land in the slack past fixnv_size, which is never written out.
      {"new payload past fixnv_size", BuildNVData(1, {{0x05, Fill(8, 0xA5)}}),
       Prefix(BuildNVData(2, {{0x05, Fill(8, 0x05)}}), 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkingCopy old = Working(c.old_data);
    NewData fresh = Fresh(c.new_data);
    std::ostringstream out;
    EXPECT_EQ(__mergeItem(List({0x05}).items[0], old, fresh, out), MergeOutcome::kStop);
    // The single-item merge leaves the timestamp alone, so the whole buffer must be unchanged.
    // That also lets the MergeItems call below start from the same data.
    EXPECT_EQ(Buffer(fresh), WithSlack(c.new_data));
    EXPECT_FALSE(MergeItems(List({0x05}), old, fresh, out));
  }
}

// Merging finds the items through one walk over each chain; it prints and
// writes exactly what looking each item up with a walk of its own does.
TEST(MergeItems, SameAsAWalkForEachItem) {
  Bytes ff_payloads = BuildNVData(0x41, {{0x01, Fill(6, 0xFF)}, {0x02, Fill(8, 0xFF)}, {0x03, Fill(2, 0xA3)}});
  // The repeated ids differ in size to show which one a lookup picked. In the size mismatch case
  // the first 0x06 has 3 bytes and the new one 5, so merging stops; an index that kept the last
  // 0x06, also 5 bytes, would carry it and disagree with the walk.
  Bytes duplicates = BuildNVData(0x41, {{0x05, Fill(4, 0xA5)}, {0x06, Fill(3, 0xA6)}, {0x05, Fill(9, 0xB5)},
                                        {0x00, Fill(1, 0xA0)}, {0x06, Fill(5, 0xB6)}});
  struct Case {
    const char* what;
    Bytes old_data, new_data;
    CfgList list;
  } cases[] = {
      // Payloads of 0xFF copied early in the new chain do not end it for later lookups.
      {"payloads that look like terminators", ff_payloads,
       BuildNVData(7, {{0x01, Fill(6, 1)}, {0x02, Fill(8, 2)}, {0x03, Fill(2, 3)}}, 64), List({0x01, 0x02, 0x03})},
      {"duplicates: the first one on each side", duplicates,
       BuildNVData(7, {{0x06, Fill(3, 6)}, {0x05, Fill(4, 5)}, {0x05, Fill(9, 0)}, {0x00, Fill(1, 0)}}, 64),
       List({0x05, 0x06, 0x05, 0x00, 0xFFFF, 0x10005, 0x07})},
      // The new data ends inside the header of its item 0x30.
      {"missing at the tail of the old and the boundary of the new", kOld,
       Prefix(BuildNVData(7, {{0x05, Fill(4, 5)}, {0x01, Fill(6, 1)}, {0x30, Fill(4, 3)}}), 26),
       List({0x01, 0x10, 0x05, 0x30, 0x20})},
      {"size mismatch stops", duplicates, BuildNVData(7, {{0x05, Fill(4, 5)}, {0x06, Fill(5, 6)}}, 40),
       List({0x05, 0x06, 0x00})},
      {"new payload past fixnv_size stops", kOld,
       Prefix(BuildNVData(7, {{0x01, Fill(6, 1)}, {0x10, Fill(16, 0)}}), 24), List({0x01, 0x10})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkingCopy old = Working(c.old_data);
    NewData indexed = Fresh(c.new_data);
    std::ostringstream indexed_out;
    bool indexed_ok = MergeItems(c.list, old, indexed, indexed_out);

    // Merging changes the new data, so each method gets its own buffer; `old` is only read and can
    // be shared.
    NewData walked = Fresh(c.new_data);
    std::ostringstream walked_out;
    (void)MergeItems(CfgList(), old, walked, walked_out);  // the timestamp only
    bool walked_ok = true;
    // Follows the loop in MergeItems: a missing item is passed over, and only kStop ends the loop.
    for (uint32_t i = 0; i < c.list.count && walked_ok; ++i) {
      walked_ok = __mergeItem(c.list.items[i], old, walked, walked_out) != MergeOutcome::kStop;
    }
    EXPECT_EQ(indexed_ok, walked_ok);
    // The log has a line for each lookup, so equal text means that both methods gave the same hits
    // and misses in the same order.
    EXPECT_EQ(indexed_out.str(), walked_out.str());
    EXPECT_EQ(Buffer(indexed), Buffer(walked));
  }
}

TEST(MergeItems, Timestamp) {
  struct Case {
    const char* what;
    Bytes old_data;
    uint32_t expected;  // timestamp of the new data afterwards
    // For the two short copies this is already the lookup's line, since no timestamp line is
    // printed below 4 bytes. The item is then missing, not an error, so MergeItems still returns
    // true.
    std::string first_line;
  } cases[] = {
      {"old plus one", BuildNVData(0x12345678, {}), 0x12345679, "ITEMWELD:get real timestamp = 0x12345678\n"},
      {"wraps to zero", BuildNVData(0xFFFFFFFF, {}), 0, "ITEMWELD:get real timestamp = 0xffffffff\n"},
      {"narrow value padded to four", BuildNVData(5, {}), 6, "ITEMWELD:get real timestamp = 0x   5\n"},
      // Too short for a timestamp: the new data keeps its own.
      {"working copy of 3 bytes", Bytes{1, 2, 3}, 0x77, "ITEMWELD: ___findItem Surpass the boundary of the part\r\n"},
      {"working copy of 0 bytes", Bytes{}, 0x77, "ITEMWELD: ___findItem Surpass the boundary of the part\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkingCopy old = Working(c.old_data);
    NewData fresh = Fresh(BuildNVData(0x77, {{0x01, Fill(4, 1)}}));
    std::ostringstream out;
    EXPECT_TRUE(MergeItems(List({0x01}), old, fresh, out));
    EXPECT_EQ(LoadLE32(fresh.buf.get()), c.expected);
    // Only the start is compared, because the lookup of item 0x01 may add lines after the
    // timestamp.
    EXPECT_EQ(out.str().substr(0, c.first_line.size()), c.first_line);
  }
}

TEST(MergeItems, NoWorkingCopyLeavesNewDataAsIs) {
  WorkingCopy none;
  Bytes new_data = BuildNVData(0x77, {{0x01, Fill(4, 1)}});
  NewData fresh = Fresh(new_data);
  std::ostringstream out;
  // The true result lets the run go on to write the new data. The check of `present` comes before
  // any use of `data`, which is null here.
  EXPECT_TRUE(MergeItems(List({0x01}), none, fresh, out));
  EXPECT_EQ(Buffer(fresh), WithSlack(new_data));
  EXPECT_EQ(out.str(), "");
}

class FileTest : public ::testing::Test {
 protected:
  // Must stay declared before the two paths: members are initialized in declaration order, and
  // both paths are built from it.
  testsupport::TempDir dir_;
  std::string new_ = dir_ / "nv_new.bin";
  std::string out_ = dir_ / "nv_out.bin";
};

TEST_F(FileTest, LoadNewDataSizes) {
  Bytes new_data = BuildNVData(0x9, {{0x01, Fill(4, 1)}}, 32);
  ASSERT_TRUE(WriteBytes(new_, new_data));
  // Only the length of this copy matters, as loading never looks at its bytes. 24 differs from the
  // file's 32, so the result shows which length was taken.
  WorkingCopy old = Working(Bytes(24, 0));
  WorkingCopy empty = Working(Bytes());
  WorkingCopy none;
  const std::string own_length = "ITEMWELD:no old data: fixnv_size takes the new data's length 0x20\n";
  struct Case {
    const char* what;
    uint32_t fixnv_size;
    // A pointer, because WorkingCopy owns its buffer through a unique_ptr and cannot be copied
    // into the table.
    const WorkingCopy* old;
    uint32_t size;  // fixnv_size afterwards
    // With size 40 and a 32-byte file, this is 32 bytes from the file, 8 of fill and 4 of slack,
    // 44 in all.
    Bytes buffer;   // size + 4 bytes
    std::string out = "";
  } cases[] = {
      {"given size", 16, &old, 16, WithSlack(Bytes(new_data.begin(), new_data.begin() + 16))},
      {"0 takes the working copy's length", 0, &old, 24, WithSlack(Bytes(new_data.begin(), new_data.begin() + 24))},
      {"0 without a working copy takes the new data's length", 0, &none, 32, WithSlack(new_data), own_length},
      {"0 with an empty working copy takes the new data's length", 0, &empty, 32, WithSlack(new_data), own_length},
      {"given size without a working copy", 8, &none, 8, WithSlack(Bytes(new_data.begin(), new_data.begin() + 8))},
      {"larger than the file: 0xFF fill", 40, &old, 40, WithSlack([&] {
         Bytes b = new_data;
         b.resize(40, 0xFF);
         return b;
       }())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // LoadNewData updates the size in place, so it needs a variable that can change.
    uint32_t fixnv_size = c.fixnv_size;
    NewData fresh;
    std::ostringstream out;
    ASSERT_EQ(LoadNewData(new_.c_str(), fixnv_size, *c.old, fresh, out), LoadResult::kLoaded);
    EXPECT_EQ(fixnv_size, c.size);
    EXPECT_EQ(fresh.size, c.size);
    EXPECT_EQ(Buffer(fresh), c.buffer);
    EXPECT_EQ(out.str(), c.out);
  }
}

// Without old data and with an empty new file there is nothing to write: no
// buffer, and the size stays 0 for no one to write out.
TEST_F(FileTest, NoOldDataAndEmptyNewDataGivesNothingToWrite) {
  // The file has to exist: opening it must succeed for the length check to be reached.
  ASSERT_TRUE(WriteBytes(new_, Bytes()));
  WorkingCopy empty = Working(Bytes());
  WorkingCopy none;
  for (const WorkingCopy* old : {&empty, &none}) {
    uint32_t fixnv_size = 0;
    NewData fresh;
    std::ostringstream out;
    EXPECT_EQ(findItemfromFile(new_.c_str(), fixnv_size, *old, List({1}), fresh, out),
              LoadAndMerge::kNoNewData);
    EXPECT_EQ(out.str(), "ITEMWELD:no old data and no new data: nothing to write\n");
    EXPECT_FALSE(fresh.buf);
  }
}

TEST_F(FileTest, MissingNewDataGivesNothingToWrite) {
  // The open comes before any use of the size, so a nonzero size makes no difference.
  uint32_t fixnv_size = 0x40;
  NewData fresh;
  std::ostringstream out;
  EXPECT_EQ(findItemfromFile(new_.c_str(), fixnv_size, WorkingCopy(), List({1}), fresh, out),
            LoadAndMerge::kNoNewData);
  EXPECT_EQ(out.str(), "ITEMWELD:findItemfromFile open out file error out_fd =-1\n");
  EXPECT_FALSE(fresh.buf);
}

TEST_F(FileTest, OutputHeaderAndKeptTail) {
  // Has to be longer than the whole stored image, header included, or there would be no tail left
  // to compare.
  Bytes tail(700, 0x5A);  // an older, longer image: the part past the new one stays
  ASSERT_TRUE(WriteBytes(out_, tail));
  Bytes data = BuildNVData(0x42, {{0x01, Fill(3, 1)}}, 20);
  NewData fresh = Fresh(data);
  std::ostringstream out;
  ASSERT_EQ(WriteNVImage(out_.c_str(), fresh, out), WriteResult::kWritten);
  EXPECT_EQ(out.str(), "");
  Bytes expected = BuildStoredImage(data);
  expected.insert(expected.end(), tail.begin() + expected.size(), tail.end());
  EXPECT_EQ(ReadBytes(out_), expected);
}

TEST_F(FileTest, OutputCreatedUnderTheUmask) {
  // The umask belongs to the whole process. It is put back before the first ASSERT, which would
  // leave the test early and pass 022 on to later tests. The mode applies only when the file is
  // created, so out_ must not exist yet: 0777 without the bits of 022 gives 0755.
  mode_t saved = umask(022);
  NewData fresh = Fresh({});
  std::ostringstream out;
  WriteResult result = WriteNVImage(out_.c_str(), fresh, out);
  umask(saved);
  ASSERT_EQ(result, WriteResult::kWritten);
  struct stat st;
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadBytes(out_), BuildStoredImage({})) << "length 0, checksum 0xFFFF";
}

TEST_F(FileTest, OutputFailures) {
  NewData fresh = Fresh(Bytes(8, 1));
  std::ostringstream out;
  // O_CREAT creates only the last part of a path, so the missing parent directories make the open
  // fail.
  EXPECT_EQ(WriteNVImage((dir_ / "no/such/dir").c_str(), fresh, out), WriteResult::kOpenFailed);
  EXPECT_EQ(out.str(), "ITEMWELD:Open output file fail\n");
  // Linux's /dev/full opens normally but fails each write with "no space left". It is not present
  // on every system, hence the check. A short write prints nothing here; RunItemweld reports it.
  if (access("/dev/full", W_OK) == 0) {
    std::ostringstream quiet;
    EXPECT_EQ(WriteNVImage("/dev/full", fresh, quiet), WriteResult::kShortWrite);
    EXPECT_EQ(quiet.str(), "");
  }
}

}  // namespace
}  // namespace itemweld
