#include "world.h"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>

#include "disk.h"
#include "gpt_reader.h"
#include "host.h"
#include "testsupport.h"

// What the world shows: the names of its programs and faults, the disk as
// it is (read here, never by the code under test), the backup directory,
// and the gates of the programs.

namespace devworld {

namespace {

namespace ts = testsupport;
using namespace host;

}  // namespace

// The names are also file names: Arm, Armed, Repair, Calls and CallLog build their paths under
// kFaults from them, so two programs must not share one.
const char* ProgramName(Program p) {
  switch (p) {
    case Program::kE2fsck: return "e2fsck";
    case Program::kResize2fs: return "resize2fs";
    case Program::kPack: return "pack";
    case Program::kUnpack: return "unpack";
    case Program::kPathWrapper: return "path_wrapper";
    case Program::kMke2fs: return "mke2fs";
    case Program::kMkfsF2fs: return "mkfs.f2fs";
  }
  return "";
}

// ProgramByName and Armed walk this list, and Repair depends on Armed. A program added to the enum
// but not here could be armed but neither looked up by name nor repaired.
constexpr Program kPrograms[] = {Program::kE2fsck, Program::kResize2fs, Program::kPack,    Program::kUnpack,
                                 Program::kPathWrapper, Program::kMke2fs, Program::kMkfsF2fs};

bool ProgramByName(const std::string& name, Program* p) {
  for (Program each : kPrograms) {
    if (name == ProgramName(each)) {
      *p = each;
      return true;
    }
  }
  return false;
}

// These names serve FaultByName; the plan files use other words, chosen in Arm ("exit-after"
// there, "ExitsAfterWork" here).
const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kExit: return "Exits";
    case Fault::kMissing: return "Missing";
    case Fault::kKilled: return "Killed";
    case Fault::kExitAfterWork: return "ExitsAfterWork";
    case Fault::kKilledAfterWork: return "KilledAfterWork";
    case Fault::kKillsCaller: return "KillsCaller";
  }
  return "";
}

bool FaultByName(const std::string& name, Fault* f) {
  for (Fault each : {Fault::kExit, Fault::kMissing, Fault::kKilled, Fault::kExitAfterWork, Fault::kKilledAfterWork,
                     Fault::kKillsCaller}) {
    if (name == FaultName(each)) {
      *f = each;
      return true;
    }
  }
  return false;
}

