/*
 * Feeds rule texts to parse and checks either the first error, with its line, or the resulting
 * rules. Three helpers shape the result: parse_error reduces it to a message, parse_one unwraps a
 * single rule, and condition_of wraps a bare condition in a rule and returns the printed tree. The
 * table tests compare those strings, while the later ones read Rule fields, string bodies and
 * collected references directly. Two stress tests pin the nesting limit and the handling of very
 * long operator chains.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/filetype.hpp"
#include "kavex/rules.hpp"

#include "support/test_support.hpp"

namespace kavex::rules {
namespace {

using Meta = std::vector<std::pair<std::string, std::string>>;

// "line: message" of the parse error, or "ok".
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  if (r) return "ok";
  // Every failure in these texts must be a syntax error; the check is non-fatal so that the
  // message is still compared.
  EXPECT_EQ(r.error().kind(), Error::Kind::RuleSyntax);
  return std::to_string(r.error().line()) + ": " + r.error().message();
}

// The one rule of `text`; fails the test when the text does not parse to one rule.
Rule parse_one(std::string_view text) {
  auto r = parse(text);
  if (!r) {
    // ASSERT macros need a function returning void, so the failure is recorded by hand and a
    // default Rule lets the caller finish.
    ADD_FAILURE() << r.error().to_string();
    return {};
  }
  if (r->size() != 1) {
    ADD_FAILURE() << r->size() << " rules";
    return {};
  }
  // Moved out because the parse result is local and goes away on return.
  return std::move((*r)[0]);
}

// The condition tree of a rule that defines $a, $b and $c.
std::string condition_of(std::string_view condition) {
  // The text stays on one line unless the condition itself has a newline, and the line is dropped
  // from errors. The closing brace follows the condition directly, so a condition that stops short
  // reports `found Punct('}')`.
  const std::string text =
      "rule t { strings: $a = \"a\" $b = \"b\" $c = \"c\" condition: " + std::string(condition) +
      " }";
  auto r = parse(text);
  if (!r) return "error: " + r.error().message();
  return (*r)[0].condition.fmt();
}

// A rule text or bare condition, paired with the exact output of the helper its test uses.
struct Case {
  std::string text;
  std::string expected;
};

TEST(RulesParserTest, FileLevelErrors) {
  const Case cases[] = {
      {"rule", "1: expected a rule name, found Eof"},
      {"rule\n123\n{", "3: expected a rule name, found Num(123)"},
      {"foo", "1: expected 'rule', found Ident(\"foo\")"},
      {"rule a condition", "1: expected '{', found Ident(\"condition\")"},
      {"rule a {}", "1: expected 'condition', found Punct('}')"},
      {"rule a { }", "1: empty hex block"},
      {"rule a {", "1: expected 'condition', found Eof"},
      {"rule a {\n  mata: x = 1\n  condition: true }",
       "2: expected 'condition', found Ident(\"mata\")"},
      {"rule a { condtion: true }", "1: expected 'condition', found Ident(\"condtion\")"},
      {"rule a { meta x = 1 condition: true }", "1: expected ':', found Ident(\"x\")"},
      {"rule a { condition: true", "1: expected '}', found Eof"},
      {"rule a { condition: true }\nrule b {\n condition: $a }",
       "2: rule b references undefined string $a"},
      // The first error ends the parse, even with good rules before it.
      {"rule a { condition: true }\nrule b { condition: true }\n}",
       "3: expected 'rule', found Punct('}')"},
      {"rule a { condition: \"\\q\" }", "1: unknown escape '\\q'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.expected);
  }
}

TEST(RulesParserTest, MetaAndStringErrors) {
  const Case cases[] = {
      {"rule a {\n meta:\n  filetype = PE\n condition: true }", "4: unknown file type 'PE'"},
      {"rule a { meta: filetype = pe elf\n condition: true }",
       "2: expected '=', found Ident(\"condition\")"},
      {"rule a { meta: filetype = 1 condition: true }", "1: expected a file type, found Num(1)"},
      {"rule a { meta: filetype = 7 z condition: true }", "1: expected a file type, found Num(7)"},
      {"rule a { meta: filetype = 07z condition: true }", "1: unknown file type '07z'"},
      {"rule a { meta: filetype = 7zip condition: true }", "1: unknown file type '7zip'"},
      {"rule a { meta: filetype = pe, condition: true }", "1: unknown file type 'condition'"},
      {"rule a { meta: filetype = \"pe\" condition: true }",
       "1: expected a file type, found Str([112, 101])"},
      {"rule a { meta: severity = 256 condition: true }", "1: severity must be 0-255"},
      {"rule a { meta: severity = 7.5 condition: true }", "1: severity must be 0-255"},
      {"rule a { meta: severity = \"-1\" condition: true }", "1: severity must be 0-255"},
      {"rule a { meta: severity = \"+\" condition: true }", "1: severity must be 0-255"},
      {"rule a { meta: severity = \" 7\" condition: true }", "1: severity must be 0-255"},
      {"rule a { meta: severity = high condition: true }", "1: severity must be 0-255"},
      {"rule a { meta: confidence = HIGH condition: true }",
       "1: confidence must be 'high' or 'low'"},
      {"rule a { meta: x = $a condition: true }", "1: expected a meta value, found Var(\"a\")"},
      {"rule a { meta: x = { 41 } condition: true }",
       "1: expected a meta value, found Hex([65], [255])"},
      {"rule a { meta: x = , condition: true }", "1: expected a meta value, found Punct(',')"},
      {"rule a { meta: x = ", "1: expected a meta value, found Eof"},
      {"rule a { strings: $a = 5 condition: true }",
       "1: expected a string or hex block, found Num(5)"},
      {"rule a { strings: $a = \"\" condition: true }",
       "1: empty string literal cannot be a signature"},
      {"rule a { strings: $a = { ?? ?? } condition: true }", "1: hex block is entirely wildcards"},
      {"rule a { strings: $a = { 41 ?? } nocase condition: true }",
       "1: 'nocase' cannot be combined with a wildcarded hex block"},
      {"rule a { strings: $a = { 41 4? }\n nocase\n condition: true }",
       "3: 'nocase' cannot be combined with a wildcarded hex block"},
      {"rule a { strings:\n $a = \"x\"\n $a = \"y\"\n condition: $a }",
       "4: duplicate string identifier $a"},
      {"rule a { strings: $a \"x\" condition: true }", "1: expected '=', found Str([120])"},
      {"rule a {\n strings: $a = \"x\"\n condition:\n $b }",
       "1: rule a references undefined string $b"},
      {"rule a { strings: $a = \"x\" condition: $a and (#c > 1 or $b) }",
       "1: rule a references undefined string $c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.expected);
  }
}

// Keywords are matched in lower case, so `AND` ends the condition and the parser then wants the
// closing brace. There is no not-equal operator: `!=` arrives as a lone `!`. A decimal takes no
// size suffix, which leaves the `K` of `1.9K` over. Entropy is scaled by 1000, so
// 18446744073709552 becomes 18446744073709552000 and no longer fits in 64 bits.
TEST(RulesParserTest, ConditionErrors) {
  const Case cases[] = {
      {"$a in (10..5)", "range end is before its start"},
      {"$a in 0..10", "expected '(', found Num(0)"},
      {"$a in (0 10)", "expected '..' in a range"},
      {"$a in (0..10", "expected ')', found Punct('}')"},
      {"$a at", "expected a number, found Punct('}')"},
      {"$a at entrypoint - x", "expected a number, found Ident(\"x\")"},
      {"#a != 3", "expected a comparison operator, found Punct('!')"},
      {"#a", "expected a comparison operator, found Punct('}')"},
      {"any of ($a)", "expected 'them', found Punct('(')"},
      {"all them", "expected 'of', found Ident(\"them\")"},
      {"2 of $a", "expected 'them', found Var(\"a\")"},
      {"1.5 of them", "unexpected token Milli(1500) in condition"},
      {"filesize < 1.9K", "expected '}', found Ident(\"K\")"},
      {"filesize < x", "expected a number, found Ident(\"x\")"},
      {"filesize", "expected a comparison operator, found Punct('}')"},
      {"entropy > 18446744073709552", "number out of range"},
      {"entropy > \"7\"", "expected a number, found Str([55])"},
      {"pe.imports(name)", "pe.imports expects a string, found Ident(\"name\")"},
      {"pe.imports \"x\"", "expected '(', found Str([120])"},
      {"pe.imports(\"x\"", "expected ')', found Punct('}')"},
      {"TRUE", "unknown keyword 'TRUE' in condition"},
      {"$a AND $b", "expected '}', found Ident(\"AND\")"},
      {"$a $b", "expected '}', found Var(\"b\")"},
      {"not", "unexpected token Punct('}') in condition"},
      {"$a or", "unexpected token Punct('}') in condition"},
      {"($a", "expected ')', found Punct('}')"},
      {"{ 41 }", "unexpected token Hex([65], [255]) in condition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(condition_of(c.text), "error: " + c.expected);
  }
}

TEST(RulesParserTest, ConditionErrorLines) {
  // Rejecting the current token reports its line; rejecting a token already taken
  // reports the line of the token after it.
  const Case cases[] = {
      {"rule a { condition:\n TRUE\n }", "3: unknown keyword 'TRUE' in condition"},
      {"rule a { condition:\n filesize <\n x\n }", "4: expected a number, found Ident(\"x\")"},
      {"rule a { condition:\n filesize\n !\n }",
       "3: expected a comparison operator, found "
       "Punct('!')"},
      {"rule a { strings: $a = \"x\" condition:\n $a in (5..\n 4)\n }",
       "4: range end is before its start"},
      {"rule a { condition:\n\n ) }", "3: unexpected token Punct(')') in condition"},
      {"rule a { condition: entropy >\n 18446744073709552\n }", "3: number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.expected);
  }
}

// `or` binds loosest, then `and`, then `not`, and equal operators group to the left. Size and
// range operands drop their fraction (1.9 becomes 1), while entropy operands are kept in
// thousandths (7.2 becomes 7200, a plain 7 becomes 7000). `true` has no node of its own and turns
// into `filesize >= 0`. An entrypoint offset may go down to the smallest signed 64-bit value.
// Import names are lowercased beyond ASCII, and an invalid byte becomes U+FFFD. A single `=` means
// the same as `==`.
TEST(RulesParserTest, ConditionTrees) {
  const Case cases[] = {
      {"$a or $b and not $c", "Or(Match a, And(Match b, Not(Match c)))"},
      {"($a or $b) and $c", "And(Or(Match a, Match b), Match c)"},
      {"$a or $b or $c", "Or(Or(Match a, Match b), Match c)"},
      {"$a and $b and $c", "And(And(Match a, Match b), Match c)"},
      {"not $a and $b", "And(Not(Match a), Match b)"},
      {"not not $a", "Not(Not(Match a))"},
      {"((($a)))", "Match a"},
      {"$a at 0x100", "At a 256"},
      {"$a at entrypoint", "AtEntry a 0"},
      {"$a at entrypoint - 16", "AtEntry a -16"},
      {"$a at entrypoint+2", "AtEntry a 2"},
      {"$a at entrypoint - 0x8000000000000000", "AtEntry a -9223372036854775808"},
      {"$a in (0..1K)", "InRange a 0..1024"},
      {"$a in (10..10)", "InRange a 10..10"},
      {"$a in (1.5..2.9)", "InRange a 1..2"},
      {"#a >= 3", "Count a >= 3"},
      {"#a = 3 and #b == 3", "And(Count a == 3, Count b == 3)"},
      {"#a < 1 or #a <= 1 or #a > 1", "Or(Or(Count a < 1, Count a <= 1), Count a > 1)"},
      {"2 of them", "Of 2"},
      {"any of them and all of them", "And(Of any, Of all)"},
      {"true", "Compare filesize >= 0"},
      {"filesize < 2K", "Compare filesize < 2048"},
      {"filesize < 1.9", "Compare filesize < 1"},
      {"entropy > 7.2", "Compare entropy > 7200"},
      {"entropy > 7", "Compare entropy > 7000"},
      {"entropy > 18446744073709551", "Compare entropy > 18446744073709551000"},
      {"pe.max_exec_entropy >= 6.95", "Compare pe.max_exec_entropy >= 6950"},
      {"pe.max_section_entropy = 8", "Compare pe.max_section_entropy == 8000"},
      {"pe.sections <= 4 and pe.overlay > 1M and pe.anomalies >= 2",
       "And(And(Compare pe.sections <= 4, Compare pe.overlay > 1048576), "
       "Compare pe.anomalies >= 2)"},
      {"is_pe and pe.is_pe", "And(IsPe, IsPe)"},
      {"pe.is_dll or pe.has_tls", "Or(IsDll, HasTls)"},
      {"pe.imports(\"VirtualAlloc\")", "Imports \"virtualalloc\""},
      {"pe.imports(\"\xC3\x84PFEL\xFF\")", "Imports \"\xC3\xA4pfel\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(condition_of(c.text), c.expected);
  }
}

// Parentheses and `not` draw on one shared depth budget: 128 of each make exactly 256 and pass,
// while 200 and 57 make 257 and fail.
TEST(RulesParserTest, NestingDeeperThan256LevelsIsRefused) {
  auto nested = [](std::size_t parens, std::size_t nots) {
    std::string text = "rule a { strings: $a = \"x\" condition:\n";
    for (std::size_t i = 0; i < nots; ++i) text += "not ";
    text += std::string(parens, '(') + "$a" + std::string(parens, ')') + " }";
    return text;
  };
  EXPECT_EQ(parse_error(nested(256, 0)), "ok");
  EXPECT_EQ(parse_error(nested(128, 128)), "ok");
  EXPECT_EQ(parse_error(nested(257, 0)), "2: condition nests deeper than 256 levels");
  EXPECT_EQ(parse_error(nested(0, 257)), "2: condition nests deeper than 256 levels");
  EXPECT_EQ(parse_error(nested(200, 57)), "2: condition nests deeper than 256 levels");
  // Levels that are closed again free their depth.
  std::string wide = "rule a { strings: $a = \"x\" condition: ";
  // 300 groups of two levels each would pass the limit if closing a group did not give its levels
  // back.
  for (int i = 0; i < 300; ++i) wide += "(not $a) and ";
  EXPECT_EQ(parse_error(wide + "$a }"), "ok");
  // Hostile depth far beyond the limit fails cleanly instead of exhausting the stack.
  EXPECT_EQ(parse_error(nested(1'000'000, 0)), "2: condition nests deeper than 256 levels");
}

TEST(RulesParserTest, LongOrChainDoesNotExhaustTheStack) {
  // A flat chain folds into a tree as deep as the chain; teardown and the walks must not
  // recurse once per level.
  constexpr int TERMS = 300'000;
  std::string text = "rule a { strings: $a = \"x\" $b = \"y\" condition: $a";
  // Even steps add `and $b` and odd ones `or $a`. The first step is even and the last, 299999, is
  // odd, hence the checks below for b in second place and a at the end.
  for (int i = 0; i < TERMS; ++i) text += i % 2 ? " or $a" : " and $b";
  text += " }";
  auto rules = parse(text);
  ASSERT_TRUE(rules.has_value()) << rules.error().to_string();
  std::vector<std::string> refs;
  (*rules)[0].condition.collect_string_refs(refs);
  // TERMS operators join TERMS + 1 operands, and repeated names are not merged.
  ASSERT_EQ(refs.size(), static_cast<std::size_t>(TERMS) + 1);
  EXPECT_EQ(refs[0], "a");
  EXPECT_EQ(refs[1], "b");
  EXPECT_EQ(refs.back(), "a");
  // The size is only a rough floor; the point is that printing a tree this deep finishes.
  EXPECT_GT((*rules)[0].condition.fmt().size(), static_cast<std::size_t>(TERMS));
}

// Match, count, position, range and entrypoint terms each add their name, also under `not`; `any
// of them` adds nothing. Names are appended, so the entry already in the vector stays first, and
// repeats are kept: the trailing b appears twice.
TEST(RulesParserTest, CollectStringRefsWalksLeftBeforeRight) {
  Rule r = parse_one(
      "rule a { strings: $a = \"1\" $b = \"2\" $c = \"3\" condition: $b and (#a > 1 or "
      "not $c at 0) and any of them and $a in (0..4) and $b at entrypoint and $b }");
  std::vector<std::string> refs{"kept"};
  r.condition.collect_string_refs(refs);
  EXPECT_EQ(refs, (std::vector<std::string>{"kept", "b", "a", "c", "a", "b", "b"}));
}

// A text without rules is a success with an empty list, not an error.
TEST(RulesParserTest, EmptyTextsHaveNoRules) {
  for (const char* text : {"", "  \n", "// only a comment\n/* and a block */"}) {
    SCOPED_TRACE(text);
    auto r = parse(text);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
}

