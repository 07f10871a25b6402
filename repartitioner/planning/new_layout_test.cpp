/*
 * Checks, on tables held in memory, how the configured partitions replace the loaded ones and how
 * many blocks are left for userdata. A test builds a Record from disk entries and configured
 * items, gets the first changed position from CheckPartitionChange or sets it by hand, and passes
 * it to ChangePartition. The assertions then read the array, the counts and the log. A successful
 * run replaces gpt.partitions, so whatever a test needs from the loaded table is copied out before
 * the call. The parameterized tests repeat the same layouts in two block sizes; the others use
 * fixed 512-byte numbers.
 */
#include "new_layout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "change_detection.h"
#include "planning_fixture.h"

namespace {

using planning_test::BackToBack;
using planning_test::Blocks;
using planning_test::CaptureLog;
using planning_test::Entry;
using planning_test::FirstUsable;
using planning_test::Item;
using planning_test::Record;

// Comparing raw bytes covers the whole entry at once: GUIDs, block range, attributes and name.
std::vector<uint8_t> Bytes(const GPTPart& p) {
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  return std::vector<uint8_t>(b, b + sizeof p);
}

// Copies the contents rather than keeping the pointer, so the result can still be compared after
// ChangePartition has replaced or kept the array.
std::vector<std::vector<uint8_t>> Snapshot(const GPTData& gpt) {
  std::vector<std::vector<uint8_t>> entries;
  for (uint32_t i = 0; i < gpt.partitionCount; ++i) entries.push_back(Bytes(gpt.partitions[i]));
  return entries;
}

// The length of 16 is given explicitly because a GUID may contain zero bytes: the fixture's entry
// 0 starts with one, and a C-string conversion would come out empty. As a string it can go into a
// set and be cut with substr.
std::string Guid(const uint8_t* g) { return std::string(reinterpret_cast<const char*>(g), 16); }

// A entry of 1 MiB, B of 1 MiB, userdata to the end; the configuration grows
// B to 2 MiB. Laid out in device blocks of 512 and 4096 bytes.
class NewLayout : public testing::TestWithParam<uint32_t> {
 protected:
  // With 512-byte blocks first() is 34, mib() 2048 and last_usable() 10273; with 4096-byte blocks
  // they are 6, 256 and 1285.
  uint32_t bs() const { return GetParam(); }
  uint64_t first() const { return FirstUsable(bs()); }
  uint64_t mib() const { return Blocks(1, bs()); }
  uint64_t last_usable() const { return first() + 5 * mib() - 1; }
  std::vector<Entry> Disk() const {
    // userdata ends one block before last_usable(), so a test can tell an entry that was extended
    // to the end from one that merely kept its old end. The size 0 given for it is not used, as
    // BackToBack takes the last entry's end from its third argument.
    return BackToBack(first(), {{"A", mib()}, {"B", mib()}, {"userdata", 0}}, last_usable() - 1);
  }
};

TEST_P(NewLayout, GrownPartitionAndUserdataToTheEnd) {
  // The 7 blocks configured for userdata must have no effect: its size comes from the space that
  // is left.
  Record record(Disk(), {{"A", mib()}, {"B", 2 * mib()}, {"userdata", 7}}, bs(), last_usable());
  const GPTPart loaded_a = record.gpt.partitions[0];
  const GPTPart loaded_b = record.gpt.partitions[1];
  int32_t change_pos = CheckPartitionChange(&record.gpt);
  ASSERT_EQ(change_pos, 1);
  ASSERT_EQ(ChangePartition(&record.gpt, change_pos), CHANGE_PARTITION_DONE);

  // Stops the test on a wrong count, since the checks below index up to p[2].
  ASSERT_EQ(record.gpt.partitionCount, 3u);
  EXPECT_EQ(record.gpt.mainHeader.numParts, 3u);
  EXPECT_EQ(record.gpt.secondHeader.numParts, 3u);
  const GPTPart* p = record.gpt.partitions;
  EXPECT_EQ(Bytes(p[0]), Bytes(loaded_a));
  EXPECT_EQ(GptPartName(p[1]), "B");
  EXPECT_EQ(p[1].firstLBA, first() + mib());
  // In 512-byte blocks B runs from 2082 to 6177 and userdata from 6178 to 10273.
  EXPECT_EQ(p[1].lastLBA, first() + 3 * mib() - 1);
  EXPECT_EQ(GptPartName(p[2]), "userdata");
  EXPECT_EQ(p[2].firstLBA, first() + 3 * mib());
  EXPECT_EQ(p[2].lastLBA, last_usable());
  // Both re-laid entries take type, attributes and the first 15 GUID bytes from the entry loaded
  // at change_pos, userdata included. The fixture gives each entry its own values (type bytes 0xA1
  // for B, 0xA2 for userdata), so keeping userdata's old ones would show here.
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Guid(p[i].partitionTypeGUID), Guid(loaded_b.partitionTypeGUID));
    EXPECT_EQ(p[i].attribute, loaded_b.attribute);
    EXPECT_EQ(Guid(p[i].uniqueGUID).substr(0, 15), Guid(loaded_b.uniqueGUID).substr(0, 15));
  }
  // The template's old GUID is in the set too: a re-laid entry, even B itself, must not reuse it.
  std::set<std::string> guids = {Guid(loaded_b.uniqueGUID), Guid(p[0].uniqueGUID), Guid(p[1].uniqueGUID),
                                 Guid(p[2].uniqueGUID)};
  EXPECT_EQ(guids.size(), 4u);
}

