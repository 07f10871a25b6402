#pragma once

// What a repartition does to each partition, decided once. The run acts on
// this list, the plan prints it, the progress counts it, and it is recorded
// beside the progress flag before the flag is set: a resumed run follows the
// recorded list and decides nothing of its own.
//
// The decision of a repartition that starts is a pure function of the
// loaded table and the configuration after the backup check (which items
// are saved, and the sizes it raised). Where a resumed run stands is
// decided from evidence gathered first (what the backup directory holds,
// what the write-back record says, what the disk shows), again by pure
// functions, so that every state of a resumed run is one row of a table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpt_data.h"

enum class Fate {
  kKept,       // stays where it is, as it is
  kLeft,       // keeps its start with another size, not saved: its bytes stay where they are
  kLost,       // moves without being saved: its old bytes do not follow it
  kRawImage,   // saved to a raw image, written back at its new place
  kArchive,    // system: its files archived, unpacked into its new, formatted partition
  kUserdata,   // userdata: shrunk, saved, written back and grown
  kFormatted,  // cache or userdata re-laid without its contents: formatted
  kCreated,    // not in the old table (formatted too when it is cache or userdata)
  kDropped,    // not in the new layout
};

struct PartitionFate {
  std::string name;
  Fate fate = Fate::kKept;
  uint64_t image_bytes = 0;  // the image's whole length (all pieces), once it is made
};

// The word a fate is recorded and printed as, and back; false for a word
// that names none.
const char* FateWord(Fate fate);
bool FateFromWord(const std::string& word, Fate* fate);

// Whether the fate saves the partition to an image, and whether it has the
// volume formatted at its new place (cache and userdata only).
bool SavesImage(Fate fate);
bool FormatsVolume(const std::string& name, Fate fate);

// The fates of a repartition from `change_pos` (0 or more) of the loaded
// table `gpt`, once BackupCheck has run on it and before the new layout
// replaces the loaded entries: every configured partition in layout order,
// then every used entry of the loaded table that the layout drops. Reads
// only the record.
std::vector<PartitionFate> DecideFates(const GPTData* gpt, int32_t change_pos);

// The fate of partition `name` in `fates`, if it has one.
std::optional<Fate> FateOf(const std::vector<PartitionFate>& fates, const std::string& name);

// Gives the configuration items the restore marks of `fates` (restore_flag,
// or the early-restore record for the partitions written back first) and
// clears every backup_flag: what is saved is saved by then. For a run that
// takes a recorded repartition up after its table was written.
void MarkRestoresOf(GPTData* gpt, const std::vector<PartitionFate>& fates);
