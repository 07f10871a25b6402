#include "disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <functional>
#include <sstream>

#include "field.h"
#include "gpt_reader.h"
#include "host.h"
#include "testsupport.h"

namespace devworld::disk {

namespace {

namespace ts = testsupport;
using namespace host;

constexpr uint64_t kSparseStride = 32;  // MiB between the random MiBs of a large raw partition

// The staged tree of an ext4 partition, made once per namespace.
std::string StageTree(Content content) {
  std::string dir = std::string(kTools) + "/stage-" + std::to_string(static_cast<int>(content));
  if (access((dir + ".done").c_str(), F_OK) == 0) return dir;
  std::vector<std::string> steps = {"rm -rf " + dir, "mkdir -p " + dir};
  for (const std::string& s : TreeSteps(content, dir)) steps.push_back(s);
  steps.push_back(": > " + dir + ".done");
  for (const std::string& s : steps) {
    if (!Sh(s)) return "";
  }
  return dir;
}

// Random bytes over the raw partition at `node`: all of it, or for a large
// one a MiB at every stride and its last MiB.
bool FillRandom(const std::string& node, uint64_t mib, uint64_t dense_mib) {
  if (mib <= dense_mib)
    return Sh("dd if=/dev/urandom of=" + node + " bs=1M count=" + std::to_string(mib) + " status=none");
  std::string steps;
  for (uint64_t at = 0; at < mib; at += kSparseStride)
    steps += "dd if=/dev/urandom of=" + node + " bs=1M count=1 seek=" + std::to_string(at) +
             " conv=notrunc status=none && ";
  return Sh(steps + "dd if=/dev/urandom of=" + node + " bs=1M count=1 seek=" + std::to_string(mib - 1) +
            " conv=notrunc status=none");
}

// Everything that shapes the disk's contents, as one name.
std::string Key(const WorldOptions& o) {
  // Bump when the way a disk is made changes: a store keeps disks of every key.
  std::string text = "disk-v1/" + std::to_string(o.sector_size) + "/" + std::to_string(o.disk_mib) + "/" +
                     std::to_string(o.dense_fill_mib);
  if (o.main_array_lba) text += "/main-array:" + std::to_string(o.main_array_lba);
  for (const PartSpec& p : o.parts) {
    text += "/" + p.name + ":" + std::to_string(p.mib) + ":" + std::to_string(static_cast<int>(p.content));
    for (const std::string& step : TreeSteps(p.content, "")) text += "|" + step;
  }
  // The field phone's fills (the generator's version first).
  if (o.userdata_fill_mib || o.system_files)
    text += "/field-v1:" + std::to_string(o.userdata_fill_mib) + ":" + std::to_string(o.userdata_fill_files) + ":" +
            std::to_string(o.system_files) + ":" + std::to_string(o.fill_seed);
  char hex[17];
  snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}(text));
  return std::to_string(o.sector_size) + "-" + std::to_string(o.disk_mib) + "-" + hex;
}

// The field phone's files written into the ext4 on `node` (mounted for
// that) beside the staged tree; `listing` then lists the whole.
bool Fill(const WorldOptions& o, Content content, const std::string& node, std::string* listing) {
  std::string dir = std::string(kTools) + "/field-fill";
  if (!Sh("mkdir -p " + dir + " && mount -t ext4 " + node + " " + dir)) return false;
  std::string error;
  bool ok = content == Content::kUserdata
                ? field::FillUserdata(dir, {o.userdata_fill_mib, o.userdata_fill_files, o.fill_seed}, &error)
                : field::FillSystem(dir, o.system_files, o.fill_seed, &error);
  if (!ok) Fail("the field phone's " + std::string(content == Content::kUserdata ? "userdata" : "system") +
                ": " + error);
  if (ok) *listing = ListTree(dir);
  return Sh("umount " + dir) && ok;
}

bool Build(const WorldOptions& o, const std::string& image, const std::string& kept_dir) {
  if (!Sh("rm -rf " + Quote(image) + " " + Quote(kept_dir) + " && mkdir -p " + Quote(kept_dir) + " && truncate -s " +
          std::to_string(o.disk_mib) + "M " + Quote(image)))
    return false;
  std::string loop = AttachLoop(image, o.sector_size);
  if (loop.empty()) {
    Fail("no loop device for " + image);
    return false;
  }
  std::string dev = std::string(kDevView) + "/" + loop;
  std::string sgdisk = "sgdisk -o";
  if (o.main_array_lba) sgdisk += " -j " + std::to_string(o.main_array_lba);
  int n = 1;
  for (const PartSpec& s : o.parts) {
    std::string end = s.mib ? "+" + std::to_string(s.mib) + "M" : "0";
    sgdisk += " -n" + std::to_string(n) + ":0:" + end + " -c" + std::to_string(n) + ":" + s.name;
    ++n;
  }
  bool ok = Sh(sgdisk + " " + dev + " >/dev/null") && Sh("partx -a " + dev);
  KeptData kept;
  n = 1;
  for (const PartSpec& s : o.parts) {
    std::string node = dev + "p" + std::to_string(n++);
    if (!ok) break;
    if (s.content == Content::kRandom) {
      ok = FillRandom(node, s.mib, o.dense_fill_mib);
    } else {
      std::string tree = StageTree(s.content);
      ok = !tree.empty() &&
           Sh(std::string(kTools) + "/mke2fs -q -F -t ext4 -b 4096 -E lazy_itable_init=1,lazy_journal_init=1 -d " +
              tree + " " + node);
      bool fill = (s.content == Content::kUserdata && o.userdata_fill_mib) ||
                  (s.content == Content::kSystem && o.system_files);
      if (!fill) kept.files[s.name] = ListTree(tree);
      ok = ok && (!fill || Fill(o, s.content, node, &kept.files[s.name]));
    }
  }
  ::sync();
  DetachLoop(loop);
  if (!ok) return false;
  // What the kept partitions and the table regions hold: raw ones, system
  // and cache whole (userdata changes size with every relayout).
  Table t = ReadTable(image, o.sector_size);
  for (const TableEntry& e : t.entries) {
    if (e.name == "userdata") continue;
    uint64_t bytes = e.blocks() * o.sector_size;
    kept.bytes[e.name] = bytes;
    kept.hashes[e.name] = HashBytes(image, e.first * o.sector_size, bytes);
  }
  uint64_t tail = (t.last_usable + 1) * o.sector_size;
  kept.table_regions = HashBytes(image, 0, t.first_usable * o.sector_size) +
                       HashBytes(image, tail, (o.disk_mib << 20) - tail);
  kept.bytes["userdata"] = t.Find("userdata") ? t.Find("userdata")->blocks() * o.sector_size : 0;
  return SaveKept(kept, kept_dir);
}

}  // namespace