TEST_P(NewLayout, NegativeChangePosKeepsTheArray) {
  Record record(Disk(), {{"A", mib()}, {"B", mib()}, {"userdata", 0}}, bs(), last_usable());
  record.gpt.repart_flag = 1;  // resumed after the table was written
  GPTPart* before = record.gpt.partitions;
  auto snapshot = Snapshot(record.gpt);
  ASSERT_EQ(CheckPartitionChange(&record.gpt), -1);
  EXPECT_EQ(ChangePartition(&record.gpt, -1), CHANGE_PARTITION_DONE);
  // The pointer is compared as well as the contents, because a rebuilt array with equal entries
  // would pass the snapshot check alone.
  EXPECT_EQ(record.gpt.partitions, before);
  EXPECT_EQ(Snapshot(record.gpt), snapshot);
}

// change_pos 0 starts at the loaded first entry, not at firstUsableLBA.
TEST_P(NewLayout, ChangeAtZeroStartsAtTheFirstEntry) {
  // Leaves 1 MiB unused before the first entry, so the two possible starts differ: 2082 against 34
  // in 512-byte blocks.
  const uint64_t start = first() + mib();
  std::vector<Entry> disk = BackToBack(start, {{"A", mib()}, {"userdata", 0}}, last_usable() - 1);
  Record record(disk, {{"X", mib()}, {"A", mib()}, {"userdata", 0}}, bs(), last_usable());
  ASSERT_EQ(CheckPartitionChange(&record.gpt), 0);
  ASSERT_EQ(ChangePartition(&record.gpt, 0), CHANGE_PARTITION_DONE);
  EXPECT_EQ(record.gpt.partitions[0].firstLBA, start);
  EXPECT_EQ(record.gpt.partitions[1].firstLBA, start + mib());
  EXPECT_EQ(record.gpt.partitions[2].firstLBA, start + 2 * mib());
  EXPECT_EQ(record.gpt.partitions[2].lastLBA, last_usable());
}

// One partition fewer configured than the disk holds: nothing is re-laid,
// the extra entries disappear and userdata grows to the end.
TEST_P(NewLayout, ExtraEntriesDropped) {
  std::vector<Entry> disk =
      BackToBack(first(), {{"A", mib()}, {"userdata", mib()}, {"extra", mib()}}, first() + 3 * mib() - 1);
  // The unused entry counts in partitionCount, so the table shrinks from four entries to two.
  disk.push_back({"", 0, 0});
  Record record(disk, {{"A", mib()}, {"userdata", 0}}, bs(), last_usable());
  const GPTPart userdata = record.gpt.partitions[1];
  int32_t change_pos = CheckPartitionChange(&record.gpt);
  // Position 2 lies just past the configured items. No entry is rebuilt from a template, which is
  // why userdata keeps its GUID and first block below and only its end moves.
  ASSERT_EQ(change_pos, 2);
  ASSERT_EQ(ChangePartition(&record.gpt, change_pos), CHANGE_PARTITION_DONE);
  ASSERT_EQ(record.gpt.partitionCount, 2u);
  EXPECT_EQ(record.gpt.mainHeader.numParts, 2u);
  EXPECT_EQ(Guid(record.gpt.partitions[1].uniqueGUID), Guid(userdata.uniqueGUID));
  EXPECT_EQ(record.gpt.partitions[1].firstLBA, userdata.firstLBA);
  EXPECT_EQ(record.gpt.partitions[1].lastLBA, last_usable());
}

