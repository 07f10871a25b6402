#include "config.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "log.h"

namespace {

// A line is read into a buffer of this size; a longer line arrives in
// pieces of 255 bytes, each taken as a line of its own.
constexpr size_t kLineBufferSize = 256;
constexpr uint64_t kBytesPerMiB = 1048576;

// Reads the next line (or piece of a long line) into `buf` and gives it
// without its line feed. Only a line feed is removed: the last line of a
// file that does not end in one keeps its last character, which may be the
// value of its last token.
bool ReadLine(FILE* file, char (&buf)[kLineBufferSize], std::string_view* line) {
  if (!fgets(buf, sizeof buf, file)) return false;
  size_t length = strlen(buf);
  if (length > 0 && buf[length - 1] == '\n') buf[--length] = '\0';
  *line = std::string_view(buf, length);
  return true;
}

// The keyword and the value tokens of one line. Tokens are separated by
// runs of the space character only (a tab belongs to its token); tokens
// after the last one any keyword uses are ignored.
struct Tokens {
  static constexpr size_t kMax = 4;
  std::string_view token[kMax];
  size_t count = 0;
};

Tokens Split(std::string_view line) {
  Tokens tokens;
  size_t pos = 0;
  while (tokens.count < Tokens::kMax) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) break;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    tokens.token[tokens.count++] = line.substr(pos, end - pos);
    pos = end;
  }
  return tokens;
}

// Decimal with the standard string-to-integer rules: leading white space
// skipped, optional sign, reading stops at the first non-digit, no digits
// give 0.
int64_t ToInt64(std::string_view token) {
  std::string text(token);
  return strtoll(text.c_str(), nullptr, 10);
}

// A partition name must fit the 36 characters of a GPT entry's name field
// (the next run compares the stored name with this one), and it becomes
// part of an image file name in the backup directory, so it must not be a
// path of its own.
bool ValidPartName(std::string_view name) {
  return name.size() <= kMaxPartNameLength && name.find('/') == std::string_view::npos &&
         name != "." && name != "..";
}

bool IsPartitionLine(const Tokens& tokens) {
  return tokens.count > 0 && tokens.token[0] == "partition:";
}

// Reports the statement that lacks a value the run cannot do without.
int ErrorOptions() {
  LogMessage("ParseConfigFile: error options!\n");
  return 0;
}

int ReadError() {
  LogMessage("ParseConfigFile: read error %s!\n", strerror(errno));
  return 0;
}

// Counting pass: the number of "partition:" lines.
bool CountPartitions(FILE* file, uint32_t* count) {
  LogMessage("ParseFileLine :: entry!\n");
  char buf[kLineBufferSize];
  std::string_view line;
  *count = 0;
  while (ReadLine(file, buf, &line)) {
    if (IsPartitionLine(Split(line))) ++*count;
  }
  return !ferror(file);
}

// Acts on one line of the parse pass. Returns 0 when the line makes the
// whole file unusable.
int ParseLine(GPTData* gpt, const Tokens& t, uint32_t* filled) {
  if (t.count == 0) return 1;  // an empty line or a line of blanks says nothing
  std::string_view keyword = t.token[0];
  if (keyword == "config_version") {
    std::string version = t.count > 1 ? std::string(t.token[1]) : std::string("(null)");
    LogMessage("ParseConfigFile: configfile version : %s\n", version.c_str());
    return t.count > 1 ? 1 : ErrorOptions();
  }
  if (keyword == "partition:") {
    if (*filled >= gpt->partition_num) return 1;
    // A partition without its size or backup flag is refused like one
    // without a name: a size silently read as 0 would re-lay the disk.
    if (t.count < 4 || !ValidPartName(t.token[1])) return ErrorOptions();
    PartConfigItem* item = &gpt->configItems[*filled];
    memset(item->partname, 0, sizeof item->partname);
    memcpy(item->partname, t.token[1].data(), t.token[1].size());
    item->part_size = static_cast<uint64_t>(ToInt64(t.token[2])) * kBytesPerMiB;
    item->backup_flag = static_cast<int32_t>(ToInt64(t.token[3]));
    LogMessage("ParseConfigFile: partname: %16s , partsize: %10llu , backupflag: %d\n", item->partname,
               static_cast<unsigned long long>(item->part_size), item->backup_flag);
    ++*filled;
    return 1;
  }
  if (keyword == "system_torlarate:") {
    if (t.count < 2) return ErrorOptions();
    gpt->system_torlarate = ToInt64(t.token[1]);
    LogMessage("ParseConfigFile: system_torlarate : %lld\n", static_cast<long long>(gpt->system_torlarate));
    return 1;
  }
  if (keyword == "block_based:") {
    if (t.count < 2) return ErrorOptions();
    std::string text(t.token[1]);
    gpt->block_based = static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
    LogMessage("ParseConfigFile: block_based : %d\n", gpt->block_based);
    return 1;
  }
  LogMessage("ParseConfigFile: invalid command line!\n");
  return 1;
}

}  // namespace

int ParseConfigStream(GPTData* gpt, FILE* file) {
  uint32_t count = 0;
  if (!CountPartitions(file, &count)) return ReadError();
  if (count == 0) {
    LogMessage("load config file failed!\n");
    return 0;
  }
  auto* items = static_cast<PartConfigItem*>(calloc(count, sizeof(PartConfigItem)));
  if (!items) {
    LogMessage("malloc failed!\n");
    perror("parse partitions from config file");
    return 0;
  }
  free(gpt->configItems);
  gpt->configItems = items;
  gpt->partition_num = count;
  LogMessage("ParseFileLine:: partition_num:%d\n", count);

  // Parse pass.
  rewind(file);
  char buf[kLineBufferSize];
  std::string_view line;
  uint32_t filled = 0;
  while (ReadLine(file, buf, &line)) {
    if (!ParseLine(gpt, Split(line), &filled)) return 0;
  }
  // A read error must not pass for the end of the file: the partitions not
  // yet read would be missing from the new layout.
  if (ferror(file)) return ReadError();
  return 1;
}

int ParseConfigFile(GPTData* gpt, const char* path) {
  LogMessage("ParseConfigFile : entry!\n");
  FILE* file = fopen(path, "re");
  if (!file) {
    LogMessage("Cannot open file %s %s\n", path, strerror(errno));
    return 0;
  }
  int result = ParseConfigStream(gpt, file);
  fclose(file);
  return result;
}

void DisplayConfigFile(const GPTData* gpt) {
  LogMessage("~~~~~~~~~~~~DisplayConfigFile~~~~~~~~~~~~~~\n");
  for (uint32_t i = 0; gpt->configItems && i < gpt->partition_num; ++i) {
    const PartConfigItem& item = gpt->configItems[i];
    LogMessage("partition item:%16s     part_size:%16llu     backup_flag:%d \n", item.partname,
               static_cast<unsigned long long>(item.part_size), item.backup_flag);
  }
  LogMessage("~~~~~~~~~~~DisplayConfigFile~~~~~~~~~~~~~~~\n");
}
