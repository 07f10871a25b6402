// After a table write the kernel's partition devices and the by-name links
// follow the new table. Runs in a private mount namespace with a stand-in
// for /sbin/path_wrapper and the by-name directory on overlays; the kernel
// of the test machine parses no GPT itself, so the stand-in adds the
// partitions with partx before it links them.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpt_load.h"
#include "gpt_save.h"
#include "gpt_test_util.h"
#include "testsupport.h"

namespace {

using namespace gpttest;

const char kDevView[] = "/tmp/.devview";

const Layout kConfig = {{"uboot", 1}, {"system", 8}, {"cache", 6}, {"userdata", 100}};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class GptReread : public ::testing::TestWithParam<Medium> {
 protected:
  void TearDown() override {
    // The link rebuild leaves the process in the by-name directory. The old
    // directory may lie under the /tmp that the namespace has hidden.
    if (!cwd_.empty() && chdir(cwd_.c_str()) != 0) {
      ASSERT_EQ(chdir("/"), 0);
    }
  }
  std::string cwd_;
};

TEST_P(GptReread, KernelAndLinksFollowTheNewTable) {
  Disk disk;
  REQUIRE_MEDIUM(disk, GetParam(), 32ull << 20, /*partscan=*/true);
  ASSERT_EQ(testsupport::EnterPrivateNamespace(), "");
  // The partition nodes are looked at in a plain view of the kernel's /dev:
  // the overlay that lets the test create the by-name directory may keep
  // stale entries for nodes the kernel removes and re-creates.
  static bool viewMounted = [] {
    mkdir(kDevView, 0755);
    return mount("/dev", kDevView, nullptr, MS_BIND, nullptr) == 0;
  }();
  ASSERT_TRUE(viewMounted) << strerror(errno);
  for (const char* dir : {"/sbin", "/dev"}) ASSERT_EQ(testsupport::OverlayDirectory(dir), "");
  char* cwd = getcwd(nullptr, 0);
  cwd_ = cwd;
  free(cwd);
  ASSERT_TRUE(Sh(std::string("mkdir -p ") + kByNameDir));

  const std::string& dev = disk.dev;
  ASSERT_TRUE(MakeTable(Tool::kSgdisk, dev, StandardLayout()));
  ASSERT_TRUE(disk.loop->AddPartitions());
  // The links of the old table, and leftovers that must go as well.
  int n = 1;
  for (const auto& entry : StandardLayout())
    ASSERT_TRUE(Sh("ln -sfn " + disk.loop->partition(n++) + " " + kByNameDir + "/" + entry.first));
  ASSERT_TRUE(Sh(std::string("ln -sfn /dev/nonexistent ") + kByNameDir + "/stale"));

  testsupport::WriteFile(kPathWrapper,
                         "#!/bin/sh\n"
                         "echo \"$#\" > /tmp/path_wrapper.args\n"
                         "partx -u " + dev + " || exit 1\n"
                         "cd " + std::string(kByNameDir) + " || exit 1\n"
                         "partx -g -o NR,NAME " + dev + " | while read nr name; do\n"
                         "  ln -s " + dev + "p$nr \"$name\" || exit 1\n"
                         "done\n");

  Record r(kConfig);
  {
    LogCapture log;
    ASSERT_EQ(LoadPartitions(r.get(), dev.c_str()), 1) << log.Stdout();
  }
  ChangeLayoutByHand(r.get(), 2);
  LogCapture log;
  ASSERT_EQ(SaveGPTData(r.get(), 2), 1);
  std::string out = log.Stdout();
  EXPECT_EQ(CountLines(out, "kernel is still using the old partition table"), 0) << out;
  EXPECT_EQ(CountLines(out, "exec_cmd failed"), 0) << out;
  // At least the stale link dangles (on a kernel that parses no GPT the
  // re-read has removed every old partition, so all old links dangle).
  EXPECT_GE(CountLines(out, "stat error"), 1) << out;
  EXPECT_EQ(testsupport::ReadFile("/tmp/path_wrapper.args"), "0\n");

  // The kernel's partitions are exactly those of the new table.
  std::string base = dev.substr(dev.rfind('/') + 1);
  std::string listed = testsupport::Run("ls /sys/class/block | grep '^" + base + "p' | sort").out;
  std::string want;
  for (uint32_t i = 1; i <= r->partitionCount; ++i) want += base + "p" + std::to_string(i) + "\n";
  EXPECT_EQ(listed, want);
  EXPECT_EQ(testsupport::Run(std::string("ls ") + kDevView + " | grep '^" + base + "p' | sort").out,
            want);
  uint64_t sectorsPerBlock = disk.bs / 512;  // sysfs counts 512-byte sectors
  for (uint32_t i = 0; i < r->partitionCount; ++i) {
    const GPTPart& p = r->partitions[i];
    std::string node = base + "p" + std::to_string(i + 1);
    std::string sys = "/sys/class/block/" + node;
    EXPECT_EQ(Trim(testsupport::ReadFile(sys + "/start")), std::to_string(p.firstLBA * sectorsPerBlock));
    EXPECT_EQ(Trim(testsupport::ReadFile(sys + "/size")),
              std::to_string((p.lastLBA + 1 - p.firstLBA) * sectorsPerBlock));
    struct stat st {};
    ASSERT_EQ(stat((std::string(kDevView) + "/" + node).c_str(), &st), 0) << node;
    EXPECT_TRUE(S_ISBLK(st.st_mode)) << node;
    EXPECT_EQ(Trim(testsupport::ReadFile(sys + "/dev")),
              std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
  }

  // The by-name directory holds one link per new partition and nothing else.
  std::string links = testsupport::Run(std::string("ls -A ") + kByNameDir).out;
  EXPECT_EQ(links, "cache\nsystem\nuboot\nuserdata\n");
  for (uint32_t i = 0; i < r->partitionCount; ++i) {
    std::string link = std::string(kByNameDir) + "/" + PartName(r->partitions[i]);
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
    EXPECT_EQ(std::string(target), disk.loop->partition(i + 1)) << link;
  }
}

INSTANTIATE_TEST_SUITE_P(All, GptReread, ::testing::Values(Medium::kLoop512, Medium::kLoop4096),
                         [](const auto& info) { return std::string(MediumName(info.param)); });

}  // namespace
