// The rule compiler: atom choice, case variants, the side list and its anchors, string
// errors and their order, hash lists, metadata and reproducible images.

#include "kavex/compile.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavex/db.hpp"
#include "kavex/hashlist.hpp"

namespace kavex {
namespace {

using namespace std::string_literals;
using db::SectionKind;

// A compiled image kept together with the Database that borrows it.
struct Compiled {
  // The output owns the image bytes that the Database points into. It is declared first so that it
  // is destroyed last.
  compile::CompileOutput out;
  std::optional<db::Database> database;
};

// Returns null after recording a failure when the source does not compile, so callers assert on
// the pointer before using it. The object lives on the heap and is handed over by pointer, which
// leaves the image and its Database where they are.
std::unique_ptr<Compiled> compile_text(std::string_view text) {
  auto out = compile::compile_source(text, 7);
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  if (!out) return nullptr;
  auto c = std::make_unique<Compiled>();
  c->out = std::move(*out);
  // Parsing comes after the move and reads the bytes in their final place, so that the Database
  // does not borrow from the local result.
  auto parsed = db::Database::parse(c->out.bytes);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
  c->database.emplace(std::move(*parsed));
  return c;
}

std::string hex(ByteView bytes) { return to_hex(bytes); }

// One line per pattern record and per side-list entry:
//   "p<i> atom <id> <pool bytes at the atom> @<atom_off>/<len>[ mask <hex>]"
//   "p<i> side @<atom_off>/<len>[ mask <hex>]: <atom hex> anchor <hex>@<off>" (or "no anchor")
std::string describe(const db::Database& database) {
  const ByteView pool = *database.section(SectionKind::PatternBytes);
  // Side-list entries form a table of their own and name their pattern by number. Their text is
  // collected under that number first, so the second loop can print patterns in order with the
  // matching entry attached.
  std::vector<std::string> side_lines(database.pattern_count());
  for (std::uint64_t i = 0; i < database.side_list_count(); ++i) {
    const auto e = *database.side_entry(i);
    std::string line = ": " + hex(pool.subspan(e.atom_pool_off, e.atom_len));
    line += e.no_anchor != 0 ? " no anchor"
                             : " anchor " + hex(e.anchor) + "@" + std::to_string(e.anchor_off);
    // The checked access makes an entry with a pattern number out of range fail the test with an
    // exception instead of writing outside the vector.
    side_lines.at(e.pattern) = line;
  }
  std::string out;
  for (std::uint64_t i = 0; i < database.pattern_count(); ++i) {
    const auto p = *database.pattern(i);
    out += "p" + std::to_string(i);
    if (p.atom == db::NO_ATOM) {
      out += " side";
    } else {
      // The atom is shown from the stored pattern text, not from the automaton, so all case
      // variants of one string print the same bytes and differ only in their numbers.
      out += " atom " + std::to_string(p.atom) + " " +
             hex(pool.subspan(p.pool_off + p.atom_off, p.atom_len));
    }
    out += " @" + std::to_string(p.atom_off) + "/" + std::to_string(p.len);
    // The mask lies in the pool directly after the pattern bytes and has the same length. A mask
    // byte of ff compares the whole byte, df ignores the bit that separates upper from lower case
    // ASCII letters, 00 accepts anything, and f0 checks only the high half, as for 4?.
    if (p.has_mask()) out += " mask " + hex(pool.subspan(p.pool_off + p.len, p.len));
    out += side_lines[i] + "\n";
  }
  return out;
}

std::string one_string_rule(std::string_view def) {
  return "rule r {\n strings:\n  " + std::string(def) + "\n condition:\n  any of them\n}\n";
}

TEST(AtomPlanning, PatternsAtomsAndSideList) {
  struct Case {
    std::string_view def;
    std::string expected;
    std::vector<std::string> warnings;
  };
  const std::string too_common = " is too common to be an automaton atom; demoted to the side list";
  const Case cases[] = {
      {"$a = \"MZ\"", "p0 side @0/2: 4d5a no anchor\n", {"rule r: string $a (MZ)" + too_common}},
      {"$a = { 50 45 00 00 }",
       "p0 side @0/4: 50450000 anchor 50450000@0\n",
       {"rule r: string $a (PE\0\0)"s + too_common}},
      {"$a = \"https://x\"", "p0 atom 0 68747470733a2f2f78 @0/9\n", {}},
      {"$a = \"https://\"",
       "p0 side @0/8: 68747470733a2f2f anchor 7470733a@2\n",
       {"rule r: string $a (https://)" + too_common}},
      {"$a = \"<?xml\"",
       "p0 side @0/5: 3c3f786d6c anchor 3c3f786d@0\n",
       {"rule r: string $a (<?xml)" + too_common}},
      {"$a = \"aaaaaaa\"",
       "p0 side @0/7: 61616161616161 anchor 61616161@0\n",
       {"rule r: string $a (aaaaaaa)" + too_common}},
      {"$a = \"aaaaaaaa\"", "p0 atom 0 6161616161616161 @0/8\n", {}},
      {"$a = \"ab\\xff\"",
       "p0 side @0/3: 6162ff no anchor\n",
       {"rule r: string $a (ab\xEF\xBF\xBD)" + too_common}},
      {"$a = \"1234abc\" nocase", "p0 atom 0 31323334 @0/7 mask ffffffffdfdfdf\n", {}},
      {"$a = \"ab12345cd\" nocase", "p0 atom 0 3132333435 @2/9 mask dfdfffffffffffdfdf\n", {}},
      // Case variants pass the common-atom test: a prefix of padding is spelled past it,
      // and a string that has no other window sends its common spelling to the side list.
      // (Atoms show the text as written; the automaton holds the spellings.)
      {"$a = { 00 00 00 00 61 62 63 64 } nocase",
       "p0 atom 0 00000061 @1/8 mask ffffffffdfdfdfdf\np1 atom 1 00000061 @1/8 mask "
       "ffffffffdfdfdfdf\n",
       {}},
      {"$a = \"    ab\" nocase",
       "p0 atom 0 20202061 @1/6 mask ffffffffdfdf\np1 atom 1 20202061 @1/6 mask ffffffffdfdf\n",
       {}},
      {"$a = \"%pdf-\" nocase",
       "p0 atom 0 7064662d @1/5 mask ffdfdfdfff\np1 atom 1 7064662d @1/5 mask ffdfdfdfff\n"
       "p2 atom 2 7064662d @1/5 mask ffdfdfdfff\np3 atom 3 7064662d @1/5 mask ffdfdfdfff\n"
       "p4 atom 4 7064662d @1/5 mask ffdfdfdfff\np5 atom 5 7064662d @1/5 mask ffdfdfdfff\n"
       "p6 atom 6 7064662d @1/5 mask ffdfdfdfff\np7 atom 7 7064662d @1/5 mask ffdfdfdfff\n",
       {}},
      {"$a = { 00 00 00 00 } nocase",
       "p0 side @0/4 mask ffffffff: 00000000 anchor 00000000@0\n",
       {"rule r: string $a (\0\0\0\0)"s + too_common}},
      {"$a = \"%pdf\" nocase",
       "p0 atom 0 25706466 @0/4 mask ffdfdfdf\np1 atom 1 25706466 @0/4 mask ffdfdfdf\n"
       "p2 atom 2 25706466 @0/4 mask ffdfdfdf\np3 atom 3 25706466 @0/4 mask ffdfdfdf\n"
       "p4 atom 4 25706466 @0/4 mask ffdfdfdf\np5 atom 5 25706466 @0/4 mask ffdfdfdf\n"
       "p6 atom 6 25706466 @0/4 mask ffdfdfdf\np7 side @0/4 mask ffdfdfdf: 25504446 anchor "
       "25504446@0\n",
       {"rule r: string $a (%pdf)" + too_common}},
      {"$a = \"ab\" nocase",
       "p0 side @0/2 mask dfdf: 6162 no anchor\np1 side @0/2 mask dfdf: 4162 no anchor\n"
       "p2 side @0/2 mask dfdf: 6142 no anchor\np3 side @0/2 mask dfdf: 4142 no anchor\n",
       {}},
      {"$a = { 51 57 45 52 ?? ?? 54 59 55 49 }",
       "p0 atom 0 51574552 @0/10 mask ffffffff0000ffffffff\n",
       {}},
      {"$a = { 4D 5A ?? ?? 50 45 00 00 }",
       "p0 side @4/8 mask ffff0000ffffffff: 50450000 anchor 50450000@0\n",
       {"rule r: string $a anchors on only 4 exact byte(s); demoted to the side list"}},
      {"$a = { 41 42 ?? 43 }",
       "p0 side @0/4 mask ffff00ff: 4142 no anchor\n",
       {"rule r: string $a anchors on only 2 exact byte(s); demoted to the side list"}},
      // Every window scores below zero: the anchor stays at the start.
      {"$a = { 00 00 00 00 00 ?? 01 }",
       "p0 side @0/7 mask ffffffffff00ff: 0000000000 anchor 00000000@0\n",
       {"rule r: string $a anchors on only 5 exact byte(s); demoted to the side list"}},
      {"$a = { 4? 42 43 44 45 }", "p0 atom 0 42434445 @1/5 mask f0ffffffff\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def);
    const auto compiled = compile_text(one_string_rule(c.def));
    ASSERT_NE(compiled, nullptr);
    EXPECT_EQ(describe(*compiled->database), c.expected);
    // The warnings are compared as a full list, so an unexpected one fails too. The "ab" nocase
    // case puts four patterns on the side list and gives no warning.
    EXPECT_EQ(compiled->out.warnings, c.warnings);
  }
}

// The variants of a case-insensitive prefix are numbered by which letters are upper case:
// bit j of the variant number upper-cases the j-th letter.
TEST(AtomPlanning, CaseVariantsInVariantOrder) {
  // Four letters in "Invo" give 16 spellings and the three in "IEX(" give 8, hence 24 patterns,
  // each with an atom of its own.
  const auto compiled =
      compile_text(one_string_rule("$a = \"Invoke-Expression\" nocase\n  $b = \"IEX(\" nocase"));
  ASSERT_NE(compiled, nullptr);
  const db::Database& database = *compiled->database;
  EXPECT_EQ(compiled->out.patterns, 24u);
  EXPECT_EQ(compiled->out.atoms, 24u);
  EXPECT_TRUE(compiled->out.warnings.empty());
  const ByteView pool = *database.section(SectionKind::PatternBytes);
  const auto automaton = *database.automaton();
  for (std::uint32_t k = 0; k < 16; ++k) {
    SCOPED_TRACE(k);
    const auto p = *database.pattern(k);
    EXPECT_EQ(p.atom, k);
    EXPECT_EQ(p.atom_off, 0);
    EXPECT_EQ(p.atom_len, 4);
    // Each variant stores the text exactly as the rule wrote it. Only the atom in the automaton
    // carries the spelling, and the mask lets the rest of the string match in either case.
    EXPECT_EQ(as_text(pool.subspan(p.pool_off, p.len)), "Invoke-Expression");
    EXPECT_EQ(hex(pool.subspan(p.pool_off + p.len, p.len)), "dfdfdfdfdfdfffdfdfdfdfdfdfdfdfdfdf");
    std::string spelling = "invo";
    // For k = 5, bits 0 and 2 are set, so the first and third letters are raised and the spelling
    // is "InVo".
    for (std::size_t j = 0; j < 4; ++j) {
      if ((k >> j) & 1) spelling[j] = static_cast<char>(spelling[j] - ('a' - 'A'));
    }
    std::vector<std::uint32_t> seen;
    automaton.scan(as_bytes(spelling), [&](std::uint64_t, std::uint32_t id) {
      seen.push_back(id);
      return true;
    });
    // The scan must report this variant and nothing else. A second number would mean that two
    // variants share a spelling, and one occurrence in a file would then count twice for #a.
    EXPECT_EQ(seen, std::vector<std::uint32_t>{k}) << spelling;
  }
  // IEX( has three letters in its prefix: eight variants, the parenthesis exact.
  for (std::uint32_t k = 16; k < 24; ++k) {
    EXPECT_EQ(database.pattern(k)->atom, k);
    // The atom number must also lead back to its pattern, which is the direction a scan uses to
    // turn a hit into a pattern.
    EXPECT_EQ(database.atom_pattern(k), k);
  }
}

TEST(AtomPlanning, CommonAtoms) {
  struct Case {
    std::string bytes;
    bool common;
  };
  const Case cases[] = {
      {"PE\0\0"s, true},
      {"\x7F"
       "ELF",
       true},
      {"PK\x03\x04", true},
      {"%PDF", true},
      {"\0\0\0\0"s, true},
      {"\xFF\xFF\xFF\xFF", true},
      {"    ", true},
      {"\r\n\r\n", true},
      {"<?xml", true},
      {"http://", true},
      {"https://", true},
      {"", true},
      {"x", true},
      {"zzzzzzz", true},
      {"zzzzzzzz", false},
      {"https://x", false},
      {"http:/", false},
      {"PE\0\x01"s, false},
      {"%pdf", false},
      {"<?xm", false},
      {"MZ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(as_bytes(c.bytes)));
    EXPECT_EQ(compile::is_common_atom(as_bytes(c.bytes)), c.common);
  }
}

TEST(CompileErrors, StringErrorsOnTheStringsLine) {
  struct Case {
    std::string def;
    std::string expected;
  };
  // A pattern may be at most 65,535 bytes long, so this text is one byte over.
  const std::string long_text(65'536, 'q');
  const Case cases[] = {
      {"$a = \"A\"",
       "rule syntax error on line 3: string $a in rule r is only 1 byte(s); at least 2 are "
       "required to anchor a signature"},
      {"$a = { 41 }",
       "rule syntax error on line 3: string $a in rule r is only 1 byte(s); at least 2 are "
       "required to anchor a signature"},
      {"$a = \"a\" nocase",
       "rule syntax error on line 3: string $a in rule r is too short for a case-insensitive "
       "signature"},
      {"$a = { 41 ?? 42 }",
       "rule syntax error on line 3: string $a in rule r has no exact run of at least 2 bytes; "
       "it cannot be anchored. Add more literal bytes or split the pattern."},
      {"$a = \"" + long_text + "\"",
       "rule syntax error on line 3: string $a in rule r is 65536 bytes; at most 65535 are "
       "allowed"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 20 characters so that the 65,536-byte case does not flood the output.
    SCOPED_TRACE(c.def.substr(0, 20));
    auto out = compile::compile_source(one_string_rule(c.def), 1);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), Error::Kind::RuleSyntax);
    EXPECT_EQ(out.error().to_string(), c.expected);
  }
  // Dropping one character gives the longest string that is allowed, and its full length must
  // survive in the record.
  const auto longest = compile_text(one_string_rule("$a = \"" + long_text.substr(1) + "\""));
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(longest->database->pattern(0)->len, 65'535);
}

// Each string needs its own name but may repeat the same bytes. Every "MZ" takes one side-list
// entry, because equal strings are not merged.
std::string side_list_rules(std::size_t entries) {
  std::string text = "rule many {\n strings:\n";
  for (std::size_t i = 0; i < entries; ++i) text += "  $s" + std::to_string(i) + " = \"MZ\"\n";
  return text + " condition:\n  any of them\n}\n";
}

// The cap itself is allowed and one more entry is refused. Each demoted string also brings its own
// warning, so 512 entries give 512 warnings.
TEST(CompileErrors, SideListCap) {
  const auto full = compile_text(side_list_rules(compile::SIDE_LIST_CAP));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->out.side_list, 512u);
  EXPECT_EQ(full->out.warnings.size(), 512u);

  auto over = compile::compile_source(side_list_rules(compile::SIDE_LIST_CAP + 1), 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), Error::Kind::Limit);
  EXPECT_EQ(over.error().to_string(),
            "limit reached: Boyer-Moore side list holds 513 signatures, over the cap of 512. The "
            "side list is a bounded escape hatch, not a second engine: fix atom selection in the "
            "offending rules.");
}

// String errors of any rule come before the side-list cap, which comes before condition
// errors, which come before the automaton budget.
TEST(CompileErrors, OrderOfReporting) {
  const std::string no_strings = "rule empty {\n condition:\n  all of them\n}\n";
  const std::string bad_string = "rule late {\n strings:\n  $x = \"y\"\n condition:\n  $x\n}\n";
  struct Case {
    std::string_view what;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"string error of a later rule first", no_strings + bad_string,
       "rule syntax error on line 7: string $x in rule late is only 1 byte(s); at least 2 are "
       "required to anchor a signature"},
      {"side list before conditions", no_strings + side_list_rules(513),
       "limit reached: Boyer-Moore side list holds 513 signatures, over the cap of 512. The "
       "side list is a bounded escape hatch, not a second engine: fix atom selection in the "
       "offending rules."},
      {"condition error on the rule's line", "\n\n" + no_strings,
       "rule syntax error on line 3: rule empty uses 'of them' but declares no strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = compile::compile_source(c.text, 1);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string(), c.expected);
  }

  auto parsed = rules::parse(no_strings + one_string_rule("$a = \"abcdef\""));
  ASSERT_TRUE(parsed.has_value());
  compile::CompileInput input;
  input.rules = std::move(*parsed);
  // The budget is too small for this input and the first rule's condition is wrong as well, so the
  // kind of error shows which of the two is reported first.
  input.automaton_budget = 20 * 127;
  auto out = compile::compile(std::move(input));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), Error::Kind::RuleSyntax);

