// devworld: the device world from the command line, for scripts.
//
//   devworld session COMMAND [ARG...]
//       COMMAND runs in a private mount namespace prepared for a world; the
//       world it leaves is taken down when it ends. Every other command
//       runs inside a session.
//   devworld make [--sector 512|4096] [--disk-mib N] [--part NAME=MIB]...
//                 [--main-array-lba N] [--dense-mib N] [--data-fs ext4|f2fs]
//                 [--backup tmpfs|ext4|directory|fat32|exfat] [--fat32-max-file-mib N]
//                 [--backup-mib N] [--store DIR] [--backup-store DIR] [--pristine-store DIR]
//                 [--from-image FILE] [--from-backup-image FILE]
//                 [--links-only 0|1] [--binary PATH] [--prefix "WORDS"]
//                 [--userdata-fill MIB:FILES] [--system-files N] [--fill-seed N]
//       The backup directory of a phone's SD card: fat32 (a stand-in of
//       FAT32 over an ext4 of --backup-mib MiB: no file grows past 4 GiB - 1
//       bytes, or N MiB with --fat32-max-file-mib, and none has holes) or
//       exfat (a real exFAT of --backup-mib MiB through exfat-fuse).
//       The field phone: userdata holding MIB MiB of data in FILES files
//       (a few large media files, sparse files, small files several
//       directories deep, user.* xattrs), system N small files more, the
//       contents following from the seed. The disk is made once per set of
//       options and kept in the store (--store): a second make with the
//       same options copies it instead of filling it again.
//   devworld destroy | reboot | reset | boot | end-boot
//   devworld env                        shell assignments: WORLD_DISK, WORLD_IMAGE,
//                                       WORLD_BACKUP, WORLD_LAYOUT, WORLD_BYNAME, WORLD_BINARY,
//                                       WORLD_BACKUP_FILE (empty unless on a loop device)
//   devworld stand-ins DIR              writes the update's resize2fs, pack and unpack
//                                       as the world stages them into DIR (no session needed)
//   devworld machine COMMAND [ARG...]   the emulated phone: a 64-bit ARM machine whose
//                                       own kernel runs the world's disk (devworld/machine,
//                                       whose head lists its commands)
//   devworld layout [--resize NAME=MIB]... [--keep NAME=0|1]... [--line TEXT]...
//   devworld run [--check] [--log FILE] [--backup-dir DIR] [--arg A]... [-- PREFIX...]
//                                       exits with the program's status (128+N: signal N)
//   devworld arm PROGRAM CALL FAULT [STATUS] | watch PROGRAM | repair
//   devworld calls PROGRAM | call-log PROGRAM
//   devworld write-file PARTITION PATH TEXT | write-bytes NAME OFFSET HEX
//   devworld table | problems | hash [NAME [BYTES]] | hash-image | hash-table | files NAME
//   devworld disk-writes                sectors written to the disk so far (equal
//                                       before and after a run: it wrote nothing)
//   devworld images | flag | set-flag TEXT | mount NAME DIR
//   devworld fingerprint                every kept raw partition's bytes and every
//                                       file of system and userdata, one line each
//                                       (reboots the world first)
//   devworld verify [--images-left NAME]... [--any-images-left]
//                                       the end state of a finished repartition;
//                                       prints what differs and exits 1
//
// Exit status 0 (done), 1 (a check found a difference or a step failed),
// 2 (wrong usage or no world).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "testsupport.h"
#include "verify.h"
#include "world.h"

namespace {

using namespace devworld;

int Usage(const std::string& why) {
  fprintf(stderr, "devworld: %s (see the head of devworld/main.cpp)\n", why.c_str());
  return 2;
}

bool Number(const std::string& text, uint64_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::stoull(text);
  return true;
}

// "NAME=VALUE" split; false when there is no '='.
bool Pair(const std::string& text, std::string* name, std::string* value) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *name = text.substr(0, eq);
  *value = text.substr(eq + 1);
  return true;
}

// "MIB:FILES" of a userdata fill: some data in 3 files at least.
bool Amount(const std::string& text, uint64_t* mib, uint64_t* files) {
  size_t colon = text.find(':');
  return colon != std::string::npos && Number(text.substr(0, colon), mib) &&
         Number(text.substr(colon + 1), files) && *mib > 0 && *files >= 3;
}

