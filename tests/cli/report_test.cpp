// The scan report's formatting: text blocks of findings, notes and clean files, JSON
// events with their keys in byte order and their value types, the summary's figures and
// optional lines, and the header's counts line.
#include "report.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavex/bytes.hpp"
#include "kavex/db.hpp"
#include "kavex/scan.hpp"
#include "kavex/verdict.hpp"

#include "console.hpp"
#include "data/baseline.hpp"
#include "printable.hpp"

namespace kavex::cli::report {
namespace {

using nlohmann::json;
using verdict::Attestation;
using verdict::Signals;

// The two forms, without and with --all.
const std::unique_ptr<Reporter> TEXT = make_reporter(false, ReportOptions{});
// The first option is --all and the second is quiet. Quiet stays off in all four shared reporters;
// the summary test builds its own where it needs to vary it.
const std::unique_ptr<Reporter> TEXT_ALL = make_reporter(false, ReportOptions{true, false});
const std::unique_ptr<Reporter> JSON = make_reporter(true, ReportOptions{});
const std::unique_ptr<Reporter> JSON_ALL = make_reporter(true, ReportOptions{true, false});

// The detection comes from running verdict::decide on the signals, so the verdicts, names and
// reasons in the expected texts below depend on the decision rules as well as on the formatting.
// Size, digest, notes and children keep their defaults until a test sets them.
scan::FileReport node(std::string path, const Signals& signals) {
  scan::FileReport r;
  r.path = std::move(path);
  r.detection = verdict::decide(signals);
  return r;
}

// Signals with high-confidence rule hits only. In the expected texts the first name becomes the
// finding's name and every name gets its own reason line, so the order of the vector matters.
Signals high(std::vector<std::string> names, Attestation a = Attestation::Unattested) {
  Signals s;
  s.high_hits = std::move(names);
  s.attestation = a;
  return s;
}

// The low-confidence counterpart of high(): the same hit yields SUSPICIOUS when unattested and a
// suppressed note when an attestation is given.
Signals low(std::vector<std::string> names, Attestation a = Attestation::Unattested) {
  Signals s;
  s.low_hits = std::move(names);
  s.attestation = a;
  return s;
}

// The keys of the one JSON line `text` holds, in the order they were written.
std::vector<std::string> written_keys(const std::string& text) {
  // The first line feed must also be the last character, which proves there is exactly one event
  // and that it is terminated. An empty text gets past this comparison, because npos equals the
  // wrapped size() - 1, but json::parse then throws on it.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  std::vector<std::string> keys;
  // The order has to be collected while parsing: a json object keeps its keys sorted, so reading
  // them back from the parsed value would hide an unsorted writer. Depth 1 selects the keys of the
  // outermost object, and returning true keeps every value in the result.
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
    return true;
  };
  const json parsed = json::parse(text, cb);
  EXPECT_TRUE(parsed.is_object());
  return keys;
}

TEST(ReportText, FindingBlocksReasonsContestedAndNotes) {
  struct Case {
    std::string name;
    scan::FileReport report;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    // Two hits in one file give one block: the name line carries the first rule and its authority,
    // and both rules follow as reasons.
    scan::FileReport r = node("dir/a.exe", high({"Rule.One", "Rule.Two"}));
    cases.push_back({"infected with two reasons", r,
                     "  INFECTED    dir/a.exe\n"
                     "              Rule.One [rule-high]\n"
                     "                high-confidence rule: Rule.One\n"
                     "                high-confidence rule: Rule.Two\n"});
  }
  {
    // A known-good hash does not clear a high-confidence hit. The verdict stays INFECTED, and the
    // conflict shows twice: as a reason beginning with NOTE and as the closing contested line.
    scan::FileReport r = node("b.exe", high({"Rule.One"}, Attestation::KnownGoodHash));
    cases.push_back({"contested", r,
                     "  INFECTED    b.exe\n"
                     "              Rule.One [rule-high]\n"
                     "                high-confidence rule: Rule.One\n"
                     "                NOTE: this file also carries a known-good attestation; "
                     "verdict is contested and should be reviewed before acting\n"
                     "                ** contested: review before acting **\n"});
  }
  {
    // With a low-confidence hit the attestation wins, unlike in the contested case above: the
    // label drops to "note" and the rule is listed only as suppressed.
    scan::FileReport r = node("c.ps1", low({"Script.X"}, Attestation::TrustedSignature));
    cases.push_back({"suspected false positive: no name line, no contested line", r,
                     "  note        c.ps1\n"
                     "                signals suppressed by known-good attestation (trusted "
                     "Authenticode signature): submit for review\n"
                     "                suppressed rule: Script.X\n"});
  }
  {
    // Members' findings follow the container's; the notes print after the last finding:
    // the container's own, then each member's after its path.
    scan::FileReport r = node("z.zip", Signals{});
    r.notes = {"zip: member limit reached; archive only partially scanned", "second note"};
    // The container has no signals, so it prints no block of its own and the only finding is the
    // member's, shown under the member's full path.
    scan::FileReport m = node("z.zip::in.ps1", low({"Script.X"}));
    m.notes = {"a member's own note"};
    r.children.push_back(m);
    cases.push_back({"member finding with the container's and the member's notes", r,
                     "  SUSPICIOUS  z.zip::in.ps1\n"
                     "              Script.X [rule-low]\n"
                     "                low-confidence rule: Script.X\n"
                     "              note: zip: member limit reached; archive only partially "
                     "scanned\n"
                     "              note: second note\n"
                     "              note: z.zip::in.ps1: a member's own note\n"});
  }
  {
    // Control characters from names never reach the terminal raw.
    scan::FileReport r = node("x\n  INFECTED    y\x1b]0;t\x07\\z", high({"Rule\tOne"}));
    // Printed raw, the line feed in this path would start a second line that looks like a finding
    // for another file, and the escape sequence would reach the terminal. The rule name and the
    // note carry control characters too, so each place that prints outside text is covered.
    r.notes = {"zip: member 'a\rb\x7f' skipped"};
    cases.push_back({"control characters are escaped", r,
                     "  INFECTED    x\\n  INFECTED    y\\x1b]0;t\\x07\\\\z\n"
                     "              Rule\\tOne [rule-high]\n"
                     "                high-confidence rule: Rule\\tOne\n"
                     "              note: zip: member 'a\\rb\\x7f' skipped\n"});
  }
  // Both text reporters must give the same block, because --all adds lines for files without
  // findings and changes nothing for files that have them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TEXT->file_text(c.report, c.report.findings()), c.expected);
    EXPECT_EQ(TEXT_ALL->file_text(c.report, c.report.findings()), c.expected);
  }
}