// Names up to the 36 characters of the entry are written whole and read back.
TEST_P(NewLayout, LongNamesSurviveTheRoundTrip) {
  const std::string twenty = "abcdefghijklmnopqrst";
  const std::string longest = "abcdefghijklmnopqrstuvwxyz0123456789";
  Record record(Disk(), {{"A", mib()}, {twenty, mib()}, {longest, mib()}, {"userdata", 0}}, bs(), last_usable());
  int32_t change_pos = CheckPartitionChange(&record.gpt);
  ASSERT_EQ(change_pos, 1);
  ASSERT_EQ(ChangePartition(&record.gpt, change_pos), CHANGE_PARTITION_DONE);
  EXPECT_EQ(GptPartName(record.gpt.partitions[1]), twenty);
  EXPECT_EQ(GptPartName(record.gpt.partitions[2]), longest);
  // Running the detection on the new table must find nothing left to change; a shortened name
  // would differ from the configuration again.
  EXPECT_EQ(CheckPartitionChange(&record.gpt), -1);
}

// Every way the new table could not be written: the result is 0, the
// failure is logged naming the routine, and the loaded table stays in place.
TEST_P(NewLayout, RefusedLayoutsLeaveTheTable) {
  // B starts at first() + mib(), so a size of `room` ends exactly on last_usable() and leaves
  // userdata nothing. The size ~0ULL tests the overflow: in 512-byte blocks 2082 + ~0ULL wraps to
  // 2081, which a plain comparison with the end would accept.
  const uint64_t room = last_usable() - (first() + mib()) + 1;  // blocks from B's start to the end
  struct Refusal {
    const char* what;
    std::vector<Entry> disk;
    std::vector<Item> config;
    // Set by hand instead of taken from CheckPartitionChange, so that positions unsuitable for the
    // table can be tried as well.
    int32_t change_pos;
    // Text that must occur somewhere in the log; some cases give only the start of the message.
    std::string log;
  } cases[] = {
      {"last partition is not userdata", Disk(), {{"A", mib()}, {"B", 2 * mib()}, {"cache", mib()}}, 1,
       "ChangePartition:: Partition change failed, the last partition is cache, should be userdata !!\n"},
      {"partitions before userdata reach lastUsableLBA", Disk(), {{"A", mib()}, {"B", room}, {"userdata", 0}}, 1,
       "ChangePartition:: partition B of " + std::to_string(room) + " blocks from block " +
           std::to_string(first() + mib()) + " leaves no room for userdata before block " +
           std::to_string(last_usable()) + "!\n"},
      {"size past the end of 64-bit block numbers", Disk(), {{"A", mib()}, {"B", ~0ULL}, {"userdata", 0}}, 1,
       "ChangePartition:: partition B of"},
      {"re-laid partition of no size", Disk(), {{"A", mib()}, {"B", 0}, {"C", mib()}, {"userdata", 0}}, 1,
       "ChangePartition:: partition B of 0 blocks"},
      {"hole before change_pos",
       {{"A", first(), first() + mib() - 1}, {"", 0, 0}, {"B", first() + 2 * mib(), last_usable() - 1}},
       {{"A", mib()}, {"B", mib()}, {"C", mib()}, {"userdata", 0}}, 2,
       "ChangePartition:: entry 1 before change_pos 2 is empty, partition B would be lost!\n"},
      {"first entry empty at change_pos 0",
       {{"", 0, 0}, {"A", first(), last_usable()}},
       {{"A", mib()}, {"userdata", 0}}, 0, "ChangePartition:: entry 0 is empty, no template"},
      {"change_pos past the loaded entries", Disk(), {{"A", mib()}, {"B", mib()}, {"C", mib()}, {"userdata", 0}}, 3,
       "ChangePartition:: change_pos 3 is outside the 3 loaded entries!\n"},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.what);
    Record record(r.disk, r.config, bs(), last_usable());
    GPTPart* before = record.gpt.partitions;
    auto snapshot = Snapshot(record.gpt);
    std::string log;
    log = CaptureLog([&] { EXPECT_EQ(ChangePartition(&record.gpt, r.change_pos), CHANGE_PARTITION_FAILED); });
    EXPECT_NE(log.find(r.log), std::string::npos) << log;
    EXPECT_EQ(record.gpt.partitions, before);
    EXPECT_EQ(record.gpt.partitionCount, r.disk.size());
    EXPECT_EQ(Snapshot(record.gpt), snapshot);
  }
}

