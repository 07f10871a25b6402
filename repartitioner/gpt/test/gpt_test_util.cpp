/*
 * Builds, damages and inspects GPT disks for the tests, and reads them back without the loader
 * being tested. Disk::Create makes an image file and, for every medium but kImage512, a loop
 * device over it; MakeTable then has sgdisk, sfdisk or parted write a table there. RewriteCopy and
 * the helpers around it edit one stored copy and renew its checksums, so a test meets the changed
 * content and not a checksum error. Results are checked against raw blocks, the JSON of sfdisk and
 * the captured log. Most helpers record a gtest failure themselves when a step goes wrong, besides
 * what they return.
 */
#include "gpt_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>

#include "testsupport.h"

namespace gpttest {

// Standard reflected CRC-32, worked out bit by bit with no table. The complement on entry undoes
// the one on return, so passing an earlier result as crc continues it over the next piece of data.
// Starting from 0, the nine characters "123456789" give 0xCBF43926.
uint32_t BitwiseCRC32(const void* data, size_t length, uint32_t crc) {
  const auto* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) {
    crc ^= p[i];
    // 0u minus the low bit is all ones when that bit is set and 0 otherwise, so the polynomial is
    // mixed in only for a 1 bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A bytes of 0 stands for HEADER_SIZE. The CRC field counts as zero in its own checksum, so it is
// cleared before the header is copied. A length beyond the struct is summed as zeros, and a
// shorter one leaves the tail of the struct out.
void FixHeaderCRC(GPTHeader& header, uint32_t bytes) {
  if (bytes == 0) bytes = HEADER_SIZE;
  header.headerCRC = 0;
  std::string image(bytes, '\0');
  memcpy(image.data(), &header, bytes < sizeof header ? bytes : sizeof header);
  header.headerCRC = BitwiseCRC32(image.data(), image.size());
}

// The result has count * bs bytes even on failure, zeros where nothing was read, so callers can
// index it without a check; the failure itself is recorded as a non-fatal expectation.
std::string ReadBlocks(const std::string& path, uint64_t lba, uint32_t bs, uint64_t count) {
  std::string data(count * bs, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return data;
  ssize_t n = pread(fd, data.data(), data.size(), static_cast<off_t>(lba * bs));
  EXPECT_EQ(n, static_cast<ssize_t>(data.size())) << path << " lba " << lba;
  close(fd);
  return data;
}

// Opened without O_CREAT or O_TRUNC: the target must exist, and what lies outside the written
// range stays. A failed open ends only this function, so the caller carries on with the failure
// recorded.
void WriteBlocks(const std::string& path, uint64_t lba, uint32_t bs, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(lba * bs));
  EXPECT_EQ(n, static_cast<ssize_t>(data.size())) << path << " lba " << lba;
  fsync(fd);
  close(fd);
}

// Copies the whole struct out of one block, so bs must be at least sizeof(GPTHeader).
GPTHeader ReadHeader(const std::string& path, uint64_t lba, uint32_t bs) {
  GPTHeader h{};
  std::string block = ReadBlocks(path, lba, bs, 1);
  memcpy(&h, block.data(), sizeof h);
  return h;
}

// Reads the block first so that the bytes behind the struct are written back as they were.
void WriteHeader(const std::string& path, uint64_t lba, uint32_t bs, const GPTHeader& header) {
  std::string block = ReadBlocks(path, lba, bs, 1);
  memcpy(block.data(), &header, sizeof header);
  WriteBlocks(path, lba, bs, block);
}

std::vector<GPTPart> ReadEntries(const std::string& path, uint64_t lba, uint32_t bs, uint32_t n) {
  uint64_t bytes = static_cast<uint64_t>(n) * sizeof(GPTPart);
  // Rounded up to whole blocks: 56 entries of 128 bytes are 7168 bytes, which is 14 blocks of 512
  // but 2 blocks of 4096.
  std::string raw = ReadBlocks(path, lba, bs, (bytes + bs - 1) / bs);
  std::vector<GPTPart> parts(n);
  memcpy(parts.data(), raw.data(), bytes);
  return parts;
}

// XOR with a fixed value is its own inverse: a second call with the same arguments restores the
// byte. offset must be below bs.
void FlipByte(const std::string& path, uint64_t lba, uint32_t bs, uint32_t offset) {
  std::string block = ReadBlocks(path, lba, bs, 1);
  block[offset] = static_cast<char>(block[offset] ^ 0x5A);
  WriteBlocks(path, lba, bs, block);
}

// The array is read from where the stored header points, but written to where the header points
// after change has run. The array CRC is set here, so a value that change puts there is lost.
void RewriteCopy(const std::string& path, uint32_t bs, uint64_t header_lba, const CopyChange& change) {
  GPTHeader h = ReadHeader(path, header_lba, bs);
  std::vector<GPTPart> entries = ReadEntries(path, h.partitionEntriesLBA, bs, h.numParts);
  change(h, entries);
  std::string bytes(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(GPTPart));
  // Zero padding to a full block. If change shortens the vector, old blocks behind the new end
  // keep their content.
  bytes.resize((bytes.size() + bs - 1) / bs * bs, '\0');
  WriteBlocks(path, h.partitionEntriesLBA, bs, bytes);
  // The array as the header reads it (of its own entry size), no further
  // than what was written.
  h.partitionEntriesCRC = BitwiseCRC32(
      bytes.data(), std::min<uint64_t>(static_cast<uint64_t>(h.numParts) * h.sizeOfPartitionEntries, bytes.size()));
  // Must come after the array CRC is set, because the header CRC covers that field too.
  FixHeaderCRC(h);
  WriteHeader(path, header_lba, bs, h);
}

// change runs twice, once with the header and entries of each copy, so it must not count on being
// called once. A callback can tell the copies apart by currentLBA, which is 1 in the main header.
void RewriteBothCopies(const std::string& path, uint32_t bs, uint64_t blocks, const CopyChange& change) {
  RewriteCopy(path, bs, 1, change);
  RewriteCopy(path, bs, blocks - 1, change);
}

void MakeImage(const std::string& path, uint64_t bytes) {
  // Removing the old file first gives an image that reads as zeros throughout, with no remains of
  // an earlier table.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
  close(fd);
}

// A non-zero status fails the running test as well as returning false, so this suits only commands
// that are expected to succeed. out is filled in either case.
bool Sh(const std::string& command, std::string* out) {
  testsupport::CommandResult r = testsupport::Run(command);
  if (out) *out = r.out;
  EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
  return r.status == 0;
}

LogCapture::LogCapture() {
  // Text still buffered from before would otherwise end up in the capture.
  fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
}

LogCapture::~LogCapture() {
  // Ends a capture that nobody read; gtest allows only one at a time, so a later LogCapture
  // depends on this.
  if (active_) Stdout();
}

// Ends the capture of both streams, so it can be called once per object, and later output is not
// seen.
std::string LogCapture::Stdout() {
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  err_ = testing::internal::GetCapturedStderr();
  active_ = false;
  return MaskTimestamps(out);
}

// Holds the captured text only after Stdout() has run, since that call collects both streams.
std::string LogCapture::Stderr() { return err_; }

std::string MaskTimestamps(const std::string& log) {
  static const std::regex stamp(R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}  : )");
  return std::regex_replace(log, stamp, "<ts>");
}

static std::vector<std::string> Lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts lines, not occurrences: a line holding needle twice adds 1.
int CountLines(const std::string& log, const std::string& needle) {
  int n = 0;
  for (const std::string& line : Lines(log))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// Wanted lines must match whole lines, timestamps already masked; other lines may stand between
// them.
bool HasLinesInOrder(const std::string& log, const std::vector<std::string>& want) {
  std::vector<std::string> lines = Lines(log);
  size_t at = 0;
  for (const std::string& w : want) {
    while (at < lines.size() && lines[at] != w) ++at;
    if (at == lines.size()) {
      ADD_FAILURE() << "missing (in order): " << w;
      return false;
    }
    // Stepping past the match makes a line that is wanted twice need two separate lines in the
    // log.
    ++at;
  }
  return true;
}

// The first three fields are stored little-endian and so are printed reversed; the last eight
// bytes go in order. Bytes 00 to 0F give 03020100-0504-0706-0809-0A0B0C0D0E0F.
std::string GuidString(const uint8_t g[16]) {
  char s[37];
  snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3],
           g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
           g[15]);
  return s;
}