TEST(ReportText, CleanFilesPrintOnlyWithAll) {
  // No signals means no findings, so the empty list passed to file_text is what selects the clean
  // form. Without --all the result is an empty string, not a blank line.
  const scan::FileReport r = node("ok.txt", Signals{});
  EXPECT_EQ(TEXT->file_text(r, r.findings()), "");
  EXPECT_EQ(TEXT_ALL->file_text(r, r.findings()), "  ok  ok.txt\n");
  EXPECT_EQ(JSON->file_text(r, r.findings()), "");
  EXPECT_FALSE(partly_examined(r));
}

// A clean file whose examination was cut short, in the file itself or in a member, was
// shown as a plain "ok" line and a five-key event, as if it had been examined in full.
TEST(ReportText, CutShortCleanFileWasShownAsFullyExamined) {
  scan::FileReport r = node("a.zip", Signals{});
  r.notes = {"zip: member limit reached; archive only partially scanned"};
  // The middle archive carries no note of its own, so partly_examined(inner) can hold only if the
  // check descends into children, and the outer file's text must reach two levels down to show the
  // deepest note.
  scan::FileReport inner = node("a.zip::in.zip", Signals{});
  scan::FileReport deepest = node("a.zip::in.zip::x.zip", Signals{});
  deepest.notes = {"nesting depth 4 reached; contents of this archive were not scanned"};
  // Children are stored as copies, so each level has to be complete before it is added to its
  // parent: deepest goes into inner first, then inner into r.
  inner.children.push_back(deepest);
  r.children.push_back(inner);
  EXPECT_TRUE(partly_examined(r));
  EXPECT_TRUE(partly_examined(inner));

  EXPECT_EQ(TEXT->file_text(r, r.findings()), "");
  EXPECT_EQ(JSON->file_text(r, r.findings()), "");
  EXPECT_EQ(TEXT_ALL->file_text(r, r.findings()),
            "  ok  a.zip\n"
            "              note: zip: member limit reached; archive only partially scanned\n"
            "              note: a.zip::in.zip::x.zip: nesting depth 4 reached; contents of "
            "this archive were not scanned\n");
  const std::string line = JSON_ALL->file_text(r, r.findings());
  // The notes key is present only when there is something to show; a clean file without notes has
  // just the other five keys.
  EXPECT_EQ(written_keys(line),
            (std::vector<std::string>{"event", "notes", "path", "sha256", "size", "verdict"}));
  EXPECT_EQ(json::parse(line)["notes"],
            json::array({"zip: member limit reached; archive only partially scanned",
                         "a.zip::in.zip::x.zip: nesting depth 4 reached; contents of this "
                         "archive were not scanned"}));
}

