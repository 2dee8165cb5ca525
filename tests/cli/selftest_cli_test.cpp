// The selftest command: the whole report of the built executable byte for byte, a run with
// the archive walkers switched off through the command's scanner seam, what a check asks
// of the findings and why it fails, and that the executable holds none of the patterns of
// its own rule packs.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/compile.hpp"
#include "kavex/filetype.hpp"
#include "kavex/rules.hpp"
#include "kavex/testkit.hpp"
#include "kavex/verdict.hpp"

#include "data/selftest.hpp"
#include "selftest_command.hpp"
#include "support/test_support.hpp"

namespace kavex::cli {
namespace {

using testing::run_kavex;
using verdict::Verdict;

// Pins the self-test from several sides. One test runs the built executable and compares its whole
// output, and another calls run_selftest in this process with a changed scanner and compares an
// edited copy of the same expected text. Further tests look beneath the report, at the corpus
// entries, at findings_shortfalls, which words the reasons, and at the rule text as parsed and
// compiled. The last one searches the executable's own bytes for the patterns of both rule packs.
// Tests pick corpus entries by position, so the order of the corpus matters as much as its
// content.
const std::string HEADER_TEXT =
    "kavex 0.1.0 self-test\n"
    "\n"
    "  compiled self-test pack: 6 rules, 21 atoms, 0 side-list\n"
    "\n";

// Sixteen lines for fifteen corpus entries: the hash blocklist check comes last and is not part of
// selftest_corpus. The column padding is compared too. The switched-off test looks up whole lines
// of this text, so a change to an archive line or to the closing line has to be made there as
// well.
const std::string ALL_PASSED =
    "  [PASS] synthetic marker                           expected INFECTED    got INFECTED\n"
    "  [PASS] EICAR test string (in memory)              expected INFECTED    got INFECTED\n"
    "  [PASS] low-confidence token                       expected SUSPICIOUS  got SUSPICIOUS\n"
    "  [PASS] PE-scoped rule inside a PE                 expected INFECTED    got INFECTED\n"
    "  [PASS] PE-scoped rule must not fire on text       expected CLEAN       got CLEAN\n"
    "  [PASS] wildcard pattern                           expected INFECTED    got INFECTED\n"
    "  [PASS] case-insensitive match                     expected INFECTED    got INFECTED\n"
    "  [PASS] ordinary text is clean                     expected CLEAN       got CLEAN\n"
    "  [PASS] empty file is clean                        expected CLEAN       got CLEAN\n"
    "  [PASS] marker inside a zip                        expected INFECTED    got INFECTED\n"
    "  [PASS] marker inside gzip                         expected INFECTED    got INFECTED\n"
    "  [PASS] marker inside tar                          expected INFECTED    got INFECTED\n"
    "  [PASS] marker inside 7z                           expected INFECTED    got INFECTED\n"
    "  [PASS] marker inside cab                          expected INFECTED    got INFECTED\n"
    "  [PASS] marker inside rar                          expected INFECTED    got INFECTED\n"
    "  [PASS] hash blocklist                             expected INFECTED    got INFECTED\n"
    "\n"
    "All 16 checks passed. This build detects its test corpus correctly.\n";

// The second argument list has four words, three of which the command ignores. Standard output and
// the exit status must be the same as for the bare command; only standard error differs.
TEST(SelftestCommand, PassingBuildPrintsEveryCheckAndExitsZero) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"selftest"},
        std::vector<std::string>{"selftest", "--json", "extra", "--no-archives"}}) {
    // Prints 1 or 4, which is enough to tell the two runs apart and is the same value that picks
    // the expected warnings below.
    SCOPED_TRACE(args.size());
    const testing::RunResult r = run_kavex(args);
    EXPECT_EQ(r.out, HEADER_TEXT + ALL_PASSED);
    // Words the self-test does not read are named, not dropped silently.
    EXPECT_EQ(r.err,
              args.size() == 1
                  ? ""
                  : "kavex: warning: selftest has no option --json; it is ignored (see `kavex "
                    "help`)\n"
                    "kavex: warning: selftest has no option --no-archives; it is ignored (see "
                    "`kavex help`)\n"
                    "kavex: warning: selftest takes no argument; extra is ignored\n");
    EXPECT_EQ(r.status, 0);
  }
}

