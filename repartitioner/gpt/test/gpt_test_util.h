#pragma once

// Helpers of the GPT tests: raw access to the table on an image or a loop
// device (to read what was written and to damage exact fields), an
// independent bitwise CRC-32, captured and time-masked log output, and the
// partition list as sfdisk reads it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gpt_data.h"
#include "testsupport.h"

namespace gpttest {

// CRC-32 computed bit by bit, independent of the table-driven one under test.
uint32_t BitwiseCRC32(const void* data, size_t length, uint32_t crc = 0);

// Sets headerCRC over the first headerSize bytes of the header (92 when
// `bytes` is 0; the image followed by zeros beyond 512 bytes).
void FixHeaderCRC(GPTHeader& header, uint32_t bytes = 0);

std::string ReadBlocks(const std::string& path, uint64_t lba, uint32_t bs, uint64_t count);
void WriteBlocks(const std::string& path, uint64_t lba, uint32_t bs, const std::string& data);
GPTHeader ReadHeader(const std::string& path, uint64_t lba, uint32_t bs);
void WriteHeader(const std::string& path, uint64_t lba, uint32_t bs, const GPTHeader& header);
std::vector<GPTPart> ReadEntries(const std::string& path, uint64_t lba, uint32_t bs, uint32_t n);
// Flips one byte at `offset` of block `lba`.
void FlipByte(const std::string& path, uint64_t lba, uint32_t bs, uint32_t offset);

// Rewrites the stored copy whose header is at `header_lba` (its header and
// its array) through `change`, then gives it its CRCs again.
using CopyChange = std::function<void(GPTHeader&, std::vector<GPTPart>&)>;
void RewriteCopy(const std::string& path, uint32_t bs, uint64_t header_lba, const CopyChange& change);
// The same for both copies (the backup header in the last of `blocks`).
void RewriteBothCopies(const std::string& path, uint32_t bs, uint64_t blocks, const CopyChange& change);
// Sparse image file of `bytes` bytes.
void MakeImage(const std::string& path, uint64_t bytes);

// Runs a shell command and fails the test (returning false) when it exits non-zero.
bool Sh(const std::string& command, std::string* out = nullptr);

// Standard output (and standard error) captured while alive, returned with
// the log time stamps replaced by "<ts>".
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string Stdout();  // ends the capture
  std::string Stderr();  // valid after Stdout()

 private:
  bool active_ = true;
  std::string err_;
};
std::string MaskTimestamps(const std::string& log);
// The log lines (time stamps masked) that contain `needle`.
int CountLines(const std::string& log, const std::string& needle);
// True when `lines` appear in `log` as whole lines, in this order.
bool HasLinesInOrder(const std::string& log, const std::vector<std::string>& lines);

std::string GuidString(const uint8_t guid[16]);
std::string PartName(const GPTPart& part);
void SetPartName(GPTPart& part, const std::string& name);

// The table as sfdisk --json shows it.
struct SfdiskPart {
  uint64_t start = 0, size = 0;
  std::string type, uuid, name;
};
struct SfdiskTable {
  std::string id;
  uint64_t firstlba = 0, lastlba = 0, sectorsize = 0;
  std::vector<SfdiskPart> parts;
};
bool SfdiskJson(const std::string& dev, SfdiskTable* table);
// What sfdisk should show for the used entries of `parts`.
std::vector<SfdiskPart> ExpectedParts(const GPTPart* parts, uint32_t count);

// A record as the entry point leaves it before the load: zero-filled and
// initialised, with configured partitions (sizes in MiB) and owning its arrays.
struct Record {
  GPTData data{};
  explicit Record(const std::vector<std::pair<std::string, uint64_t>>& config = {});
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  GPTData* operator->() { return &data; }
  GPTData* get() { return &data; }
};

// The disks of the tests: an image file used directly (512-byte blocks), an
// image file with 4096-byte blocks (its tables made and altered through a
// loop device of that block size, the program given the file), or a loop
// device over it with 512- or 4096-byte logical blocks.
enum class Medium { kImage512, kImage4096, kLoop512, kLoop4096 };
const char* MediumName(Medium m);

struct Disk {
  testsupport::TempDir dir;
  std::string image, dev;
  uint32_t bs = 512;
  uint64_t blocks = 0;
  std::unique_ptr<testsupport::LoopDevice> loop;
  Medium medium = Medium::kImage512;

  // Creates the image and attaches it where the medium asks for a loop
  // device. Returns an empty string, or why the medium is not available.
  std::string Create(Medium medium, uint64_t bytes, bool partscan = false);
  // Makes the disk larger (the kernel is told the new loop size).
  void Grow(uint64_t bytes);
  std::string Sha256() const { return testsupport::Sha256(dev); }
  // What the program under test is given: the image file, once what was
  // written through the loop device reached it, or the loop device.
  std::string Target() const;
};

// A layout: names and sizes in MiB, 0 = the rest of the disk.
using Layout = std::vector<std::pair<std::string, uint64_t>>;
const Layout& StandardLayout();  // uboot 1, system 8, cache 4, misc 1, userdata rest
enum class Tool { kSgdisk, kSfdisk, kParted };
const char* ToolName(Tool t);
// parted leaves a gap of `gap_mib` MiB before each partition but the first;
// sgdisk makes an array of `entries` entries (0: its own 128).
bool MakeTable(Tool tool, const std::string& dev, const Layout& layout, uint64_t gap_mib = 0, uint32_t entries = 0);

// Tables that peers write, and tables whose CRCs hold but which cannot be
// planned on: each made from the standard layout written by sgdisk on
// `disk`, then altered field by field (each altered copy given its CRCs
// again) or made anew by another tool. `refused` is a piece of the reason
// the program gives; empty for a sound table. Entries 1 uboot, 2 system,
// 3 cache, 4 misc, 5 userdata (the rest).
struct TableCase {
  const char* what;
  std::function<void(Disk&)> alter;
  const char* refused;
};
const std::vector<TableCase>& TableCases();

// Replaces the loaded array the way the new-layout step does: entries
// before `changePos` stay, the configured partitions from `changePos` on are
// laid out back to back (sizes in blocks) with the type, attributes and a
// unique GUID (last byte changed) of the loaded entry at `changePos`, the
// last one reaching the end of the usable area; exactly partition_num entries.
void ChangeLayoutByHand(GPTData* d, uint32_t changePos);

// Skips the test unless root facilities are there for a loop medium.
#define REQUIRE_MEDIUM(disk, medium, bytes, ...)                                 \
  do {                                                                           \
    std::string why_ = (disk).Create((medium), (bytes), ##__VA_ARGS__);          \
    if (!why_.empty()) GTEST_SKIP() << "SKIPPED (needs root facilities): " << why_; \
  } while (0)

}  // namespace gpttest
