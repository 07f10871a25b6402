#pragma once

// The plan: what a full run would do to the loaded disk, computed by the
// same planning, backup-selection and format decisions the full run takes,
// with nothing written anywhere (the table is loaded read-only, a damaged
// copy repaired in memory only, userdata measured from its superblock
// instead of by the file-system tools). Printed as text or as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpt_data.h"

// What happens to one partition.
enum class PlanAction {
  kUnchanged,  // stays where it is, as it is
  kRawImage,   // saved to a raw image and written back at its new place
  kArchive,    // system: its files archived and unpacked into the new, formatted partition
  kUserdata,   // userdata: shrunk, saved, written back and grown to its new size
  kFormatted,  // cache or userdata: formatted, its contents lost
  kLost,       // moves without being saved: its old contents do not follow it
  kLeft,       // stays at its start with a new size, not saved: its bytes stay where they are
  kCreated,    // not in the old table
  kRemoved,    // not in the new table
  // A repartition under way, resumed:
  kAdopted,      // the table not written yet: its image still holds it, written back at its new place
  kWrittenBack,  // the table written: written back from its image
  kRecorded,     // the table written: written back by the interrupted run (recorded), left as it is
  kUnpacked,     // the table written: system formatted and its archive unpacked
  kKept,         // the table written: userdata mounted since its write-back, the phone's: checked and grown
};

// The word the text and JSON forms use for `action`.
const char* PlanActionName(PlanAction action);

// An extent of the table, in the disk's blocks.
struct PlanExtent {
  uint64_t first;
  uint64_t blocks;
};

struct PlanRow {
  std::string name;
  std::optional<PlanExtent> old_extent;
  std::optional<PlanExtent> new_extent;
  PlanAction action;
  bool formatted;            // a created cache or userdata is formatted too
  uint64_t image_bytes;      // kRawImage, kUserdata: the image's bytes (userdata: its estimate)
  uint64_t configured_blocks;  // as the layout file asks (0: the rest of the disk, or not configured)
  bool kept_larger;          // configured smaller than it stays
  std::string resumed;       // userdata under way: what the run decides from its record, in words
};

// userdata's used bytes, measured without the file-system tools.
struct PlanUsage {
  bool known;          // from its ext4 superblock; else the whole partition is counted
  uint64_t bytes;
  std::string source;  // what the figure comes from, in words
};

struct Plan {
  std::string device;
  uint32_t block_size = 0;
  uint64_t disk_blocks = 0;
  bool main_header_sound = true;    // as read from the disk; a damaged one was
  bool backup_header_sound = true;  // rebuilt from the other in memory only
  int32_t change_pos = -1;
  std::string first_change;  // the name of the first entry that changes
  bool resuming = false;     // the backup directory's flag says a repartition is under way
  std::string resume;        // what the record of the repartition under way says, in words
  std::vector<PlanRow> rows;
  std::optional<PlanUsage> userdata;  // when userdata is saved
  std::vector<std::pair<std::string, uint64_t>> images;  // name, bytes the free-space check counts
  uint64_t images_total = 0;
  std::string backup_dir;             // empty without -b
  std::optional<uint64_t> free_bytes;  // the backup directory's free bytes
  std::string failure;                 // why the full run would fail, or empty
  int check_status = 0;  // what a check run exits with
  int status = 0;        // what the plan exits with (the check run's, 3 or 0 as the full run would)
};

// Builds the plan of the loaded record `gpt` (configuration parsed, table
// loaded, change_pos as CheckPartitionChange found it). `backup_dir` may be
// null; where its flag says a repartition is under way the plan reads the
// records the resumed run reads (`layout_crc`: the layout file's CRC-32).
// Changes gpt in memory as the full run would (the planning marks and the
// new entry array); writes nothing.
Plan MakePlan(GPTData* gpt, int32_t change_pos, const char* device, const char* backup_dir, uint32_t layout_crc);

// The plan of a table that cannot be trusted (`failure` says why): no rows;
// the check run and the full run fail.
Plan RefusedPlan(const GPTData* gpt, const char* device, const std::string& failure);
std::string PlanText(const Plan& plan);
std::string PlanJson(const Plan& plan);
