#pragma once

// The sample phone: the partitions of its eMMC, what each one holds, and
// the layout files written for it. Everything that makes, changes or judges
// a device world takes the phone from here.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace devworld {

// What a partition of the disk holds when the world is made.
enum class Content {
  kRandom,    // random bytes (bootloaders, images, NV data)
  kSystem,    // ext4 with a system tree
  kCache,     // ext4 with a recovery log and a canary file
  kUserdata,  // ext4 with a few MiB of user files in a directory tree
};

struct PartSpec {
  std::string name;
  uint64_t mib;  // 0: the rest of the disk (the last partition)
  Content content;
};

// The phone's partitions in disk order: uboot, sml, trustos, prodnv, misc,
// recovery, boot, miscdata, l_runtimenv1, logo, system, cache, userdata.
const std::vector<PartSpec>& SamplePhone();

// `parts` with partition `name` given `mib` MiB; a name the phone does not
// have becomes a new raw partition in front of system. False (and `parts`
// unchanged) when `name` is userdata or `mib` is 0.
bool SetPartition(std::vector<PartSpec>* parts, const std::string& name, uint64_t mib);

// The partitions that hold random bytes (not a file system).
std::set<std::string> RawPartitions(const std::vector<PartSpec>& parts = SamplePhone());
// Raw partitions whose contents the device keeps: all but logo.
std::set<std::string> KeptRaw(const std::vector<PartSpec>& parts = SamplePhone());

// One "partition:" line of the layout file.
struct LayoutLine {
  std::string name;
  uint64_t mib;
  int backup_flag;
};
using Layout = std::vector<LayoutLine>;

// The layout that matches the disk, with the device's backup flags (all 1
// but logo and cache).
Layout MatchingLayout(const std::vector<PartSpec>& parts = SamplePhone());
// `layout` with the size of `name` set to `mib`.
Layout Resized(Layout layout, const std::string& name, uint64_t mib);
// The layout file's text: "config_version 1", the partitions, then `extra`
// lines such as "block_based: 1\n".
std::string LayoutText(const Layout& layout, const std::string& extra = "");

// ".bak.<name>.img" for each name, sorted.
std::vector<std::string> ImageNames(const std::vector<std::string>& partitions);

// The shell steps that stage the tree of an ext4 partition in `dir` (empty
// for random contents).
std::vector<std::string> TreeSteps(Content content, const std::string& dir);

}  // namespace devworld