std::string PartName(const GPTPart& part) { return GptPartName(part); }

void SetPartName(GPTPart& part, const std::string& name) { SetGptPartName(&part, name.c_str()); }

// Picks values out by pattern instead of parsing JSON, which works because each partition is a
// flat object without inner braces. A key that is absent leaves its field as it was.
bool SfdiskJson(const std::string& dev, SfdiskTable* table) {
  std::string out;
  if (!Sh("sfdisk --json '" + dev + "'", &out)) return false;
  auto num = [&](const std::string& text, const char* key, uint64_t* v) {
    std::smatch mm;
    if (std::regex_search(text, mm, std::regex(std::string("\"") + key + R"(":\s*(\d+))")))
      *v = std::stoull(mm[1]);
  };
  auto str = [&](const std::string& text, const char* key, std::string* v) {
    std::smatch mm;
    if (std::regex_search(text, mm, std::regex(std::string("\"") + key + R"re(":\s*"([^"]*)")re")))
      *v = mm[1];
  };
  size_t partsAt = out.find("\"partitions\"");
  // Table-wide keys are searched only ahead of the partition list; without a list, npos makes this
  // the whole output.
  std::string head = out.substr(0, partsAt);
  str(head, "id", &table->id);
  num(head, "firstlba", &table->firstlba);
  num(head, "lastlba", &table->lastlba);
  num(head, "sectorsize", &table->sectorsize);
  table->parts.clear();
  if (partsAt == std::string::npos) return true;
  size_t at = partsAt;
  while ((at = out.find('{', at)) != std::string::npos) {
    size_t end = out.find('}', at);
    std::string obj = out.substr(at, end - at);
    SfdiskPart p;
    num(obj, "start", &p.start);
    num(obj, "size", &p.size);
    str(obj, "type", &p.type);
    str(obj, "uuid", &p.uuid);
    str(obj, "name", &p.name);
    table->parts.push_back(p);
    at = end;
  }
  return true;
}

