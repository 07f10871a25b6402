/*
 * Works out what a repartition should have left behind and compares the world with it, collecting
 * a line of text for each difference. ExpectedOf derives the goal from the world's layout and
 * options, and LayoutProblems checks the partition table against a layout. ConvergenceProblems
 * compares the flag file and the images first, then restarts the world and looks at the table, the
 * raw contents, the file systems and a final check run. Most comparisons go through Same, which
 * adds to the shared list and lets the checks go on.
 */
#include "verify.h"

#include <algorithm>

namespace devworld {

namespace {

// "what: got X, want Y" when they differ.
template <typename T>
void Same(std::vector<std::string>* problems, const std::string& what, const T& got, const T& want) {
  if (got == want) return;
  std::string g, w;
  // The branch is chosen at compile time because std::to_string has no overload for strings or
  // vectors; the branches not taken are never instantiated for T.
  if constexpr (std::is_same_v<T, std::string>) {
    g = got;
    w = want;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // The separator is left out while the text is still empty, so {"boot", "misc"} reads "boot
    // misc".
    for (const std::string& s : got) g += (g.empty() ? "" : " ") + s;
    for (const std::string& s : want) w += (w.empty() ? "" : " ") + s;
  } else {
    g = std::to_string(got);
    w = std::to_string(want);
  }
  problems->push_back(what + ": got [" + g + "], want [" + w + "]");
}

}  // namespace

// The image fields keep their defaults, so the result expects no images to be left; a caller that
// expects some sets them afterwards.
Expected ExpectedOf(const World& world) {
  Expected e;
  e.layout = world.layout();
  std::set<std::string> raw = RawPartitions(world.options().parts);
  for (const LayoutLine& l : e.layout) {
    // With the sample phone's matching layout this takes in uboot and boot, but not system (no raw
    // content). logo stays out even if its flag is 1.
    if (l.backup_flag && raw.count(l.name) && l.name != "logo") e.unchanged.insert(l.name);
  }
  e.system = world.layout_extra().find("block_based: 1") != std::string::npos ? Expected::System::kRawPrefix
                                                                             : Expected::System::kFiles;
  auto data = std::find_if(e.layout.begin(), e.layout.end(), [](const LayoutLine& l) { return l.name == "userdata"; });
  // The backup flag decides first: a flagged userdata must come back with its files whatever
  // data_fs says. The file system type counts only for one that is formatted anew.
  e.data = data != e.layout.end() && data->backup_flag     ? Expected::Data::kFiles
           : world.options().data_fs == "f2fs"            ? Expected::Data::kFreshF2fs
                                                          : Expected::Data::kFreshExt4;
  auto cache = std::find_if(e.layout.begin(), e.layout.end(), [](const LayoutLine& l) { return l.name == "cache"; });
  e.cache_kept = cache != e.layout.end() && cache->backup_flag;
  return e;
}

std::vector<std::string> LayoutProblems(const World& world, const Layout& layout) {
  std::vector<std::string> problems;
  Table t = world.ReadTable();
  std::vector<std::string> names;
  for (const LayoutLine& l : layout) names.push_back(l.name);
  Same(&problems, "partition names", t.Names(), names);
  // The loop below pairs entry i of the table with line i of the layout, which holds only when
  // both have the same names in the same order.
  if (!problems.empty()) return problems;
  // Sectors in a MiB: 2048 with 512-byte sectors, 256 with 4096-byte ones. The first partition is
  // expected to start at exactly that block.
  uint64_t mib = (1u << 20) / world.sector_size();
  uint64_t next = mib;
  for (size_t i = 0; i < layout.size(); ++i) {
    const TableEntry& e = t.entries[i];
    Same(&problems, e.name + " first LBA", e.first, next);
    // The last line has no size to compare (userdata's is 0), so its end is checked instead.
    if (i + 1 < layout.size()) {
      Same(&problems, e.name + " blocks", e.blocks(), layout[i].mib * mib);
    } else {
      Same(&problems, e.name + " last LBA", e.last, t.last_usable);
    }
    // Continues from where the partition really ends, so one wrong size is not reported again as a
    // wrong start of its successors.
    next = e.last + 1;
  }
  return problems;
}

std::vector<std::string> ConvergenceProblems(World& world, const Expected& want) {
  std::vector<std::string> p;
  const KeptData& kept = world.kept();
  // With no recorded files, comparing them with an empty listing would succeed and prove nothing,
  // so the checks stop here.
  if (world.OriginalFiles("system").empty() || world.OriginalFiles("userdata").empty()) {
    p.push_back("the world knows no files of system or userdata");
    return p;
  }
  Same(&p, "flag file", world.FlagFile(), std::string("repart_flag=0\n"));
  if (!want.any_images_left) Same(&p, "images", world.Images(), want.images_left);
  world.Reboot();
  Same(&p, "table problems", world.TableProblems(), std::string());
  for (const std::string& s : LayoutProblems(world, want.layout)) p.push_back(s);
  // A kept partition holds what it held, from its start (a grown one has
  // more after it).
  auto bytes = [&](const std::string& name) {
    auto it = kept.bytes.find(name);
    return it == kept.bytes.end() ? uint64_t{0} : it->second;
  };
  auto hash = [&](const std::string& name) {
    auto it = kept.hashes.find(name);
    return it == kept.hashes.end() ? std::string("<none>") : it->second;
  };
  for (const std::string& name : want.unchanged)
    Same(&p, name + " is not what it was", world.HashPartition(name, bytes(name)), hash(name));

  Table t = world.ReadTable();
  auto fs_blocks = [&](const std::string& name) -> uint64_t {
    const TableEntry* e = t.Find(name);
    // Converts sectors to ext4 blocks of 4096 bytes: 40 MiB is 81920 sectors of 512 bytes, which
    // makes 10240 blocks. A partition missing from the table counts as 0.
    return e ? e->blocks() * world.sector_size() / 4096 : 0;
  };
  switch (want.system) {
    case Expected::System::kSame:
      Same(&p, "system", world.HashPartition("system"), hash("system"));
      break;
    case Expected::System::kRawPrefix:
      // The raw image carries the old partition and what followed it.
      Same(&p, "system's old bytes", world.HashPartition("system", bytes("system")), hash("system"));
      Same(&p, "system's files", world.Files("system"), world.OriginalFiles("system"));
      break;
    case Expected::System::kFiles:
      Same(&p, "system's files", world.Files("system"), world.OriginalFiles("system"));
      Same(&p, "e2fsck of system", world.FsckProblems("system"), std::string());
      // Equal counts mean the file system fills its partition; one left at its old size in a grown
      // partition shows up here.
      Same(&p, "system's ext4 blocks", world.Ext4Blocks("system"), fs_blocks("system"));
      break;
  }
  // cache: a fresh, empty ext4 over the whole partition; kept, its files
  // (its superblock changes with the run's mount of it).
  Same(&p, "cache's file system", world.FsType("cache"), std::string("ext4"));
  Same(&p, "cache's files", world.Files("cache"), want.cache_kept ? world.OriginalFiles("cache") : std::string());
  Same(&p, "e2fsck of cache", world.FsckProblems("cache"), std::string());
  if (!want.cache_kept) Same(&p, "cache's ext4 blocks", world.Ext4Blocks("cache"), fs_blocks("cache"));
  switch (want.data) {
    case Expected::Data::kFiles:
      Same(&p, "userdata's files", world.Files("userdata"), world.OriginalFiles("userdata"));
      Same(&p, "e2fsck of userdata", world.FsckProblems("userdata"), std::string());
      Same(&p, "userdata's ext4 blocks", world.Ext4Blocks("userdata"), fs_blocks("userdata"));
      break;
    case Expected::Data::kFreshExt4:
      Same(&p, "userdata's file system", world.FsType("userdata"), std::string("ext4"));
      Same(&p, "userdata's files", world.Files("userdata"), std::string());
      break;
    case Expected::Data::kFreshF2fs:
      // Only the type is compared for f2fs; its contents are not listed.
      Same(&p, "userdata's file system", world.FsType("userdata"), std::string("f2fs"));
      break;
  }
  RunOutcome check = world.Check();
  // Exit status 1 is the check run's "nothing to do". The run's log goes into the message, since
  // the status alone does not tell what it still found to change.
  if (check.status != 1) p.push_back("check run exit " + std::to_string(check.status) + ", want 1:\n" + check.log);
  return p;
}

}  // namespace devworld
