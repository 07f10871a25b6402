#include "host.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "resize2fs_stand_in.h"
#include "testsupport.h"

namespace devworld::host {

namespace {

namespace ts = testsupport;

constexpr char kMountPointMark[] = ".full-run-world";  // in a mount point the worlds made

// --- stand-ins of the update's programs -------------------------------------

// "/tmp/pack pack -s /system -p FILE -S -v -b": archive of the mounted tree.
constexpr char kPack[] = R"(#!/bin/sh
# The update's archiver: "pack -s DIR -p FILE -S -v -b" writes an archive of
# the tree mounted at DIR into FILE.
[ $# -eq 8 ] && [ "$1 $2 $4 $6 $7 $8" = "pack -s -p -S -v -b" ] || exit 99
grep -q " $3 " /proc/mounts || exit 98
exec tar --numeric-owner -cpf "$5" -C "$3" .
)";

// "/tmp/unpack unpack -p FILE -S -v": the archive back into the mounted /system.
constexpr char kUnpack[] = R"(#!/bin/sh
# The update's unarchiver: "unpack -p FILE -S -v" restores FILE into the
# freshly formatted and mounted /system.
[ $# -eq 5 ] && [ "$1 $2 $4 $5" = "unpack -p -S -v" ] || exit 99
grep -q " /system " /proc/mounts || exit 98
exec tar --numeric-owner -xpf "$3" -C /system
)";

// The device's mkfs.f2fs takes a sector count where 0 means the whole
// device; Debian's takes none for that.
std::string MkfsF2fs() {
  std::string bin = std::string(kTools) + "/mkfs.f2fs.bin";
  return "#!/bin/sh\n"
         "# The device's f2fs formatter: \"-t -d1 DEV SECTORS\", SECTORS 0 = the whole device.\n"
         "[ $# -eq 4 ] && [ \"$1 $2\" = \"-t -d1\" ] || exit 99\n"
         "[ \"$4\" = 0 ] && exec " + bin + " -q -f \"$3\"\n"
         "exec " + bin + " -q -f \"$3\" \"$4\"\n";
}

}  // namespace

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

namespace {

void ToStandardError(const std::string& what) { fprintf(stderr, "devworld: %s\n", what.c_str()); }

FailureHandler failure_handler = ToStandardError;
int failures = 0;

}  // namespace

void SetFailureHandler(FailureHandler handler) { failure_handler = handler ? handler : ToStandardError; }

void Fail(const std::string& what) {
  ++failures;
  failure_handler(what);
}

int Failures() { return failures; }

bool Sh(const std::string& command, std::string* out) {
  ts::CommandResult r = ts::Run(command);
  if (out) *out = r.out;
  if (r.status != 0) Fail("command failed (" + std::to_string(r.status) + "): " + command + "\n" + r.out);
  return r.status == 0;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool WriteExecutable(const std::string& path, const std::string& text) {
  unlink(path.c_str());
  ts::WriteFile(path, text);
  return chmod(path.c_str(), 0755) == 0;
}

// The device's link rebuild. The one that updates the kernel first makes
// the kernel's partitions follow the table on the disk (partx -u adds, moves
// and drops them), then links each name of the table to its node. The one
// that only links, as a device's link program does, links the names of the
// table to whatever the kernel has under their numbers, stale or not.
std::string PathWrapper(const std::string& disk, const std::string& loop, bool updates_kernel,
                        const std::string& unlinked) {
  return std::string("#!/bin/sh\n") + (updates_kernel ? "partx -u " + disk + " || exit 1\n" : "") +
         "cd " + kByName + " || exit 1\n"
         "partx -g -o NR,NAME " + disk + " | while read -r nr name; do\n"
         "  [ -n \"$name\" ] && [ \"$name\" != '" + unlinked + "' ] || continue\n"
         "  [ -e /sys/class/block/" + loop + "/" + loop + "p$nr ] || continue\n"
         "  ln -sfn " + kDevView + "/" + loop + "p$nr \"$name\" || exit 1\n"
         "done\n";
}

std::string StandIn(Program p) {
  switch (p) {
    case Program::kResize2fs: return ts::kResize2fsWrapper;
    case Program::kPack: return kPack;
    case Program::kUnpack: return kUnpack;
    default: return "";
  }
}

const char* ProgramPath(Program p) {
  switch (p) {
    case Program::kE2fsck: return "/tmp/e2fsck";
    case Program::kResize2fs: return "/tmp/resize2fs";
    case Program::kPack: return "/tmp/pack";
    case Program::kUnpack: return "/tmp/unpack";
    case Program::kPathWrapper: return "/sbin/path_wrapper";
    case Program::kMke2fs: return "/sbin/mke2fs";
    case Program::kMkfsF2fs: return "/sbin/mkfs.f2fs";
  }
  return "";
}

// Where the working program lives while a gate stands in its place.
std::string RealPath(Program p) {
  if (p == Program::kPathWrapper) return std::string(kRoot) + "/path_wrapper";
  return std::string(kTools) + "/" + ProgramName(p);
}

// The gate: counts calls, logs their arguments, applies the plan
// "AT HOW STATUS" (AT 0: every call, -1: none).
std::string Gate(Program p) {
  std::string name = ProgramName(p), real = RealPath(p), self = ProgramPath(p);
  std::string d = std::string(kFaults) + "/" + name;
  return "#!/bin/sh\n"
         "n=$(( $(cat " + d + ".calls 2>/dev/null || echo 0) + 1 ))\n"
         "echo $n > " + d + ".calls\n"
         "echo \"$n: $*\" >> " + d + ".log\n"
         "read at how status < " + d + ".plan\n"
         "if [ \"$at\" = 0 ] || [ \"$at\" = $n ]; then\n"
         "  case $how in\n"
         "    exit) exit $status ;;\n"
         "    kill) kill -KILL $$ ;;\n"
         "    exit-after) " + real + " \"$@\"; exit $status ;;\n"
         "    kill-after) " + real + " \"$@\"; kill -KILL $$ ;;\n"
         "    kill-caller) kill -KILL $PPID; exit 0 ;;\n"
         "  esac\n"
         "fi\n"
         "if [ \"$how\" = missing ] && [ $((n + 1)) = \"$at\" ]; then\n"
         "  " + real + " \"$@\"; rc=$?; rm -f " + self + "; exit $rc\n"
         "fi\n"
         "exec " + real + " \"$@\"\n";
}

// --- the host: namespace, device view, real tools -----------------------------

namespace {

// Whether this process's mount namespace has been prepared: the device view
// is a mount of its own only there.
bool Prepared() {
  std::istringstream in(ts::ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (point == kDevView) return true;
  }
  return false;
}

// Inside the private namespace /dev is an overlay (so that the by-name
// directory can be made), and an overlay keeps stale entries for partition
// nodes that the kernel removes and makes anew. Partition nodes are
// therefore always reached through a devtmpfs of their own at kDevView.
std::string Prepare() {
  std::string e = ts::EnterPrivateNamespace();
  if (!e.empty()) return e;
  // The real tools, before any stand-in can hide them.
  std::string t = kTools;
  if (ts::Run("mkdir -p " + t + " && cp -p /sbin/e2fsck /sbin/mke2fs " + t + "/ && "
              "cp -p /sbin/mkfs.f2fs " + t + "/mkfs.f2fs.bin").status != 0)
    return "cannot copy e2fsck, mke2fs and mkfs.f2fs";
  mkdir(kPts, 0755);
  if (mount("devpts", kPts, "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0)
    return std::string("devpts for the console: ") + strerror(errno);
  for (const char* dir : {"/dev", "/sbin"}) {
    e = ts::OverlayDirectory(dir);
    if (!e.empty()) return e;
  }
  if (!WriteExecutable(t + "/resize2fs", StandIn(Program::kResize2fs)) ||
      !WriteExecutable(t + "/pack", StandIn(Program::kPack)) ||
      !WriteExecutable(t + "/unpack", StandIn(Program::kUnpack)) || !WriteExecutable(t + "/mkfs.f2fs", MkfsF2fs()))
    return "cannot write the stand-in programs";
  // Last: its mount marks the namespace as prepared.
  mkdir(kDevView, 0755);
  if (mount("devtmpfs", kDevView, "devtmpfs", 0, nullptr) != 0 &&
      mount("/dev", kDevView, nullptr, MS_BIND, nullptr) != 0)
    return std::string("device view: ") + strerror(errno);
  return "";
}

}  // namespace

std::string Setup(bool enter) {
  static std::string error = "not prepared";
  if (error.empty()) return error;
  if (Prepared()) return error = "";
  if (!enter) return "this namespace has no device world: run the command inside \"devworld session\"";
  static bool tried = false;
  if (tried) return error;
  tried = true;
  return error = Prepare();
}

// Mount points at the root: made when missing, removed by the last world
// (of any process) that leaves them. Each world holds a shared lock on the
// directory; the one that can turn it into an exclusive lock at the end is
// the last, and removes the directory when a world made it.
bool AcquireMountPoint(const std::string& path, MountPointHold* hold) {
  // The hold must be on the directory itself, not on a file system mounted
  // over it in this namespace (left by an earlier world): a lock there
  // would not keep other worlds from removing the directory, and with it
  // the mounts on it in every namespace.
  struct stat root {};  // the directory the mount point lies in
  std::string parent = path.substr(0, path.find_last_of('/'));
  if (stat(parent.empty() ? "/" : parent.c_str(), &root) != 0) return false;
  for (int attempt = 0; attempt < 50; ++attempt) {
    struct stat at {};
    if (stat(path.c_str(), &at) == 0 && at.st_dev != root.st_dev && umount2(path.c_str(), 0) != 0 &&
        umount2(path.c_str(), MNT_DETACH) != 0)
      return false;
    if (mkdir(path.c_str(), 0755) == 0) {
      int mark = open((path + "/" + kMountPointMark).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (mark >= 0) close(mark);
    } else if (errno != EEXIST) {
      return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;  // removed by a world that left meanwhile
    flock(fd, LOCK_SH);
    struct stat held {}, now {};
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev && held.st_dev == root.st_dev) {
      hold->path = path;
      hold->fd = fd;
      return true;
    }
    close(fd);
  }
  return false;
}

void ReleaseMountPoint(MountPointHold* hold) {
  if (hold->fd < 0) return;
  // Only the directory this hold is on: when the path names another one
  // now (removed and made again by other worlds meanwhile), its mark and
  // the mounts of the worlds that hold it are not this world's to remove.
  struct stat held {}, now {};
  if (flock(hold->fd, LOCK_EX | LOCK_NB) == 0 && fstat(hold->fd, &held) == 0 &&
      stat(hold->path.c_str(), &now) == 0 && held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
    std::string mark = hold->path + "/" + kMountPointMark;
    if (unlink(mark.c_str()) == 0) rmdir(hold->path.c_str());
  }
  close(hold->fd);
  hold->fd = -1;
}

// Gives the image a free loop device with the partition scan flag, so that
// the kernel honours a re-read request as a device's kernel does (this
// kernel then finds no GPT itself; partx adds the partitions). Returns
// "loopN" or empty.
std::string AttachLoop(const std::string& image, unsigned sector) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int ctl = open((std::string(kDevView) + "/loop-control").c_str(), O_RDWR | O_CLOEXEC);
    if (ctl < 0) return "";
    int n = ioctl(ctl, LOOP_CTL_GET_FREE);
    close(ctl);
    if (n < 0) return "";
    std::string loop = "loop" + std::to_string(n);
    if (ts::Run("losetup --sector-size " + std::to_string(sector) + " -P " + kDevView + "/" + loop + " " +
                Quote(image)).status == 0)
      return loop;  // else taken by another process meanwhile
  }
  return "";
}

void DetachLoop(const std::string& loop) {
  std::string dev = std::string(kDevView) + "/" + loop;
  (void)ts::Run("partx -d " + dev + " 2>/dev/null; losetup -d " + dev);
}

// One listing line per entry below `dir` (but lost+found): type, mode,
// path, and the sha256 of a file or the target of a link.
std::string ListTree(const std::string& dir) {
  std::string out;
  Sh("cd " + Quote(dir) + " && find . -mindepth 1 -path ./lost+found -prune -o -printf '%y %#m %p %l\\n' | "
     "sort && find . -path ./lost+found -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum",
     &out);
  return out;
}



// Standard output and standard error of a run go to a terminal, as on the
// device's console: the tool's output is then line-buffered, so the output
// of the programs it starts falls between its lines, never inside one. The
// terminal comes from a devpts instance of the private namespace (/dev/pts
// is hidden by the /dev overlay); without it, a pipe.
bool OpenConsole(int* reader, int* writer) {
  int master = open((std::string(kPts) + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  int unlock = 0;
  int slave = ioctl(master, TIOCSPTLCK, &unlock) == 0 ? ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  struct termios raw {};
  if (slave < 0 || tcgetattr(slave, &raw) != 0) {
    close(master);
    if (slave >= 0) close(slave);
    return false;
  }
  cfmakeraw(&raw);  // no "\r\n" for "\n", no echo
  tcsetattr(slave, TCSANOW, &raw);
  *reader = master;
  *writer = slave;
  return true;
}

}  // namespace devworld::host