// The pointer leads into `entries`, so it is good only while this Table lives and its entries are
// not changed. With duplicate names the first one wins.
const TableEntry* Table::Find(const std::string& name) const {
  for (const TableEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::vector<std::string> Table::Names() const {
  std::vector<std::string> names;
  for (const TableEntry& e : entries) names.push_back(e.name);
  return names;
}

namespace {

std::string Hex(const std::string& raw) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a plain char of 0x80 or more could be negative and index outside
  // `digits`. Byte 0xEF gives "ef". GUID bytes keep their stored order and are not rearranged into
  // the dashed form.
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::string Table::Print() const {
  std::string out = "disk " + Hex(disk_guid) + " usable " + std::to_string(first_usable) + "-" +
                    std::to_string(last_usable) + "\n";
  for (const TableEntry& e : entries) {
    char attributes[20];
    snprintf(attributes, sizeof attributes, "%016llx", static_cast<unsigned long long>(e.attributes));
    out += e.name + " " + std::to_string(e.first) + "-" + std::to_string(e.last) + " attrs " + attributes + " type " +
           Hex(e.type_guid) + " guid " + Hex(e.unique_guid) + "\n";
  }
  return out;
}

std::vector<std::string> LinesWith(const std::string& log, const std::string& piece) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(piece) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// --- reading the disk -------------------------------------------------------

Table World::ReadTable() const {
  ::sync();
  return disk::ReadTable(image_, options_.sector_size);
}

std::string World::TableProblems() const {
  ::sync();
  // An empty result means that all three checks passed; otherwise the complaints of each are
  // appended in turn.
  std::string problems = gptread::CheckBothCopies(image_, options_.sector_size);
  (void)ts::Run("blockdev --flushbufs " + disk_);
  ts::CommandResult v = ts::Run("sgdisk -v " + disk_);
  // Both the exit status and the phrase must be right, so a problem that sgdisk reports only in
  // its text still counts.
  if (v.status != 0 || v.out.find("No problems found") == std::string::npos) problems += "sgdisk -v:\n" + v.out;
  ts::CommandResult s = ts::Run("sfdisk --verify " + disk_);
  if (s.status != 0) problems += "sfdisk --verify:\n" + s.out;
  return problems;
}

// Zero `bytes` means the whole partition. A larger count than the partition holds is not cut down
// and would run into what follows it. An unknown name gives an empty string.
std::string World::HashPartition(const std::string& name, uint64_t bytes) const {
  Table t = ReadTable();
  const TableEntry* e = t.Find(name);
  if (!e) return "";
  uint64_t size = e->blocks() * options_.sector_size;
  return disk::HashBytes(image_, e->first * options_.sector_size, bytes ? bytes : size);
}

std::string World::HashTableRegions() const {
  Table t = ReadTable();
  uint64_t ss = options_.sector_size;
  // last_usable is inclusive, so the tail begins one sector later and runs to the end of the disk.
  // With 512-byte sectors and first_usable 34, the head is the first 17408 bytes.
  uint64_t end = options_.disk_mib << 20, tail = (t.last_usable + 1) * ss;
  return disk::HashBytes(image_, 0, t.first_usable * ss) + disk::HashBytes(image_, tail, end - tail);
}

std::string World::HashImage() const {
  ::sync();
  return disk::HashBytes(image_, 0, options_.disk_mib << 20);
}

int64_t World::DiskSectorsWritten() const {
  ::sync();
  // /sys/class/block/loopN/stat: the seventh field counts the sectors
  // written, the partitions' writes included.
  std::istringstream fields(ts::ReadFile("/sys/class/block/" + loop_name_ + "/stat"));
  // Each pass overwrites `value`, so after seven reads it holds the seventh field. A missing or
  // short file gives -1, which no real count can be.
  int64_t value = -1;
  for (int i = 0; i < 7; ++i) {
    if (!(fields >> value)) return -1;
  }
  return value;
}

// An empty set selects every partition. A requested name that the table lacks is simply absent
// from the result, so compare against the expected names where that matters.
std::map<std::string, std::string> World::PartitionHashes(const std::set<std::string>& names) const {
  std::map<std::string, std::string> hashes;
  for (const TableEntry& e : ReadTable().entries) {
    if (names.empty() || names.count(e.name))
      hashes[e.name] = disk::HashBytes(image_, e.first * options_.sector_size, e.blocks() * options_.sector_size);
  }
  return hashes;
}

// The kernel's node of partition `name`, checked against the table on the disk.
std::string World::PartitionNode(const std::string& name) const {
  Table t = ReadTable();
  for (size_t i = 0; i < t.entries.size(); ++i) {
    if (t.entries[i].name != name) continue;
    std::string part = loop_name_ + "p" + std::to_string(i + 1);
    std::string sys = "/sys/class/block/" + loop_name_ + "/" + part;
    // Table entries count the disk's own sectors, so they are scaled before comparing: with
    // 4096-byte sectors `per` is 8, and a partition at sector 256 must show start 2048.
    uint64_t per = options_.sector_size / 512;  // sysfs counts 512-byte sectors
    std::string start = Trim(ts::ReadFile(sys + "/start")), size = Trim(ts::ReadFile(sys + "/size"));
    // After a repartition the kernel may still hold the old ranges until it reads the table again.
    // Using the node then would mount or check the wrong bytes, so this fails instead.
    if (start != std::to_string(t.entries[i].first * per) || size != std::to_string(t.entries[i].blocks() * per)) {
      Fail("the kernel's " + part + " (start " + start + ", size " + size + ") is not partition " + name +
           " of the table: reboot the world first");
      return "";
    }
    return disk_ + "p" + std::to_string(i + 1);
  }
  Fail("no partition " + name + " in the table");
  return "";
}

std::string World::Files(const std::string& name) {
  std::string node = PartitionNode(name);
  if (node.empty()) return "";
  if (!Sh("mount -o ro " + node + " " + kScratch)) return "";
  std::string listing = ListTree(kScratch);
  // The scratch mount point is shared by every call, so the listing is taken in full and the file
  // system unmounted before returning.
  if (umount2(kScratch, 0) != 0) Fail(std::string("umount ") + kScratch + ": " + strerror(errno));
  return listing;
}

std::string World::FsType(const std::string& name) const {
  std::string node = PartitionNode(name);
  return node.empty() ? "" : Trim(ts::Run("blkid -p -o value -s TYPE " + node).out);
}

std::string World::FsckProblems(const std::string& name) const {
  std::string node = PartitionNode(name);
  if (node.empty()) return "no partition node";
  // -f checks even a file system marked clean, and -n answers no to every repair, so the check
  // leaves the partition as it found it.
  ts::CommandResult r = ts::Run("e2fsck -fn " + node);
  return r.status == 0 ? "" : r.out;
}

uint64_t World::Ext4Blocks(const std::string& name) const {
  std::string node = PartitionNode(name);
  std::string out = node.empty() ? "" : ts::Run("dumpe2fs -h " + node + " 2>/dev/null").out;
  size_t at = out.find("\nBlock count:");
  // 13 is the length of the searched text, its leading newline included; stoull skips the padding
  // before the number. The result counts file system blocks, not disk sectors, and is 0 if no
  // count was found.
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + 13));
}

const std::string& World::OriginalFiles(const std::string& name) const {
  // Static, so that the reference returned for an unknown name stays valid after the call.
  static const std::string none;
  auto it = kept_.files.find(name);
  return it == kept_.files.end() ? none : it->second;
}

// --- the backup directory ---------------------------------------------------

std::vector<std::string> World::BackupEntries() const {
  std::vector<std::string> names;
  std::istringstream in(ts::Run("ls -A " + backup_dir_).out);
  for (std::string n; std::getline(in, n);) names.push_back(n);
  // Sorted by bytes here, so the order does not depend on the locale that ls runs in.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> World::Images() const {
  static const std::regex piece(R"(\.bak\..+\.img\.[0-9]+)");
  std::vector<std::string> images;
  for (const std::string& n : BackupEntries()) {
    // The prefix and suffix take 9 characters, so a longer name has something between them:
    // ".bak.boot.img" counts, ".bak..img" does not. The two temporary names are left out, and
    // numbered pieces such as ".bak.system.img.0" match the expression instead. Byte order puts
    // piece 10 before piece 2.
    if ((n.rfind(".bak.", 0) == 0 && n.size() > 9 && n.compare(n.size() - 4, 4, ".img") == 0 &&
         n != ".bak.tmp.img" && n != ".bak.tmp.piece.img") ||
        std::regex_match(n, piece))
      images.push_back(n);
  }
  return images;
}

std::string World::FlagFile() const {
  // The marker tells a missing flag file from an empty one, which reads as "".
  if (access(flag_file().c_str(), F_OK) != 0) return "<absent>";
  return ts::ReadFile(flag_file());
}

void World::SetFlagFile(const std::string& content) const { ts::WriteFile(flag_file(), content); }

bool World::ResizeBackup(uint64_t mib) const {
  // Only a tmpfs takes its size from a mount option; for the other kinds nothing is changed and
  // the answer is false.
  if (options_.backup != WorldOptions::Backup::kTmpfs) return false;
  std::string size = "size=" + std::to_string(mib) + "m";
  return mount(nullptr, backup_dir_.c_str(), nullptr, MS_REMOUNT, size.c_str()) == 0;
}

// --- faults -------------------------------------------------------------------

std::vector<Program> World::Armed() const {
  std::vector<Program> armed;
  for (Program p : kPrograms) {
    // Only the plan file's existence counts, not its content, so a program still appears here
    // after Repair.
    if (access((std::string(kFaults) + "/" + ProgramName(p) + ".plan").c_str(), F_OK) == 0) armed.push_back(p);
  }
  return armed;
}

void World::Arm(const FaultPlan& plan) {
  std::string base = std::string(kFaults) + "/" + ProgramName(plan.program);
  // The old count and log go first, so that `call` in the new plan counts from this arming and not
  // from earlier runs.
  unlink((base + ".calls").c_str());
  unlink((base + ".log").c_str());
  const char* how = "exit";
  switch (plan.fault) {
    case Fault::kExit: how = "exit"; break;
    case Fault::kMissing: how = "missing"; break;
    case Fault::kKilled: how = "kill"; break;
    case Fault::kExitAfterWork: how = "exit-after"; break;
    case Fault::kKilledAfterWork: how = "kill-after"; break;
    case Fault::kKillsCaller: how = "kill-caller"; break;
  }
  // The plan is one line of call number, action and status: {kUnpack, 1, kExit, 1} becomes "1 exit
  // 1".
  ts::WriteFile(base + ".plan", std::to_string(plan.call) + " " + how + " " + std::to_string(plan.status) + "\n");
  std::string self = ProgramPath(plan.program);
  // A program missing from its first call is just deleted. If it is to vanish at call 3, it must
  // still be there for the first two, so the gate is installed and the plan carries the rest.
  if (plan.fault == Fault::kMissing && plan.call <= 1) {
    unlink(self.c_str());
  } else {
    WriteExecutable(self, Gate(plan.program));
  }
}

void World::Repair() {
  for (Program p : Armed()) {
    // The plan is overwritten with a call number that no count reaches. The gate is written again
    // because Arm may have deleted the program; the call count and log stay as they were.
    ts::WriteFile(std::string(kFaults) + "/" + ProgramName(p) + ".plan", "-1 none 0\n");
    WriteExecutable(ProgramPath(p), Gate(p));
  }
}

int World::Calls(Program program) const {
  std::string text = ts::ReadFile(std::string(kFaults) + "/" + ProgramName(program) + ".calls");
  // No calls file reads as empty and means zero calls; stoi would throw on the empty text.
  return text.empty() ? 0 : std::stoi(text);
}

std::string World::CallLog(Program program) const {
  return ts::ReadFile(std::string(kFaults) + "/" + ProgramName(program) + ".log");
}

}  // namespace devworld
