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
  EXPECT_TRUE(
      usage.ends_with("EXIT CODES\n  0 clean   1 suspicious   2 infected   3 error\n"
                      "  scan: 3 also when a path could not be scanned and nothing was found;\n"
                      "        130 or 143 when SIGINT or SIGTERM stopped it\n\n"))
      << usage;
  EXPECT_NE(usage.find("\n  kavex quarantine add|list|restore|purge  Manage quarantined files\n"),
            std::string::npos);
}

// The usage and the README told different stories: --all reported only clean files in the
// one and skipped and unreadable paths too in the other, --max-size "skipped" files named
// directly, --follow-links "traversed" every link, and --url was HTTPS only. Each option's
// usage line and README line now state the same facts.
TEST(MainTest, RegressionUsageAndReadmeDisagreedOnOptions) {
  const std::string usage = usage_text();
  const std::string readme =
      kavex::testing::read_file(std::string(KAVEX_SOURCE_DIR) + "/README.md");
  // The line that starts with `lead` in `text`, from `lead` on.
  const auto line_of = [](const std::string& text, const std::string& lead) {
    const std::size_t at = text.find(lead);
    if (at == std::string::npos) return std::string();
    return text.substr(at, text.find('\n', at) - at);
  };
  struct Case {
    std::string usage_lead;
    std::string readme_lead;
    std::vector<std::string> facts;
  };
  const std::vector<Case> cases = {
      {"  --all ", "| `--all` |", {"clean", "skipped", "unreadable"}},
      {"  --max-size ", "| `--max-size <bytes>` |", {"in folders", "hash"}},
      {"  --follow-links ", "| `--follow-links` |", {"inside folders", "named"}},
      {"  --url ", "kavex update --url", {"HTTP or HTTPS"}},
      {"  --quiet ", "| `--quiet` |", {"summary", "no header", "no progress"}},
      {"  --db <file>  ", "| `--db <file>` |", {"kavex.kdb", "built-in"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage_lead);
    const std::string in_usage = line_of(usage, c.usage_lead);
    std::string in_readme = line_of(readme, c.readme_lead);
    // The README's update entry runs over a few lines.
    if (c.usage_lead == "  --url ") in_readme = readme.substr(readme.find(c.readme_lead), 300);
    ASSERT_FALSE(in_usage.empty());
    ASSERT_FALSE(in_readme.empty());
    for (const std::string& fact : c.facts) {
      EXPECT_NE(in_usage.find(fact), std::string::npos) << fact << " in: " << in_usage;
      EXPECT_NE(in_readme.find(fact), std::string::npos) << fact << " in: " << in_readme;
    }
  }
}

// A misspelt option was ignored without a word in every command: `scan --jsn` printed text,
// `--no-archive` left archives opened. Each is still ignored, but named on standard error.
TEST(MainTest, RegressionMisspeltOptionsWereIgnoredSilently) {
  kavex::testing::TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  };
  const Case cases[] = {
      {{"scan", "--jsn", "--no-archive", "."},
       "kavex: warning: scan has no option --jsn; it is ignored (see `kavex help`)\n"
       "kavex: warning: scan has no option --no-archive; it is ignored (see `kavex help`)\n"},
      {{"scan", "--json=1", "."}, "kavex: warning: --json takes no value; --json=1 is ignored\n"},
      {{"scan", "--help"},
       "kavex: warning: scan has no option --help; it is ignored (see `kavex help`)\n"},
      {{"db", "build", "--rule", "x", "--out", "o.kdb"},
       "kavex: warning: db build has no option --rule; it is ignored (see `kavex help`)\n"},
      {{"db", "info", "--verbose", "none.kdb"},
       "kavex: warning: db info has no option --verbose; it is ignored (see `kavex help`)\n"},
      {{"update", "--offline", "d"},
       "kavex: warning: update has no option --offline; it is ignored (see `kavex help`)\n"},
      {{"publish", "--database", "d"},
       "kavex: warning: publish has no option --database; it is ignored (see `kavex help`)\n"},
      {{"quarantine", "list", "--jsn"},
       "kavex: warning: quarantine has no option --jsn; it is ignored (see `kavex help`)\n"},
      {{"mft", "tier", "--vol", "x"},
       "kavex: warning: mft has no option --vol; it is ignored (see `kavex help`)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = kavex::testing::run_kavex(c.args, tmp.path());
    EXPECT_TRUE(r.err.starts_with(c.warning)) << r.err;
  }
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
