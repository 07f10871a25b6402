/*
 * Drives klog_write through its redirect seam and checks which bytes arrive. The fixture gives
 * each capturing test a fresh anonymous file; the last test does without it, because it needs a
 * descriptor that cannot be written.
 */
#include "klog.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "testsupport.h"

namespace {

// Lines written through the seam land in an anonymous file read back here.
class KlogCapture : public testing::Test {
 protected:
  void SetUp() override {
    fd_ = memfd_create("klog", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    klog_redirect(fd_);
  }
  void TearDown() override {
    // The seam outlives the test, so it is reset before the descriptor it names is closed.
    klog_redirect(-1);
    close(fd_);
  }
  std::string Written() { return testsupport::ReadAll(fd_); }
  int fd_ = -1;
};

TEST_F(KlogCapture, WritesLinesAtOrBelowTheThresholdOnly) {
  klog_write(3, "<3>fs_mgr: Cannot open file %s\n", "/x");
  klog_write(6, "<6>fs_mgr: Using slot suffix \"%s\" from misc\n", "_a");
  klog_write(2, "<2>urgent\n");
  klog_write(4, "<4>warning\n");
  EXPECT_EQ(Written(), "<3>fs_mgr: Cannot open file /x\n<2>urgent\n");
}

TEST_F(KlogCapture, CutsEachLineTo511Characters) {
  std::string long_text(2000, 'x');
  klog_write(3, "<3>fs_mgr: %s\n", long_text.c_str());
  klog_write(3, "<3>next\n");
  std::string out = Written();
  // The cut takes the first line's own line feed: 11 characters of prefix and 500 of text make
  // 511, and the 8 of the next line follow directly.
  ASSERT_EQ(out.size(), 511u + 8u);
  EXPECT_EQ(out.substr(0, 11), "<3>fs_mgr: ");
  EXPECT_EQ(out.substr(11, 500), std::string(500, 'x'));
  EXPECT_EQ(out.substr(511), "<3>next\n");
}

TEST(Klog, WithoutAWritableKernelLogNothingFails) {
  // A closed descriptor stands in for a /dev/kmsg that cannot be written.
  int fd = memfd_create("klog", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  close(fd);
  // The closed number is still not negative, so the writer picks it over /dev/kmsg and its write
  // fails.
  klog_redirect(fd);
  klog_write(3, "<3>lost\n");
  klog_redirect(-1);
}

}  // namespace
