// Runs the built executable: dispatch, usage, version and the error line.
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cli.hpp"
#include "support/test_support.hpp"

namespace kavex::cli {
namespace {

using kavex::testing::run_kavex;

TEST(MainTest, UsageHelpAndVersion) {
  const std::string usage = usage_text();
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{}, usage, 3},
      {{"help"}, usage, 0},
      {{"-h"}, usage, 0},
      {{"--help"}, usage, 0},
      {{"help", "extra", "words"}, usage, 0},
      {{"version"}, "kavex 0.1.0\n", 0},
      {{"--version"}, "kavex 0.1.0\n", 0},
      {{"-V", "--json"}, "kavex 0.1.0\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = run_kavex(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(MainTest, UsageTextFirstAndLastLines) {
  const std::string usage = usage_text();
  EXPECT_EQ(usage.substr(0, usage.find('\n')),
            "kavex 0.1.0 \xE2\x80\x94 portable on-demand malware scanner");
  EXPECT_TRUE(usage.ends_with("EXIT CODES\n  0 clean   1 suspicious   2 infected   3 error\n\n"));
  EXPECT_NE(usage.find("\n  kavex quarantine add|list|restore|purge  Manage quarantined files\n"),
            std::string::npos);
}

TEST(MainTest, ErrorsEndWithOneLineAndStatusThree) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"Scan", "."}, "kavex: unknown command 'Scan'. Run `kavex help`.\n"},
      {{"--json", "scan", "."}, "kavex: unknown command '--json'. Run `kavex help`.\n"},
      {{"scan."}, "kavex: unknown command 'scan.'. Run `kavex help`.\n"},
      {{""}, "kavex: unknown command ''. Run `kavex help`.\n"},
      {{"update", "--url"}, "kavex: --url needs a value\n"},
      {{"publish", "--key"}, "kavex: --key needs a value\n"},
      {{"bad\xFFname"}, "kavex: unknown command 'bad\xEF\xBF\xBDname'. Run `kavex help`.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = run_kavex(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 3);
  }
}

TEST(MainTest, ClosedStandardOutputEndsWithStatusThree) {
  // The reading end is closed before kavex writes: its usage text cannot be delivered.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    execl(KAVEX_EXE, KAVEX_EXE, "help", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace kavex::cli