// With the walkers off no member is opened. The zip, gzip and cab samples compress the
// marker and come out CLEAN with no finding lines; the tar, 7z and RAR samples store it, so
// the container's own bytes still match, but the detection is not inside the member the
// check asks for: they fail too, with the right verdict, a line that says why and the
// root's finding.
TEST(SelftestCommand, ArchivesSwitchedOffFailsTheSixArchiveChecks) {
  ::testing::internal::CaptureStdout();
  // Runs in this process because the command line offers no way to do this: the test above shows
  // that selftest ignores --no-archives. The callback gets the scanner and can alter it for the
  // checks.
  const CommandResult result =
      run_selftest([](scan::Scanner& scanner) { scanner.archives = false; });
  // The report may still sit in the stdio buffer, so it is pushed out before the capture ends and
  // is read.
  std::fflush(stdout);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Failed checks are an ordinary outcome of the command: the result holds an exit code, not an
  // error message. Both are asserted, since a result that failed outright would have no report
  // worth comparing.
  ASSERT_FALSE(result.failed()) << result.message();
  EXPECT_EQ(result.code(), EXIT_ERROR);

  std::string expected = ALL_PASSED;
  // Swaps the first occurrence of a text for another, which may be longer, as when reason and
  // finding lines are added. A missing text fails the test, but the assertion leaves only this
  // lambda, so the remaining replacements and the final comparison still run.
  const auto replace = [&](const std::string& from, const std::string& to) {
    const std::size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  const std::string finding = "         finding: ";
  replace("  [PASS] marker inside a zip                        expected INFECTED    got INFECTED\n",
          "  [FAIL] marker inside a zip                        expected INFECTED    got CLEAN\n");
  replace("  [PASS] marker inside gzip                         expected INFECTED    got INFECTED\n",
          "  [FAIL] marker inside gzip                         expected INFECTED    got CLEAN\n");
  replace(
      "  [PASS] marker inside tar                          expected INFECTED    got INFECTED\n",
      "  [FAIL] marker inside tar                          expected INFECTED    got INFECTED\n"
      "         reason: the detection is not on the expected member marker inside tar::payload.bin "
      "but on marker inside tar\n" +
          finding + "marker inside tar -> Kavex.Selftest.Marker (rule-high)\n");
  replace(
      "  [PASS] marker inside 7z                           expected INFECTED    got INFECTED\n",
      "  [FAIL] marker inside 7z                           expected INFECTED    got INFECTED\n"
      "         reason: the detection is not on the expected member marker inside 7z::marker.txt "
      "but on marker inside 7z\n" +
          finding + "marker inside 7z -> Kavex.Selftest.Marker (rule-high)\n");
  replace("  [PASS] marker inside cab                          expected INFECTED    got INFECTED\n",
          "  [FAIL] marker inside cab                          expected INFECTED    got CLEAN\n");
  replace(
      "  [PASS] marker inside rar                          expected INFECTED    got INFECTED\n",
      "  [FAIL] marker inside rar                          expected INFECTED    got INFECTED\n"
      "         reason: the detection is not on the expected member marker inside rar::marker.txt "
      "but on marker inside rar\n" +
          finding + "marker inside rar -> Kavex.Selftest.Marker (rule-high)\n");
  // Six are zip, gzip, tar, 7z, cab and rar. The other ten of the sixteen, the hash blocklist
  // among them, do not depend on the walkers and keep their PASS lines.
  replace("All 16 checks passed. This build detects its test corpus correctly.\n",
          "6 check(s) FAILED. Do not rely on this build.\n");
  // Comparing the whole text also proves that no other check changed its result and that no extra
  // line was printed.
  EXPECT_EQ(printed, HEADER_TEXT + expected);
}

TEST(SelftestCorpus, FifteenChecksInOrder) {
  const std::vector<SelftestCase> corpus = *selftest_corpus();
  // An empty rule or member means that the check asks for none. A size of 0 means that the size is
  // not pinned, as for the zip and gzip samples, except in the entry for the empty file.
  const struct {
    std::string name;
    std::size_t size;
    std::optional<std::string> rule;
    std::optional<std::string> member;
    Verdict expected;
  } want[] = {
      {"synthetic marker", 45, "Kavex.Selftest.Marker", {}, Verdict::Infected},
      {"EICAR test string (in memory)", 68, "Kavex.Selftest.Eicar", {}, Verdict::Infected},
      {"low-confidence token", 43, {}, {}, Verdict::Suspicious},
      {"PE-scoped rule inside a PE", 1536 + 26, "Kavex.Selftest.PeScoped", {}, Verdict::Infected},
      {"PE-scoped rule must not fire on text", 42, {}, {}, Verdict::Clean},
      {"wildcard pattern", 12, "Kavex.Selftest.Wildcard", {}, Verdict::Infected},
      {"case-insensitive match", 26, "Kavex.Selftest.NoCase", {}, Verdict::Infected},
      {"ordinary text is clean", 45, {}, {}, Verdict::Clean},
      {"empty file is clean", 0, {}, {}, Verdict::Clean},
      {"marker inside a zip", 0, {}, "bad.bin", Verdict::Infected},
      {"marker inside gzip", 0, {}, "<gzip>", Verdict::Infected},
      {"marker inside tar", 2048, {}, "payload.bin", Verdict::Infected},
      {"marker inside 7z", 179, {}, "marker.txt", Verdict::Infected},
      {"marker inside cab", 126, {}, "marker.txt", Verdict::Infected},
      {"marker inside rar", 119, {}, "marker.txt", Verdict::Infected},
  };
  // Stops here when the counts differ, because the loop uses one index for both lists.
  ASSERT_EQ(corpus.size(), std::size(want));
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(corpus[i].name, want[i].name);
    // The name tells the two meanings of 0 apart: the empty file must really hold 0 bytes, while
    // the zip and gzip entries skip the comparison.
    if (want[i].size != 0 || want[i].name == "empty file is clean") {
      EXPECT_EQ(corpus[i].data.size(), want[i].size);
    }
    EXPECT_EQ(corpus[i].expected_rule, want[i].rule);
    EXPECT_EQ(corpus[i].expected_member, want[i].member);
    EXPECT_EQ(corpus[i].expected, want[i].expected);
  }
  // Ties the 1536 in the table to the test kit's constant: the sample is a PE image of that length
  // followed by 26 more bytes.
  EXPECT_EQ(corpus[3].data.size(), testkit::PE_IMAGE_LEN + 26);
  // The 26 added bytes are exactly the token the scoped rule looks for, so the token stands after
  // the image and not inside it.
  EXPECT_EQ(std::string(corpus[3].data.end() - 26, corpus[3].data.end()),
            "KAVEX-PE-SCOPED-TEST-TOKEN");
}

