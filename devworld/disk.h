#pragma once

// The sample disk: made once per set of options and kept in the store as a
// pristine image beside the kept data it holds, then copied for every
// world that needs it.

#include <string>

#include "world.h"

namespace devworld::disk {

// A made disk in the store: its image and the kept data of it.
struct Pristine {
  std::string image;
  KeptData kept;
};

// Where the pristine disks of `options` are kept: the store the options
// name, else one shared by the worlds of this build (made when missing),
// else the private /tmp.
std::string PristineStore(const WorldOptions& options);

// The pristine disk of `options` in `store`, made when missing. False with
// the failure reported when it cannot be made.
bool MakePristine(const WorldOptions& options, const std::string& store, Pristine* out);

// Kept data as files in `dir`: "kept" (hashes, sizes, the GPT regions) and
// "files.<name>" (listings).
bool SaveKept(const KeptData& kept, const std::string& dir);
bool LoadKept(const std::string& dir, KeptData* kept);

// sha256 of `bytes` bytes of the image from `offset`.
std::string HashBytes(const std::string& image, uint64_t offset, uint64_t bytes);
// The main table of an image, parsed here.
Table ReadTable(const std::string& image, unsigned sector_size);

}  // namespace devworld::disk