// The largest layout that still leaves userdata one block is accepted.
TEST_P(NewLayout, UserdataOfOneBlock) {
  const uint64_t room = last_usable() - (first() + mib()) + 1;
  // One block less than the refused size: in 512-byte blocks B takes 2082 to 10272, and userdata
  // is left with block 10273 alone.
  Record record(Disk(), {{"A", mib()}, {"B", room - 1}, {"userdata", 0}}, bs(), last_usable());
  ASSERT_EQ(ChangePartition(&record.gpt, 1), CHANGE_PARTITION_DONE);
  EXPECT_EQ(record.gpt.partitions[2].firstLBA, last_usable());
  EXPECT_EQ(record.gpt.partitions[2].lastLBA, last_usable());
}

TEST_P(NewLayout, DataSizeFromTheConfiguration) {
  // 5 MiB, or 10240 blocks of 512 bytes. With A and B taking 6144 of them, userdata gets 4096; its
  // own configured size is not subtracted. In the case past 64 bits the sum ~0ULL + 2 would wrap
  // to 1 and look like ample room, yet 0 is expected.
  const uint64_t usable = last_usable() - first() + 1;
  struct SizeCase {
    const char* what;
    std::vector<Item> config;
    uint64_t expected;
  } cases[] = {
      {"userdata gets the rest", {{"A", mib()}, {"B", 2 * mib()}, {"userdata", 1}}, usable - 3 * mib()},
      {"only userdata", {{"userdata", 1}}, usable},
      {"last partition is cache", {{"A", mib()}, {"cache", mib()}}, 0},
      {"no room left for userdata", {{"A", usable - 1}, {"B", 1}, {"userdata", 1}}, 0},
      {"sizes past 64 bits", {{"A", ~0ULL}, {"B", 2}, {"userdata", 1}}, 0},
      {"one block left", {{"A", usable - 1}, {"userdata", 1}}, 1},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Record record(Disk(), c.config, bs(), last_usable());
    std::string log = CaptureLog([&] { EXPECT_EQ(CacluteDataSize(&record.gpt), c.expected); });
    // rfind with position 0 matches only at the start, so the entry line must come first in the
    // log.
    EXPECT_EQ(log.rfind("CacluteDataSize entry\n", 0), 0u);
    // The line with the sizes is required only when a size could be computed.
    if (c.expected) {
      EXPECT_NE(log.find("CacluteDataSize: part_total_size = " + std::to_string(usable) +
                         ", total_size = " + std::to_string(usable - c.expected) +
                         ", new_data_size = " + std::to_string(c.expected) + "\n"),
                std::string::npos)
          << log;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, NewLayout, testing::Values(512u, 4096u));

// The worked example: A 34..2081, B 2082..4129, userdata 4130..9999,
// lastUsableLBA 10000; A 1 MiB, B 2 MiB.
TEST(NewLayoutExample, FiveHundredTwelveByteBlocks) {
  // B's 4096 blocks from 2082 end at 6177. userdata follows at 6178 and its end moves from 9999 to
  // 10000, whatever the configured 99 says.
  Record record({{"A", 34, 2081}, {"B", 2082, 4129}, {"userdata", 4130, 9999}},
                {{"A", 2048}, {"B", 4096}, {"userdata", 99}}, 512, 10000);
  ASSERT_EQ(CheckPartitionChange(&record.gpt), 1);
  ASSERT_EQ(ChangePartition(&record.gpt, 1), CHANGE_PARTITION_DONE);
  EXPECT_EQ(record.gpt.partitions[0].firstLBA, 34u);
  EXPECT_EQ(record.gpt.partitions[0].lastLBA, 2081u);
  EXPECT_EQ(record.gpt.partitions[1].firstLBA, 2082u);
  EXPECT_EQ(record.gpt.partitions[1].lastLBA, 6177u);
  EXPECT_EQ(record.gpt.partitions[2].firstLBA, 6178u);
  EXPECT_EQ(record.gpt.partitions[2].lastLBA, 10000u);
}

// Every re-laid entry gets a uniqueGUID of its own, also where the simple
// "template plus distance" value is already taken by a kept entry or would
// wrap around, and for the largest table.
TEST(NewLayoutGuids, UniqueAcrossTheWholeTable) {
  std::vector<Entry> disk;
  std::vector<Item> config;
  for (int i = 0; i < 127; ++i) {
    disk.push_back({"p" + std::to_string(i), 34 + 8 * static_cast<uint64_t>(i), 34 + 8 * static_cast<uint64_t>(i) + 7});
    // The first three sizes match the 8 blocks on disk and the fourth does not, which puts
    // change_pos at 3. Together with userdata there are 128 entries, the most the table can hold.
    config.push_back({"p" + std::to_string(i), i < 3 ? 8u : 9u, 0});
  }
  disk.push_back({"userdata", 34 + 8 * 127, 100000});
  config.push_back({"userdata", 0, 0});
  Record record(disk, config, 512, 200000);
  // Kept entries 0 to 2 share the template's first 15 bytes and hold the
  // last-byte values the re-laid entries would take first.
  GPTPart* p = record.gpt.partitions;
  p[3].uniqueGUID[15] = 0xFE;  // the derivation wraps around past 0xFF
  for (int k = 0; k < 3; ++k) {
    memcpy(p[k].uniqueGUID, p[3].uniqueGUID, 15);
    p[k].uniqueGUID[15] = static_cast<uint8_t>(0xFF + k);  // 0xFF, 0x00, 0x01
  }
  // Copied before the call, since p points into the array that ChangePartition replaces.
  const std::string tmpl = Guid(p[3].uniqueGUID);
  int32_t change_pos = CheckPartitionChange(&record.gpt);
  ASSERT_EQ(change_pos, 3);
  ASSERT_EQ(ChangePartition(&record.gpt, change_pos), CHANGE_PARTITION_DONE);
  std::set<std::string> guids = {tmpl};
  for (uint32_t i = 0; i < record.gpt.partitionCount; ++i) guids.insert(Guid(record.gpt.partitions[i].uniqueGUID));
  // 128 entries plus the template's old value. As the first 15 bytes are shared, all 129 must
  // differ in the last byte, which has 256 values to offer.
  EXPECT_EQ(guids.size(), 129u);
  for (uint32_t i = 3; i < record.gpt.partitionCount; ++i)
    EXPECT_EQ(Guid(record.gpt.partitions[i].uniqueGUID).substr(0, 15), tmpl.substr(0, 15));
}

TEST(NewLayoutGuids, MoreEntriesThanTheTableHoldsAreRefused) {
  std::vector<Entry> disk = {{"A", 34, 41}, {"userdata", 42, 100000}};
  std::vector<Item> config;
  // 128 partitions of 8 blocks need only 1024 blocks, so it is the count of 129 with userdata, not
  // the space, that causes the refusal.
  for (int i = 0; i < 128; ++i) config.push_back({"p" + std::to_string(i), 8, 0});
  config.push_back({"userdata", 0, 0});
  Record record(disk, config, 512, 200000);
  std::string log = CaptureLog([&] { EXPECT_EQ(ChangePartition(&record.gpt, 0), CHANGE_PARTITION_FAILED); });
  EXPECT_NE(log.find("ChangePartition:: 129 partitions configured, the partition table holds at most 128!\n"),
            std::string::npos)
      << log;
}

}  // namespace
