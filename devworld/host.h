#pragma once

// The machine side of the device world: the private mount namespace with
// its views of /dev, the console of the runs, loop devices, the mount
// points at the root, the stand-ins of the update's programs and the gate
// that makes them fail, and a few shell helpers.

#include <cstdint>
#include <string>

#include "world.h"

namespace devworld::host {

// Process-wide places on the private /tmp.
inline constexpr char kDevView[] = "/tmp/.world-dev";  // a plain devtmpfs, see Setup
inline constexpr char kTools[] = "/tmp/.world-tools";  // the real tools and cached disks
inline constexpr char kPts[] = "/tmp/.world-pts";      // a devpts instance for the runs' console
inline constexpr char kRoot[] = "/tmp/.world";         // the one world of the namespace
inline constexpr char kState[] = "/tmp/.world/state";  // what the world was made with, for later commands
inline constexpr char kExpect[] = "/tmp/.world/expect";  // the kept data a finished run must show
inline constexpr char kStore[] = "/tmp/.world-store";  // disk images unless the options name a place
inline constexpr char kFaults[] = "/tmp/.world/faults";
inline constexpr char kScratch[] = "/tmp/.world/scratch";
inline constexpr char kByName[] = "/dev/block/platform/sdio_emmc/by-name";
inline constexpr const char* kMountPoints[] = {"/system", "/cache", "/data"};

// Makes the namespace's places, once per namespace: in a process that is
// not yet in a prepared namespace, with `enter` it first moves into a
// private one of its own (a test, a benchmark, a session); without it that
// is an error (a command of a session finds them made). Empty, or why not.
std::string Setup(bool enter);

// How a failure of the world's own steps is reported: by default a line on
// standard error; a test reports it as a test failure.
using FailureHandler = void (*)(const std::string& what);
void SetFailureHandler(FailureHandler handler);
void Fail(const std::string& what);
// How many failures were reported in this process.
int Failures();

std::string Quote(const std::string& s);
// Runs a shell command; on failure reports it (Fail) and returns false.
bool Sh(const std::string& command, std::string* out = nullptr);
std::string Trim(std::string s);
bool WriteExecutable(const std::string& path, const std::string& text);

// The text of the update's program `p` as the world stages it (the device's
// arguments over the machine's tools): resize2fs, pack and unpack; empty
// for the others. The emulated phone stages the same texts.
std::string StandIn(Program p);

// The fixed path of a program, where its working self lives while a gate
// stands in its place, and the gate.
const char* ProgramPath(Program p);
std::string RealPath(Program p);
std::string Gate(Program p);
// The device's link rebuild for the disk `disk` ("<view>/loopN"), with or
// without bringing the kernel's partitions up to date first. Unnamed
// partitions and `unlinked` get no link.
std::string PathWrapper(const std::string& disk, const std::string& loop, bool updates_kernel,
                        const std::string& unlinked = "");

// A mount point at the root, held while a world lives.
struct MountPointHold {
  std::string path;
  int fd = -1;
};
bool AcquireMountPoint(const std::string& path, MountPointHold* hold);
void ReleaseMountPoint(MountPointHold* hold);

// A free loop device for the image ("loopN"), or empty.
std::string AttachLoop(const std::string& image, unsigned sector);
void DetachLoop(const std::string& loop);

// A terminal for a run's output: *reader for the test, *writer for the run.
bool OpenConsole(int* reader, int* writer);

// One listing line per entry below `dir` (but lost+found): type, mode,
// path, and the sha256 of a file or the target of a link.
std::string ListTree(const std::string& dir);

}  // namespace devworld::host
