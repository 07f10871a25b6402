/*
 * Shell commands carry most of the work: loop devices, hashing and directory removal go through
 * Run, while the namespace functions call unshare and mount directly. Failures come back as
 * values, such as status -1, an empty path or device name, or a reason string. OverlayDirectory
 * builds on EnterPrivateNamespace, whose changes last for the rest of the process.
 */
#include "testsupport.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testsupport {

CommandResult Run(const std::string& command) {
  CommandResult r;
  // The parentheses make the redirection cover the whole list: for "a; b" the standard error of
  // both commands reaches the pipe, not just that of b.
  std::string full = "(" + command + ") 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string MissingRootFacility() {
  if (geteuid() != 0) return "not running as root";
  if (access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
  if (Run("command -v losetup && command -v partx && command -v sgdisk").status != 0)
    return "losetup, partx or sgdisk missing";
  return "";
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/var/tmp") + "/rptest.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer. If it
  // fails, path_ stays empty and the destructor removes nothing.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) Run("rm -rf '" + path_ + "'");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  off_t pos = 0;
  // pread leaves the descriptor's own offset alone. A read error ends the loop like end of file,
  // returning the bytes gathered so far.
  while ((n = pread(fd, buf, sizeof buf, pos)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string Sha256(const std::string& path) {
  CommandResult r = Run("sha256sum '" + path + "'");
  return r.out.substr(0, 64);
}

LoopDevice::LoopDevice(const std::string& image, unsigned sector_size, bool partscan) {
  std::string cmd = "losetup -f --show --sector-size " + std::to_string(sector_size) +
                    (partscan ? " -P " : " ") + "'" + image + "'";
  CommandResult r = Run(cmd);
  // "/dev/loop0\n" is stored as "/dev/loop0"; other output or a failed command leaves device_
  // empty, so ok() is false.
  if (r.status == 0 && r.out.rfind("/dev/", 0) == 0) device_ = r.out.substr(0, r.out.find('\n'));
}

LoopDevice::~LoopDevice() {
  if (device_.empty()) return;
  // Partition nodes go before their device. The semicolon lets the detach run even when partx
  // fails.
  Run("partx -d " + device_ + " 2>/dev/null; losetup -d " + device_);
}

bool LoopDevice::AddPartitions() const { return Run("partx -a " + device_).status == 0; }
bool LoopDevice::UpdatePartitions() const { return Run("partx -u " + device_).status == 0; }

std::string EnterPrivateNamespace() {
  // The static initializer runs once, so a failure is remembered too: later calls return the same
  // reason without retrying.
  static std::string result = [] () -> std::string {
    if (geteuid() != 0) return "not running as root";
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    // A new namespace keeps the propagation of the mounts it copies; where / is shared, the mounts
    // below would otherwise spread back to the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + strerror(errno);
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
      return std::string("tmpfs on /tmp: ") + strerror(errno);
    // The overlay's upper and work directories live on the private /tmp.
    mkdir("/tmp/.etc-upper", 0755);
    mkdir("/tmp/.etc-work", 0755);
    if (mount("overlay", "/etc", "overlay", 0,
              "lowerdir=/etc,upperdir=/tmp/.etc-upper,workdir=/tmp/.etc-work") != 0)
      return std::string("overlay on /etc: ") + strerror(errno);
    return "";
  }();
  return result;
}

std::string OverlayDirectory(const std::string& dir) {
  static std::vector<std::string> done;
  std::string entered = EnterPrivateNamespace();
  if (!entered.empty()) return entered;
  for (const std::string& d : done) {
    if (d == dir) return "";
  }
  std::string name = dir;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // For "/sbin" this gives "/tmp/.overlay_sbin-upper".
  std::string upper = "/tmp/.overlay" + name + "-upper";
  std::string work = "/tmp/.overlay" + name + "-work";
  mkdir(upper.c_str(), 0755);
  mkdir(work.c_str(), 0755);
  std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0)
    return "overlay on " + dir + ": " + strerror(errno);
  // Recorded only after the mount succeeds, so a failed directory can be tried again.
  done.push_back(dir);
  return "";
}

}  // namespace testsupport
