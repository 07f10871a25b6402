// The built binary as an updater starts it: its log read through a pipe or
// kept in a file while the run goes on, and what a killed run leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "started_command.h"
#include "testsupport.h"

namespace {

namespace ts = testsupport;
using Output = ts::StartedCommand::Output;

// The lines of `text` from the first one holding `from`.
std::string From(const std::string& text, const std::string& from) {
  size_t at = text.find(from);
  if (at == std::string::npos) return "";
  return text.substr(text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1);
}

// Lines of `text` that do not begin with a time stamp.
std::string Unstamped(const std::string& text) {
  std::istringstream in(text);
  std::string line, bad;
  while (std::getline(in, line))
    if (!log_capture::IsStampAt(line, 0)) bad += line + "\n";
  return bad;
}

// The run waits on its layout file, a FIFO, after its first lines: they
// must have arrived, whether the log goes to a pipe or a file and whether
// the plan sends it to standard error. Fed an empty layout, the run ends
// with every line stamped; killed, it leaves every line it printed, whole.
TEST(RepartitionerLog, LinesArriveAsTheyAreMade) {
  ts::TempDir dir;
  const std::string fifo = dir / "l.fifo";  // -c keeps 39 characters
  ASSERT_LT(fifo.size(), 40u);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string disk = dir / "disk.img";
  ASSERT_EQ(ts::Run("truncate -s 8M " + disk).status, 0);
  for (const char* mode : {"-k 1", "-p json"}) {
    for (Output output : {Output::kPipe, Output::kFile}) {
      for (bool killed : {false, true}) {
        SCOPED_TRACE(std::string(mode) + (output == Output::kPipe ? ", pipe" : ", file") +
                     (killed ? ", killed" : ", fed"));
        ts::StartedCommand run(std::string(REPARTITIONER_BIN) + " -c " + fifo + " -d " + disk + " " + mode, output,
                               dir / "log.txt");
        ASSERT_TRUE(run.started());
        const std::string options = " Have option -c is " + fifo + " !\n";
        EXPECT_TRUE(run.WaitFor("ParseConfigFile : entry!\n", 20000)) << "nothing arrived while it waits:\n"
                                                                       << run.output();
        EXPECT_TRUE(run.Running()) << "it waits for its layout file";
        EXPECT_NE(log_capture::Unstamped(run.output()).find("gpt partition enter!\n"), std::string::npos);
        EXPECT_NE(run.output().find(options), std::string::npos) << run.output();
        if (killed) {
          const std::string seen = run.output();
          run.Kill();
          EXPECT_EQ(run.output(), seen) << "a killed run had no more lines to give";
          EXPECT_EQ(run.output().back(), '\n');
          continue;
        }
        int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(run.Wait(), 0) << "refused: " << run.output();
        const std::string log = From(run.output(), options);
        EXPECT_NE(log_capture::Unstamped(log).find("load config file failed!\nParse config file error!\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(Unstamped(log), "") << "every line of the repartition code begins with its stamp";
      }
    }
  }
}

// --version and --help, alone on the command line, print and exit 0 before
// the run starts: no log line, no volume table, nothing in the directory
// it runs in. Beside other arguments they are the run's, as before: its
// options are read by getopt, which knows no long options.
TEST(RepartitionerCommandLine, VersionAndHelp) {
  ts::TempDir dir;
  struct Case {
    const char* args;
    int status;
    std::string pattern;
  } cases[] = {
      {"--version", 0, "repartitioner " PROJECT_VERSION_TEXT R"( \(commit ([0-9a-f]{12}(\+changes)?|unknown)\)\n)"},
      {"--help", 0,
       R"(usage: repartitioner -c layout \[-b backup_dir\] \[-d device\] \[-k n\] \[-p text\|json\]\n)"
       R"(       repartitioner --version \| --help\n[^]*See repartitioner\(8\)\.\n)"},
      {"--version -k 1", 0, R"([^]*Unknown option[^]*this tool must have -c option pointed a configfile!\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ts::CommandResult r = ts::Run("cd " + dir.path() + " && " + REPARTITIONER_BIN + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.pattern))) << r.out;
    EXPECT_EQ(ts::Run("ls -A " + dir.path()).out, "");
  }
}

}  // namespace