// The rule's line is that of its `rule` keyword, here 3 after two blank lines. A file type mask of
// 0 is also what `filetype = any` gives, so leaving the key out and writing `any` have the same
// effect on the field.
TEST(RulesParserTest, RuleDefaults) {
  Rule r = parse_one("\n\nrule a { condition: true }");
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.line, 3u);
  EXPECT_EQ(r.severity, 5);
  EXPECT_EQ(r.confidence, Confidence::Low);
  EXPECT_EQ(r.filetype, 0u);
  EXPECT_TRUE(r.meta.empty());
  EXPECT_TRUE(r.strings.empty());
  // Empty sections are allowed.
  EXPECT_EQ(parse_error("rule a { meta: strings: condition: true }"), "ok");
}

TEST(RulesParserTest, FileTypeLists) {
  // One filetype text, the mask it should leave on the rule, and the meta pairs it should record.
  struct FtCase {
    std::string meta;
    std::uint32_t mask;
    Meta pairs;
  };
  // A comma list is combined with OR, pe 0x2 and elf 0x4 giving 0x6, but a second `filetype` key
  // replaces the first, so only 0x4 is left while both pairs stay in meta. Meta stores the mask in
  // hex, not the keywords. The lists 0x6, 0x9840 and 0x67B9 share no bit and together fill 0xFFFF,
  // so two keywords mapped to the same bit would show up here.
  const FtCase cases[] = {
      {"filetype = pe, elf", 0x6, {{"filetype", "0x6"}}},
      {"filetype = any", 0, {{"filetype", "0x0"}}},
      {"filetype = pe filetype = elf", 0x4, {{"filetype", "0x2"}, {"filetype", "0x4"}}},
      {"filetype = 7z", FileType::SevenZip, {{"filetype", "0x1000"}}},
      {"filetype = zip, 7z, cab, rar", 0x9840, {{"filetype", "0x9840"}}},
      {"filetype = unknown,macho,script,ole,pdf,text,gzip,tar,image,dex",
       0x67B9,
       {{"filetype", "0x67b9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    Rule r = parse_one("rule a { meta: " + c.meta + " condition: true }");
    EXPECT_EQ(r.filetype, c.mask);
    EXPECT_EQ(r.meta, c.pairs);
  }
}

// When a key repeats, the rule field takes the last value, but meta keeps each pair in source
// order, and `family` and `Family` are separate keys. Numbers are normalised before they are
// stored: 2K becomes 2048, 0x10 becomes 16, and decimals get three places, so 0.05 is 50
// thousandths and prints as 0.050. A quoted severity is parsed as a number, with a leading plus or
// zeros allowed, while its meta text keeps the plus. An invalid byte in a note turns into U+FFFD.
TEST(RulesParserTest, MetaValues) {
  Rule r = parse_one(
      "rule a { meta:\n"
      "  severity = 255 confidence = high\n"
      "  family = Demo.X ratio = 7.5 tiny = 0.05 size = 2K hexed = 0x10\n"
      "  note = \"caf\xC3\xA9 \xFF\" Family = x\n"
      "  severity = \"+7\" confidence = low\n"
      "condition: true }");
  EXPECT_EQ(r.severity, 7);
  EXPECT_EQ(r.confidence, Confidence::Low);
  EXPECT_EQ(r.meta, (Meta{{"severity", "255"},
                          {"confidence", "high"},
                          {"family", "Demo.X"},
                          {"ratio", "7.500"},
                          {"tiny", "0.050"},
                          {"size", "2048"},
                          {"hexed", "16"},
                          {"note", "caf\xC3\xA9 \xEF\xBF\xBD"},
                          {"Family", "x"},
                          {"severity", "+7"},
                          {"confidence", "low"}}));
  EXPECT_EQ(parse_one("rule a { meta: severity = 0 condition: true }").severity, 0);
  EXPECT_EQ(parse_one("rule a { meta: severity = \"007\" condition: true }").severity, 7);
}

// Repeating `nocase` is harmless. Each string records the line of its own definition, not that of
// the rule.
TEST(RulesParserTest, StringDefinitions) {
  Rule r = parse_one(
      "rule a {\n"
      " strings:\n"
      "  $text = \"Ab\\x00\" nocase nocase\n"
      "  $exact = { 41 42 } nocase\n"
      "  $wild = { 41 ?? 4? }\n"
      " condition: any of them }");
  ASSERT_EQ(r.strings.size(), 3u);
  const auto& text = r.strings[0];
  EXPECT_EQ(text.name, "text");
  EXPECT_EQ(text.line, 3u);
  EXPECT_TRUE(text.nocase);
  // The escaped zero is an ordinary byte of the body and does not end it.
  EXPECT_EQ(text.body, (StringBody{StringBody::Text{{'A', 'b', 0}}}));
  // A hex block without free nibbles is plain text and may be case-free.
  const auto& exact = r.strings[1];
  EXPECT_EQ(exact.line, 4u);
  EXPECT_TRUE(exact.nocase);
  EXPECT_EQ(exact.body, (StringBody{StringBody::Text{{'A', 'B'}}}));
  const auto& wild = r.strings[2];
  EXPECT_FALSE(wild.nocase);
  EXPECT_EQ(wild.body, (StringBody{StringBody::Hex{{0x41, 0x00, 0x40}, {0xFF, 0x00, 0xF0}}}));
}

// The line numbers, names and condition trees are tied to the layout of the fixture, so adding or
// removing a line there shifts the expected lines here.
TEST(RulesParserTest, SampleFileParses) {
  const std::string text = kavex::testing::read_file(kavex::testing::fixture("rules/sample.kavex"));
  auto rules = parse(text);
  ASSERT_TRUE(rules.has_value()) << rules.error().to_string();
  // Fatal, because the indexing below needs both rules.
  ASSERT_EQ(rules->size(), 2u);

  const Rule& eicar = (*rules)[0];
  EXPECT_EQ(eicar.name, "Sample.Eicar");
  EXPECT_EQ(eicar.line, 2u);
  EXPECT_EQ(eicar.confidence, Confidence::High);
  EXPECT_EQ(eicar.meta, (Meta{{"confidence", "high"},
                              {"severity", "5"},
                              {"description", "EICAR-style test string"}}));
  // Fatal for the same reason: the next check reads the first string.
  ASSERT_EQ(eicar.strings.size(), 1u);
  EXPECT_EQ(eicar.strings[0].body.bytes(),
            Bytes(as_bytes("TEST-FILE!!").begin(), as_bytes("TEST-FILE!!").end()));
  EXPECT_EQ(eicar.condition.fmt(), "And(Match e, Compare filesize < 1024)");

  const Rule& packer = (*rules)[1];
  EXPECT_EQ(packer.name, "Sample.Packer_1");
  EXPECT_EQ(packer.line, 14u);
  // The field holds the mask itself; the meta pair below holds the same value as the text 0x2.
  EXPECT_EQ(packer.filetype, FileType::Pe);
  EXPECT_EQ(packer.meta, (Meta{{"filetype", "0x2"}, {"family", "Demo"}, {"ratio", "0.250"}}));
  // Indexes 0 to 2 are read next, so a wrong count must stop the test.
  ASSERT_EQ(packer.strings.size(), 3u);
  EXPECT_TRUE(packer.strings[0].body.is_hex());
  EXPECT_EQ(packer.strings[0].line, 20u);
  EXPECT_TRUE(packer.strings[1].nocase);
  EXPECT_FALSE(packer.strings[2].body.is_hex());
  EXPECT_EQ(packer.condition.fmt(),
            "And(And(At mz 0, Or(Match stub, Count name >= 2)), Compare pe.sections <= 4)");
}

// The result is optional, since `any` maps to 0 and has to stay distinct from an unknown word,
// which yields no value. Matching is exact: upper case, an empty word and a trailing blank are
// refused.
TEST(RulesParserTest, FileTypeKeywords) {
  EXPECT_EQ(filetype::from_keyword("any"), 0u);
  EXPECT_EQ(filetype::from_keyword("pe"), FileType::Pe);
  EXPECT_EQ(filetype::from_keyword("7z"), FileType::SevenZip);
  EXPECT_EQ(filetype::from_keyword("cab"), FileType::Cab);
  EXPECT_FALSE(filetype::from_keyword("PE").has_value());
  EXPECT_FALSE(filetype::from_keyword("").has_value());
  EXPECT_FALSE(filetype::from_keyword("zip ").has_value());
}

}  // namespace
}  // namespace kavex::rules
