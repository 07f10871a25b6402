/*
 * Keeps a text record of a repartition in the backup directory and judges from it where an
 * interrupted run stands. IdentifyTable and LayoutMeaningCRC reduce the table and the layout to
 * checksums, which RepartPlanText writes out together with the partition fates. On a later run
 * ReadRepartPlan parses that text strictly, and JudgeResume compares its checksums with those of
 * the loaded table and layout. Writer and parser depend on each other: a parsed record counts only
 * if writing it again gives the same bytes, so a change of format must be made in both.
 */
#include "repart_plan.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crc32.h"
#include "file_io.h"
#include "log.h"

namespace {

constexpr size_t kMaxPlanBytes = 16384;  // four short lines and one for each of at most 128 partitions
// Compared with the whole first line, so a record with any other number after the word is refused.
constexpr char kRecordHead[] = "repart_plan 2";

std::string PlanPath(const char* backup_dir) {
  std::string dir = backup_dir;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + kRepartPlanName;
}

// GPT marks an unused entry by a type GUID of all zero bytes, so a single nonzero byte is enough.
bool IsUsed(const GPTPart& part) {
  for (uint8_t b : part.partitionTypeGUID)
    if (b != 0) return true;
  return false;
}

// For "old 13 89abcdef" three fields convert and `end` stays unread. With a ninth digit, "old 13
// 89abcdef0", the last 0 lands in `end`, the count becomes 4 and the line is refused. `id` is set
// only on success.
bool ParseIdentityLine(const char* line, const char* key, TableIdentity* id) {
  char word[8];
  unsigned entries = 0, crc = 0;
  char end = 0;
  // "%8x" with a following "%c" refuses anything after the checksum.
  if (sscanf(line, "%7s %u %8x%c", word, &entries, &crc, &end) != 3 || strcmp(word, key) != 0) return false;
  *id = {entries, crc};
  return true;
}

}  // namespace

// Unused entries below the last used one count too: with entries 0 and 2 in use the result has 3
// entries, and the empty entry 1 goes into the checksum. Moving a partition to another slot
// therefore gives another identity.
TableIdentity IdentifyTable(const GPTData* pData) {
  uint32_t entries = 0;
  for (uint32_t i = 0; pData->partitions && i < pData->partitionCount; ++i)
    if (IsUsed(pData->partitions[i])) entries = i + 1;
  // The attributes are left out: the run itself sets and clears the backup
  // mark in them, and a boot loader may change its own bits (a slot's
  // tries and success) between two runs; neither makes another layout.
  uint32_t crc = kCRC32Preset;
  for (uint32_t i = 0; i < entries; ++i) {
    // A copy, so that clearing the attributes leaves the table in memory as it is.
    GPTPart part = pData->partitions[i];
    part.attribute = 0;
    crc = UpdateCRC32(crc, &part, sizeof part);
  }
  // A table with no used entry, or none allocated, is {0, 0}, the same as a default TableIdentity.
  return {entries, entries ? FinishCRC32(crc) : 0};
}

// The checksum is kept across runs, so the wording and order of these lines are part of the
// record's format: after any change here, an unchanged layout is judged kOtherLayout against a
// record already on the disk.
uint32_t LayoutMeaningCRC(const GPTData* pData) {
  std::string text;
  char line[160];
  for (uint32_t c = 0; pData->configItems && c < pData->partition_num; ++c) {
    const PartConfigItem& item = pData->configItems[c];
    // The precision stops the read at the end of the name field, which therefore needs no
    // terminator.
    snprintf(line, sizeof line, "partition %.*s %llu %d\n", static_cast<int>(sizeof item.partname), item.partname,
             static_cast<unsigned long long>(item.part_size), static_cast<int>(item.backup_flag));
    text += line;
  }
  // Any block_based other than 0 means the same.
  snprintf(line, sizeof line, "system_torlarate %lld\nblock_based %d\n",
           static_cast<long long>(pData->system_torlarate), pData->block_based != 0 ? 1 : 0);
  text += line;
  return ComputeCRC32(text.data(), static_cast<uint32_t>(text.size()));
}