int Session(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("session needs a command");
  std::string missing = World::Missing(true);
  if (!missing.empty()) {
    fprintf(stderr, "devworld: SKIPPED: no device world here: %s\n", missing.c_str());
    return 77;
  }
  std::vector<host::MountPointHold> holds;
  for (const char* path : host::kMountPoints) {
    host::MountPointHold hold;
    if (!host::AcquireMountPoint(path, &hold)) {
      fprintf(stderr, "devworld: cannot make the mount point %s\n", path);
      return 1;
    }
    holds.push_back(hold);
  }
  // An interrupt ends the command; the session still takes its world down.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    perror(argv[0]);
    _exit(127);
  }
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string error;
  std::unique_ptr<World> world = World::Attach(&error);
  if (world) world->Destroy();
  for (host::MountPointHold& hold : holds) host::ReleaseMountPoint(&hold);
  if (pid < 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Make(const std::vector<std::string>& args) {
  WorldOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return Usage("make: " + a + " needs a value");
    const std::string& v = args[++i];
    uint64_t n = 0;
    std::string name, value;
    if (a == "--sector" && Number(v, &n)) {
      o.sector_size = static_cast<unsigned>(n);
    } else if (a == "--disk-mib" && Number(v, &n)) {
      o.disk_mib = n;
    } else if (a == "--part" && Pair(v, &name, &value) && Number(value, &n)) {
      if (!SetPartition(&o.parts, name, n)) return Usage("make: --part " + v + ": not a partition to size");
    } else if (a == "--main-array-lba" && Number(v, &n) && n >= 2 && n <= 1024) {
      o.main_array_lba = static_cast<unsigned>(n);
    } else if (a == "--dense-mib" && Number(v, &n)) {
      o.dense_fill_mib = n;
    } else if (a == "--data-fs" && (v == "ext4" || v == "f2fs")) {
      o.data_fs = v;
    } else if (a == "--backup" &&
               (v == "tmpfs" || v == "ext4" || v == "directory" || v == "fat32" || v == "exfat")) {
      o.backup = v == "ext4"        ? WorldOptions::Backup::kExt4
                 : v == "directory" ? WorldOptions::Backup::kDirectory
                 : v == "fat32"     ? WorldOptions::Backup::kFat32
                 : v == "exfat"     ? WorldOptions::Backup::kExfat
                                    : WorldOptions::Backup::kTmpfs;
    } else if (a == "--fat32-max-file-mib" && Number(v, &n) && n > 0 && n <= 4096) {
      // 4096 MiB is one byte more than FAT32 allows: its own maximum.
      o.fat32_max_file_bytes = n == 4096 ? 4294967295 : n << 20;
    } else if (a == "--backup-mib" && Number(v, &n)) {
      o.backup_mib = n;
    } else if (a == "--store") {
      o.store_dir = v;
    } else if (a == "--pristine-store") {
      o.pristine_store_dir = v;
    } else if (a == "--backup-store") {
      o.backup_store_dir = v;
    } else if (a == "--from-image") {
      o.from_image = v;
    } else if (a == "--from-backup-image") {
      o.from_backup_image = v;
    } else if (a == "--links-only" && (v == "0" || v == "1")) {
      o.links_only = v == "1";
    } else if (a == "--binary") {
      o.binary = v;
    } else if (a == "--userdata-fill" && Amount(v, &o.userdata_fill_mib, &o.userdata_fill_files)) {
      // Both set by Amount.
    } else if (a == "--system-files" && Number(v, &n)) {
      o.system_files = n;
    } else if (a == "--fill-seed" && Number(v, &n)) {
      o.fill_seed = n;
    } else if (a == "--prefix") {
      std::istringstream words(v);
      for (std::string w; words >> w;) o.prefix.push_back(w);
    } else {
      return Usage("make: " + a + " " + v);
    }
  }
  World world(o, true);
  if (!world.error().empty()) {
    fprintf(stderr, "devworld: %s\n", world.error().c_str());
    return 1;
  }
  return 0;
}

int Layout(World& world, const std::vector<std::string>& args) {
  devworld::Layout layout = MatchingLayout(world.options().parts);
  std::string extra;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return Usage("layout: " + args[i] + " needs a value");
    std::string name, value;
    uint64_t n = 0;
    if (args[i] == "--line") {
      extra += args[i + 1] + "\n";
      continue;
    }
    if (!Pair(args[i + 1], &name, &value) || !Number(value, &n)) return Usage("layout: " + args[i + 1]);
    bool found = false;
    for (LayoutLine& l : layout) {
      if (l.name != name) continue;
      found = true;
      if (args[i] == "--resize") {
        l.mib = n;
      } else if (args[i] == "--keep" && n <= 1) {
        l.backup_flag = static_cast<int>(n);
      } else {
        return Usage("layout: " + args[i] + " " + args[i + 1]);
      }
    }
    if (!found) return Usage("layout: no partition " + name);
  }
  world.WriteLayout(layout, extra);
  return 0;
}

