#pragma once

// The record of the repartition under way, ".repart_plan" in the backup
// directory beside the flag file: written, synced and renamed into place
// before the flag is set, so that a run that finds the flag set decides
// from it, not from guesses, where the repartition stands:
//
//   layout <CRC-32 of the layout file's bytes, 8 hex digits>
//   old <entries> <CRC-32 of them, 8 hex digits>     the table it started from
//   new <entries> <CRC-32 of them, 8 hex digits>     the table it writes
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
};

// The identity of the table in memory.
TableIdentity IdentifyTable(const GPTData* pData);

// CRC-32 of the whole layout file. False, logged, when it cannot be read.
bool LayoutFileCRC(const char* path, uint32_t* crc);

std::string RepartPlanText(const RepartPlan& plan);
// False when `text` is not a whole record (a field missing, extra or out of range).
bool ParseRepartPlan(const std::string& text, RepartPlan* plan);

enum class PlanRead { kAbsent, kRead, kUnreadable };
// The record in the backup directory (which ends in '/' or not).
PlanRead ReadRepartPlan(const char* backup_dir, RepartPlan* plan);
// Replaces the record whole and makes it durable. False, logged, on failure.
bool WriteRepartPlan(const char* backup_dir, const RepartPlan& plan);
// Deletes the record; a failure is logged. True when none is left.
bool RemoveRepartPlan(const char* backup_dir);

// Where a repartition under way stands, judged from its record (read as
// `read` into `plan`) and the table loaded from the disk.
enum class ResumeVerdict {
  kNoRecord,         // a flag without a record: finished as the table says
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