// Entries with an all-zero type GUID are unused and are skipped, so an index in the result can be
// lower than the one in the array. lastLBA is inclusive: 2048 to 4095 is 2048 blocks.
std::vector<SfdiskPart> ExpectedParts(const GPTPart* parts, uint32_t count) {
  static const uint8_t zero[16] = {};
  std::vector<SfdiskPart> want;
  for (uint32_t i = 0; i < count; ++i) {
    const GPTPart& p = parts[i];
    if (memcmp(p.partitionTypeGUID, zero, 16) == 0) continue;
    want.push_back({p.firstLBA, p.lastLBA + 1 - p.firstLBA, GuidString(p.partitionTypeGUID),
                    GuidString(p.uniqueGUID), PartName(p)});
  }
  return want;
}

Record::Record(const std::vector<std::pair<std::string, uint64_t>>& config) {
  InitializeGPTData(&data);
  if (config.empty()) return;
  // Allocated with calloc because the destructor releases it with free().
  data.configItems = static_cast<PartConfigItem*>(calloc(config.size(), sizeof(PartConfigItem)));
  data.partition_num = static_cast<uint32_t>(config.size());
  for (size_t i = 0; i < config.size(); ++i) {
    snprintf(data.configItems[i].partname, sizeof data.configItems[i].partname, "%s",
             config[i].first.c_str());
    // MiB to bytes. ChangeLayoutByHand adds this field to LBAs, so by then it has to hold blocks:
    // 6 MiB is 6291456 here, but 12288 blocks of 512.
    data.configItems[i].part_size = config[i].second * 1048576;
  }
}

