// Check and repair of the two stored copies of the old image, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "nv_builder.h"
#include "nv_merge.h"
#include "testsupport.h"

namespace itemweld {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes OldData(uint32_t timestamp) {
  return BuildNVData(timestamp, {{0x01, Fill(6, 0xC1)}, {0x05, Fill(4, 0xC5)}}, 64);
}

Bytes Flipped(Bytes image, size_t at = 512 + 20) {
  image[at] ^= 0x01;
  return image;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + std::min(n, bytes.size())); }

std::string CrcLine(const Bytes& data, uint16_t stored) {
  char line[64];
  snprintf(line, sizeof(line), "ITEMWELD:crc = 0x%x,checksum=0x%x\n",
           __calcChecksum(data.data(), data.size()), stored);
  return line;
}

std::string ValidLines(const char* ecc, const Bytes& data) {
  return std::string(ecc) + "\n" + CrcLine(data, __calcChecksum(data.data(), data.size()));
}

// The lines of a copy whose data (valid image `image`, one data byte flipped) fails its checksum.
std::string FlippedLines(const char* ecc, const char* error, const Bytes& data) {
  Bytes bad = Flipped(Concat(Bytes(512), data));
  return std::string(ecc) + "\n" + CrcLine(Bytes(bad.begin() + 512, bad.end()), __calcChecksum(data.data(), data.size())) +
         error + "\n";
}

class RepairTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::string ori_ = dir_ / "nv_ori.bin";
  std::string bak_ = dir_ / "nv_bak.bin";
  Bytes ori_data_ = OldData(0x100);
  Bytes bak_data_ = OldData(0x200);
  Bytes tail_ = {'T', 'A', 'I', 'L'};  // bytes past the image, which a repair must keep

  WorkingCopy Check(std::string& out_text) {
    std::ostringstream out;
    WorkingCopy working = __checkNVPartition(ori_.c_str(), bak_.c_str(), out);
    out_text = out.str();
    return working;
  }
  static Bytes Data(const WorkingCopy& w) { return Bytes(w.data.get(), w.data.get() + w.length); }
};

TEST_F(RepairTest, BothValidNothingWritten) {
  Bytes ori = Concat(BuildStoredImage(ori_data_), tail_);
  Bytes bak = BuildStoredImage(bak_data_);
  // Only length and checksum decide validity: the rest of the header is not looked at.
  bak[0] = 0x12;
  bak[12] = 0x34;
  bak[100] = 0x56;
  bak[10] = 0x77;  // high half of the checksum word
  ASSERT_TRUE(WriteBytes(ori_, ori) && WriteBytes(bak_, bak));
  std::string out;
  WorkingCopy w = Check(out);
  EXPECT_EQ(out, ValidLines("__checkNVPartition oribuf ecc", ori_data_) +
                     ValidLines("__checkNVPartition bakbuf ecc", bak_data_) +
                     "both org and bak partition are ok!\n");
  ASSERT_TRUE(w.present);
  EXPECT_EQ(Data(w), ori_data_) << "the original is the working copy";
  EXPECT_EQ(ReadBytes(ori_), ori);
  EXPECT_EQ(ReadBytes(bak_), bak);
}

TEST_F(RepairTest, DamagedBackupRewrittenFromOriginal) {
  Bytes ori = BuildStoredImage(ori_data_);
  Bytes bak = Concat(Flipped(BuildStoredImage(bak_data_)), tail_);
  ASSERT_TRUE(WriteBytes(ori_, ori) && WriteBytes(bak_, bak));
  std::string out;
  WorkingCopy w = Check(out);
  EXPECT_EQ(out, ValidLines("__checkNVPartition oribuf ecc", ori_data_) +
                     FlippedLines("__checkNVPartition bakbuf ecc", "__checkNVPartition bak ecc error", bak_data_) +
                     "bak partition is damaged!\n");
  ASSERT_TRUE(w.present);
  EXPECT_EQ(Data(w), ori_data_);
  EXPECT_EQ(ReadBytes(ori_), ori);
  EXPECT_EQ(ReadBytes(bak_), Concat(ori, tail_)) << "not truncated: the tail stays";
}