// A check whose verdict is right still fails when its findings lack what it names, and
// says what is missing.
TEST(SelftestCorpus, FindingsMustHoldTheNamedRuleAndMember) {
  // Builds a detection through verdict::decide instead of filling one in by hand, so its verdict
  // always agrees with its hits. A score of 100 also gets one matching heuristic line, "[+100]
  // something".
  const auto detection = [](std::vector<std::string> high, std::vector<std::string> low,
                            std::uint32_t score) {
    verdict::Signals s;
    s.high_hits = std::move(high);
    s.low_hits = std::move(low);
    s.heuristic_score = score;
    if (score > 0) s.heuristic_findings = {"[+" + std::to_string(score) + "] something"};
    return verdict::decide(s);
  };
  const verdict::Detection marker = detection({"Kavex.Selftest.Marker"}, {}, 0);
  const verdict::Detection pe_rule = detection({"Kavex.Selftest.PeScoped"}, {}, 0);
  const verdict::Detection heuristic = detection({}, {}, 100);
  // Carries the same rule name as the marker but as a low-confidence hit. Below it stands for a
  // member that was found and is only SUSPICIOUS.
  const verdict::Detection low = detection({}, {"Kavex.Selftest.Marker"}, 0);
  // The member cases rest on this: if the marker were not INFECTED, their expected reasons would
  // no longer follow.
  ASSERT_EQ(marker.verdict, Verdict::Infected);

  // Kept in a local variable because the three references below, and those in the case table,
  // point into it.
  const std::vector<SelftestCase> corpus = *selftest_corpus();
  // Entry 3 names a rule but no member, entry 11 (tar) names a member but no rule, and entry 2
  // names neither. Between them they reach each kind of reason and the case with nothing to ask.
  const SelftestCase& pe = corpus[3];
  const SelftestCase& tar = corpus[11];
  const SelftestCase& text = corpus[2];
  using Reasons = std::vector<std::string>;
  const std::string no_pe_rule =
      "the expected rule Kavex.Selftest.PeScoped is not among the findings";
  // The path a finding must carry: the check's name, "::" and the expected member, here
  // payload.bin.
  const std::string member = "marker inside tar::payload.bin";
  // Each case gives a check and made-up findings with the exact reasons due; an empty list means
  // nothing is missing. The case "no rule asked" expects SUSPICIOUS, has no findings and still
  // gives no reason, so comparing the verdict is not the job of findings_shortfalls. In the case
  // with other members, three findings lie on two paths, and each path is named once, in the order
  // of the findings.
  const struct {
    std::string label;
    const SelftestCase& check;
    std::vector<scan::Finding> findings;
    Reasons reasons;
  } cases[] = {
      {"expected rule present", pe, {{pe.name, pe_rule}}, {}},
      {"another rule in place of the named one", pe, {{pe.name, marker}}, {no_pe_rule}},
      {"heuristic in place of the rule", pe, {{pe.name, heuristic}}, {no_pe_rule}},
      {"no findings, rule expected", pe, {}, {no_pe_rule}},
      {"no rule asked", text, {}, {}},
      {"member finding", tar, {{tar.name, marker}, {member, marker}}, {}},
      {"only the container matched",
       tar,
       {{tar.name, marker}},
       {"the detection is not on the expected member " + member + " but on marker inside tar"}},
      {"other members, each named once",
       tar,
       {{tar.name, marker},
        {"marker inside tar::other.bin", marker},
        {"marker inside tar::other.bin", heuristic}},
       {"the detection is not on the expected member " + member +
        " but on marker inside tar, marker inside tar::other.bin"}},
      {"member only suspicious",
       tar,
       {{member, low}},
       {"the expected member " + member + " is SUSPICIOUS, not INFECTED"}},
      {"nothing found", tar, {}, {"nothing was found on the expected member " + member}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findings_shortfalls(c.check, c.findings), c.reasons);
  }
}

