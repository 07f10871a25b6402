// The new data is only read, so it may lie on a read-only file system.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "nv_builder.h"
#include "testsupport.h"

namespace itemweld {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ItemweldReadOnly, NewDataOnReadOnlyMount) {
  REQUIRE_ROOT_FACILITIES();
  std::string entered = testsupport::EnterPrivateNamespace();
  ASSERT_EQ(entered, "");
  testsupport::TempDir dir;
  std::string ro = dir / "ro";
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  // Old and new differ in both timestamp and payload, so the final comparison shows which side
  // each value came from.
  Bytes old_data = BuildNVData(0x41, {{0x01, Fill(4, 0xA1)}}, 32);
  Bytes new_data = BuildNVData(0x07, {{0x01, Fill(4, 0x01)}}, 32);
  ASSERT_TRUE(WriteBytes(dir / "ori.bin", BuildStoredImage(old_data)));
  ASSERT_TRUE(WriteBytes(dir / "bak.bin", BuildStoredImage(old_data)));
  // Must be written before the mounts below, since afterwards writes under ro fail.
  ASSERT_TRUE(WriteBytes(ro + "/new.bin", new_data));
  testsupport::WriteFile(dir / "items.cfg", "a 1\n");
  // Binding the directory onto itself makes it a mount point that can have flags of its own; dir
  // around it stays writable for out.bin.
  ASSERT_EQ(mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0);
  // Linux ignores MS_RDONLY on the first bind, so read-only takes this second call.
  ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  testsupport::CommandResult r = testsupport::Run(
      ITEMWELD_COMMAND " " + dir / "items.cfg" + " " + dir / "ori.bin" + " " + dir / "bak.bin" + " " + ro +
      "/new.bin " + dir / "out.bin" + " 0");
  umount2(ro.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 0) << r.out;
  // Expected are the old timestamp plus one (0x41 to 0x42) and the old payload 0xA1.
  EXPECT_EQ(ReadBytes(dir / "out.bin"),
            BuildStoredImage(BuildNVData(0x42, {{0x01, Fill(4, 0xA1)}}, 32)));
}

}  // namespace
}  // namespace itemweld