  // The same string and budget without the faulty rule must give the automaton error, which proves
  // that the budget really was exceeded in the compilation above. The 2,540 are 127 times 20, and
  // the automaton asks for 128 states.
  parsed = rules::parse(one_string_rule("$a = \"abcdef\""));
  ASSERT_TRUE(parsed.has_value());
  // The earlier compile call consumed this input, so it is put back to its defaults before it is
  // filled again.
  input = {};
  input.rules = std::move(*parsed);
  input.automaton_budget = 20 * 127;
  out = compile::compile(std::move(input));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(),
            "automaton needs 128 states, budget is 2540; demote rare atoms to the side list");
}

TEST(CompileRecords, RuleRecordsAndStringMaps) {
  const auto compiled = compile_text(
      "rule none { meta: severity = 9 confidence = high filetype = pe, elf condition: true }\n"
      "rule two { strings: $b = \"bcde\" $a = \"MZ\" $c = \"xyz\" nocase condition: $a or $b }\n"
      "rule none { condition: filesize > 1 }\n");
  ASSERT_NE(compiled, nullptr);
  const db::Database& database = *compiled->database;
  const auto r0 = *database.rule(0);
  // A rule without strings takes no pattern numbers, so the next rule starts at 0 as well. The
  // count, not the first number, tells whether a rule has patterns.
  EXPECT_EQ(r0.first_pattern, 0u);
  EXPECT_EQ(r0.pattern_count, 0u);
  EXPECT_EQ(r0.severity, 9);
  EXPECT_EQ(r0.confidence, 1);
  // The listed types are combined as bits: pe is 0x2 and elf is 0x4.
  EXPECT_EQ(r0.filetype, 0x6u);
  EXPECT_EQ(database.name(r0.name_off), "none");
  const auto r1 = *database.rule(1);
  EXPECT_EQ(r1.first_pattern, 0u);
  EXPECT_EQ(r1.pattern_count, 10u);  // bcde, MZ and eight spellings of xyz
  // Programs follow each other in the code section without a gap, in rule order.
  EXPECT_EQ(r1.code_off, r0.code_len);
  // Two rules with one name stay separate records and share only the stored text.
  EXPECT_EQ(database.rule(2)->name_off, r0.name_off);
  // The last of the ten patterns must point back to the second rule, since the rule after it has
  // no strings.
  EXPECT_EQ(database.pattern(9)->rule, 1u);
  EXPECT_EQ(compiled->out.rules, 3u);
  EXPECT_EQ(compiled->out.patterns, 10u);
  EXPECT_EQ(compiled->out.atoms, 1u);
  EXPECT_EQ(compiled->out.side_list, 9u);  // MZ, and xyz is shorter than an atom
  // Patterns are numbered in the order the strings are declared, so "bcde" is pattern 0 and also
  // holds the only atom, although $a sorts before $b.
  EXPECT_EQ(database.atom_pattern(0), 0u);
}