// The rule pack's text: comment header, six rules with four-space indentation and a blank
// line between them. The text is 1,334 bytes.
TEST(SelftestRules, LayoutAndRules) {
  const std::string_view text = data::SELFTEST_RULES;
  // Any edit to the rule text, even to its white space, changes this number.
  EXPECT_EQ(text.size(), 1334u);
  EXPECT_TRUE(text.starts_with(
      "\n// Rules used by `kavex selftest`. These detect deliberately synthetic markers,\n"
      "// never real malware, so the self-test is safe to run anywhere.\n"
      "\n"
      "rule Kavex.Selftest.Marker {\n"
      "    meta:\n"
      "        confidence = high\n"));
  // Starts with the closing brace of the rule before it, so the blank line between two rules is
  // checked along with the body.
  EXPECT_NE(text.find("}\n\nrule Kavex.Selftest.NoCase {\n    meta:\n        confidence = high\n"
                      "    strings:\n        $a = \"KavexNoCaseTestToken\" nocase\n"
                      "    condition:\n        $a\n}\n"),
            std::string_view::npos);
  EXPECT_TRUE(text.ends_with("        $a\n}\n"));

  const Result<std::vector<rules::Rule>> parsed = rules::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  using Meta = std::vector<std::pair<std::string, std::string>>;
  // Severity and file type are the parsed values, while meta holds the pairs as written: "0x2" in
  // the text becomes FileType::Pe. Rules without a severity line get DEFAULT_SEVERITY, and a file
  // type of 0 stands for rules that name none.
  const struct {
    std::string name;
    rules::Confidence confidence;
    std::uint8_t severity;
    std::uint32_t filetype;
    Meta meta;
    bool nocase;
  } want[] = {
      {"Kavex.Selftest.Marker", rules::Confidence::High, 9, 0,
       Meta{{"confidence", "high"},
            {"severity", "9"},
            {"author", "kavex"},
            {"description", "Synthetic self-test marker; not malicious"}},
       false},
      {"Kavex.Selftest.Eicar", rules::Confidence::High, 5, 0,
       Meta{{"confidence", "high"},
            {"severity", "5"},
            {"description", "EICAR standard antivirus test file"}},
       false},
      {"Kavex.Selftest.LowConfidence", rules::Confidence::Low, 3, 0,
       Meta{{"confidence", "low"}, {"severity", "3"}}, false},
      {"Kavex.Selftest.PeScoped", rules::Confidence::High, rules::DEFAULT_SEVERITY, FileType::Pe,
       Meta{{"confidence", "high"}, {"filetype", "0x2"}}, false},
      {"Kavex.Selftest.Wildcard", rules::Confidence::High, rules::DEFAULT_SEVERITY, 0,
       Meta{{"confidence", "high"}}, false},
      {"Kavex.Selftest.NoCase", rules::Confidence::High, rules::DEFAULT_SEVERITY, 0,
       Meta{{"confidence", "high"}}, true},
  };
  ASSERT_EQ(parsed->size(), std::size(want));
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const rules::Rule& rule = (*parsed)[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(rule.name, want[i].name);
    EXPECT_EQ(rule.confidence, want[i].confidence);
    EXPECT_EQ(rule.severity, want[i].severity);
    EXPECT_EQ(rule.filetype, want[i].filetype);
    // The pairs are compared as a list, so their order in the text counts too.
    EXPECT_EQ(rule.meta, want[i].meta);
    // Must hold before the next line reads strings[0].
    ASSERT_EQ(rule.strings.size(), 1u);
    EXPECT_EQ(rule.strings[0].nocase, want[i].nocase);
  }

  // Compiles the same text to check the three numbers that the report's header prints: 6 rules, 21
  // atoms and 0 on the side list.
  const Result<compile::CompileOutput> pack = compile::compile_source(text, SELFTEST_SERIAL);
  ASSERT_TRUE(pack) << pack.error().to_string();
  EXPECT_EQ(pack->rules, 6u);
  EXPECT_EQ(pack->atoms, 21u);
  EXPECT_EQ(pack->side_list, 0u);
}