// The notes a file shows stop at MAX_NODE_NOTES; one closing note counts every note left
// out, including those a node had already folded into its own closing note.
TEST(ReportText, FileNotesAreBoundedAndCountTheRest) {
  scan::FileReport r = node("big.zip", Signals{});
  // The node keeps the first 100 notes, "top 0" to "top 99", and folds the other 50 into one
  // closing note, which is why the vector holds MAX_NODE_NOTES + 1 entries.
  for (int i = 0; i < 150; ++i) r.add_note("top " + std::to_string(i));
  ASSERT_EQ(r.notes.size(), scan::MAX_NODE_NOTES + 1);
  EXPECT_EQ(r.notes.back(), "50 further notes not shown");
  scan::FileReport m = node("big.zip::m.zip", Signals{});
  for (int i = 0; i < 3; ++i) m.add_note("member " + std::to_string(i));
  r.children.push_back(m);

  // The container's own 100 notes use up the whole allowance, so none of the member's three is
  // shown. The closing figure is 50 already folded plus 3 left out, 53; counting the folded note
  // as a single note would lose 49 of them.
  const std::vector<std::string> notes = file_notes(r);
  ASSERT_EQ(notes.size(), scan::MAX_NODE_NOTES + 1);
  EXPECT_EQ(notes.front(), "top 0");
  EXPECT_EQ(notes[scan::MAX_NODE_NOTES - 1], "top 99");
  EXPECT_EQ(notes.back(), "53 further notes not shown");

  scan::FileReport few = node("few.zip", Signals{});
  few.add_note("own");
  // Below the bound there is no closing note. The prefix is taken from the member's own path, so
  // it still reads big.zip::m.zip although the member now sits under few.zip.
  few.children.push_back(m);
  EXPECT_EQ(file_notes(few),
            (std::vector<std::string>{"own", "big.zip::m.zip: member 0", "big.zip::m.zip: member 1",
                                      "big.zip::m.zip: member 2"}));
}