// 64 equal hex digits make a digest of 32 equal bytes, so 'a' stands for 0xaa throughout.
std::string digest_line(char fill, std::string_view name) {
  return std::string(64, fill) + " " + std::string(name) + "\n";
}

TEST(CompileHashLists, ReadersFeedTheListsAndDuplicatesCountTwice) {
  // Of the four lines, "bogus" is counted as skipped and the digest without a name takes the
  // default given as the second argument. The repeated digest is kept twice at this stage.
  const auto bad =
      compile::read_sha256_list(digest_line('a', "Evil.A") + digest_line('a', "Evil.Again") +
                                    "bogus\n" + std::string(64, 'b') + "\n",
                                "Malware.Feed.Generic");
  ASSERT_EQ(bad.entries.size(), 3u);
  EXPECT_EQ(bad.skipped, 1u);
  const auto good = compile::read_sha256_list(digest_line('c', "Vendor.Tool"), "KnownGood");
  const auto md5 = compile::read_md5_list(std::string(32, 'd') + "\n", "Malware.Feed.Generic");

  compile::CompileInput input;
  for (const auto& e : bad.entries) input.bad_hashes.push_back({e.sha256, 0, e.name});
  // The other malware entries have size 0, which matches a file of any size. This one gets a real
  // size, so that its lookup can be tested with both the right and a wrong value.
  input.bad_hashes[2].size = 100;
  input.good_hashes = good.entries;
  for (const auto& e : md5.entries) input.bad_md5.push_back({e.md5, 0, e.name});
  input.built = 1234;
  input.serial = 9;
  // A caller's value for a key that the compiler fills in is replaced by the real count, while
  // "source" passes through untouched. The metadata text below checks both.
  auto out = compile::compile(std::move(input), {{"rules", "replaced"}, {"source", "test"}});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // The counts in the output and in the metadata are of entries supplied, so the repeated digest
  // counts twice here, while the section holds it once.
  EXPECT_EQ(out->sha256_hashes, 3u);
  EXPECT_EQ(out->good_hashes, 1u);
  EXPECT_EQ(out->md5_hashes, 1u);

  auto database = db::Database::parse(out->bytes);
  ASSERT_TRUE(database.has_value());
  EXPECT_EQ(database->built(), 1234u);
  EXPECT_EQ(database->serial(), 9u);
  EXPECT_EQ(database->section_count(SectionKind::BadSha256), 2u);  // one digest stored once
  EXPECT_EQ(as_text(*database->section(SectionKind::Meta)),
            R"({"atoms":0,"bad_hashes":3,"bad_md5":1,"good_hashes":1,"patterns":0,"rules":0,)"
            R"("serial":9,"side_list":0,"source":"test"})");
  // Names go into the pool in list order: malware SHA-256, known-good, MD5.
  EXPECT_EQ(as_text(*database->section(SectionKind::Names)),
            "\0Evil.A\0Evil.Again\0Malware.Feed.Generic\0Vendor.Tool\0"s);

  const auto lookup = [&](SectionKind list, SectionKind sieve, SectionKind sizes, char fill,
                          std::size_t digits, std::uint64_t size) -> std::string {
    // The key is always 32 bytes and starts as zeros. An MD5 digest of 32 hex digits fills only
    // the first 16 bytes and leaves the rest zero.
    Sha256Digest key{};
    const auto bytes = *from_hex(std::string(digits, fill));
    std::copy(bytes.begin(), bytes.end(), key.begin());
    const auto off = database->lookup_hash_sized(list, sieve, sizes, key, size);
    // A miss becomes "-", so hits and misses can be compared as plain strings.
    return off ? std::string(database->name(*off)) : "-";
  };
  // Which of the two names a repeated digest keeps is the writer's choice.
  EXPECT_TRUE(lookup(SectionKind::BadSha256, SectionKind::BadSha256Sieve,
                     SectionKind::BadSha256Sizes, 'a', 64, 5)
                  .starts_with("Evil.A"));
  EXPECT_EQ(lookup(SectionKind::BadSha256, SectionKind::BadSha256Sieve, SectionKind::BadSha256Sizes,
                   'b', 64, 100),
            "Malware.Feed.Generic");
  // The digest is in the list, but 99 is not the recorded size of 100, so the lookup must not
  // report it.
  EXPECT_EQ(lookup(SectionKind::BadSha256, SectionKind::BadSha256Sieve, SectionKind::BadSha256Sizes,
                   'b', 64, 99),
            "-");
  EXPECT_EQ(
      lookup(SectionKind::BadMd5, SectionKind::BadMd5Sieve, SectionKind::BadMd5Sizes, 'd', 32, 1),
      "Malware.Feed.Generic");
  Sha256Digest good_key{};
  // 0xcc in every byte is the same digest as the 64 digits 'c' in the known-good list.
  good_key.fill(0xcc);
  const auto hit =
      database->lookup_hash(SectionKind::GoodSha256, SectionKind::GoodSha256Sieve, good_key);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(database->name(hit->name_off), "Vendor.Tool");
}

