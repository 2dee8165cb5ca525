// Runs `kavex scan` end to end on files whose report used to mislead: files examined only
// in part, files with thousands of findings and notes, files too large to hold, names
// with control characters, bytes that were never read and a database label that is not
// UTF-8. Archives come from the zip tool or are written byte by byte.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavex/bytes.hpp"

#include "support/hand_zip.hpp"
#include "support/scan_output.hpp"
#include "support/test_support.hpp"

namespace kavex::cli {
namespace {

namespace fs = std::filesystem;
using kavex::testing::events_of;
using kavex::testing::fixture;
using kavex::testing::hand_zip;
using kavex::testing::HandZipEntry;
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
const std::string NAME_INDENT = "              ";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif
// The address space a memory-limited scan may use, in KiB: enough for the program and
// small files, too little for a member or file of 100 MiB or more.
constexpr int LIMITED_ADDRESS_SPACE_KIB = 100'000;

RunResult scan(const std::vector<std::string>& words, const fs::path& cwd) {
  std::vector<std::string> args = {"scan"};
  args.insert(args.end(), words.begin(), words.end());
  return run_kavex(args, cwd);
}

// The scan under an address-space limit of `kib` KiB. The address sanitizer reserves far
// more address space than any such limit, so callers skip under it.
RunResult scan_limited(int kib, const std::vector<std::string>& words, const fs::path& cwd) {
  std::vector<std::string> args = {
      "-c", "ulimit -v " + std::to_string(kib) + R"( && exec "$0" "$@")", KAVEX_EXE, "scan"};
  args.insert(args.end(), words.begin(), words.end());
  return run_program("/bin/sh", args, cwd);
}

std::string summary(int files, std::uint64_t bytes, int infected, int clean,
                    const std::string& extra = "") {
  char mib[32];
  std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return "scanned " + std::to_string(files) + " files (" + mib + " MiB) in Ts \u2014 R MiB/s\n" +
         "  infected " + std::to_string(infected) + "   suspicious 0   clean " +
         std::to_string(clean) + "\n" + extra;
}

std::uint64_t size_of(const fs::path& p) { return fs::file_size(p); }

// A file cut short by the nesting limit (in a member four levels down), by the member
// limit, or by an archive that could not be opened was shown as a plain "ok" and a
// five-key event, and the summary said nothing. A fully examined file keeps its output.
TEST(ScanReportCli, CutShortCleanFileWasReportedOkWithNoTrace) {
  TempDir tmp;
  fs::copy_file(fixture("scan/nested5.zip"), tmp / "nested5.zip");
  fs::copy_file(fixture("scan/notes.zip"), tmp / "notes.zip");
  std::vector<HandZipEntry> many;
  for (int i = 0; i < 4097; ++i) many.push_back({"m" + std::to_string(i), "a", 0, {}, {}, true});
  write_file(tmp / "limit.zip", hand_zip(many));
  write_file(tmp / "broken.zip", std::string("PK\x03\x04", 4) + std::string(40, '\0'));
  write_file(tmp / "plain.txt", "nothing to see\n");
  const std::vector<std::string> roots = {"nested5.zip", "limit.zip", "broken.zip", "notes.zip",
                                          "plain.txt"};
  std::uint64_t bytes = 0;
  for (const std::string& r : roots) bytes += size_of(tmp / r);

  const std::string depth_note =
      "nested5.zip::z1.zip::z2.zip::z3.zip::z4.zip: nesting depth 4 reached; contents of this "
      "archive were not scanned";
  const std::string limit_note = "zip: member limit reached; archive only partially scanned";
  const std::string broken_note = "zip: no end-of-central-directory record found";
  const std::string coverage = "  coverage: 3 file(s) only partly examined\n";

  std::vector<std::string> words = roots;
  words.insert(words.end(), {"--quiet", "--all"});
  RunResult r = scan(words, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(untimed(r.out), "  ok  nested5.zip\n" + NAME_INDENT + "note: " + depth_note + "\n" +
                                "  ok  limit.zip\n" + NAME_INDENT + "note: " + limit_note + "\n" +
                                "  ok  broken.zip\n" + NAME_INDENT + "note: " + broken_note + "\n" +
                                "  ok  notes.zip\n" + "  ok  plain.txt\n" +
                                summary(5, bytes, 0, 5, coverage));

  words = roots;
  words.push_back("--quiet");
  r = scan(words, tmp.path());
  EXPECT_EQ(untimed(r.out), summary(5, bytes, 0, 5, coverage));

  words = roots;
  words.insert(words.end(), {"--json", "--all"});
  r = scan(words, tmp.path());
  const std::vector<json> events = json_lines(r.out);
  const std::vector<json> files = events_of(events, "file");
  ASSERT_EQ(files.size(), 5u) << r.out;
  EXPECT_EQ(files[0]["notes"], json::array({depth_note}));
  EXPECT_EQ(files[1]["notes"], json::array({limit_note}));
  EXPECT_EQ(files[2]["notes"], json::array({broken_note}));
  for (std::size_t i = 3; i < 5; ++i) {
    SCOPED_TRACE(roots[i]);
    EXPECT_EQ(files[i].size(), 5u) << files[i];
    EXPECT_FALSE(files[i].contains("notes"));
  }
  EXPECT_EQ(events.back()["partly_examined"], 3);
  EXPECT_EQ(events.back()["clean"], 5);
}

// 4,000 infected members and 61,535 entries of an unknown method: every finding line
// repeated all 61,535 notes and the whole report was built in memory, so the scan ended in
// "internal error: std::bad_alloc" and the file got no verdict.
TEST(ScanReportCli, ThousandsOfFindingsRepeatedEveryNoteUntilMemoryRanOut) {
  TempDir tmp;
  std::vector<HandZipEntry> entries;
  for (int i = 0; i < 61535; ++i)
    entries.push_back({"u" + std::to_string(i), "", 99, {}, {}, true});
  for (int i = 0; i < 4000; ++i)
    entries.push_back({"e" + std::to_string(i), EICAR, 0, {}, {}, true});
  write_file(tmp / "notes.zip", hand_zip(entries));
  const std::string first_note = "zip: member 'u0' uses unsupported method 99; skipped";
  const std::string closing_note = "61435 further notes not shown";

  const std::vector<std::string> words = {"notes.zip", "--json"};
  const RunResult r = SANITIZED ? scan(words, tmp.path())
                                : scan_limited(4 * LIMITED_ADDRESS_SPACE_KIB, words, tmp.path());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<json> events = json_lines(r.out);
  const std::vector<json> findings = events_of(events, "finding");
  ASSERT_EQ(findings.size(), 4000u);
  for (const json& f : {findings.front(), findings.back()}) {
    ASSERT_EQ(f["notes"].size(), 101u);
    EXPECT_EQ(f["notes"].front(), first_note);
    EXPECT_EQ(f["notes"].back(), closing_note);
  }
  EXPECT_EQ(findings.back()["path"], "notes.zip::e3999");
  EXPECT_EQ(events.back()["infected"], 1);
  EXPECT_EQ(events.back()["partly_examined"], 1);

  const RunResult text = scan({"notes.zip", "--quiet"}, tmp.path());
  EXPECT_EQ(text.status, 2);
  std::size_t note_lines = 0;
  for (std::size_t at = text.out.find(NAME_INDENT + "note: "); at != std::string::npos;
       at = text.out.find(NAME_INDENT + "note: ", at + 1)) {
    ++note_lines;
  }
  EXPECT_EQ(note_lines, 101u);
  EXPECT_NE(text.out.find(NAME_INDENT + "note: " + closing_note + "\n"), std::string::npos);
}

// A member too large to hold ended the whole scan with "internal error: std::bad_alloc";
// the files after it were never scanned.
TEST(ScanReportCli, RunningOutOfMemoryEndedTheWholeScan) {
  if (SANITIZED) GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
  TempDir tmp;
  write_file(tmp / "zeros.bin", std::string(120u << 20, '\0'));
  const RunResult zip =
      run_program("/usr/bin/zip", {"-q", "-X", "big.zip", "zeros.bin"}, tmp.path());
  ASSERT_EQ(zip.status, 0) << zip.err;
  fs::remove(tmp / "zeros.bin");
  write_file(tmp / "eicar.com", EICAR);

  RunResult r =
      scan_limited(LIMITED_ADDRESS_SPACE_KIB, {"big.zip", "eicar.com", "--json"}, tmp.path());
  EXPECT_EQ(r.status, 2) << r.err;
  // The file named that could not be scanned is named on standard error and as an event.
  EXPECT_EQ(r.err,
            "kavex: cannot scan big.zip: too large to hold in memory while scanning; not "
            "examined\n");
  std::vector<json> events = json_lines(r.out);
  ASSERT_EQ(events.size(), 4u) << r.out;
  EXPECT_EQ(events[0], json::parse(R"({"event":"unreadable","path":"big.zip",)"
                                   R"("reason":"too large to hold in memory while scanning; )"
                                   R"(not examined"})"));
  EXPECT_EQ(events[1]["event"], "error");
  EXPECT_EQ(events[2]["path"], "eicar.com");
  EXPECT_EQ(events[3]["files"], 2);
  EXPECT_EQ(events[3]["unreadable"], 1);
  EXPECT_EQ(events[3]["infected"], 1);

  r = scan_limited(LIMITED_ADDRESS_SPACE_KIB, {"big.zip", "--all", "--quiet"}, tmp.path());
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(untimed(r.out),
            "  ??  big.zip  (too large to hold in memory while scanning; not examined)\n" +
                summary(1, 0, 0, 0,
                        "  coverage: 1 path(s) unreadable, 0 skipped \u2014 these were NOT "
                        "examined\n"));
}

// A file that could not be read counted its full size in the byte total and the rate.
TEST(ScanReportCli, UnreadFileCountedInTheByteTotal) {
  if (SANITIZED) GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
  TempDir tmp;
  write_file(tmp / "eicar.com", EICAR);
  // 400 MiB of holes: no disk used, too large to read under the limit.
  write_file(tmp / "sparse.bin", "");
  fs::resize_file(tmp / "sparse.bin", 400u << 20);

  const RunResult r =
      scan_limited(LIMITED_ADDRESS_SPACE_KIB, {"sparse.bin", "eicar.com", "--json"}, tmp.path());
  EXPECT_EQ(r.status, 2) << r.err;
  const std::vector<json> events = json_lines(r.out);
  ASSERT_EQ(events_of(events, "unreadable").size(), 1u) << r.out;
  EXPECT_EQ(events_of(events, "unreadable")[0]["path"], "sparse.bin");
  EXPECT_EQ(events.back()["files"], 2);
  EXPECT_EQ(events.back()["bytes"], EICAR.size());
}

// Names with newlines and terminal escapes were printed raw: a crafted name faked report
// lines, cleared the screen or set the terminal's title.
TEST(ScanReportCli, ControlCharactersInNamesReachedTheTerminalRaw) {
  TempDir tmp;
  const std::string evil = "evil\n  INFECTED    fake\x1b]0;pwned\x07.com";
  const std::string tabbed = "tab\there\r.txt";
  write_file(tmp / evil, EICAR);
  write_file(tmp / tabbed, "clean words\n");
  write_file(tmp / "member.zip", hand_zip({{"m\x1b[2J.txt", "", 99, {}, {}, true}}));
  write_file(tmp / "d" / "big\x7f.txt", "more than ten bytes");

  RunResult r = scan({evil, tabbed, "member.zip", "--all", "--quiet"}, tmp.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(untimed(r.out), "  INFECTED    evil\\n  INFECTED    fake\\x1b]0;pwned\\x07.com\n" +
                                NAME_INDENT + "Kavex.Test.Eicar [rule-high]\n" + NAME_INDENT +
                                "  high-confidence rule: Kavex.Test.Eicar\n"
                                "  ok  tab\\there\\r.txt\n"
                                "  ok  member.zip\n" +
                                NAME_INDENT +
                                "note: zip: member 'm\\x1b[2J.txt' uses unsupported method 99; " +
                                "skipped\n" +
                                summary(3, EICAR.size() + 12 + size_of(tmp / "member.zip"), 1, 2,
                                        "  coverage: 1 file(s) only partly examined\n"));

  r = scan({"d", "--all", "--quiet", "--max-size", "10"}, tmp.path());
  EXPECT_NE(r.out.find("  --  d/big\\x7f.txt  (19 bytes is over the size limit)\n"),
            std::string::npos)
      << r.out;

  // JSON escapes by itself: the names come back exactly.
  r = scan({evil, "--json"}, tmp.path());
  EXPECT_EQ(json_lines(r.out).at(0)["path"], evil);

  const RunResult added = run_kavex({"quarantine", "add", evil, "--dir", "store"}, tmp.path());
  ASSERT_EQ(added.status, 0) << added.err;
  const RunResult listed = run_kavex({"quarantine", "list", "--dir", "store"}, tmp.path());
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << listed.out;
  EXPECT_TRUE(listed.out.ends_with("evil\\n  INFECTED    fake\\x1b]0;pwned\\x07.com\n"))
      << listed.out;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2);
}

// The header printed a --db path that is not UTF-8 as raw bytes, unlike every other path.
// The final error line names what the user gave, which can hold any byte: printed raw, an
// escape sequence in a --db path would reach the terminal.
TEST(ScanReportCli, ControlCharactersInTheErrorLineReachedTheTerminalRaw) {
  TempDir tmp;
  const RunResult r = run_kavex({"scan", "--db", "no\x1b]0;pwned\x07.kdb", "."}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "kavex: cannot read no\\x1b]0;pwned\\x07.kdb: No such file or directory (os error 2)\n");
}

TEST(ScanReportCli, NonUtf8DatabaseLabelPrintedRaw) {
  TempDir tmp;
  write_file(tmp / "h.txt", to_hex(*sha256(as_bytes("x"))) + "\n");
  const RunResult built =
      run_kavex({"db", "build", "--hashes", "h.txt", "--out", "good.kdb"}, tmp.path());
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string label = "lab\xff\x1b.kdb";
  fs::rename(tmp / "good.kdb", tmp / label);
  write_file(tmp / "a.txt", "a");
  const RunResult r = scan({"a.txt", "--db", label}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("kavex 0.1.0 \u2014 database: lab\uFFFD\\x1b.kdb\n")) << r.err;
}

}  // namespace
}  // namespace kavex::cli
