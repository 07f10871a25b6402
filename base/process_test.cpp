#include "process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "run_share.h"
#include "testsupport.h"

namespace {

// The programs of a test live in a directory of its own, removed with it.
class ProgramDir {
 public:
  std::string Script(const std::string& name, const std::string& body, mode_t mode) {
    std::string path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
    return path;
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  testsupport::TempDir dir_;
};

struct Case {
  const char* name;
  const char* body;
  int expected;
};

class RunProgram : public testing::TestWithParam<Case> {
 protected:
  ProgramDir programs_;
};

TEST_P(RunProgram, DecodesTheWaitStatus) {
  const Case& c = GetParam();
  std::string path = programs_.Script(c.name, c.body, 0755);
  const char* argv[] = {path.c_str(), "arg1", nullptr};
  EXPECT_EQ(run_program(argv), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Statuses, RunProgram,
                         testing::Values(Case{"exit0", "exit 0", 0}, Case{"exit1", "exit 1", 1},
                                         Case{"exit3", "exit 3", 3},
                                         Case{"argv", "[ \"$1\" = arg1 ] || exit 9", 0},
                                         Case{"kill9", "kill -9 $$", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

class RunProgramExec : public testing::Test {
 protected:
  ProgramDir programs_;
};

TEST_F(RunProgramExec, MissingProgramIsNotSuccessNorOne) {
  std::string path = programs_.Path("does_not_exist");
  const char* argv[] = {path.c_str(), nullptr};
  EXPECT_EQ(run_program(argv), kExecFailedStatus);
}

TEST_F(RunProgramExec, ProgramWithoutExecBitIsMadeExecutable) {
  std::string path = programs_.Script("nox", "exit 0", 0644);
  const char* argv[] = {path.c_str(), nullptr};
  EXPECT_EQ(run_program(argv), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(RunProgramExec, UnexecutableFileFailsWith127) {
  std::string path = programs_.Path("garbage");
  std::ofstream(path) << "\x7f" "ELF garbage";
  const char* argv[] = {path.c_str(), nullptr};
  EXPECT_EQ(run_program(argv), kExecFailedStatus);
}

TEST(SpawnAndWait, ExecFailureCodeIsTheCallersChoice) {
  const char* argv[] = {"/nonexistent/mkfs", nullptr};
  ChildResult r = spawn_and_wait("/nonexistent/mkfs", argv, 255);
  EXPECT_EQ(r.kind, ChildResult::kExited);
  EXPECT_EQ(r.code, 255);
}

}  // namespace

// Every program's start and end reach the log, the end with how long it
// ran, whatever it answered.
TEST(RunProgramLog, StartAndEndWithTheTimeTaken) {
  ProgramDir programs;
  const std::string slow = programs.Script("slow", "sleep 0.3; exit 2", 0755);
  fflush(stdout);
  testing::internal::CaptureStdout();
  const char* argv[] = {slow.c_str(), nullptr};
  EXPECT_EQ(run_program(argv), 2);
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("child: " + slow + " started\n"), std::string::npos) << out;
  const size_t end = out.find("child: " + slow + " ended after ");
  ASSERT_NE(end, std::string::npos) << out;
  const double took = std::stod(out.substr(end + ("child: " + slow + " ended after ").size()));
  EXPECT_GE(took, 0.3) << out;
  EXPECT_LT(took, 30.0) << out;
  EXPECT_LT(out.find(" started\n"), end) << out;
  EXPECT_NE(out.find("run_program: child exited with status 2\n"), std::string::npos) << out;
}

// The child inherits the parent's unwritten log. Its own lines must not
// push that copy out: the parent writes it, once.
TEST(RunProgramLog, PendingParentLogIsWrittenOnce) {
  const std::string pending(4000, 'p');
  fflush(stdout);
  testing::internal::CaptureStdout();  // a file: standard output is fully buffered
  printf("%s", pending.c_str());
  const char* argv[] = {"/bin/true", nullptr};
  EXPECT_EQ(run_program(argv), 0);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  size_t first = out.find(pending);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find(pending, first + 1), std::string::npos) << "the pending log was written twice";
}

// In a counted run both lines carry the run's share: the start the share
// before the program, the end the share with it done. Outside one (above)
// they end as they always did.
TEST(RunProgramLog, ACountedRunAddsItsShare) {
  RunShare* share = TheRunShare();
  RunShareStart(share, nullptr, nullptr);
  RunShareFix(share, {{"child /bin/true", 300}, {"child /bin/false", 100}});
  fflush(stdout);
  testing::internal::CaptureStdout();
  const char* argv[] = {"/bin/true", nullptr};
  EXPECT_EQ(run_program(argv), 0);
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  *share = RunShare{};
  EXPECT_NE(out.find("child: /bin/true started, run 0.0%\n"), std::string::npos) << out;
  const size_t end = out.find("child: /bin/true ended after ");
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find(" s, run ", end), 14), " s, run 75.0%\n") << out;
}
