// Runs `kavex scan` for what a first run shows around the findings: the progress line on a
// terminal (standard error on a real pseudo-terminal, made by tests/cli/pty_run.py), and the
// summary's counts for roots that are no files and its rate for files that were not read.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scan_output.hpp"
#include "support/test_support.hpp"

namespace kavex::cli {
namespace {

namespace fs = std::filesystem;
using kavex::testing::json_lines;
using kavex::testing::read_file;
using kavex::testing::run_kavex;
using kavex::testing::run_program;
using kavex::testing::RunResult;
using kavex::testing::TempDir;
using kavex::testing::write_file;

const std::string EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr int COLUMNS = 40;

// What a terminal of COLUMNS columns received from `kavex scan words` run in `dir`, with
// standard error on it (and standard output too with `both`).
struct TerminalRun {
  std::string screen;
  std::string out;  // standard output when it was not on the terminal
  int status = -1;
};
TerminalRun on_terminal(const fs::path& dir, std::vector<std::string> words, bool both) {
  const fs::path capture = dir / "terminal.bytes";
  std::vector<std::string> args = {
      (fs::path(KAVEX_SOURCE_DIR) / "tests" / "cli" / "pty_run.py").string(),
      std::to_string(COLUMNS), capture.string()};
  if (both) args.push_back("--both");
  args.insert(args.end(), {"--", KAVEX_EXE, "scan"});
  args.insert(args.end(), words.begin(), words.end());
  const RunResult r = run_program("/usr/bin/python3", args, dir);
  TerminalRun t;
  t.screen = read_file(capture);
  t.out = read_file(capture.string() + ".stdout");
  t.status = r.status;
  fs::remove(capture);
  fs::remove(capture.string() + ".stdout");
  return t;
}

// The progress lines drawn ("\r{text}\x1b[K") and what remains of the screen once they and
// the clears ("\r\x1b[K") are taken out. Fails when anything else is written while a
// progress line stands, or when the last one is left on the screen.
struct Screen {
  std::vector<std::string> drawn;
  std::string rest;
};
Screen read_screen(const std::string& screen) {
  Screen s;
  const std::regex sequence("\r([^\r\n\x1b]*)\x1b\\[K");
  bool shown = false;
  std::size_t at = 0;
  for (std::sregex_iterator it(screen.begin(), screen.end(), sequence), end; it != end; ++it) {
    const std::string between = screen.substr(at, static_cast<std::size_t>(it->position()) - at);
    EXPECT_TRUE(between.empty() || !shown) << "written over a progress line: " << between;
    s.rest += between;
    const std::string text = (*it)[1];
    if (!text.empty()) s.drawn.push_back(text);
    shown = !text.empty();
    at = static_cast<std::size_t>(it->position() + it->length());
  }
  EXPECT_FALSE(shown) << "the progress line was left on the screen";
  s.rest += screen.substr(at);
  return s;
}

std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The usage promised progress, but none was ever shown: a long scan ran in silence.
TEST(ScanProgressCli, RegressionNoProgressWasEverShown) {
  TempDir tmp;
  const std::string evil = std::string(60, 'z') + "\n\x1b[2J.com";
  write_file(tmp / "d" / evil, EICAR);
  for (int i = 0; i < 300; ++i) write_file(tmp / "d" / ("f" + std::to_string(i)), "clean\n");

  // Both streams on one terminal: the report reads as it does without a terminal.
  const RunResult plain = run_kavex({"scan", "d"}, tmp.path());
  const auto started = std::chrono::steady_clock::now();
  const TerminalRun t = on_terminal(tmp.path(), {"d"}, true);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_EQ(t.status, 2);
  const Screen s = read_screen(t.screen);
  ASSERT_FALSE(s.drawn.empty()) << t.screen;
  EXPECT_EQ(kavex::testing::untimed(s.rest), kavex::testing::untimed(plain.err + plain.out));
  for (const std::string& line : s.drawn) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_search(line, std::regex("^[0-9]+ files, [0-9]+\\.[0-9] MiB  ")));
    EXPECT_LT(characters(line), static_cast<std::size_t>(COLUMNS));
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  // The first file is shown at once, later ones at most every 250 ms, not once per file.
  EXPECT_LE(s.drawn.size(), 1u + static_cast<std::size_t>(took.count() / 250));

  // The shown path is escaped and keeps its end.
  const TerminalRun one = on_terminal(tmp.path(), {"d/" + evil}, false);
  const Screen shown = read_screen(one.screen);
  ASSERT_EQ(shown.drawn.size(), 1u) << one.screen;
  EXPECT_TRUE(shown.drawn[0].ends_with("...zzzzz\\n\\x1b[2J.com")) << shown.drawn[0];
}

TEST(ScanProgressCli, NeverWithQuietOrJsonOrWithoutATerminal) {
  TempDir tmp;
  write_file(tmp / "d" / "a.txt", "clean\n");
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"d", "--quiet"}, std::vector<std::string>{"d", "--json"}}) {
    SCOPED_TRACE(words[1]);
    const TerminalRun t = on_terminal(tmp.path(), words, false);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.screen.find("\x1b[K"), std::string::npos) << t.screen;
  }
  const RunResult r = run_kavex({"scan", "d"}, tmp.path());
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
}

// A FIFO, a socket or a loop of links named as a root counted as "scanned 1 files".
TEST(ScanProgressCli, RegressionRootThatIsNoFileCountedAsScanned) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (tmp / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("loop", tmp / "loop");
  write_file(tmp / "a.txt", "clean\n");

  const RunResult r = run_kavex({"scan", "--json", "pipe", "sock", "loop", "a.txt"}, tmp.path());
  ::close(sock);
  // Paths named that are no file to scan are an error of the scan.
  EXPECT_EQ(r.status, 3);
  const std::vector<nlohmann::json> events = json_lines(r.out);
  ASSERT_FALSE(events.empty());
  const nlohmann::json& summary = events.back();
  EXPECT_EQ(summary["files"], 1);
  EXPECT_EQ(summary["clean"], 1);
  EXPECT_EQ(summary["skipped"], 3);
  EXPECT_EQ(summary["unreadable"], 0);
  EXPECT_EQ(kavex::testing::events_of(events, "skipped").size(), 3u);
}

// A 100 GB sparse file that was never examined gave a rate of hundreds of millions of MiB/s.
TEST(ScanProgressCli, RegressionRateCountedBytesThatWereNeverRead) {
  TempDir tmp;
  write_file(tmp / "sparse.bin", "");
  fs::resize_file(tmp / "sparse.bin", 100ull << 30);
  const RunResult r = run_kavex({"scan", "--quiet", "sparse.bin"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\u2014 ([0-9.]+) MiB/s"))) << r.out;
  // Only its first bytes were read: far under any disk's speed.
  EXPECT_LT(std::stod(m[1]), 1000.0) << r.out;
  EXPECT_NE(r.out.find("(102400.0 MiB)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kavex::cli