// Counts can be merged only into a JSON object. Any other value is written unchanged and without
// counts, and an explicit null is stored as the text null.
TEST(CompileMeta, NonObjectValuesAreStoredAsTheyAre) {
  struct Case {
    nlohmann::json meta;
    std::string expected;
  };
  const Case cases[] = {
      {"just text", "\"just text\""},
      {nlohmann::json::array({1, 2}), "[1,2]"},
      {nullptr, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    compile::CompileInput input;
    auto out = compile::compile(std::move(input), c.meta);
    ASSERT_TRUE(out.has_value());
    auto database = db::Database::parse(out->bytes);
    ASSERT_TRUE(database.has_value());
    EXPECT_EQ(as_text(*database->section(SectionKind::Meta)), c.expected);
  }

  compile::CompileInput input;
  // The JSON library throws when it has to write a string that is not valid UTF-8. The compiler
  // must turn that into an ordinary error result, with the library's own message after "json: ".
  auto out = compile::compile(std::move(input), {{"note", "\xFF"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), Error::Kind::Other);
  EXPECT_EQ(out.error().to_string(),
            "json: [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF");
}

TEST(CompileImage, SameInputGivesIdenticalBytes) {
  const std::string text =
      one_string_rule("$a = \"Invoke\" nocase $b = \"MZ\" $c = { 41 42 ?? 43 44 45 46 }");
  auto first = compile::compile_source(text, 3);
  auto second = compile::compile_source(text, 3);
  auto other_serial = compile::compile_source(text, 4);
  ASSERT_TRUE(first.has_value() && second.has_value() && other_serial.has_value());
  EXPECT_EQ(first->bytes, second->bytes);
  // The serial is part of the image, so changing it alone must change the bytes. This also shows
  // that the equality above is not trivial.
  EXPECT_NE(first->bytes, other_serial->bytes);
  EXPECT_TRUE(db::verify_content_hash(first->bytes).has_value());
}

TEST(CompileImage, ParseErrorsPassThroughUnchanged) {
  // The source fails in the parser, before any atom is chosen, and the caller must see the
  // parser's text with its line number and nothing added.
  auto out = compile::compile_source("rule a {}", 1);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(),
            "rule syntax error on line 1: expected 'condition', found Punct('}')");
}

}  // namespace
}  // namespace kavex