// Owns whatever the pointers hold at the end, so code that replaces partitions must free the old
// array and use malloc or calloc for the new one. Descriptors 0 to 2 and negative ones are left
// alone.
Record::~Record() {
  if (data.fd > 2) close(data.fd);
  free(data.partitions);
  free(data.configItems);
  free(data.earlyRestoreParts);
}

const char* MediumName(Medium m) {
  switch (m) {
    case Medium::kImage512: return "image512";
    case Medium::kImage4096: return "image4096";
    case Medium::kLoop512: return "loop512";
    case Medium::kLoop4096: return "loop4096";
  }
  return "?";
}

// Returns an empty string on success, else the reason. REQUIRE_LOADED skips the test on such a
// reason, but fails it if the text starts with "load", so a new reason should not begin that way.
std::string Disk::Create(Medium medium, uint64_t bytes, bool partscan) {
  image = dir / "disk.img";
  MakeImage(image, bytes);
  dev = image;
  bs = 512;
  this->medium = medium;
  // Only kImage512 works without root. kImage4096 needs the loop device too, so that the tools see
  // 4096-byte blocks.
  if (medium != Medium::kImage512) {
    std::string missing = testsupport::MissingRootFacility();
    if (!missing.empty()) return missing;
    bs = medium == Medium::kLoop512 ? 512 : 4096;
    loop = std::make_unique<testsupport::LoopDevice>(image, bs, partscan);
    if (!loop->ok()) return "losetup failed";
    dev = loop->device();
  }
  blocks = bytes / bs;
  return "";
}

// For kImage4096 the tools work on the loop device while this returns the file behind it; for the
// other media both are the same path.
std::string Disk::Target() const {
  if (medium != Medium::kImage4096) return dev;
  // The loop device's cache written to the file and dropped, so that it
  // also sees what the program writes into the file.
  Sh("blockdev --flushbufs " + dev);
  return image;
}

void Disk::Grow(uint64_t bytes) {
  ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(bytes)), 0);
  // A loop device keeps its old size until told to look at the file again. Afterwards blocks - 1
  // is the new last block, while a backup header written earlier still sits at the old one.
  if (loop) Sh("losetup -c " + dev);
  blocks = bytes / bs;
}

// Sizes are in MiB, and 0 takes the rest of the disk. TableCases picks entries by position, e[0]
// for uboot up to e[4] for userdata, so the order matters.
const Layout& StandardLayout() {
  static const Layout layout = {{"uboot", 1}, {"system", 8}, {"cache", 4}, {"misc", 1}, {"userdata", 0}};
  return layout;
}

const char* ToolName(Tool t) {
  return t == Tool::kSgdisk ? "sgdisk" : t == Tool::kSfdisk ? "sfdisk" : "parted";
}

// gap_mib has an effect only with parted, and entries only with sgdisk.
bool MakeTable(Tool tool, const std::string& dev, const Layout& layout, uint64_t gap_mib, uint32_t entries) {
  std::string cmd;
  if (tool == Tool::kSgdisk) {
    cmd = "sgdisk -o";
    if (entries) cmd += " -S " + std::to_string(entries);
    int n = 1;
    for (const auto& [name, mib] : layout) {
      std::string i = std::to_string(n++);
      cmd += " -n " + i + ":0:" + (mib ? "+" + std::to_string(mib) + "M" : "0") + " -c " + i + ":" +
             name + " -t " + i + ":8300";
    }
    cmd += " '" + dev + "' >/dev/null";
  } else if (tool == Tool::kParted) {
    cmd = "parted -s -a none '" + dev + "' unit MiB mklabel gpt";
    // parted takes absolute positions, so they are added up here. With a gap of 1, the standard
    // layout gives uboot 1 to 2, system 3 to 11, cache 12 to 16, misc 17 to 18, and userdata from
    // 19 to the end.
    uint64_t at = 1;
    for (const auto& [name, mib] : layout) {
      std::string end = mib ? std::to_string(at + mib) : "100%";
      cmd += " mkpart " + name + " " + std::to_string(at) + " " + end;
      at += mib + gap_mib;
    }
    cmd += " >/dev/null";
  } else {
    // The doubled backslash leaves \n for the shell's printf to turn into line ends, one sfdisk
    // script line per partition.
    cmd = "printf 'label: gpt\\n";
    for (const auto& [name, mib] : layout)
      cmd += (mib ? "size=" + std::to_string(mib) + "MiB, " : "") + "type=L, name=" + name + "\\n";
    cmd += "' | sfdisk -q --no-reread --no-tell-kernel '" + dev + "'";
  }
  return Sh(cmd);
}

