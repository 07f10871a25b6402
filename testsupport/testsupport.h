#pragma once

// Real-system fixtures for the tests: temporary directories, shell commands
// with captured output, loop devices over image files, and a private mount
// namespace in which the fixed device paths (/tmp, /etc) can be staged.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Output and exit status of a command run through /bin/sh.
struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output and standard error, interleaved
};
CommandResult Run(const std::string& command);

// Why root-only facilities are unavailable, or empty when they are there.
std::string MissingRootFacility();
// Skips the current test loudly when root, loop devices or mounts are missing.
#define REQUIRE_ROOT_FACILITIES()                                                   \
  do {                                                                              \
    std::string missing_ = ::testsupport::MissingRootFacility();                    \
    if (!missing_.empty()) GTEST_SKIP() << "SKIPPED (needs root facilities): " << missing_; \
  } while (0)

// A fresh directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
std::string ReadAll(int fd);  // everything from offset 0 of an open file (pread)
void WriteFile(const std::string& path, const std::string& content);
std::string Sha256(const std::string& path);  // hex digest of a file or device

// Attaches an image file to a free loop device (losetup -f), detaching it on
// destruction. With `partscan` the kernel partition scan flag is set (-P);
// partition nodes are added with AddPartitions (partx -a), since the
// kernel of the test machine may parse no GPT itself.
class LoopDevice {
 public:
  LoopDevice(const std::string& image, unsigned sector_size = 512, bool partscan = false);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  bool ok() const { return !device_.empty(); }
  const std::string& device() const { return device_; }
  std::string partition(int n) const { return device_ + "p" + std::to_string(n); }
  bool AddPartitions() const;  // partx -a
  bool UpdatePartitions() const;  // partx -u

 private:
  std::string device_;
};

// Moves the calling process into a private mount namespace (once per
// process), with a private tmpfs on /tmp and /etc overlaid by a writable
// upper directory, so that tests can place /tmp/e2fsck or
// /etc/recovery.fstab without touching the machine. Returns an empty string
// on success, else the reason.
std::string EnterPrivateNamespace();

// Inside the private namespace, overlays `dir` (such as /sbin) with a
// writable upper directory on the private /tmp, so that a test can place or
// remove a fixed-path program there; the rest of `dir` stays visible.
// Enters the private namespace first. Repeated calls for the same `dir` do
// nothing. Returns an empty string on success, else the reason.
std::string OverlayDirectory(const std::string& dir);

}  // namespace testsupport