std::string RepartPlanText(const RepartPlan& plan) {
  char text[160];
  snprintf(text, sizeof text, "%s\nlayout %08x\nold %u %08x\nnew %u %08x\n", kRecordHead,
           static_cast<unsigned>(plan.layout_crc), static_cast<unsigned>(plan.old_table.entries),
           static_cast<unsigned>(plan.old_table.crc), static_cast<unsigned>(plan.new_table.entries),
           static_cast<unsigned>(plan.new_table.crc));
  std::string out = text;
  for (const PartitionFate& f : plan.fates) {
    // The longest name and fate word that ParseFateLine accepts fit: 5 + 63 + 1 + 31 + 1 + 20
    // digits + 1 is 122 characters, below the 160 of the buffer.
    snprintf(text, sizeof text, "part %s %s %llu\n", f.name.c_str(), FateWord(f.fate),
             static_cast<unsigned long long>(f.image_bytes));
    out += text;
  }
  return out;
}

namespace {

// The lines of `text`, each ended by a line feed; false when its last line
// has none.
bool SplitLines(const std::string& text, std::vector<std::string>* lines) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;
    lines->push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Empty text also ends here, with no lines, so callers check the count themselves.
  return true;
}

// `first` is the index of the "layout" line: 1 after a head, 0 in an earlier record. `p` may be
// partly filled on false, so both callers pass a local plan.
bool ParseTables(const std::vector<std::string>& lines, size_t first, RepartPlan* p) {
  char word[8];
  unsigned crc = 0;
  char end = 0;
  if (lines.size() < first + 3) return false;
  // "%8x" also takes fewer digits. The length of 15, seven for "layout " and eight for the
  // checksum, refuses those, which matters for an earlier record because that is not compared with
  // rewritten text.
  if (sscanf(lines[first].c_str(), "%7s %8x%c", word, &crc, &end) != 2 || strcmp(word, "layout") != 0 ||
      lines[first].size() != 15)
    return false;
  p->layout_crc = crc;
  return ParseIdentityLine(lines[first + 1].c_str(), "old", &p->old_table) &&
         ParseIdentityLine(lines[first + 2].c_str(), "new", &p->new_table);
}

// The widths leave room for the terminator in each buffer. "%llu" accepts "-5" and wraps it to a
// huge number; the comparison in ParseRepartPlan is what refuses such a line.
bool ParseFateLine(const std::string& line, PartitionFate* f) {
  char word[8], name[64], fate[32];
  unsigned long long bytes = 0;
  char end = 0;
  if (sscanf(line.c_str(), "%7s %63s %31s %llu%c", word, name, fate, &bytes, &end) != 4 ||
      strcmp(word, "part") != 0 || !FateFromWord(fate, &f->fate))
    return false;
  f->name = name;
  f->image_bytes = bytes;
  return true;
}

}  // namespace

// Works on a local plan, so `plan` keeps its old content whenever this returns false.
bool ParseRepartPlan(const std::string& text, RepartPlan* plan) {
  std::vector<std::string> lines;
  // A zero byte would end the C string sscanf sees and hide whatever follows it in the line.
  if (text.find('\0') != std::string::npos || !SplitLines(text, &lines)) return false;
  if (lines.empty() || lines[0] != kRecordHead) return false;
  RepartPlan p;
  // Five lines are the least: head, layout, old, new and one fate. A record without fates is
  // refused.
  if (!ParseTables(lines, 1, &p) || lines.size() < 5) return false;
  for (size_t i = 4; i < lines.size(); ++i) {
    PartitionFate f;
    if (!ParseFateLine(lines[i], &f)) return false;
    p.fates.push_back(f);
  }
  // Only what RepartPlanText writes reads back: no sign, no blank too many.
  if (RepartPlanText(p) != text) return false;
  *plan = p;
  return true;
}

namespace {

// The three lines an earlier version wrote, from "layout" on.
bool IsEarlierRecord(const std::string& text) {
  std::vector<std::string> lines;
  RepartPlan p;
  return text.find('\0') == std::string::npos && SplitLines(text, &lines) && lines.size() == 3 &&
         ParseTables(lines, 0, &p);
}

}  // namespace

