// The copy loops of backup and restore move a partition in chunks of
// kCopyChunk bytes. A partition of any size against the chunk (a last chunk
// shorter, a single sector, exactly one chunk) is saved and written back
// byte for byte, at its place and nowhere else, on disks of 512- and
// 4096-byte sectors; a copy that comes up short fails; a copy of more than
// 64 MiB logs its progress at each tenth of its bytes and a shorter one
// logs nothing more.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backup.h"
#include "copy_loop.h"
#include "crc32.h"
#include "image_files.h"
#include "log_capture.h"
#include "planning_fixture.h"
#include "restore.h"
#include "testsupport.h"
#include "write_back_record.h"

namespace {

namespace ts = testsupport;
using log_capture::CaptureLog;
using planning_test::Record;

constexpr uint64_t kMiB = 1048576;

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Bytes that differ from place to place, cheap enough for tens of MiB.
std::string Pattern(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

uint32_t Crc(const std::string& bytes) { return FinishCRC32(UpdateCRC32(kCRC32Preset, bytes.data(), bytes.size())); }

// A disk whose descriptor the run record holds: an image file, or a loop
// device of `sector`-byte sectors over it (the copies seek by the sector
// size the device reports); a backup directory beside it.
class CopyDisk {
 public:
  // `content` fills the disk; `loop`: through a loop device.
  CopyDisk(const std::string& content, unsigned sector, bool loop) : sector_(sector) {
    image_ = dir_ / "disk.img";
    ts::WriteFile(image_, content);
    backup_ = dir_ / "backup";
    EXPECT_EQ(mkdir(backup_.c_str(), 0755), 0);
    std::string path = image_;
    if (loop) {
      loop_ = std::make_unique<ts::LoopDevice>(image_, sector);
      if (!loop_->ok()) return;
      path = loop_->device();
    }
    fd_ = open(path.c_str(), O_RDWR | O_LARGEFILE | O_CLOEXEC);
  }
  ~CopyDisk() {
    if (fd_ >= 0) close(fd_);
  }
  CopyDisk(const CopyDisk&) = delete;
  CopyDisk& operator=(const CopyDisk&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The record's descriptor, block size and backup directory (a 256-byte
  // buffer without the trailing '/', as the command line gives it).
  void Attach(Record& r) {
    r.gpt.fd = fd_;
    r.gpt.blockSize = sector_;
    dir_buffer_.assign(kImagePathSize, '\0');
    memcpy(dir_buffer_.data(), backup_.data(), backup_.size());
    r.gpt.backup_dir = dir_buffer_.data();
  }
  std::string Image(const std::string& name) const { return backup_ + "/.bak." + name + ".img"; }
  std::string BackupDir() const { return backup_ + "/"; }
  std::string Read() const { return ts::ReadAll(fd_); }  // the whole disk through its descriptor

 private:
  unsigned sector_;
  ts::TempDir dir_;
  std::string image_, backup_;
  std::unique_ptr<ts::LoopDevice> loop_;
  std::vector<char> dir_buffer_;
  int fd_ = -1;
};

// No write-back recorded: the next restore writes its image (its log
// line of the deletion is not under test).
void ForgetWriteBacks(const CopyDisk& disk) {
  (void)CaptureLog([&] { EXPECT_TRUE(RemoveWriteBackRecords(disk.BackupDir().c_str())); });
}

struct Medium {
  const char* what;
  unsigned sector;
  bool loop;
};

// The partition "modem" of `sectors` sectors at `first`, as entry 0 and
// configuration item 0.
std::unique_ptr<Record> ModemAt(uint64_t first, uint64_t sectors, unsigned sector, uint64_t disk_sectors) {
  return std::make_unique<Record>(
      std::vector<planning_test::Entry>{{"modem", first, first + sectors - 1},
                                        {"userdata", disk_sectors - 2, disk_sectors - 1}},
      std::vector<planning_test::Item>{{"modem", sectors, 1}, {"userdata", 0, 0}}, sector, disk_sectors - 1);
}

class CopyChunks : public testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    if (GetParam().loop) REQUIRE_ROOT_FACILITIES();
  }
};

TEST_P(CopyChunks, EverySizeAgainstTheChunkComesBackByteForByteAtItsPlaceOnly) {
  const unsigned s = GetParam().sector;
  const uint64_t chunk = kCopyChunk / s;  // sectors in a chunk
  struct Case {
    const char* what;
    uint64_t sectors;
  };
  const Case cases[] = {
      {"one sector", 1},
      {"a chunk less a sector", chunk - 1},
      {"exactly one chunk", chunk},
      {"a chunk and a sector", chunk + 1},
      {"three chunks and seven sectors", 3 * chunk + 7},
  };
  // Old and new places that are not multiples of the chunk.
  const uint64_t disk_sectors = 16 * kMiB / s;
  const uint64_t old_first = 5;
  const uint64_t new_first = disk_sectors / 2 + 3;
  const std::string before = Pattern(disk_sectors * s, s);
  CopyDisk disk(before, s, GetParam().loop);
  ASSERT_TRUE(disk.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t bytes = c.sectors * s;
    const std::string content = before.substr(old_first * s, bytes);

    std::unique_ptr<Record> saved = ModemAt(old_first, c.sectors, s, disk_sectors);
    disk.Attach(*saved);
    std::string log = CaptureLog([&] {
      EXPECT_EQ(BackupPartition(&saved->gpt, 0, static_cast<int64_t>(bytes)), BACKUP_PARTITION_OK);
    });
    EXPECT_EQ(ts::ReadFile(disk.Image("modem")), content) << log;

    // Written back at a new place: those bytes there, every other byte of
    // the disk as it was (a last chunk that ran on would show past the end).
    ForgetWriteBacks(disk);
    std::unique_ptr<Record> moved = ModemAt(new_first, c.sectors, s, disk_sectors);
    disk.Attach(*moved);
    log = CaptureLog([&] { EXPECT_EQ(RecoveryAPartition(&moved->gpt, 0), RECOVERY_PARTITION_OK); });
    EXPECT_TRUE(Has(log, "RecoveryAPartition:: recovery write success filesize = " + std::to_string(bytes) + " \n"))
        << log;
    std::string expected = before;
    expected.replace(new_first * s, bytes, content);
    const std::string after = disk.Read();
    EXPECT_TRUE(after == expected) << "the disk differs from the image written at sector " << new_first;

    // The record's checksum, taken from the copy's buffers, is the one of
    // the bytes written.
    std::vector<WriteBackRecord> records;
    ASSERT_TRUE(ReadWriteBackRecords(disk.BackupDir().c_str(), &records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first_lba, new_first);
    EXPECT_EQ(records[0].bytes, bytes);
    EXPECT_EQ(records[0].crc, Crc(content));

    // Back as it was for the next size.
    ForgetWriteBacks(disk);
    ASSERT_EQ(pwrite(saved->gpt.fd, before.data() + new_first * s, bytes, static_cast<off_t>(new_first * s)),
              static_cast<ssize_t>(bytes));
    unlink(disk.Image("modem").c_str());
  }
}

TEST_P(CopyChunks, ACopyWhoseLastChunkComesUpShortFails) {
  const unsigned s = GetParam().sector;
  const uint64_t chunk = kCopyChunk / s;
  // The disk ends one sector before the partition does, inside its last chunk.
  const uint64_t first = 3;
  const uint64_t sectors = 2 * chunk + 5;
  const uint64_t disk_sectors = first + sectors - 1;
  const std::string before = Pattern(disk_sectors * s, 7);
  CopyDisk disk(before, s, GetParam().loop);
  ASSERT_TRUE(disk.ok());
  std::unique_ptr<Record> r = ModemAt(first, sectors, s, disk_sectors + 2);
  disk.Attach(*r);
  std::string log = CaptureLog([&] {
    EXPECT_EQ(BackupPartition(&r->gpt, 0, static_cast<int64_t>(sectors * s)), BACKUP_PARTITION_FAILED);
  });
  EXPECT_TRUE(Has(log, "Backuppartition:: can't read form /dev/block/mmcblk0\n")) << log;
  EXPECT_EQ(access(disk.Image("modem").c_str(), F_OK), -1);  // only the temporary file, which nothing adopts
  EXPECT_EQ(r->gpt.partitions[0].attribute & kBackupMark, 0u);

  // A write-back that runs past the end of a device comes up short there (an
  // image file would only grow).
  if (!GetParam().loop) return;
  ts::WriteFile(disk.Image("modem"), Pattern(sectors * s, 8));
  log = CaptureLog([&] { EXPECT_EQ(RecoveryAPartition(&r->gpt, 0), RECOVERY_PARTITION_FAILED); });
  // The write goes on after the part the device took, so the line says why.
  EXPECT_TRUE(Has(log, "Backuppartition:: can't write, error = No space left on device\n")) << log;
  EXPECT_FALSE(Has(log, "recovery write success")) << log;
  std::vector<WriteBackRecord> records;
  ASSERT_TRUE(ReadWriteBackRecords(disk.BackupDir().c_str(), &records));
  EXPECT_TRUE(records.empty());  // nothing recorded as written back
}

// Files of this process end at `bytes` while it lives, as FAT32's end at
// 4 GiB - 1: a write that would pass the end writes up to it, the next one
// is refused with EFBIG.
class FileSizeCap {
 public:
  explicit FileSizeCap(uint64_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit cap = old_;
    cap.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &cap) == 0;
  }
  ~FileSizeCap() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
};

// The names in the backup directory, sorted.
std::vector<std::string> BackupNames(const CopyDisk& disk) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(disk.BackupDir().c_str())) {
    while (dirent* e = readdir(dir))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(CopyChunks, AnImageLongerThanAFileCanBeIsKeptInPiecesAndComesBackWhole) {
  const unsigned s = GetParam().sector;
  const uint64_t first = 3;
  const uint64_t bytes = 5 * kMiB + 3 * s;
  const uint64_t sectors = bytes / s;
  const uint64_t disk_sectors = 2 * (first + sectors) + 8;
  const std::string before = Pattern(disk_sectors * s, 11);
  const std::string content = before.substr(first * s, bytes);
  CopyDisk disk(before, s, GetParam().loop);
  ASSERT_TRUE(disk.ok());
  std::unique_ptr<Record> saved = ModemAt(first, sectors, s, disk_sectors);
  disk.Attach(*saved);
  // Left by an image of modem that was never completed: not part of this one.
  ts::WriteFile(disk.Image("modem") + ".4", "left over");
  std::string log;
  {
    // Files end 4095 bytes into the third MiB: the chunk that crosses the
    // end is written in part, then refused.
    FileSizeCap cap(2 * kMiB + 4095);
    ASSERT_TRUE(cap.ok());
    log = CaptureLog([&] {
      EXPECT_EQ(BackupPartition(&saved->gpt, 0, static_cast<int64_t>(bytes)), BACKUP_PARTITION_OK);
    });
  }
  EXPECT_TRUE(Has(log, "takes no file longer than 2097152 bytes: the image of modem goes on in pieces\n")) << log;
  EXPECT_EQ(BackupNames(disk), (std::vector<std::string>{".bak.modem.img", ".bak.modem.img.1", ".bak.modem.img.2"}));
  EXPECT_EQ(ts::ReadFile(disk.Image("modem")) + ts::ReadFile(disk.Image("modem") + ".1") +
                ts::ReadFile(disk.Image("modem") + ".2"),
            content);
  EXPECT_NE(saved->gpt.partitions[0].attribute & kBackupMark, 0u);

  // Written back at a new place from its three pieces.
  const uint64_t new_first = first + sectors + 4;
  std::unique_ptr<Record> moved = ModemAt(new_first, sectors, s, disk_sectors);
  disk.Attach(*moved);
  log = CaptureLog([&] { EXPECT_EQ(RecoveryAPartition(&moved->gpt, 0), RECOVERY_PARTITION_OK); });
  EXPECT_TRUE(Has(log, "filesize is " + std::to_string(bytes) + " Bytes in sdcard!\n")) << log;
  EXPECT_TRUE(Has(log, ".bak.modem.img is kept in 3 pieces\n")) << log;
  std::string expected = before;
  expected.replace(new_first * s, bytes, content);
  EXPECT_TRUE(disk.Read() == expected) << "the disk differs from the pieces written at sector " << new_first;
  std::vector<WriteBackRecord> records;
  ASSERT_TRUE(ReadWriteBackRecords(disk.BackupDir().c_str(), &records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].bytes, bytes);
  EXPECT_EQ(records[0].crc, Crc(content));

  // Once the repartition is done the image goes with all its pieces.
  (void)CaptureLog([&] { RemoveBackupImages(&moved->gpt); });
  EXPECT_TRUE(BackupNames(disk).empty());
}

TEST_P(CopyChunks, PiecesThatDoNotMakeAWholeImageAreNotWrittenBack) {
  const unsigned s = GetParam().sector;
  const uint64_t first = 3;
  const uint64_t bytes = 5 * kMiB;
  const uint64_t sectors = bytes / s;
  const uint64_t disk_sectors = 2 * (first + sectors) + 8;
  const std::string before = Pattern(disk_sectors * s, 12);
  CopyDisk disk(before, s, GetParam().loop);
  ASSERT_TRUE(disk.ok());
  const std::string image = disk.Image("modem");
  const std::string piece = Pattern(2 * kMiB, 13);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // suffix after the image's name, content
    const char* why;
  };
  const Case cases[] = {
      {"a piece in between is missing", {{"", piece}, {".2", piece.substr(0, kMiB)}}, "piece 1 is missing"},
      {"a middle piece is cut short", {{"", piece}, {".1", piece.substr(0, kMiB)}, {".2", piece.substr(0, kMiB)}},
       "piece 1 holds 1048576 bytes, the first 2097152"},
      {"the last piece is longer than the first", {{"", piece}, {".1", piece + "x"}}, "piece 1 holds 2097153 bytes"},
      {"the last piece is empty", {{"", piece}, {".1", ""}}, "piece 1 holds 0 bytes"},
  };
  const uint64_t new_first = first + sectors + 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [suffix, bytes_of] : c.files) ts::WriteFile(image + suffix, bytes_of);
    std::unique_ptr<Record> moved = ModemAt(new_first, sectors, s, disk_sectors);
    disk.Attach(*moved);
    std::string log = CaptureLog([&] { EXPECT_EQ(RecoveryAPartition(&moved->gpt, 0), RECOVERY_PARTITION_FAILED); });
    EXPECT_TRUE(Has(log, c.why)) << log;
    EXPECT_TRUE(disk.Read() == before) << "the disk was written";
    (void)CaptureLog([&] { EXPECT_TRUE(RemoveImage(disk.BackupDir().c_str(), "modem")); });
    EXPECT_TRUE(BackupNames(disk).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Media, CopyChunks,
                         testing::Values(Medium{"ImageFile512", 512, false}, Medium{"Loop512", 512, true},
                                         Medium{"Loop4096", 4096, true}),
                         [](const testing::TestParamInfo<Medium>& info) { return std::string(info.param.what); });

