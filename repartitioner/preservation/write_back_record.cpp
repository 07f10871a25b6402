/*
 * Keeps the records as one small text file that is read and replaced as a whole. A change parses
 * every line into memory, filters the old records by name, appends the new ones and hands the full
 * text to a durable replacement. Formatting and parsing a line mirror each other, so what one
 * writes the other must accept. No state is held between calls except the file itself, so two
 * changes running at once could lose one's lines. The checksum at the end stands apart: it reads
 * the disk and never touches the record.
 */
#include "write_back_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "copy_loop.h"
#include "crc32.h"
#include "file_io.h"
#include "log.h"

namespace {

// A record holds a line per partition; anything longer is not one.
constexpr size_t kMaxRecordBytes = 64 * 1024;

std::string RecordPath(const char* backup_dir) { return std::string(backup_dir) + kWriteBackRecordName; }

// A decimal number of up to 64 bits, nothing else.
bool ParseDecimal(const std::string& text, uint64_t* value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. A larger number of the same
  // length gets past this test and is stopped by the overflow checks below.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return false;
  }
  *value = v;
  return true;
}

bool ParseHex32(const std::string& text, uint32_t* value) {
  if (text.size() != 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    // Lowercase only, as %08x writes it. Eight digits of four bits fill the 32 bits exactly:
    // "0000001f" ends as 1 << 4 | 15 = 31.
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    v = v << 4 | static_cast<uint32_t>(digit);
  }
  *value = v;
  return true;
}

}  // namespace

std::string WriteBackRecordLine(const WriteBackRecord& record) {
  char line[160];
  snprintf(line, sizeof line, " %llu %llu %08x\n", Ull(record.first_lba), Ull(record.bytes),
           static_cast<unsigned>(record.crc));
  // The name stays out of the fixed buffer, so its length cannot cut off the numbers.
  return record.name + line;
}

bool ParseWriteBackRecordLine(const std::string& line, WriteBackRecord* record) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    // Each single blank ends a field, so two in a row give an empty field and the line fails the
    // count of four or a number's parse.
    size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  if (fields.size() != 4 || fields[0].empty()) return false;
  // A colon passes, which names such as "kept:userdata" need.
  for (char c : fields[0])
    if (c <= ' ' || c == '/' || c == 0x7f) return false;
  WriteBackRecord r;
  r.name = fields[0];
  if (!ParseDecimal(fields[1], &r.first_lba) || !ParseDecimal(fields[2], &r.bytes) || !ParseHex32(fields[3], &r.crc))
    return false;
  *record = r;
  return true;
}

bool ReadWriteBackRecords(const char* backup_dir, std::vector<WriteBackRecord>* records) {
  records->clear();
  std::string text;
  bool missing = false;
  const std::string path = RecordPath(backup_dir);
  if (!read_small_file(path, kMaxRecordBytes, &text, &missing)) {
    if (missing) return true;
    LogMessage("ReadWriteBackRecords:: %s cannot be read!\n", path.c_str());
    return false;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still read; end + 1 then lies past the text and ends the
    // loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    WriteBackRecord r;
    if (ParseWriteBackRecordLine(line, &r)) {
      records->push_back(r);
    } else {
      // The next change writes back only parsed records, so a line left out here also disappears
      // from the file then.
      LogMessage("ReadWriteBackRecords:: not a record, left out: [%.80s]\n", line.c_str());
    }
    start = end + 1;
  }
  return true;
}

bool AddWriteBackRecord(const char* backup_dir, const WriteBackRecord& record) {
  return AddWriteBackRecords(backup_dir, {record});
}

bool AddWriteBackRecords(const char* backup_dir, const std::vector<WriteBackRecord>& added,
                         const std::vector<std::string>& dropped) {
  if (added.empty() && dropped.empty()) return true;
  const std::string& named = added.empty() ? dropped.front() : added.front().name;
  std::vector<WriteBackRecord> records;
  if (!ReadWriteBackRecords(backup_dir, &records)) return false;
  std::string text;
  for (const WriteBackRecord& r : records) {
    // Names alone decide, not the first LBA, so a line left from another table is replaced too.
    // `dropped` filters only old lines: a name also in `added` is still written.
    bool replaced = false;
    for (const WriteBackRecord& a : added) replaced = replaced || r.name == a.name;
    for (const std::string& d : dropped) replaced = replaced || r.name == d;
    if (!replaced) text += WriteBackRecordLine(r);
  }
  for (const WriteBackRecord& a : added) text += WriteBackRecordLine(a);

  const std::string path = RecordPath(backup_dir);
  if (!replace_file_durably(backup_dir, path, text)) {
    LogMessage("RecoveryAPartition:: recording the write-back of %s in %s failed: %s\n", named.c_str(),
               path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

bool RemoveWriteBackRecords(const char* backup_dir) {
  const std::string path = RecordPath(backup_dir);
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return true;
    LogMessage("delete %s failed: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  LogMessage("delete %s success!\n", path.c_str());
  // A deletion lost to a power loss would bring back records of another
  // attempt: it must be on the medium before this run goes on.
  if (!sync_directory(backup_dir)) {
    LogMessage("sync %s failed! : %s\n", backup_dir, strerror(errno));
    return false;
  }
  return true;
}

bool ChecksumDiskBytes(int fd, uint64_t first_lba, uint32_t block_size, uint64_t bytes, uint32_t* crc) {
  uint64_t offset = 0;
  // With the offset checked first, the subtraction cannot wrap, and every offset + done below fits
  // a signed 64-bit file offset.
  if (__builtin_mul_overflow(first_lba, static_cast<uint64_t>(block_size), &offset) ||
      offset > static_cast<uint64_t>(INT64_MAX) || bytes > static_cast<uint64_t>(INT64_MAX) - offset) {
    errno = EINVAL;
    return false;
  }
  DropDiskCache(fd);
  char buffer[64 * 1024];
  uint32_t running = kCRC32Preset;
  for (uint64_t done = 0; done < bytes;) {
    // 100000 bytes are read as 65536 and then 34464; a shorter read just moves `done` by what
    // arrived.
    size_t n = bytes - done < sizeof buffer ? static_cast<size_t>(bytes - done) : sizeof buffer;
    ssize_t got = pread64(fd, buffer, n, static_cast<off64_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Reaching the end of the disk sets no errno, so one is supplied for the caller.
      if (got == 0) errno = EIO;
      return false;
    }
    running = UpdateCRC32(running, buffer, static_cast<uint64_t>(got));
    done += static_cast<uint64_t>(got);
  }
  *crc = FinishCRC32(running);
  return true;
}
