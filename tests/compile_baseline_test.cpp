// The built-in baseline: the image embedded at build time, its layout and metadata, that
// compiling its source again gives the same bytes, and what it detects.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavex/compile.hpp"
#include "kavex/db.hpp"
#include "kavex/filetype.hpp"
#include "kavex/sigvm.hpp"

#include "data/baseline.hpp"
#include "support/test_support.hpp"

namespace kavex {
namespace {

using db::SectionKind;

// Reads the rule source from the source tree at run time, while the image it is compared with was
// embedded at build time. The test therefore needs KAVEX_SOURCE_DIR to exist where it runs. The
// copy into Bytes gives the caller its own buffer, because the view made by as_bytes ends with the
// local string.
Bytes baseline_source() {
  const std::string text = testing::read_file(KAVEX_SOURCE_DIR "/data/baseline.kavex");
  const ByteView v = as_bytes(text);
  return Bytes(v.begin(), v.end());
}

// Copies the built-in constant into an owned buffer so that it has the same type as the compiler's
// output and the two compare byte for byte.
Bytes embedded() {
  return Bytes(data::BUILTIN_BASELINE_DB.begin(), data::BUILTIN_BASELINE_DB.end());
}

// The match state a scan would build: automaton hits, and every occurrence of each
// side-list atom.
sigvm::HitState match_state(const db::Database& database, ByteView data) {
  sigvm::HitState state;
  // The bit set is sized to the pattern count before the first set_bit, for both the automaton
  // hits and the side list below.
  state.reset(static_cast<std::uint32_t>(database.pattern_count()));
  const auto automaton = database.automaton();
  if (automaton) {
    // The scan reports where an atom ends, one past its last byte, so subtracting the atom length
    // gives its start: a 5-byte atom that ends at 8 is recorded at 3. The side-list loop records
    // starts too, so both kinds of hit mean the same. The offset is that of the atom, which need
    // not be the first byte of the pattern.
    automaton->scan(data, [&](std::uint64_t end, std::uint32_t atom) {
      const auto p = database.atom_pattern(atom);
      const auto rec = p ? database.pattern(*p) : std::nullopt;
      if (rec) {
        state.set_bit(*p);
        state.hits.push_back({*p, end - rec->atom_len});
      }
      return true;
    });
  }
  const ByteView pool = *database.section(SectionKind::PatternBytes);
  for (std::uint64_t i = 0; i < database.side_list_count(); ++i) {
    const auto e = *database.side_entry(i);
    const ByteView atom = pool.subspan(e.atom_pool_off, e.atom_len);
    // The search resumes one byte after the last hit and not after the whole atom, so overlapping
    // occurrences count: "aa" in "aaa" is found at 0 and at 1.
    for (auto it = std::search(data.begin(), data.end(), atom.begin(), atom.end());
         it != data.end(); it = std::search(it + 1, data.end(), atom.begin(), atom.end())) {
      state.set_bit(e.pattern);
      state.hits.push_back({e.pattern, static_cast<std::uint64_t>(it - data.begin())});
    }
  }
  // Hits come first in automaton order and then one side-list entry at a time, so the list is out
  // of order until this call. It must run after the last push_back and before the state goes to
  // the evaluator.
  state.sort_hits();
  return state;
}

// The names of the rules that fire on `data` typed as `file_type`, in rule order.
std::vector<std::string> fired(const db::Database& database, std::string_view text,
                               std::uint32_t file_type) {
  const ByteView data = as_bytes(text);
  const sigvm::HitState state = match_state(database, data);
  // The view's length doubles as the file size that conditions compare with. The null pointer
  // means that no PE facts are given, so a rule that asks for them cannot fire here even when its
  // "MZ" string matches.
  const sigvm::EvalCtx ctx{data, state, database, data.size(), 0, nullptr, file_type};
  const ByteView code = *database.section(SectionKind::Code);
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < database.rule_count(); ++i) {
    const auto rule = *database.rule(i);
    // A mask of 0 lets a rule run on every type, which is how the marker rule fires on an unknown
    // file. Any other mask needs one bit in common with the file's type, so 0x110 runs when either
    // of its two types is set. The test is made here, before the program runs, since the bytecode
    // does not repeat it.
    if (rule.filetype != 0 && (rule.filetype & file_type) == 0) continue;
    if (sigvm::run(code.subspan(rule.code_off, rule.code_len), ctx)) {
      out.emplace_back(database.name(rule.name_off));
    }
  }
  return out;
}

// The doubled backslash is one byte in the string, which makes it 68 bytes long, well under the
// 1024 that the rule allows.
constexpr std::string_view EICAR =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

TEST(Baseline, EmbeddedImageIsWhatTheCompilerMakesFromTheSource) {
  const Bytes source = baseline_source();
  auto first = data::compile_baseline(source);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = data::compile_baseline(source);
  ASSERT_TRUE(second.has_value());
  // Two compilations in one process must agree first, which separates an unstable compiler from an
  // embedded image that merely differs from the source. A change to the baseline source or to the
  // image format also changes the counts below.
  EXPECT_EQ(first->bytes, second->bytes);
  EXPECT_EQ(first->bytes, embedded());

  EXPECT_EQ(first->rules, 10u);
  // Each pattern is found in exactly one way: 406 through the automaton and 2 through the side
  // list make 408.
  EXPECT_EQ(first->patterns, 408u);
  EXPECT_EQ(first->atoms, 406u);
  EXPECT_EQ(first->side_list, 2u);
  EXPECT_EQ(first->automaton_states, 713u);
  EXPECT_EQ(first->sha256_hashes + first->md5_hashes + first->good_hashes, 0u);
  EXPECT_EQ(first->warnings,
            (std::vector<std::string>{
                "rule Pe.Anomaly.PackedNoImports: string $mz (MZ) is too common to be an "
                "automaton atom; demoted to the side list",
                "rule Pe.Anomaly.StructurallyBroken: string $mz (MZ) is too common to be an "
                "automaton atom; demoted to the side list"}));
}

TEST(Baseline, LayoutHeaderAndMetadata) {
  // The Database borrows the image, so this copy has to live as long as the Database is used.
  const Bytes image = embedded();
  ASSERT_EQ(image.size(), 44'864u);
  ASSERT_TRUE(db::verify_content_hash(image).has_value());
  auto parsed = db::Database::parse(image);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  const db::Database& database = *parsed;
  EXPECT_EQ(database.serial(), 1u);
  // The build time is fixed at zero, because a clock value would make each compilation differ and
  // break the byte comparison in the test above.
  EXPECT_EQ(database.built(), 0u);

  struct Expect {
    std::uint32_t kind;
    std::uint64_t length;
    std::uint64_t count;
  };
  // Columns are the raw section number, the length in bytes and the entry count. Record sections
  // show their record size as length over count: 9,792 / 408 is 24 bytes per pattern and 320 / 10
  // is 32 per rule. Byte sections count each byte as an entry. The lengths add up to 43,712, which
  // leaves 1,152 of the 44,864 bytes outside the sections.
  const Expect table[] = {
      {1, 0, 0},         {2, 0, 0},      {3, 14'532, 14'532}, {4, 2'992, 2'992}, {5, 9'792, 408},
      {6, 9'856, 9'856}, {7, 320, 10},   {8, 2'516, 2'516},   {9, 275, 275},     {10, 48, 2},
      {11, 218, 218},    {12, 513, 513}, {13, 513, 513},      {14, 1'624, 406},  {15, 0, 0},
      {16, 513, 513},    {17, 0, 0},     {18, 0, 0},
  };
  for (const Expect& e : table) {
    SCOPED_TRACE("kind " + std::to_string(e.kind));
    const auto info = database.section_info(static_cast<SectionKind>(e.kind));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->length, e.length);
    EXPECT_EQ(info->count, e.count);
  }

  const ByteView automaton = *database.section(SectionKind::Automaton);
  // The atoms make a trie of 713 nodes over 50 byte values, packed without a gap.
  EXPECT_EQ(read_u32(automaton, 0), 713u);
  EXPECT_EQ(read_u32(automaton, 4), 50u);  // byte classes
  for (SectionKind sieve :
       {SectionKind::BadSha256Sieve, SectionKind::GoodSha256Sieve, SectionKind::BadMd5Sieve}) {
    // A width of 12 agrees with the 513 bytes in the table: one width byte, then 2^12 bits in 512
    // bytes. The sieves have this size even though their hash lists are empty.
    EXPECT_EQ((*database.section(sieve))[0], 12);  // width
  }

  // The JSON library keeps object keys sorted, so the text can be compared as a whole. The counts
  // repeat those in the compiler's output.
  EXPECT_EQ(as_text(*database.section(SectionKind::Meta)),
            R"({"atoms":406,"bad_hashes":0,"bad_md5":0,"good_hashes":0,)"
            R"("note":"compiled into the executable; update from the signature channel for )"
            R"(full coverage","patterns":408,"rules":10,"serial":1,"side_list":2,)"
            R"("source":"baseline"})");
  EXPECT_EQ(database.meta()->at("source"), "baseline");
}

TEST(Baseline, RuleRecordsAndCode) {
  auto parsed = db::Database::parse(data::BUILTIN_BASELINE_DB);
  ASSERT_TRUE(parsed.has_value());
  const db::Database& database = *parsed;
  struct Expect {
    std::string_view name;
    std::uint8_t confidence;
    std::uint8_t severity;
    std::uint32_t filetype;
  };
  // Records keep the order of the rules in the source, so the index used below to pick a listing
  // is the position in this table.
  const Expect rules[] = {
      {"Kavex.Test.Eicar", 1, 1, 0},
      {"Kavex.Test.Marker", 1, 1, 0},
      {"Script.Downloader.PowerShellCradle", 0, 6, 0x110},
      {"Script.Obfuscation.EncodedPowerShell", 0, 6, 0x110},
      {"Script.Dropper.WScriptShell", 0, 5, 0x110},
      {"Script.Dropper.CertutilAbuse", 0, 6, 0x110},
      {"Pe.Anomaly.PackedNoImports", 0, 4, 0x2},
      {"Pe.Anomaly.StructurallyBroken", 0, 4, 0x2},
      {"Doc.Macro.AutoExecShell", 0, 6, 0x160},
      {"Behaviour.ShadowCopyDeletion", 0, 8, 0},
  };
  // This has to stop the test on a mismatch, because the loop dereferences a record for each
  // expected row.
  ASSERT_EQ(database.rule_count(), std::size(rules));
  for (std::size_t i = 0; i < std::size(rules); ++i) {
    SCOPED_TRACE(rules[i].name);
    const auto rec = *database.rule(i);
    EXPECT_EQ(database.name(rec.name_off), rules[i].name);
    EXPECT_EQ(rec.confidence, rules[i].confidence);
    EXPECT_EQ(rec.severity, rules[i].severity);
    EXPECT_EQ(rec.filetype, rules[i].filetype);
  }

  const ByteView code = *database.section(SectionKind::Code);
  // A rule's program is a slice of the shared code section, cut out by the offset and length in
  // its record.
  const auto listing = [&](std::uint64_t i) {
    const auto rec = *database.rule(i);
    return sigvm::disassemble(code.subspan(rec.code_off, rec.code_len));
  };
  EXPECT_EQ(listing(0), "Match 0\nFileSize\nPush 1024\nLt\nAnd\nHalt\n");
  // Match takes 5 bytes, Push takes 9, and FileSize, Lt, And and Halt take one each: 5 + 9 + 4 =
  // 18.
  EXPECT_EQ(database.rule(0)->code_len, 18u);
  EXPECT_EQ(listing(1), "Match 1\nHalt\n");
  // Pattern 238 is this rule's "MZ" string, the same number that the first side-list entry is
  // checked for below. Entropy is held in thousandths, so 7500 stands for 7.5.
  EXPECT_EQ(listing(6),
            "MatchAt 238 0\nIsPe\nAnd\nPeMaxExecEntropy\nPush 7500\nGt\nAnd\nPeSections\n"
            "Push 4\nLt\nAnd\nHalt\n");
  // Only the tail is compared, which leaves the number of this rule's own "MZ" pattern out of the
  // expectation.
  EXPECT_TRUE(listing(7).ends_with("PeAnomalies\nPush 1\nGt\nAnd\nHalt\n"));

  // The "MZ" strings: side-list patterns of two bytes without an anchor.
  for (std::uint64_t i = 0; i < 2; ++i) {
    const auto e = *database.side_entry(i);
    EXPECT_EQ(e.atom_len, 2u);
    EXPECT_EQ(e.no_anchor, 1u);
    EXPECT_EQ(database.pattern(e.pattern)->atom, db::NO_ATOM);
  }
  EXPECT_EQ(database.side_entry(0)->pattern, 238u);
}

TEST(Baseline, Detections) {
  auto parsed = db::Database::parse(data::BUILTIN_BASELINE_DB);
  ASSERT_TRUE(parsed.has_value());
  const db::Database& database = *parsed;
  using V = std::vector<std::string>;
  // Padding to exactly 1024 bytes tests the strict comparison: the string still matches, but 1024
  // < 1024 is false and the rule stays silent. One byte less would fire.
  const std::string padded = std::string(EICAR) + std::string(1024 - EICAR.size(), ' ');
  // The 300 leading bytes show that the marker rule is not tied to the start of the file.
  const std::string marker =
      std::string(300, 'x') + "KAVEX-AV-TEST-SYNTHETIC-MARKER-NOT-MALWARE-v1" + "\n";
  const std::uint32_t script_text = FileType::Script | FileType::Text;
  struct Case {
    std::string_view what;
    std::string data;
    std::uint32_t type;
    V fires;
  };
  const Case cases[] = {
      {"EICAR", std::string(EICAR), FileType::Text, V{"Kavex.Test.Eicar"}},
      {"EICAR padded to 1024 bytes", padded, FileType::Text, V{}},
      {"marker in an unknown file", marker, FileType::Unknown, V{"Kavex.Test.Marker"}},
      {"cradle in mixed case", "$x = iEx(New-Object Net.WebClient).dOWNLOADsTRING('u')",
       script_text, V{"Script.Downloader.PowerShellCradle"}},
      {"cradle as a PE is outside the rule's types", "IEX( DownloadString", FileType::Pe, V{}},
      {"IEX( alone", "iex(1+1)", script_text, V{}},
      {"shadow copies", "VSSADMIN.exe Delete Shadows /all /quiet", FileType::Unknown,
       V{"Behaviour.ShadowCopyDeletion"}},
      {"MZ without PE facts", "MZ\x90 certainly not a PE", FileType::Pe, V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole list is compared, so an extra rule that fires fails the case as surely as a
    // missing one.
    EXPECT_EQ(fired(database, c.data, c.type), c.fires);
  }
}

}  // namespace
}  // namespace kavex