// Keeps the first changePos entries and lays the configured rest behind them without gaps; the
// last one runs to lastUsableLBA. changePos must index an existing entry, which serves as the
// template, and be no more than partition_num. With changePos 2 and system ending at LBA 20479, a
// cache of 12288 blocks gets 20480 to 32767 and userdata starts at 32768.
void ChangeLayoutByHand(GPTData* d, uint32_t changePos) {
  const uint32_t n = d->partition_num;
  auto* array = static_cast<GPTPart*>(calloc(n, sizeof(GPTPart)));
  memcpy(array, d->partitions, changePos * sizeof(GPTPart));
  const GPTPart& tmpl = d->partitions[changePos];
  uint64_t start = changePos ? d->partitions[changePos - 1].lastLBA + 1 : d->partitions[0].firstLBA;
  for (uint32_t i = changePos; i < n; ++i) {
    GPTPart& p = array[i];
    memcpy(p.partitionTypeGUID, tmpl.partitionTypeGUID, 16);
    memcpy(p.uniqueGUID, tmpl.uniqueGUID, 16);
    // Adds 1 for the first rebuilt entry, 2 for the next and so on, so they differ from the
    // template and from each other.
    p.uniqueGUID[15] = static_cast<uint8_t>(tmpl.uniqueGUID[15] + i - changePos + 1);
    p.attribute = tmpl.attribute;
    SetPartName(p, d->configItems[i].partname);
    p.firstLBA = start;
    p.lastLBA = i + 1 < n ? start + d->configItems[i].part_size - 1 : d->mainHeader.lastUsableLBA;
    start = p.lastLBA + 1;
  }
  // Not earlier: tmpl still refers into the old array during the loop.
  free(d->partitions);
  d->partitions = array;
  // The count is kept in three places that must agree. The CRCs are not renewed here.
  d->partitionCount = d->mainHeader.numParts = d->secondHeader.numParts = n;
}

static void Rewrite(const Disk& disk, bool main, const CopyChange& change) {
  RewriteCopy(disk.dev, disk.bs, main ? 1 : disk.blocks - 1, change);
}

static void RewriteBoth(const Disk& disk, const CopyChange& change) {
  RewriteBothCopies(disk.dev, disk.bs, disk.blocks, change);
}