// The notes a file shows stop at MAX_FILE_NOTE_BYTES, a control character counted as the
// six bytes of its widest escape: the JSON form repeats them on every finding.
TEST(ReportText, FileNotesAreBoundedInBytes) {
  struct Case {
    std::string name;
    std::string note;  // every note of the file
    std::size_t shown;
  };
  // In the second case eight notes add up to exactly the bound and all eight are shown, so the
  // limit is inclusive. In the third, 200 control characters count as 200 * 6 = 1200 bytes each,
  // so fewer notes fit than their raw length would allow.
  const std::vector<Case> cases = {
      {"plain", std::string(1000, 'x'), MAX_FILE_NOTE_BYTES / 1000},
      {"filling the bound exactly", std::string(MAX_FILE_NOTE_BYTES / 8, 'x'), 8},
      {"control characters", std::string(200, '\x01'), MAX_FILE_NOTE_BYTES / 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scan::FileReport r = node("long.zip", Signals{});
    // Twenty notes stay well under the limit on the number of notes, so only the byte limit can
    // cut the list. Each expected count must stay below 20, or there would be no closing note to
    // check; with 8 shown it reads "12 further notes not shown".
    for (int i = 0; i < 20; ++i) r.add_note(c.note);
    const std::vector<std::string> notes = file_notes(r);
    ASSERT_EQ(notes.size(), c.shown + 1);
    EXPECT_EQ(notes[c.shown - 1], c.note);
    EXPECT_EQ(notes.back(), std::to_string(20 - c.shown) + " further notes not shown");
  }
}

// A backslash was printed as it is, so a name holding the two characters "\n" read exactly
// like an escaped line feed; bidirectional controls were printed raw and could make a line
// read backwards.
TEST(ReportText, PrintableEscapesControlsBidiControlsAndTheBackslash) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The cases pin the edges of the escaped ranges. U+202A, U+202C, U+202E, U+2066 and U+2069 are
  // escaped, while U+2029, U+202F, U+2065 and U+206A just outside pass unchanged; likewise U+009B
  // is escaped but U+00A0 is not. The explicit length 5 keeps the NUL and the x after it, which a
  // plain literal would drop. Each invalid UTF-8 byte becomes one U+FFFD.
  const std::vector<Case> cases = {
      {"plain name.txt", "plain name.txt"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2J\x07\x7f\x1f", "\\x1b[2J\\x07\\x7f\\x1f"},
      {"back\\slash", "back\\\\slash"},
      {"two chars \\n", "two chars \\\\n"},
      {"rlo\u202eexe.txt lre\u202a pdf\u202c", "rlo\\u202eexe.txt lre\\u202a pdf\\u202c"},
      {"lri\u2066 pdi\u2069", "lri\\u2066 pdi\\u2069"},
      {"neighbours \u2029\u202f\u2065\u206a", "neighbours \u2029\u202f\u2065\u206a"},
      {"csi\u009b1m nbsp\u00a0 \u00e9", "csi\\u009b1m nbsp\u00a0 \u00e9"},
      {"bad\xff\xc2", "bad\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(printable(c.text), c.shown);
  }
}

TEST(ReportText, PathLinesSkippedUnreadableQuarantineAndError) {
  // Skipped and unreadable paths give an empty string unless --all is set; quarantine and error
  // lines below are printed by the plain reporter as well.
  EXPECT_EQ(TEXT->skipped_text("p", "why"), "");
  EXPECT_EQ(TEXT_ALL->skipped_text("p", "why"), "  --  p  (why)\n");
  EXPECT_EQ(TEXT->unreadable_text("p", "why"), "");
  EXPECT_EQ(TEXT_ALL->unreadable_text("p", "why"), "  ??  p  (why)\n");
  EXPECT_EQ(TEXT->quarantined_text("p", "17-abcdef"), "      -> quarantined as 17-abcdef\n");
  EXPECT_EQ(TEXT->error_text("p", "io: denied"), "      !! p: io: denied\n");
  // The path and the reason or message are both escaped, since either can hold control characters.
  EXPECT_EQ(TEXT_ALL->unreadable_text("a\nb", "r\x1b"), "  ??  a\\nb  (r\\x1b)\n");
  EXPECT_EQ(TEXT->error_text("a\tb", "m\r"), "      !! a\\tb: m\\r\n");
}

TEST(ReportJson, EventsHaveSortedKeysAndTypedValues) {
  // The container is clean and the member infected, with different sizes and digests, so the
  // single event shows which of its values come from the member and which from the container.
  scan::FileReport top = node("z.zip", Signals{});
  top.size = 1234;
  top.sha256 = *sha256(as_bytes("container"));
  top.notes = {"zip: n1"};
  scan::FileReport m = node("z.zip::bad.txt", high({"Rule.One"}));
  m.size = 5;
  m.sha256 = *sha256(as_bytes("member"));
  top.children.push_back(m);

  const std::string text = JSON->file_text(top, top.findings());
  const std::vector<std::string> finding_keys = {
      "action", "authority", "container", "contested", "event", "name",
      "notes",  "path",      "reasons",   "sha256",    "size",  "suspected_false_positive",
      "verdict"};
  EXPECT_EQ(written_keys(text), finding_keys);
  const json j = json::parse(text);
  EXPECT_EQ(j["event"], "finding");
  EXPECT_EQ(j["path"], "z.zip::bad.txt");
  EXPECT_EQ(j["container"], "z.zip");
  EXPECT_EQ(j["verdict"], "INFECTED");
  EXPECT_EQ(j["name"], "Rule.One");
  EXPECT_EQ(j["authority"], "rule-high");
  EXPECT_EQ(j["action"], "quarantine");
  EXPECT_EQ(j["contested"], false);
  EXPECT_EQ(j["suspected_false_positive"], false);
  EXPECT_EQ(j["reasons"], json::array({"high-confidence rule: Rule.One"}));
  // The container's digest, size and notes, not the member's.
  EXPECT_EQ(j["sha256"], to_hex(top.sha256));
  // The type is checked on its own because json compares numbers across types: a size written as
  // 1234.0 would still equal 1234u.
  EXPECT_TRUE(j["size"].is_number_unsigned());
  EXPECT_EQ(j["size"], 1234u);
  EXPECT_EQ(j["notes"], json::array({"zip: n1"}));

  scan::FileReport clean = node("c.txt", Signals{});
  clean.size = 3;
  // The clean event appears only with --all. It has neither the finding keys nor a notes key,
  // since this file has no notes.
  const std::string file_line = JSON_ALL->file_text(clean, clean.findings());
  EXPECT_EQ(written_keys(file_line),
            (std::vector<std::string>{"event", "path", "sha256", "size", "verdict"}));
  EXPECT_EQ(json::parse(file_line)["verdict"], "CLEAN");

  struct PathEvent {
    std::string line;
    std::vector<std::string> keys;
  };
  // Each path event has its own small key set, and written_keys also checks that each is one
  // terminated line. The JSON reporter without --all emits skipped and unreadable events, which
  // the text reporter leaves out.
  const std::vector<PathEvent> events = {
      {JSON->skipped_text("p", "r"), {"event", "path", "reason"}},
      {JSON->unreadable_text("p", "r"), {"event", "path", "reason"}},
      {JSON->quarantined_text("p", "1-ab"), {"event", "id", "path"}},
      {JSON->error_text("p", "m"), {"event", "message", "path"}},
  };
  for (const PathEvent& e : events) {
    SCOPED_TRACE(e.line);
    EXPECT_EQ(written_keys(e.line), e.keys);
  }
}

TEST(ReportJson, InvalidUtf8IsReplacedNotFatal) {
  // The JSON library throws by default when it serializes a string that is not valid UTF-8, so one
  // oddly named file could abort the report. The writer must substitute U+FFFD, whose UTF-8 bytes
  // are EF BF BD.
  scan::FileReport r = node("bad\xff.txt", high({"R"}));
  const json j = json::parse(JSON->file_text(r, r.findings()));
  EXPECT_EQ(j["path"], "bad\xEF\xBF\xBD.txt");
}

TEST(ReportSummary, TextFiguresRoundHalfToEvenAndOptionalLines) {
  struct Case {
    std::string name;
    ScanSummary s;
    double seconds;
    bool quiet;
    std::string expected;
  };
  // The counters all have different values, so a figure printed in the wrong place fails the
  // comparison. With 0.125 seconds the rate is 0.25 MiB / 0.125 s = 2.0 MiB/s, worked out from the
  // unrounded size and time; the rounded 0.2 and 0.1 are for display.
  ScanSummary all_lines;
  all_lines.files = 7;
  all_lines.bytes = 262144;  // exactly 0.25 MiB: a tie that goes to 0.2
  all_lines.bytes_read = all_lines.bytes;
  all_lines.infected = 1;
  all_lines.suspicious = 2;
  all_lines.clean = 3;
  all_lines.quarantined = 4;
  all_lines.awaiting_consent = 5;
  all_lines.suppressed_false_positives = 6;
  all_lines.unreadable = 8;
  ScanSummary skipped_only;
  skipped_only.skipped = 1;
  skipped_only.bytes = 786432;  // exactly 0.75 MiB: a tie that goes to 0.8
  skipped_only.bytes_read = skipped_only.bytes;
  // A 100 GiB sparse file of which only the type was read: the rate counted its size.
  ScanSummary sized_not_read;
  // The size prints as 100 * 1024 = 102400.0 MiB, but the rate uses the 8192 bytes read: 0.0078
  // MiB / 0.25 s is about 0.03, shown as 0.0. The time of 0.25 is another tie that goes to 0.2.
  sized_not_read.files = 1;
  sized_not_read.clean = 1;
  sized_not_read.bytes = 100ull << 30;
  sized_not_read.bytes_read = 8192;
  // Partly examined files remain in the clean count and add a coverage line. That line leaves out
  // the unreadable and skipped figures when both are zero, and joins them with a semicolon when
  // either is not.
  ScanSummary partly_only;
  partly_only.files = 2;
  partly_only.clean = 2;
  partly_only.partly_examined = 2;
  ScanSummary partly_and_unreadable = partly_only;
  partly_and_unreadable.unreadable = 1;
  // Zero seconds must give a rate of 0.0 and not a division by zero. Quiet removes only the blank
  // line before the summary, which is why the expected texts of the non-quiet cases start with a
  // line feed.
  const std::vector<Case> cases = {
      {"partly examined alone", partly_only, 0.0, true,
       "scanned 2 files (0.0 MiB) in 0.0s \u2014 0.0 MiB/s\n"
       "  infected 0   suspicious 0   clean 2\n"
       "  coverage: 2 file(s) only partly examined\n"},
      {"partly examined beside unreadable paths", partly_and_unreadable, 0.0, true,
       "scanned 2 files (0.0 MiB) in 0.0s \u2014 0.0 MiB/s\n"
       "  infected 0   suspicious 0   clean 2\n"
       "  coverage: 1 path(s) unreadable, 0 skipped \u2014 these were NOT examined; 2 file(s) "
       "only partly examined\n"},
      {"empty scan",
       {},
       0.0,
       false,
       "\nscanned 0 files (0.0 MiB) in 0.0s \u2014 0.0 MiB/s\n"
       "  infected 0   suspicious 0   clean 0\n"},
      {"every line", all_lines, 0.125, true,
       "scanned 7 files (0.2 MiB) in 0.1s \u2014 2.0 MiB/s\n"
       "  infected 1   suspicious 2   clean 3\n"
       "  quarantined 4\n"
       "  5 suspicious file(s) were not quarantined; re-run with --consent to move them\n"
       "  6 detection(s) suppressed by a known-good attestation (possible false positives)\n"
       "  coverage: 8 path(s) unreadable, 0 skipped \u2014 these were NOT examined\n"},
      {"the rate counts bytes read, not sizes", sized_not_read, 0.25, true,
       "scanned 1 files (102400.0 MiB) in 0.2s \u2014 0.0 MiB/s\n"
       "  infected 0   suspicious 0   clean 1\n"},
      {"skipped alone shows coverage", skipped_only, 0.5, false,
       "\nscanned 0 files (0.8 MiB) in 0.5s \u2014 1.5 MiB/s\n"
       "  infected 0   suspicious 0   clean 0\n"
       "  coverage: 0 path(s) unreadable, 1 skipped \u2014 these were NOT examined\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_reporter(false, ReportOptions{false, c.quiet})->summary_text(c.s, c.seconds),
              c.expected);
  }
}

TEST(ReportSummary, JsonHasEveryCounterAndNullForNonFiniteSeconds) {
  ScanSummary s;
  s.files = 1;
  s.awaiting_consent = 2;
  const std::string line = JSON->summary_text(s, 1.5);
  // Unlike the text form, the JSON summary writes every counter here even when it is zero, so a
  // consumer can rely on the keys. The bytes_read counter has no key of its own.
  EXPECT_EQ(
      written_keys(line),
      (std::vector<std::string>{"awaiting_consent", "bytes", "clean", "database", "event", "files",
                                "infected", "partly_examined", "quarantined", "seconds", "skipped",
                                "suppressed_false_positives", "suspicious", "unreadable"}));
  const json j = json::parse(line);
  EXPECT_EQ(j["event"], "summary");
  EXPECT_EQ(j["seconds"], 1.5);
  EXPECT_EQ(j["awaiting_consent"], 2u);
  // JSON has no notation for NaN or infinity, so the key must stay present with a null value for
  // the line to remain parseable.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(json::parse(JSON->summary_text(s, bad))["seconds"].is_null());
  }
}

TEST(ReportHeader, CountsLineFromMetadata) {
  const Result<db::Database> baseline = db::Database::parse(data::BUILTIN_BASELINE_DB);
  // The assertion has to stop the test here, because the next statement dereferences the result.
  // The expected header repeats the baseline's rule count, hash count and serial, so changing the
  // built-in baseline means updating this text.
  ASSERT_TRUE(baseline);
  EXPECT_EQ(header_text(data::BASELINE_LABEL, *baseline),
            "kavex 0.1.0 \u2014 database: <built-in baseline>\n"
            "  10 rules, 0 malware hashes, serial 1\n\n");

  struct Case {
    std::string name;
    std::string meta;  // empty: no metadata section
    std::string expected;
  };
  // A database without metadata loses the whole counts line, while one whose metadata is unusable
  // keeps it with zeros: missing members, negative or fractional numbers and a non-object all
  // count as 0.
  const std::vector<Case> cases = {
      {"no metadata", "", "kavex 0.1.0 \u2014 database: x.kdb\n\n"},
      {"members missing", "{}",
       "kavex 0.1.0 \u2014 database: x.kdb\n  0 rules, 0 malware hashes, serial 9\n\n"},
      {"negative and fractional members", R"({"rules":-3,"bad_hashes":2.5})",
       "kavex 0.1.0 \u2014 database: x.kdb\n  0 rules, 0 malware hashes, serial 9\n\n"},
      {"not an object", "[1,2]",
       "kavex 0.1.0 \u2014 database: x.kdb\n  0 rules, 0 malware hashes, serial 9\n\n"},
      {"counts", R"({"rules":12,"bad_hashes":34})",
       "kavex 0.1.0 \u2014 database: x.kdb\n  12 rules, 34 malware hashes, serial 9\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 9 given to the writer is the serial every counts line shows, even when the metadata is
    // not an object, so the serial does not come from the metadata.
    db::DbWriter writer(0, 9);
    // Leaving the section out is a different case from writing "{}", so an empty string must not
    // be put as an empty section.
    if (!c.meta.empty()) {
      const ByteView m = as_bytes(c.meta);
      writer.put(db::SectionKind::Meta, Bytes(m.begin(), m.end()));
    }
    // finish() is called on an rvalue and uses the writer up, so each case builds a new one.
    const Bytes image = *std::move(writer).finish();
    const Result<db::Database> database = db::Database::parse(image);
    ASSERT_TRUE(database);
    EXPECT_EQ(header_text("x.kdb", *database), c.expected);
  }
}

// The progress line: counts, then the path escaped and cut from the front so the line
// never reaches the terminal's last column.
TEST(ReportProgress, LineIsEscapedAndShortenedToTheTerminalWidth) {
  struct Case {
    std::string what;
    std::string path;
    std::uint32_t columns;
    std::string shown;
  };
  const std::string long_name = "folder/" + std::string(60, 'x') + "\n\x1b[2J.txt";
  // The counts take 18 characters, and a line may fill columns - 1. At 40 columns that leaves 21
  // for the path: "..." and the last 18 characters of its escaped form, so escaping comes before
  // cutting. At 30 columns 11 remain, "..." with six x and two accented letters, which fits only
  // if characters are counted and not bytes. At 10 columns the counts themselves are cut to 9.
  const std::vector<Case> cases = {
      {"fits", "a/b.txt", 80, "3 files, 1.5 MiB  a/b.txt"},
      {"escaped", "a\nb\u202e", 80, "3 files, 1.5 MiB  a\\nb\\u202e"},
      {"cut from the front", long_name, 40, "3 files, 1.5 MiB  ...xxxxx\\n\\x1b[2J.txt"},
      {"multi-byte characters are never cut", "d/" + std::string(30, 'x') + "\u00e9\u00e9", 30,
       "3 files, 1.5 MiB  ...xxxxxx\u00e9\u00e9"},
      {"a terminal too narrow for the counts", "p", 10, "3 files, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 1572864 bytes is exactly 1.5 MiB, so the counts part is the same in every case and only the
    // path and the width vary.
    const std::string line = progress_text(3, 1572864, c.path, c.columns);
    EXPECT_EQ(line, c.shown);
  }
}

// A member whose length differs from its declaration but was scanned whole is remarked
// on, and the remark shows with the notes, but the file is not called partly examined.
TEST(ReportNotes, RemarksShowButDoNotMakeAFilePartlyExamined) {
  scan::FileReport top = node("z.zip", Signals{});
  // add_remark and add_note both feed file_notes, but only add_note marks the file as partly
  // examined, so the choice between them decides whether the file enters the coverage figure.
  top.add_remark("zip: member 'm' declares 100 bytes but holds 5136; scanned as it is");
  EXPECT_FALSE(partly_examined(top));
  EXPECT_EQ(file_notes(top), std::vector<std::string>{"zip: member 'm' declares 100 bytes but "
                                                      "holds 5136; scanned as it is"});
  top.add_note("zip: member 'n' failed to inflate; skipped");
  EXPECT_TRUE(partly_examined(top));
  // The note comes first although the remark was added earlier: notes are listed ahead of remarks,
  // whatever the order of the calls.
  EXPECT_EQ(file_notes(top).front(), "zip: member 'n' failed to inflate; skipped");
}

}  // namespace
}  // namespace kavex::cli::report