PlanRead ReadRepartPlan(const char* backup_dir, RepartPlan* plan) {
  const std::string path = PlanPath(backup_dir);
  std::string text;
  bool missing = false;
  if (!read_small_file(path, kMaxPlanBytes, &text, &missing)) {
    if (missing) return PlanRead::kAbsent;
    LogMessage("RepartitionSequence:: %s cannot be read: %s\n", path.c_str(), strerror(errno));
    return PlanRead::kUnreadable;
  }
  // Must come before the full parse, which would refuse these lines for their missing head. The
  // result would then be kUnreadable, which stops the run, instead of kNoPlan, which lets it go
  // on.
  if (IsEarlierRecord(text)) return PlanRead::kNoPlan;
  if (!ParseRepartPlan(text, plan)) {
    LogMessage("RepartitionSequence:: %s does not read as the record of a repartition!\n", path.c_str());
    return PlanRead::kUnreadable;
  }
  return PlanRead::kRead;
}

bool WriteRepartPlan(const char* backup_dir, const RepartPlan& plan) {
  const std::string path = PlanPath(backup_dir);
  // Durable under its name before the flag can say a repartition is under way.
  if (!replace_file_durably(backup_dir, path, RepartPlanText(plan))) {
    LogMessage("RepartitionSequence:: recording the repartition in %s failed: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

bool RemoveRepartPlan(const char* backup_dir) {
  const std::string path = PlanPath(backup_dir);
  // A record already gone counts as removed, so calling this twice succeeds both times.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    LogMessage("delete %s failed: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// The plan is looked at only once `read` is known to be kRead. The table has to agree in two ways,
// by identity and by the sign of `change_pos`: the new table with change_pos 3 fits neither case
// and gives kOtherTable. Should both recorded identities be equal, the sign alone decides.
ResumeVerdict JudgeResume(PlanRead read, const RepartPlan& plan, uint32_t layout_crc, const TableIdentity& loaded,
                          int32_t change_pos) {
  if (read == PlanRead::kUnreadable) return ResumeVerdict::kUnreadable;
  if (read == PlanRead::kAbsent || read == PlanRead::kNoPlan) return ResumeVerdict::kNoRecord;
  if (plan.layout_crc != layout_crc) return ResumeVerdict::kOtherLayout;
  if (loaded == plan.new_table && change_pos < 0) return ResumeVerdict::kTableWritten;
  if (loaded == plan.old_table && change_pos >= 0) return ResumeVerdict::kTableNotWritten;
  return ResumeVerdict::kOtherTable;
}

// Uses `plan`, `layout_crc` and `loaded` only for the two mismatch verdicts, so an unfilled plan
// does no harm with the others.
std::string ResumeVerdictText(ResumeVerdict verdict, const RepartPlan& plan, uint32_t layout_crc,
                              const TableIdentity& loaded) {
  char text[512];
  switch (verdict) {
    case ResumeVerdict::kNoRecord:
      return "no record of the plan of the repartition under way: deciding from what the disk and its images prove";
    case ResumeVerdict::kTableWritten:
      return "the new table is on the disk: finishing the repartition under way";
    case ResumeVerdict::kTableNotWritten:
      return "the old table is still on the disk: the repartition under way starts again";
    case ResumeVerdict::kUnreadable:
      return "the repartition under way cannot be told: nothing is written";
    case ResumeVerdict::kOtherLayout:
      snprintf(text, sizeof text,
               "the layout file (CRC-32 %08x of what it says) is not the one of the repartition under way (CRC-32 "
               "%08x): nothing is written",
               static_cast<unsigned>(layout_crc), static_cast<unsigned>(plan.layout_crc));
      return text;
    case ResumeVerdict::kOtherTable:
      snprintf(text, sizeof text,
               "the table on the disk (%u entries, CRC-32 %08x) is neither the one the repartition under way started "
               "from (%u, %08x) nor the one it writes (%u, %08x): nothing is written",
               static_cast<unsigned>(loaded.entries), static_cast<unsigned>(loaded.crc),
               static_cast<unsigned>(plan.old_table.entries), static_cast<unsigned>(plan.old_table.crc),
               static_cast<unsigned>(plan.new_table.entries), static_cast<unsigned>(plan.new_table.crc));
      return text;
  }
  // Reached only by a value outside the enum, since each verdict returns above.
  return "";
}