// Each case has a name, a step that prepares the disk, and a message text. Steps built on Rewrite
// or RewriteBoth edit a table that must already be there in StandardLayout order, while those
// calling MakeTable write a new one.
const std::vector<TableCase>& TableCases() {
  static const std::vector<TableCase> cases = {
      {"SgdiskTable", [](Disk&) {}, ""},
      {"SfdiskTable", [](Disk& d) { ASSERT_TRUE(MakeTable(Tool::kSfdisk, d.dev, StandardLayout())); }, ""},
      {"PartedTableWithGaps",
       [](Disk& d) {
         // GTEST_SKIP returns from this lambda only, so whoever runs the step has to check for the
         // skip before going on.
         if (system("command -v parted >/dev/null") != 0) GTEST_SKIP() << "SKIPPED (needs parted): not installed";
         ASSERT_TRUE(MakeTable(Tool::kParted, d.dev, StandardLayout(), 1));
       },
       ""},
      {"GapsAndUnusedEntriesBetween",
       [](Disk& d) {
         RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) {
           e[9] = e[3];  // misc moves to entry 10; entry 4 is unused
           e[3] = GPTPart{};
           e[1].lastLBA -= 8;  // a gap behind system
         });
       },
       ""},
      {"FiftySixEntries", [](Disk& d) { ASSERT_TRUE(MakeTable(Tool::kSgdisk, d.dev, StandardLayout(), 0, 56)); }, ""},
      {"TwoHundredFiftySixEntries",
       [](Disk& d) { ASSERT_TRUE(MakeTable(Tool::kSgdisk, d.dev, StandardLayout(), 0, 256)); },
       ""},
      {"UnnamedPartitions",
       [](Disk& d) {
         RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) {
           SetPartName(e[0], "");
           SetPartName(e[3], "");
         });
       },
       ""},
      {"TableOfALargerDisk",
       [](Disk& d) {
         // The main header places its backup past the end (the disk was
         // cut): the stored geometry of both copies says more blocks.
         RewriteBoth(d, [&](GPTHeader& h, std::vector<GPTPart>& e) {
           h.lastUsableLBA += d.blocks;
           e[4].lastLBA += d.blocks;
           // Only the main header names the last block as its backup; in the backup copy this
           // field points back to the main one and stays.
           if (h.currentLBA == 1) h.backupLBA += d.blocks;
         });
       },
       "past the end of the disk"},
      {"LastPartitionPastTheUsableArea",
       [](Disk& d) { RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) { e[4].lastLBA += 3; }); },
       "GPT: partition 5 (userdata) lies outside the usable area"},
      {"MainHeaderOfFourEntries",
       [](Disk& d) { Rewrite(d, true, [](GPTHeader& h, std::vector<GPTPart>&) { h.numParts = 4; }); },
       "disagree on the entry count (main 4, backup 128)"},
      {"MainHeaderOfAnotherEntrySize",
       [](Disk& d) {
         Rewrite(d, true, [](GPTHeader& h, std::vector<GPTPart>&) {
           // 64 entries of 256 bytes are the same 16384 bytes as 128 of 128, so the array CRC
           // still covers the whole array.
           h.numParts /= 2;  // the same bytes, read as entries of 256
           h.sizeOfPartitionEntries = 256;
         });
       },
       "disagree on the entry size (main 256, backup 128)"},
      {"OtherDiskGuidInTheBackup",
       [](Disk& d) { Rewrite(d, false, [](GPTHeader& h, std::vector<GPTPart>&) { h.diskGUID[0] ^= 1; }); },
       "disagree on the disk GUID"},
      {"EndsBeforeItBegins",
       [](Disk& d) {
         RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) { std::swap(e[2].firstLBA, e[2].lastLBA); });
       },
       "GPT: partition 3 (cache) ends before it begins"},
      {"Overlapping",
       [](Disk& d) { RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) { e[1].firstLBA = e[0].lastLBA; }); },
       "GPT: partitions 1 (uboot) and 2 (system) overlap"},
      {"OverTheBackupArray",
       [](Disk& d) {
         RewriteBoth(d, [&](GPTHeader& h, std::vector<GPTPart>& e) {
           // The usable area is stretched as well, so the partition lies inside it and still
           // reaches the backup array, which ends just before the header in the last block.
           h.lastUsableLBA = d.blocks - 2;
           e[4].lastLBA = d.blocks - 2;
         });
       },
       "GPT: partition 5 (userdata) covers the backup entry array"},
      {"NoneInUse",
       [](Disk& d) { RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) { e.assign(e.size(), GPTPart{}); }); },
       "GPT: no partition is in use"},
      {"TwoOfOneName",
       [](Disk& d) { RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) { SetPartName(e[3], "cache"); }); },
       "GPT: partitions 3 and 4 are both named cache"},
      {"ControlBytesInAName",
       [](Disk& d) {
         RewriteBoth(d, [](GPTHeader&, std::vector<GPTPart>& e) {
           // Entry 3 is already called cache, so after the same byte is changed in both, the names
           // are still equal and the message has to print the control byte, as the four characters
           // \x1b.
           SetPartName(e[3], "cache");
           e[3].name[1] = 0x1b;
           e[2].name[1] = 0x1b;
         });
       },
       "GPT: partitions 3 and 4 are both named c\\x1bche"},
  };
  return cases;
}

}  // namespace gpttest