int Run(World& world, const std::vector<std::string>& args) {
  bool check = false;
  std::string log_file, backup_dir;
  std::vector<std::string> extra, prefix;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      prefix.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (args[i] == "--check") {
      check = true;
      continue;
    }
    if (i + 1 >= args.size()) return Usage("run: " + args[i] + " needs a value");
    if (args[i] == "--log") {
      log_file = args[++i];
    } else if (args[i] == "--backup-dir") {
      backup_dir = args[++i];
    } else if (args[i] == "--arg") {
      extra.push_back(args[++i]);
    } else {
      return Usage("run: " + args[i]);
    }
  }
  if (!backup_dir.empty()) {
    extra.insert(extra.begin(), {"-b", backup_dir});
  }
  RunOutcome r = check ? world.Check(prefix) : world.Run(extra, prefix);
  if (log_file.empty()) {
    fwrite(r.log.data(), 1, r.log.size(), stdout);
  } else {
    testsupport::WriteFile(log_file, r.log);
  }
  if (r.signal) return 128 + r.signal;
  return r.status < 0 ? 1 : r.status;
}

std::string Hex(const std::string& text, bool* ok) {
  std::string out;
  *ok = text.size() % 2 == 0 && !text.empty();
  for (size_t i = 0; *ok && i < text.size(); i += 2) {
    char* end = nullptr;
    std::string digits = text.substr(i, 2);
    long byte = strtol(digits.c_str(), &end, 16);
    *ok = end && *end == '\0';
    out += static_cast<char>(byte);
  }
  return out;
}

int Verify(World& world, const std::vector<std::string>& args) {
  Expected want = ExpectedOf(world);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--any-images-left") {
      want.any_images_left = true;
    } else if (args[i] == "--images-left" && i + 1 < args.size()) {
      want.images_left.push_back(".bak." + args[++i] + ".img");
    } else {
      return Usage("verify: " + args[i]);
    }
  }
  std::vector<std::string> problems = ConvergenceProblems(world, want);
  for (const std::string& p : problems) printf("%s\n", p.c_str());
  return problems.empty() && host::Failures() == 0 ? 0 : 1;
}

// Every kept raw partition (its bytes as long as it was) and every file of
// system and userdata.
int Fingerprint(World& world) {
  world.Reboot();
  Expected want = ExpectedOf(world);
  for (const std::string& name : want.unchanged) {
    auto bytes = world.kept().bytes.find(name);
    printf("%-12s %.16s\n", name.c_str(),
           world.HashPartition(name, bytes == world.kept().bytes.end() ? 0 : bytes->second).c_str());
  }
  // The files by the sha256 of their contents, as the listing ends; the
  // listing's entries (types, modes, links) are judged by verify.
  for (const char* name : {"system", "userdata"}) {
    std::istringstream in(world.Files(name));
    for (std::string line; std::getline(in, line);) {
      if (line.size() > 66 && line.compare(64, 2, "  ") == 0 &&
          line.find_first_not_of("0123456789abcdef") == 64)
        printf("%-12s %.16s %s\n", name, line.c_str(), line.c_str() + 66);
    }
  }
  return host::Failures() == 0 ? 0 : 1;
}