TEST_F(RepairTest, DamagedOriginalRewrittenFromBackup) {
  Bytes ori = Concat(Flipped(BuildStoredImage(ori_data_)), tail_);
  Bytes bak = BuildStoredImage(bak_data_);
  ASSERT_TRUE(WriteBytes(ori_, ori) && WriteBytes(bak_, bak));
  std::string out;
  WorkingCopy w = Check(out);
  EXPECT_EQ(out, FlippedLines("__checkNVPartition oribuf ecc", "__checkNVPartition oribuf ecc error", ori_data_) +
                     ValidLines("__checkNVPartition bakbuf ecc", bak_data_) +
                     "org partition is damaged!\n!");
  ASSERT_TRUE(w.present);
  EXPECT_EQ(Data(w), bak_data_);
  EXPECT_EQ(ReadBytes(ori_), Concat(bak, tail_));
  EXPECT_EQ(ReadBytes(bak_), bak);
}

TEST_F(RepairTest, BothDamagedBothZeroed) {
  Bytes long_data = Concat(ori_data_, Fill(64, 0x11));  // the original is the longer one
  Bytes ori = Concat(Flipped(BuildStoredImage(long_data)), tail_);
  Bytes bak = Flipped(BuildStoredImage(bak_data_));
  ASSERT_TRUE(WriteBytes(ori_, ori) && WriteBytes(bak_, bak));
  std::string out;
  WorkingCopy w = Check(out);
  EXPECT_EQ(out, FlippedLines("__checkNVPartition oribuf ecc", "__checkNVPartition oribuf ecc error", long_data) +
                     FlippedLines("__checkNVPartition bakbuf ecc", "__checkNVPartition bak ecc error", bak_data_) +
                     "both org and bak partition are damaged!\n");
  EXPECT_FALSE(w.present);
  size_t zeroed = 512 + long_data.size();
  EXPECT_EQ(ReadBytes(ori_), Concat(Bytes(zeroed), tail_));
  EXPECT_EQ(ReadBytes(bak_), Bytes(zeroed)) << "the original's length is zeroed over the backup too";
}

