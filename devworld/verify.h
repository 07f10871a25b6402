#pragma once

// What a finished repartition must have left on the disk of a world, and
// the checks that say so after a restart. Each check that fails gives one
// line saying what differs; no lines: converged.

#include <set>
#include <string>
#include <vector>

#include "world.h"

namespace devworld {

struct Expected {
  Layout layout;                    // final names and sizes in MiB (userdata: the rest)
  std::set<std::string> unchanged;  // partitions holding what they held (a grown one: from its start)
  enum class System { kSame, kFiles, kRawPrefix } system = System::kFiles;
  enum class Data { kFiles, kFreshExt4, kFreshF2fs } data = Data::kFiles;
  bool cache_kept = false;          // cache written back with its files, else a fresh, empty ext4
  std::vector<std::string> images_left;  // images of partitions the layout does not name
  bool any_images_left = false;     // a run killed between the clear and the deletions left its images
};

// What the world's layout file leads to: its layout, every kept raw
// partition unchanged, system as files (or as its raw image when block
// based), userdata and cache as files when kept, else freshly formatted.
Expected ExpectedOf(const World& world);

// The table: the names of `layout` in order, sizes in MiB back to back from
// 1 MiB, userdata up to the last usable block.
std::vector<std::string> LayoutProblems(const World& world, const Layout& layout);

// The end state of a finished repartition, seen after a restart (the world
// is rebooted): flag cleared, images gone, a sound table, every kept byte
// and file in place, cache fresh and empty, userdata as expected, and a
// check run answering "nothing to do".
std::vector<std::string> ConvergenceProblems(World& world, const Expected& want);

}  // namespace devworld
