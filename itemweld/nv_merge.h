#pragma once

// The itemweld run: check and repair the two stored copies of the old NV
// image, carry the listed items from the old data into the new data, and
// write the result as a stored NV image with a fresh header.

#include <cstdint>
#include <memory>
#include <ostream>

#include "item_list.h"
#include "nv_image.h"

namespace itemweld {

// Exit statuses of the program.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

// Bits of the check status: which old copies match their checksum.
inline constexpr unsigned kOriValid = 1;
inline constexpr unsigned kBakValid = 2;

// The old data the merge reads from: the valid copy chosen by the repair.
struct WorkingCopy {
  bool present = false;  // false when both copies are damaged
  std::unique_ptr<uint8_t[]> data;
  uint32_t length = 0;
};

// The new data being merged into: `size` (fixnv_size) bytes that are
// written out, in a buffer of size + 4 bytes prefilled with 0xFF so that
// whatever the file does not supply reads as the end of the item list, and
// a timestamp always has room even when size < 4.
struct NewData {
  std::unique_ptr<uint8_t[]> buf;
  uint32_t size = 0;
};

// Checks the original (`ori_path`) and the backup (`bak_path`) copy of the
// old image against their checksums, rewrites a damaged copy from the valid
// one (zeroes both when neither is valid), and returns the working copy.
WorkingCopy __checkNVPartition(const char* ori_path, const char* bak_path, std::ostream& out);

enum class LoadResult {
  kLoaded,
  kOpenFailed,  // new_path could not be opened; the open-failure line is printed
  kNoMemory,    // no buffer for fixnv_size + 4 bytes
  kEmpty,       // fixnv_size 0 with no old data and an empty new_path; a line says so
};

// Reads `new_path` into a fresh new buffer. A `fixnv_size` of 0 takes the
// working copy's length, or the new data's own length when there is no
// working copy or it is empty, and is updated in place; the size is never
// left at 0.
LoadResult LoadNewData(const char* new_path, uint32_t& fixnv_size, const WorkingCopy& old,
                       NewData& fresh, std::ostream& out);

enum class MergeOutcome {
  kMerged,   // payload copied
  kMissing,  // not in the old or the new data: skipped
  kStop,     // sizes differ, or a payload lies outside its data: merging ends, the run fails
};

// Carries one item's payload from the old data into the new data, looking
// it up through `old_items` (over `old`) and `new_items` (over `fresh`).
MergeOutcome __mergeItem(const CfgItem& item, const ItemIndex& old_items, const WorkingCopy& old,
                         const ItemIndex& new_items, NewData& fresh, std::ostream& out);

// The same for a single item, walking both chains for it.
MergeOutcome __mergeItem(const CfgItem& item, const WorkingCopy& old, NewData& fresh,
                         std::ostream& out);

// Gives the new data the old timestamp plus 1 and merges the listed items
// in order, finding them through one walk over each chain. Returns false
// when merging stopped early. Without a working copy the new data is left
// as it is and the result is true.
bool MergeItems(const CfgList& list, const WorkingCopy& old, NewData& fresh, std::ostream& out);

enum class LoadAndMerge {
  kMerged,         // every listed item found in both was carried over
  kMergeStopped,   // the new data is loaded but merging stopped early
  kNoNewData,      // nothing to write
};

// Loads the new data and merges the listed items into it.
LoadAndMerge findItemfromFile(const char* new_path, uint32_t& fixnv_size, const WorkingCopy& old,
                              const CfgList& list, NewData& fresh, std::ostream& out);

enum class WriteResult {
  kWritten,
  kOpenFailed,  // "Open output file fail" is printed
  kShortWrite,
};

// Writes a fresh header and the first `size` bytes of the new data from
// offset 0 of `out_path`, creating it (mode 0777 under the umask) but never
// truncating it: a longer file keeps its tail.
WriteResult WriteNVImage(const char* out_path, const NewData& fresh, std::ostream& out);

// The whole program: argv[1..6] are cfg_path, old_path1, old_path2,
// new_path, out_path and fixnv_size. Returns the exit status.
int RunItemweld(int argc, const char* const* argv, std::ostream& out);

}  // namespace itemweld