// Copies that cannot be opened or read count as damaged; one that cannot be
// opened is never written or created.
TEST_F(RepairTest, UnreadableCopies) {
  Bytes ori = BuildStoredImage(ori_data_);
  Bytes bak = BuildStoredImage(bak_data_);
  // The header of this original claims 0x7FFFFFF0 bytes of data; the file holds 16.
  Bytes garbage_length = Concat(BuildStoredImage(Fill(8, 0)), Fill(8, 0x55));
  StoreLE32(garbage_length.data() + 4, 0x7FFFFFF0);
  // Both damaged with an original cut short: its header says 64 data bytes (ori_data_), its file holds 10.
  Bytes ori_cut = Prefix(ori, 512 + 10);
  Bytes bak_bad = Flipped(bak);  // 64 data bytes, like the original's length
  const std::string bak_bad_lines =
      FlippedLines("__checkNVPartition bakbuf ecc", "__checkNVPartition bak ecc error", bak_data_);
  Bytes bak_long_data = Concat(bak_data_, Fill(64, 0x22));
  Bytes bak_long = Concat(Flipped(BuildStoredImage(bak_long_data)), tail_);  // holds 128 + 4 data bytes
  Bytes bak_one_short = Prefix(bak_bad, 512 + 63);  // holds 63, one less than the original's length
  auto zeroed_over = [](size_t zeros, const Bytes& before) {  // `zeros` zero bytes, then the rest of `before`
    Bytes after(zeros);
    if (before.size() > zeros) after.insert(after.end(), before.begin() + zeros, before.end());
    return after;
  };
  struct Case {
    const char* what;
    bool ori_exists, bak_exists;
    Bytes ori_bytes, bak_bytes;
    std::string out;
    Bytes ori_after, bak_after;
    bool present;
  } cases[] = {
      {"backup missing", true, false, ori, {},
       ValidLines("__checkNVPartition oribuf ecc", ori_data_) +
           "__checkNVPartition open bak_path failed\nbak partition is damaged!\n",
       ori, {}, true},
      {"original missing", false, true, {}, bak,
       "__checkNVPartition open ori_path failed\n" + ValidLines("__checkNVPartition bakbuf ecc", bak_data_) +
           "org partition is damaged!\n!",
       {}, bak, true},
      {"both missing", false, false, {}, {},
       "__checkNVPartition open ori_path failed\n__checkNVPartition open bak_path failed\n"
       "both org and bak partition are damaged!\n",
       {}, {}, false},
      {"original header short", true, true, Prefix(ori, 100), bak,
       "__checkNVPartition read ori header failed\n" + ValidLines("__checkNVPartition bakbuf ecc", bak_data_) +
           "org partition is damaged!\n!",
       bak, bak, true},
      {"backup data shorter than its length", true, true, ori, Prefix(bak, 512 + 10),
       ValidLines("__checkNVPartition oribuf ecc", ori_data_) + "__checkNVPartition bakbuf ecc\n"
       "bak partition is damaged!\n",
       ori, ori, true},
      // A garbage length costs no memory and grows nothing: the original is
      // zeroed as far as the file reaches, the backup over the same span.
      {"both damaged, original length past its file", true, true,
       garbage_length, Prefix(bak, 300),
       "__checkNVPartition oribuf ecc\n__checkNVPartition read bakpath header failed\n"
       "both org and bak partition are damaged!\n",
       Bytes(512 + 16), Bytes(512 + 16), false},
      // A length the backup's file holds is a real one: 512 + the whole
      // length is zeroed over both, and the cut original grows back to it.
      {"both damaged, original cut short, backup holds exactly its length", true, true, ori_cut, bak_bad,
       "__checkNVPartition oribuf ecc\n" + bak_bad_lines + "both org and bak partition are damaged!\n",
       Bytes(512 + 64), Bytes(512 + 64), false},
      {"both damaged, original cut short, backup longer", true, true, ori_cut, bak_long,
       "__checkNVPartition oribuf ecc\n" +
           FlippedLines("__checkNVPartition bakbuf ecc", "__checkNVPartition bak ecc error", bak_long_data) +
           "both org and bak partition are damaged!\n",
       Bytes(512 + 64), zeroed_over(512 + 64, bak_long), false},
      // A length neither file holds: only what the original holds is zeroed, over both.
      {"both damaged, original cut short, backup one byte short of its length", true, true, ori_cut,
       bak_one_short,
       "__checkNVPartition oribuf ecc\n__checkNVPartition bakbuf ecc\n"
       "both org and bak partition are damaged!\n",
       Bytes(512 + 10), zeroed_over(512 + 10, bak_one_short), false},
      {"both damaged, garbage original length, backup with data", true, true, garbage_length, bak_bad,
       "__checkNVPartition oribuf ecc\n" + bak_bad_lines + "both org and bak partition are damaged!\n",
       Bytes(512 + 16), zeroed_over(512 + 16, bak_bad), false},
      {"empty files", true, true, {}, {},
       "__checkNVPartition read ori header failed\n__checkNVPartition read bakpath header failed\n"
       "both org and bak partition are damaged!\n",
       Bytes(512), Bytes(512), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(ori_.c_str());
    unlink(bak_.c_str());
    if (c.ori_exists) {
      ASSERT_TRUE(WriteBytes(ori_, c.ori_bytes));
    }
    if (c.bak_exists) {
      ASSERT_TRUE(WriteBytes(bak_, c.bak_bytes));
    }
    std::string out;
    WorkingCopy w = Check(out);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(w.present, c.present);
    struct stat st;
    EXPECT_EQ(stat(ori_.c_str(), &st) == 0, c.ori_exists);
    EXPECT_EQ(stat(bak_.c_str(), &st) == 0, c.bak_exists);
    if (c.ori_exists) {
      EXPECT_EQ(ReadBytes(ori_), c.ori_after);
    }
    if (c.bak_exists) {
      EXPECT_EQ(ReadBytes(bak_), c.bak_after);
    }
  }
}

// A repair write that cannot complete is reported and the run goes on.
TEST_F(RepairTest, ShortRepairWriteReported) {
  if (access("/dev/full", R_OK | W_OK) != 0) GTEST_SKIP() << "SKIPPED: no writable /dev/full";
  ASSERT_TRUE(WriteBytes(ori_, BuildStoredImage(ori_data_)));
  bak_ = "/dev/full";  // reads zeros (length 0, stored checksum 0: damaged); every write fails
  std::string out;
  WorkingCopy w = Check(out);
  EXPECT_EQ(out, ValidLines("__checkNVPartition oribuf ecc", ori_data_) + "__checkNVPartition bakbuf ecc\n" +
                     CrcLine({}, 0) + "__checkNVPartition bak ecc error\n" +
                     "bak partition is damaged!\nwrite backup partition error\n");
  ASSERT_TRUE(w.present);
  EXPECT_EQ(Data(w), ori_data_);
}

}  // namespace
}  // namespace itemweld
