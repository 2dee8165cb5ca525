// The selftest command: compiles the built-in self-test rule pack, scans the synthetic
// corpus held in memory (texts, a PE image, six archive formats) and checks each verdict
// and detection, then checks the SHA-256 blocklist road with a second pack that adds one
// hash entry. Nothing is read from or written to disk.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavex/archive.hpp"
#include "kavex/compile.hpp"
#include "kavex/db.hpp"
#include "kavex/rules.hpp"
#include "kavex/scan.hpp"
#include "kavex/testkit.hpp"

#include "cli.hpp"
#include "console.hpp"
#include "data/mask.hpp"
#include "data/selftest.hpp"
#include "selftest_command.hpp"

namespace kavex::cli {
namespace {

using verdict::Verdict;

// The member path the scan gives a member of the object scanned as `parent`.
std::string member_path(std::string_view parent, std::string_view member) {
  // findings_shortfalls compares this path with a finding's path for equality, so it has to be
  // spelled exactly as the scanner spells it, starting with the name that was given to scan_bytes.
  return join({parent, MEMBER_SEPARATOR, member});
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// `head` is taken by value, so a temporary such as text_bytes(...) is moved in and extended in
// place; `tail` is only read.
Bytes joined(Bytes head, ByteView tail) {
  put_bytes(head, tail);
  return head;
}

template <std::size_t N>
Bytes copy_of(const std::array<std::uint8_t, N>& sample) {
  return Bytes(sample.begin(), sample.end());
}

// `text` followed by blanks up to `width` characters (the texts here are ASCII).
std::string padded(std::string_view text, std::size_t width) {
  std::string s(text);
  // The size test also keeps the unsigned subtraction from wrapping: text longer than `width` is
  // returned whole, not cut.
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The scanner the scan command builds without options (the Scanner's defaults), minus the
// trust hook.
scan::Scanner make_scanner(const db::Database& database, const ScannerAdjustment& adjust) {
  scan::Scanner scanner(database);
  // The adjustment runs last, so it can override any default. An empty one, as cmd_selftest
  // passes, leaves the scanner as constructed.
  if (adjust) adjust(scanner);
  return scanner;
}

// The corpus texts that carry a token of the self-test pack, kept masked like the pack
// itself: the executable holds none of its patterns.
constexpr auto LOWCONF_TEXT = data::masked("harmless text KAVEX-LOWCONF-TEST-TOKEN here");
constexpr auto PE_TOKEN = data::masked("KAVEX-PE-SCOPED-TEST-TOKEN");
// Holds the same token as PE_TOKEN, so the two PE-scoped cases differ in what surrounds the token,
// not in the token itself.
constexpr auto PE_TOKEN_IN_TEXT = data::masked("plain text KAVEX-PE-SCOPED-TEST-TOKEN here");
constexpr auto WILDCARD_SAMPLE = data::masked(std::array<std::uint8_t, 12>{
    0x00, 0x51, 0x57, 0x45, 0x52, 0xAA, 0xBB, 0x54, 0x59, 0x55, 0x49, 0xFF});
// The irregular capitals are what the case-insensitive check depends on; tidying them could turn
// it into an exact match.
constexpr auto NOCASE_TEXT = data::masked("xx kAVEXnOcASEtESTtOKEN yy");

// The paths of `findings`, each once, in their order, joined by ", ".
std::string finding_paths(const std::vector<scan::Finding>& findings) {
  // The views point into `findings`, which stays unchanged for the whole call. Paths a, b, a give
  // "a, b".
  std::vector<std::string_view> seen;
  std::string out;
  for (const scan::Finding& f : findings) {
    if (std::find(seen.begin(), seen.end(), f.path) != seen.end()) continue;
    seen.push_back(f.path);
    if (!out.empty()) out += ", ";
    out += f.path;
  }
  return out;
}

// `passed` is handed in rather than worked out from the two verdicts, because a check can fail
// with the right verdict, for example when the detection sits on the wrong member.
void print_check(bool passed, std::string_view name, Verdict expected, Verdict got) {
  out(std::string("  [") + (passed ? "PASS" : "FAIL") + "] " + padded(name, SELFTEST_NAME_WIDTH) +
      " expected " + padded(verdict::display_word(expected), SELFTEST_VERDICT_WIDTH) + " got " +
      std::string(verdict::display_word(got)) + "\n");
}

// The compiled second pack: the self-test rules and one SHA-256 blocklist entry for the
// hash check's text.
Result<compile::CompileOutput> compile_hash_pack() {
  KAVEX_TRY_ASSIGN(auto parsed, rules::parse(data::SELFTEST_RULES));
  compile::CompileInput input;
  input.rules = std::move(parsed);
  // The digest is computed from the same constant that run_selftest scans later, so the entry
  // keeps matching if the text is changed.
  KAVEX_TRY_ASSIGN(const Sha256Digest check_digest, sha256(as_bytes(HASH_CHECK_TEXT)));
  input.bad_hashes.push_back(compile::BadHash{check_digest, 0, std::string(HASH_CHECK_ENTRY)});
  input.built = 0;
  input.automaton_budget = ac::AUTOMATON_BUDGET;
  input.serial = SELFTEST_SERIAL;
  return compile::compile(std::move(input));
}

}  // namespace

// Builds the cases in the order they are printed. Each one gives a name, the data, the expected
// rule, the expected member and the expected verdict. Empty braces in the rule or member place
// leave that expectation unset, and findings_shortfalls then skips it. An error comes back only
// when the zip or gzip sample cannot be built.
Result<std::vector<SelftestCase>> selftest_corpus() {
  using testkit::SAMPLE_MEMBER_NAME;
  const Bytes marker = testkit::synthetic_marker_sample();
  // The text in front puts the marker at offset 29, so the zip case also shows that it is found
  // away from the start of a member.
  const Bytes bad_bin = joined(text_bytes("padding-so-deflate-compresses"), marker);
  const testkit::ZipSampleEntry zip_entries[] = {{"safe.txt", as_bytes("nothing"), false},
                                                 {"bad.bin", bad_bin, true}};
  const testkit::TarSampleEntry tar_entries[] = {{"payload.bin", marker}};
  const std::string member(SAMPLE_MEMBER_NAME);
  const std::string gzip_member(archive::GZIP_MEMBER_NAME);

  KAVEX_TRY_ASSIGN(Bytes zip, testkit::build_zip(zip_entries));
  KAVEX_TRY_ASSIGN(Bytes gzip, testkit::build_gzip(marker));

  std::vector<SelftestCase> c;
  c.push_back({"synthetic marker", marker, "Kavex.Selftest.Marker", {}, Verdict::Infected});
  c.push_back({"EICAR test string (in memory)",
               testkit::eicar_sample(),
               "Kavex.Selftest.Eicar",
               {},
               Verdict::Infected});
  // No rule is named here, so this case is judged by its verdict alone.
  c.push_back({"low-confidence token", data::unmasked(LOWCONF_TEXT), {}, {}, Verdict::Suspicious});
  c.push_back({"PE-scoped rule inside a PE",
               joined(testkit::build_pe(), data::unmasked(PE_TOKEN)),
               "Kavex.Selftest.PeScoped",
               {},
               Verdict::Infected});
  c.push_back({"PE-scoped rule must not fire on text",
               data::unmasked(PE_TOKEN_IN_TEXT),
               {},
               {},
               Verdict::Clean});
  c.push_back({"wildcard pattern",
               data::unmasked(WILDCARD_SAMPLE),
               "Kavex.Selftest.Wildcard",
               {},
               Verdict::Infected});
  c.push_back({"case-insensitive match",
               data::unmasked(NOCASE_TEXT),
               "Kavex.Selftest.NoCase",
               {},
               Verdict::Infected});
  c.push_back({"ordinary text is clean",
               text_bytes("The quick brown fox jumps over the lazy dog.\n"),
               {},
               {},
               Verdict::Clean});
  // The first empty braces are the data: the scanner is given zero bytes and must still return a
  // Clean report.
  c.push_back({"empty file is clean", {}, {}, {}, Verdict::Clean});
  // The archive cases expect a member instead of a rule: the detection has to be reported on the
  // path inside the archive, not merely somewhere in it.
  c.push_back({"marker inside a zip", std::move(zip), {}, "bad.bin", Verdict::Infected});
  // build_gzip is given no member name, so the expected one is the archive module's own constant.
  c.push_back({"marker inside gzip", std::move(gzip), {}, gzip_member, Verdict::Infected});
  c.push_back(
      {"marker inside tar", testkit::build_tar(tar_entries), {}, "payload.bin", Verdict::Infected});
  c.push_back({"marker inside 7z", copy_of(testkit::SAMPLE_7Z), {}, member, Verdict::Infected});
  c.push_back({"marker inside cab", copy_of(testkit::SAMPLE_CAB), {}, member, Verdict::Infected});
  c.push_back({"marker inside rar", copy_of(testkit::SAMPLE_RAR), {}, member, Verdict::Infected});
  return c;
}

// Returns what the findings lack, or an empty list when they meet the case. The rule and the
// member are checked independently, so a case that expects both can yield two reasons. The overall
// verdict is left to run_selftest.
std::vector<std::string> findings_shortfalls(const SelftestCase& check,
                                             const std::vector<scan::Finding>& findings) {
  std::vector<std::string> reasons;
  if (check.expected_rule) {
    // The rule may be found on any path and with any verdict; only its name counts here.
    const bool named = std::any_of(findings.begin(), findings.end(), [&](const scan::Finding& f) {
      return f.detection.name == *check.expected_rule;
    });
    if (!named) {
      reasons.push_back("the expected rule " + *check.expected_rule + " is not among the findings");
    }
  }
  if (check.expected_member) {
    const std::string wanted = member_path(check.name, *check.expected_member);
    std::optional<Verdict> on_member;
    for (const scan::Finding& f : findings) {
      if (f.path != wanted) continue;
      on_member = f.detection.verdict;
      // One member can have several findings, and one with the expected verdict is enough. With
      // Suspicious then Infected on the same path and Infected expected, the loop stops at the
      // second and no reason is added. If none matches, the last verdict seen is the one reported.
      if (f.detection.verdict == check.expected) break;
    }
    if (!on_member) {
      reasons.push_back(findings.empty() ? "nothing was found on the expected member " + wanted
                                         : "the detection is not on the expected member " + wanted +
                                               " but on " + finding_paths(findings));
    } else if (*on_member != check.expected) {
      reasons.push_back("the expected member " + wanted + " is " +
                        std::string(verdict::display_word(*on_member)) + ", not " +
                        std::string(verdict::display_word(check.expected)));
    }
  }
  return reasons;
}

// Runs the corpus against the first pack, then the hash check against the second. A pack or corpus
// that cannot be made ends the run at once, while a failed check is only counted, so the remaining
// checks still run and print.
CommandResult run_selftest(const ScannerAdjustment& adjust) {
  out(std::string(NAME_AND_VERSION) + " self-test\n\n");

  Result<compile::CompileOutput> pack =
      compile::compile_source(data::SELFTEST_RULES, SELFTEST_SERIAL);
  if (!pack) return CommandResult::failure(error_message(pack.error()));
  out("  compiled self-test pack: " + std::to_string(pack->rules) + " rules, " +
      std::to_string(pack->atoms) + " atoms, " + std::to_string(pack->side_list) +
      " side-list\n\n");
  // The database borrows the pack's bytes and the scanner uses the database, so `pack` and
  // `database` must both outlive the scans below.
  Result<db::Database> database = db::Database::parse(pack->bytes);
  if (!database) return CommandResult::failure(error_message(database.error()));
  scan::Scanner scanner = make_scanner(*database, adjust);

  Result<std::vector<SelftestCase>> corpus = selftest_corpus();
  if (!corpus) return CommandResult::failure(error_message(corpus.error()));
  std::size_t failures = 0;
  for (const SelftestCase& check : *corpus) {
    // The case's name serves as the scanned path, which is why findings_shortfalls can build
    // member paths from it.
    const scan::FileReport report =
        scanner.scan_bytes(check.data, check.name, verdict::Attestation::Unattested);
    const Verdict got = report.worst_verdict();
    const std::vector<scan::Finding> findings = report.findings();
    const std::vector<std::string> shortfalls = findings_shortfalls(check, findings);
    // Both halves are needed: a zip can come out Infected while its finding lies on a member other
    // than bad.bin.
    const bool passed = got == check.expected && shortfalls.empty();
    if (!passed) ++failures;
    print_check(passed, check.name, check.expected, got);
    if (passed) continue;
    // With the right verdict the line alone reads as a pass; say what the findings lack.
    if (got == check.expected) {
      for (const std::string& reason : shortfalls) {
        out("         reason: " + printable(reason) + "\n");
      }
    }
    for (const scan::Finding& f : findings) {
      out("         finding: " + printable(f.path) + " -> " + printable(f.detection.name) + " (" +
          std::string(verdict::display_word(f.detection.authority)) + ")\n");
    }
  }

  Result<compile::CompileOutput> hash_pack = compile_hash_pack();
  if (!hash_pack) return CommandResult::failure(error_message(hash_pack.error()));
  Result<db::Database> hash_database = db::Database::parse(hash_pack->bytes);
  if (!hash_database) return CommandResult::failure(error_message(hash_database.error()));
  scan::Scanner hash_scanner = make_scanner(*hash_database, adjust);
  const scan::FileReport report = hash_scanner.scan_bytes(
      as_bytes(HASH_CHECK_TEXT), HASH_CHECK_PATH, verdict::Attestation::Unattested);
  // The authority is checked as well as the verdict, since an Infected result from a pattern rule
  // would say nothing about the blocklist.
  const bool hash_passed = report.detection.verdict == Verdict::Infected &&
                           report.detection.authority == verdict::Authority::HashBlocklist;
  if (!hash_passed) ++failures;
  // If only the authority is wrong, this line reads FAIL with the same word for expected and got.
  print_check(hash_passed, HASH_CHECK_LABEL, Verdict::Infected, report.detection.verdict);

  if (failures == 0) {
    // The total is a constant, not a count made here. The corpus has 15 cases and the hash check
    // makes 16, so adding or removing a case means updating SELFTEST_CHECKS too.
    out("\nAll " + std::to_string(SELFTEST_CHECKS) +
        " checks passed. This build detects its test corpus correctly.\n");
    return CommandResult::status(EXIT_CLEAN);
  }
  // This counts failed checks, not reasons: a case with two shortfalls adds one.
  out("\n" + std::to_string(failures) + " check(s) FAILED. Do not rely on this build.\n");
  return CommandResult::status(EXIT_ERROR);
}

CommandResult cmd_selftest() { return run_selftest({}); }

}  // namespace kavex::cli