bool MakePristine(const WorldOptions& options, const std::string& store, Pristine* out) {
  std::string base = store + "/pristine-" + Key(options);
  out->image = base + ".img";
  std::string kept_dir = base + ".kept";
  // Worlds of other processes may share the store: one makes the disk while
  // the others wait, then all copy it.
  int lock = open((base + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    Fail("cannot lock " + base + ".lock: " + strerror(errno));
    if (lock >= 0) close(lock);
    return false;
  }
  // The kept data is written last: with it the image is whole.
  bool made = (LoadKept(kept_dir, &out->kept) && access(out->image.c_str(), F_OK) == 0) ||
               (Build(options, out->image, kept_dir) && LoadKept(kept_dir, &out->kept));
  close(lock);
  return made;
}

std::string PristineStore(const WorldOptions& options) {
  if (!options.pristine_store_dir.empty()) return options.pristine_store_dir;
  if (!options.store_dir.empty()) return options.store_dir;
  // The build's own place, shared by the worlds of every test of the build.
  if (mkdir(DEVWORLD_SHARED_STORE, 0755) == 0 || errno == EEXIST) return DEVWORLD_SHARED_STORE;
  return host::kStore;
}

bool SaveKept(const KeptData& kept, const std::string& dir) {
  std::string text = "regions " + kept.table_regions + "\n";
  for (const auto& [name, hash] : kept.hashes) text += "hash " + name + " " + hash + "\n";
  for (const auto& [name, bytes] : kept.bytes) text += "bytes " + name + " " + std::to_string(bytes) + "\n";
  (void)ts::Run("mkdir -p " + Quote(dir) + " && rm -f " + Quote(dir) + "/files.*");
  for (const auto& [name, files] : kept.files) ts::WriteFile(dir + "/files." + name, files);
  ts::WriteFile(dir + "/kept.tmp", text);
  if (rename((dir + "/kept.tmp").c_str(), (dir + "/kept").c_str()) != 0) {
    Fail("cannot keep " + dir + "/kept");
    return false;
  }
  return true;
}

bool LoadKept(const std::string& dir, KeptData* kept) {
  if (access((dir + "/kept").c_str(), F_OK) != 0) return false;
  *kept = KeptData();
  std::istringstream in(ts::ReadFile(dir + "/kept"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string what, name, value;
    f >> what >> name >> value;
    if (what == "regions") kept->table_regions = name;
    if (what == "hash") kept->hashes[name] = value;
    if (what == "bytes") kept->bytes[name] = std::stoull(value);
  }
  std::istringstream names(ts::Run("ls " + Quote(dir) + " | sed -n 's/^files\\.//p'").out);
  for (std::string name; std::getline(names, name);) kept->files[name] = ts::ReadFile(dir + "/files." + name);
  return true;
}

// sha256 of `bytes` bytes of the image from `offset` (openssl's digest is
// several times faster than sha256sum where the CPU has SHA instructions).
std::string HashBytes(const std::string& image, uint64_t offset, uint64_t bytes) {
  static const std::string digest =
      ts::Run("command -v openssl").status == 0 ? "openssl dgst -sha256 -r" : "sha256sum";
  return ts::Run("dd if=" + Quote(image) + " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(offset) +
                 " count=" + std::to_string(bytes) + " status=none | " + digest)
      .out.substr(0, 64);
}

Table ReadTable(const std::string& image, unsigned sector_size) {
  Table t;
  gptread::Copy main = gptread::ReadCopy(image, sector_size, 1);
  t.first_usable = main.header.first_usable;
  t.last_usable = main.header.last_usable;
  t.disk_guid = main.header.disk_guid;
  for (const gptread::Entry& e : main.entries) {
    if (!e.used()) continue;
    t.entries.push_back({e.name, e.first, e.last, e.attributes, e.type_guid, e.unique_guid});
  }
  return t;
}

}  // namespace devworld::disk
