#pragma once

// The record of the repartition under way, ".repart_plan" in the backup
// directory beside the flag file: written, synced and renamed into place
// before the flag is set, so that a run that finds the flag set decides
// from it, not from guesses, where the repartition stands and what it does:
//
//   repart_plan 2
//   layout <CRC-32 of the layout's meaning, 8 hex digits>
//   old <entries> <CRC-32 of them, 8 hex digits>     the table it started from
//   new <entries> <CRC-32 of them, 8 hex digits>     the table it writes
//   part <name> <fate> <image bytes>                 one line per partition
//
// The fates are those of fates.h, in their words; a partition saved to an
// image has its image's whole length (all pieces) beside it, 0 otherwise.
// A resumed run does what these lines say and nothing else: it writes back
// the images they name, each only when it is as long as recorded, and it
// formats only what they say is formatted.
//
// A record of an earlier version of the program (the three lines from
// "layout" on, the layout named by its bytes, no fates) holds no plan: it
// is read as none.
//
// A table is named by its entries up to the last used one (their
// attributes left out), as they stand in memory after the load (both
// copies' choice and repair made) and as the table write puts them on the
// disk. The new table on the disk: the
// table was written; the old one: not yet; any other, or another layout
// file: the run stops and writes nothing. The record goes once the flag is
// cleared.

#include <cstdint>
#include <string>

#include <vector>

#include "fates.h"
#include "gpt_data.h"

constexpr char kRepartPlanName[] = ".repart_plan";

struct TableIdentity {
  uint32_t entries = 0;  // up to and with the last used one
  uint32_t crc = 0;
  bool operator==(const TableIdentity&) const = default;
};

struct RepartPlan {
  uint32_t layout_crc = 0;
  TableIdentity old_table;
  TableIdentity new_table;
  std::vector<PartitionFate> fates;
};

// The identity of the table in memory.
TableIdentity IdentifyTable(const GPTData* pData);

// CRC-32 of what the layout means: the configured partitions with their
// sizes (in bytes, as parsed) and backup flags, in order, and the options,
// written out in one form. The same layout written otherwise (comments,
// blanks, line ends, the order of the option lines) has the same CRC.
// Taken from the record as ParseConfigFile leaves it, before the sizes
// become blocks.
uint32_t LayoutMeaningCRC(const GPTData* pData);

std::string RepartPlanText(const RepartPlan& plan);
// False when `text` is not a whole record (a field missing, extra or out of range).
bool ParseRepartPlan(const std::string& text, RepartPlan* plan);

enum class PlanRead {
  kAbsent,      // no record
  kRead,        // a whole record, with its plan
  kNoPlan,      // a record of an earlier version: no plan in it
  kUnreadable,  // a record that cannot be read or does not read as one
};
// The record in the backup directory (which ends in '/' or not).
PlanRead ReadRepartPlan(const char* backup_dir, RepartPlan* plan);
// Replaces the record whole and makes it durable. False, logged, on failure.
bool WriteRepartPlan(const char* backup_dir, const RepartPlan& plan);
// Deletes the record; a failure is logged. True when none is left.
bool RemoveRepartPlan(const char* backup_dir);

// Where a repartition under way stands, judged from its record (read as
// `read` into `plan`) and the table loaded from the disk.
enum class ResumeVerdict {
  kNoRecord,         // a flag without a record of the plan: decided from what the disk and images prove
  kTableWritten,     // the new table is on the disk
  kTableNotWritten,  // the old table is still on the disk
  kUnreadable,       // the record cannot be read: stop
  kOtherLayout,      // another layout file: stop
  kOtherTable,       // neither table on the disk: stop
};
ResumeVerdict JudgeResume(PlanRead read, const RepartPlan& plan, uint32_t layout_crc, const TableIdentity& loaded,
                          int32_t change_pos);
// Whether a run that reaches `verdict` goes on.
inline bool ResumeGoesOn(ResumeVerdict v) {
  return v == ResumeVerdict::kNoRecord || v == ResumeVerdict::kTableWritten || v == ResumeVerdict::kTableNotWritten;
}
// The verdict in words, as the run logs it and the plan states it.
std::string ResumeVerdictText(ResumeVerdict verdict, const RepartPlan& plan, uint32_t layout_crc,
                              const TableIdentity& loaded);