// The update's stand-in programs, for a phone that is not this machine.
int StandIns(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("stand-ins DIR");
  for (Program p : {Program::kResize2fs, Program::kPack, Program::kUnpack}) {
    std::string path = args[0] + "/" + ProgramName(p);
    if (!host::WriteExecutable(path, host::StandIn(p))) {
      fprintf(stderr, "devworld: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

// The emulated phone's script, with this program as the world's front.
int Machine(const std::vector<std::string>& args) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return Usage("machine: cannot find this program");
  self[n] = '\0';
  setenv("DEVWORLD", self, 1);
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>(DEVWORLD_MACHINE)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  fflush(stdout);
  execv("/bin/sh", argv.data());
  perror("/bin/sh");
  return 2;
}

int Command(const std::string& cmd, const std::vector<std::string>& args) {
  if (cmd == "session") return Session(args);
  if (cmd == "make") return Make(args);
  if (cmd == "stand-ins") return StandIns(args);
  if (cmd == "machine") return Machine(args);
  std::string error;
  std::unique_ptr<World> world = World::Attach(&error);
  if (!world) {
    fprintf(stderr, "devworld: %s\n", error.c_str());
    return 2;
  }
  size_t n = args.size();
  Program program = Program::kE2fsck;
  uint64_t a = 0, b = 0;
  if (cmd == "destroy" && n == 0) {
    world->Destroy();
  } else if (cmd == "reboot" && n == 0) {
    world->Reboot();
  } else if (cmd == "reset" && n == 0) {
    return world->Reset() ? 0 : 1;
  } else if (cmd == "boot" && n == 0) {
    return world->Boot() ? 0 : 1;
  } else if (cmd == "end-boot" && n == 0) {
    return world->EndBoot() ? 0 : 1;
  } else if (cmd == "env" && n == 0) {
    using host::Quote;
    printf("WORLD_DISK=%s\nWORLD_IMAGE=%s\nWORLD_BACKUP=%s\nWORLD_LAYOUT=%s\nWORLD_BYNAME=%s\nWORLD_BINARY=%s\n"
           "WORLD_BACKUP_FILE=%s\n",
           Quote(world->disk()).c_str(), Quote(world->image()).c_str(), Quote(world->backup_dir()).c_str(),
           Quote(world->layout_file()).c_str(), Quote(World::ByName()).c_str(), Quote(world->binary()).c_str(),
           Quote(world->backup_file()).c_str());
  } else if (cmd == "layout") {
    return Layout(*world, args);
  } else if (cmd == "run") {
    return Run(*world, args);
  } else if (cmd == "arm" && (n == 3 || n == 4) && ProgramByName(args[0], &program)) {
    FaultPlan plan{program};
    uint64_t status = 8;
    if (!Number(args[1], &a) || !FaultByName(args[2], &plan.fault) || (n == 4 && !Number(args[3], &status)))
      return Usage("arm PROGRAM CALL FAULT [STATUS]");
    plan.call = static_cast<int>(a);
    plan.status = static_cast<int>(status);
    world->Arm(plan);
  } else if (cmd == "watch" && n == 1 && ProgramByName(args[0], &program)) {
    world->Watch(program);
  } else if (cmd == "repair" && n == 0) {
    world->Repair();
  } else if (cmd == "calls" && n == 1 && ProgramByName(args[0], &program)) {
    printf("%d\n", world->Calls(program));
  } else if (cmd == "call-log" && n == 1 && ProgramByName(args[0], &program)) {
    printf("%s", world->CallLog(program).c_str());
  } else if (cmd == "write-file" && n == 3) {
    return world->WriteFileThere(args[0], args[1], args[2]) ? 0 : 1;
  } else if (cmd == "write-bytes" && n == 3 && Number(args[1], &a)) {
    bool ok = false;
    std::string bytes = Hex(args[2], &ok);
    if (!ok) return Usage("write-bytes NAME OFFSET HEX");
    return world->WriteBytes(args[0], a, bytes) ? 0 : 1;
  } else if (cmd == "table" && n == 0) {
    printf("%s", world->ReadTable().Print().c_str());
  } else if (cmd == "problems" && n == 0) {
    std::string p = world->TableProblems();
    printf("%s", p.c_str());
    return p.empty() ? 0 : 1;
  } else if (cmd == "hash" && n == 0) {
    for (const auto& [name, hash] : world->PartitionHashes()) printf("%s %s\n", name.c_str(), hash.c_str());
  } else if (cmd == "hash" && (n == 1 || (n == 2 && Number(args[1], &b)))) {
    std::string hash = world->HashPartition(args[0], b);
    if (hash.empty()) return 1;
    printf("%s\n", hash.c_str());
  } else if (cmd == "disk-writes" && n == 0) {
    int64_t written = world->DiskSectorsWritten();
    if (written < 0) return 1;
    printf("%lld\n", static_cast<long long>(written));
  } else if (cmd == "hash-image" && n == 0) {
    printf("%s\n", world->HashImage().c_str());
  } else if (cmd == "hash-table" && n == 0) {
    printf("%s\n", world->HashTableRegions().c_str());
  } else if (cmd == "files" && n == 1) {
    printf("%s", world->Files(args[0]).c_str());
  } else if (cmd == "images" && n == 0) {
    for (const std::string& image : world->Images()) printf("%s\n", image.c_str());
  } else if (cmd == "flag" && n == 0) {
    printf("%s", world->FlagFile().c_str());
  } else if (cmd == "set-flag" && n == 1) {
    world->SetFlagFile(args[0]);
  } else if (cmd == "mount" && n == 2) {
    return world->Mount(args[0], args[1]) ? 0 : 1;
  } else if (cmd == "fingerprint" && n == 0) {
    return Fingerprint(*world);
  } else if (cmd == "verify") {
    return Verify(*world, args);
  } else {
    return Usage("unknown command or arguments: " + cmd);
  }
  return host::Failures() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  std::vector<std::string> args(argv + 2, argv + argc);
  int status = Command(argv[1], args);
  fflush(stdout);
  return status;
}