// Whether `hay` holds `pattern` (with its mask, when it has one; letters of either case
// when `nocase`).
bool holds(const std::string& hay, const rules::StringBody& pattern, bool nocase) {
  const Bytes& bytes = pattern.bytes();
  // Text patterns have no mask of their own, so they get one of 0xFF bytes, which compares every
  // bit. One loop then serves both kinds.
  const Bytes mask = pattern.is_hex() ? std::get<rules::StringBody::Hex>(pattern.value).mask
                                      : Bytes(bytes.size(), 0xFF);
  // Raises only the ASCII letters a to z, and only with nocase: 'k' (0x6B) becomes 'K' (0x4B). It
  // is applied to both sides, so the case used in the pattern does not matter.
  const auto fold = [&](std::uint8_t b) {
    return nocase && b >= 'a' && b <= 'z' ? static_cast<std::uint8_t>(b - 'a' + 'A') : b;
  };
  // The bound is written as a sum because a subtraction of unsigned sizes would wrap for a pattern
  // longer than the text. With 3 bytes of text and 5 of pattern, 0 + 5 <= 3 is false and the
  // answer is false.
  for (std::size_t at = 0; at + bytes.size() <= hay.size(); ++at) {
    std::size_t i = 0;
    // Only the bits set in the mask count. With mask 0xF0, 0x4D and 0x4A both give 0x40 and match;
    // with mask 0x00 any byte matches. The cast keeps bytes from 0x80 up from turning negative
    // where char is signed.
    while (i < bytes.size() &&
           (fold(static_cast<std::uint8_t>(hay[at + i])) & mask[i]) == (fold(bytes[i]) & mask[i])) {
      ++i;
    }
    // Reached the end of the pattern without a mismatch. An empty pattern gets here at the first
    // position and so counts as held.
    if (i == bytes.size()) return true;
  }
  return false;
}

