#pragma once

// The field phone's file systems: userdata holding gigabytes in a hundred
// thousand files and more, system holding tens of thousands, as the phones
// in use hold them. The contents follow from a seed alone, so that a disk
// made again with the same options holds the same bytes.

#include <cstdint>
#include <string>

namespace devworld::field {

// What a made userdata holds beside the sample phone's few files.
struct UserdataFill {
  uint64_t mib = 0;    // bytes of data written (sparse files count their data, not their holes)
  uint64_t files = 0;  // regular files
  uint64_t seed = 1;
};

// The mix of a userdata fill of `files` files: a few large media files
// (most of the bytes), some sparse files, and small files in directories
// several levels deep (most of the count); some files carry user.* xattrs.
struct Mix {
  uint64_t media = 0, sparse = 0, small = 0;
  uint64_t media_bytes = 0, sparse_bytes = 0, small_bytes = 0;
};
Mix MixOf(const UserdataFill& fill);

// Writes the fill under `dir` (a mounted file system): large sequential
// writes, no sync per file. False with the reason in `error`.
bool FillUserdata(const std::string& dir, const UserdataFill& fill, std::string* error);

// Writes `files` small files (0 to 16 KiB) in an Android-like tree under
// `dir`.
bool FillSystem(const std::string& dir, uint64_t files, uint64_t seed, std::string* error);

}  // namespace devworld::field