// The progress lines of one direction in a log: the bytes done of each, in
// order; false (with a failure) when a line does not read as one.
std::vector<uint64_t> ProgressLines(const std::string& log, const std::string& direction, uint64_t total) {
  std::vector<uint64_t> done;
  const std::string head = "CopyProgress:: modem " + direction + " ";
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    unsigned long long d = 0, t = 0;
    double rate = -1;
    int end = 0;
    if (sscanf(line.c_str() + head.size(), "%llu of %llu bytes, %lf MiB/s%n", &d, &t, &rate, &end) != 3 ||
        static_cast<size_t>(end) != line.size() - head.size() || t != total || rate < 0) {
      ADD_FAILURE() << "not a progress line of " << total << " bytes: " << line;
      continue;
    }
    done.push_back(d);
  }
  return done;
}

TEST(CopyProgress, ACopyOfMoreThan64MiBLogsEachTenthAndAShorterOneNothing) {
  struct Case {
    const char* what;
    uint64_t bytes;
    size_t lines;
  };
  const Case cases[] = {
      {"one sector more than 64 MiB", 64 * kMiB + 512, 10},
      {"exactly 64 MiB", 64 * kMiB, 0},
      {"one sector less than 64 MiB", 64 * kMiB - 512, 0},
  };
  constexpr unsigned kSector = 512;
  const uint64_t disk_sectors = (64 * kMiB + kMiB) / kSector;
  // Zeros: what is under test here is the count, not the bytes.
  CopyDisk disk(std::string(), kSector, false);
  ASSERT_TRUE(disk.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t sectors = c.bytes / kSector;
    std::unique_ptr<Record> r = ModemAt(2, sectors, kSector, disk_sectors);
    disk.Attach(*r);
    ASSERT_EQ(ftruncate(r->gpt.fd, static_cast<off_t>(disk_sectors * kSector)), 0);
    ForgetWriteBacks(disk);
    const std::string backup_log = CaptureLog([&] {
      EXPECT_EQ(BackupPartition(&r->gpt, 0, static_cast<int64_t>(c.bytes)), BACKUP_PARTITION_OK);
    });
    const std::string restore_log =
        CaptureLog([&] { EXPECT_EQ(RecoveryAPartition(&r->gpt, 0), RECOVERY_PARTITION_OK); });
    for (const auto& [direction, log] : {std::pair{"backup", backup_log}, std::pair{"restore", restore_log}}) {
      SCOPED_TRACE(direction);
      const std::vector<uint64_t> done = ProgressLines(log, direction, c.bytes);
      ASSERT_EQ(done.size(), c.lines) << log;
      // Line k at the first chunk that reaches k tenths of the bytes: rising,
      // the last at the whole copy.
      for (size_t k = 1; k <= done.size(); ++k) {
        const uint64_t tenth = c.bytes / 10 * k + c.bytes % 10 * k / 10;
        EXPECT_GE(done[k - 1], tenth) << "line " << k;
        EXPECT_LT(done[k - 1], tenth + kCopyChunk) << "line " << k;
        if (k > 1) {
          EXPECT_GT(done[k - 1], done[k - 2]) << "line " << k;
        }
      }
      if (!done.empty()) {
        EXPECT_EQ(done.back(), c.bytes);
      }
    }
    // The lines of the copy around them are there as before.
    EXPECT_TRUE(Has(backup_log, "BackupPartition :: partition->attribute ")) << backup_log;
    EXPECT_TRUE(Has(restore_log, "RecoveryAPartition:: recovery write success filesize = " +
                                     std::to_string(c.bytes) + " \n"))
        << restore_log;
    unlink(disk.Image("modem").c_str());
  }
}

}  // namespace