// The executable must scan clean with its own packs: no string of the self-test pack and no
// exact-case string of the baseline stands in it (the packs, the samples and the corpus
// texts are all stored masked). Two-byte strings such as "MZ" are left out: any binary holds
// them. The baseline's case-insensitive words serve script and text types only.
TEST(SelftestCommand, ExecutableHoldsNoPatternOfItsOwnPacks) {
  const std::string exe = testing::read_file(KAVEX_EXE);
  // In an empty text nothing would be found, and every check below would pass without having
  // tested anything.
  ASSERT_GT(exe.size(), 0u);
  const std::vector<std::uint8_t> eicar = testkit::eicar_sample();
  // std::search returns the end of the range when the sequence does not occur. The test text is
  // plain ASCII, so comparing char with unsigned bytes gives the right answer here.
  EXPECT_EQ(std::search(exe.begin(), exe.end(), eicar.begin(), eicar.end()), exe.end())
      << "the EICAR test text stands whole in " << KAVEX_EXE;

  // Read from the source tree when the test runs, so a string added to the baseline is searched
  // for as well, and the count below has to follow.
  const std::string baseline_text = testing::read_file(KAVEX_SOURCE_DIR "/data/baseline.kavex");
  const Result<std::vector<rules::Rule>> selftest_pack = rules::parse(data::SELFTEST_RULES);
  const Result<std::vector<rules::Rule>> baseline_pack = rules::parse(baseline_text);
  // Both packs are dereferenced below, so both must have parsed.
  ASSERT_TRUE(selftest_pack && baseline_pack);
  std::size_t checked = 0;
  for (const auto* pack : {&*selftest_pack, &*baseline_pack}) {
    // Tells the packs apart by address: the self-test pack is checked with its nocase string, the
    // baseline without any.
    const bool all = pack == &*selftest_pack;
    for (const rules::Rule& rule : *pack) {
      for (const auto& str : rule.strings) {
        if (str.body.bytes().size() <= 2 || (!all && str.nocase)) continue;
        SCOPED_TRACE(rule.name + " " + str.name);
        EXPECT_FALSE(holds(exe, str.body, str.nocase));
        ++checked;
      }
    }
  }
  // Six strings come from the self-test pack, one for each rule, and two from the baseline. The
  // exact count keeps the filter above from skipping strings unnoticed.
  EXPECT_EQ(checked, 6u + 2u);
  // The search itself works: a text of the program is found.
  const std::string_view known = "This build detects its test corpus correctly.";
  // Without this control, a search that never matched would satisfy all the checks above. The
  // sentence is part of the closing line the program prints when all checks pass.
  EXPECT_TRUE(holds(
      exe, rules::StringBody{rules::StringBody::Text{Bytes(known.begin(), known.end())}}, false));
}

}  // namespace
}  // namespace kavex::cli
