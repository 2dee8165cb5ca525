// The condition compiler: the listing of the bytecode each condition form becomes, its
// errors, the stack-slot limit and conditions far deeper than any call stack.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/compile.hpp"
#include "kavex/db.hpp"
#include "kavex/rules.hpp"
#include "kavex/sigvm.hpp"

namespace kavex {
namespace {

using compile::StringMap;

// The rule is moved out of the parse result, so it stays valid after that result is gone. The text
// must hold exactly one rule.
rules::Rule parse_one(std::string_view text) {
  auto parsed = rules::parse(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
  EXPECT_EQ(parsed->size(), 1u);
  return std::move(parsed->front());
}

// Both ends are included: range(2, 17) gives 16 numbers, one for each upper and lower case
// spelling of a four-letter prefix.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// The listing of `condition` in a rule whose strings map to the given patterns.
std::string listing(std::string_view strings, std::string_view condition, const StringMap& map) {
  const std::string text = "rule r {\n strings:\n" + std::string(strings) + "\n condition:\n " +
                           std::string(condition) + "\n}\n";
  const rules::Rule rule = parse_one(text);
  // Code and name pool are new for each call, so the first import name lands at offset 1. The
  // listing has no final Halt, since emit_condition does not write one and compile_source adds it.
  Bytes code;
  db::StringPool names;
  auto done = compile::emit_condition(rule.condition, map, rule, code, names);
  // An error is returned as text, so the tests of listings and of errors can both compare a single
  // string.
  if (!done) return "error: " + done.error().to_string();
  return sigvm::disassemble(code);
}

TEST(EmitCondition, ListingsOfEachForm) {
  struct Case {
    std::string_view condition;
    std::string_view strings;
    StringMap map;
    std::string_view expected;
  };
  const std::string_view ab = "$b = \"bbbb\"\n $a = \"aaaa\"";
  // The maps are written by hand, so the pattern numbers here do not depend on how atoms are
  // chosen. $b is declared first and has the lower number, yet the listings visit $a first: "of
  // them" follows the names in the map and neither the declarations nor the numbers.
  const StringMap ab_map = {{"b", {0}}, {"a", {1}}};
  const std::string_view nocase_a = "$a = \"Invoke\" nocase";
  // The first spelling is a bare Match, and each later one adds a Match and an Or. Combining at
  // once keeps two values on the stack however many spellings there are, where pushing all 16
  // first would need 16 slots.
  std::string variant_chain = "Match 2\n";
  for (int i = 3; i <= 17; ++i) variant_chain += "Match " + std::to_string(i) + "\nOr\n";

  // Counting forms start from Push 0 and add one term per string or pattern, so "2 of them" sums
  // the match results and compares the total with 2. In "all of them" the spellings of one string
  // are joined with Or before the And between strings. There is no constant for true, so it
  // becomes a file size of at least 0. Fractions are scaled by 1000, so 7.5 becomes 7500. The same
  // import named twice shares one pool offset.
  const Case cases[] = {
      {"$e and filesize < 1K",
       "$e = \"EICAR\"",
       {{"e", {0}}},
       "Match 0\nFileSize\nPush 1024\nLt\nAnd\n"},
      {"$a", nocase_a, {{"a", range(2, 17)}}, variant_chain},
      {"#a >= 2",
       "$a = \"abcd\"",
       {{"a", {5, 6}}},
       "Push 0\nOccurrences 5\nAdd\nOccurrences 6\nAdd\nPush 2\nGe\n"},
      {"any of them", ab, ab_map, "Match 1\nMatch 0\nOr\n"},
      {"all of them", ab, {{"b", {0, 1}}, {"a", {2}}}, "Match 2\nMatch 0\nMatch 1\nOr\nAnd\n"},
      {"2 of them", ab, ab_map, "Push 0\nMatch 1\nAdd\nMatch 0\nAdd\nPush 2\nGe\n"},
      {"0 of them", ab, ab_map, "Push 0\nMatch 1\nAdd\nMatch 0\nAdd\nPush 0\nGe\n"},
      {"$a at entrypoint - 16", "$a = \"abcd\"", {{"a", {3}}}, "MatchAtEntry 3 -16\n"},
      {"$a at 0", "$a = \"abcd\"", {{"a", {3, 4}}}, "MatchAt 3 0\nMatchAt 4 0\nOr\n"},
      {"$a in (10..20)",
       "$a = \"abcd\"",
       {{"a", {7, 8}}},
       "MatchIn 7 10 20\nMatchIn 8 10 20\nOr\n"},
      {"true", "", {}, "FileSize\nPush 0\nGe\n"},
      {"not (pe.is_pe or pe.is_dll) and pe.has_tls", "", {}, "IsPe\nIsDll\nOr\nNot\nHasTls\nAnd\n"},
      {"entropy >= 7.5 and pe.overlay > 0 or pe.max_section_entropy <= 1",
       "",
       {},
       "Entropy\nPush 7500\nGe\nPeOverlay\nPush 0\nGt\nAnd\nPeMaxSectionEntropy\nPush 1000\n"
       "Le\nOr\n"},
      {"pe.imports(\"kernel32.dll!virtualalloc\") and pe.imports(\"kernel32.dll!virtualalloc\")",
       "",
       {},
       "Import 1\nImport 1\nAnd\n"},
      // A string whose pattern list is empty (a map not made by the compiler) is false.
      {"$a", "$a = \"abcd\"", {{"a", {}}}, "Push 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    EXPECT_EQ(listing(c.strings, c.condition, c.map), c.expected);
  }
}

TEST(EmitCondition, Errors) {
  struct Case {
    std::string_view condition;
    std::string_view strings;
    StringMap map;
    std::string_view expected;
  };
  // The map decides in these cases what the emitter can find. In the last one the text declares
  // $a, so the parser accepts it, while the map holds only b; the valid comparison before it does
  // not hide the error.
  const Case cases[] = {
      {"all of them",
       "",
       {},
       "error: rule syntax error on line 1: rule r uses 'of them' but declares no strings"},
      {"2 of them",
       "",
       {},
       "error: rule syntax error on line 1: rule r uses 'of them' but declares no strings"},
      // The parser refuses undefined strings; a map that lacks one still fails cleanly.
      {"filesize > 1 and #a == 1",
       "$a = \"abcd\"",
       {{"b", {0}}},
       "error: rule syntax error on line 1: rule r references undefined string $a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    EXPECT_EQ(listing(c.strings, c.condition, c.map), c.expected);
  }
  // The rule has no strings at all, yet the lookup succeeds, because the ids come from the map
  // alone.
  const rules::Rule rule = parse_one("rule r { condition: true }");
  auto ids = compile::pattern_ids_of(StringMap{{"a", {4, 5}}}, rule, "a");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{4, 5}));
}

// Names enter the pool in the order in which they are first needed, and a repeated name reuses its
// offset. The third rule adds nothing, since both its import and its own name are already there.
TEST(EmitCondition, ImportNamesGoIntoThePoolBeforeTheRuleName) {
  auto out = compile::compile_source(
      "rule first { condition: pe.imports(\"a.dll!f\") }\n"
      "rule second { condition: pe.imports(\"b.dll!g\") or pe.imports(\"a.dll!f\") }\n"
      "rule first { condition: pe.imports(\"b.dll!g\") }\n",
      1);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto database = db::Database::parse(out->bytes);
  ASSERT_TRUE(database.has_value());
  const auto names = *database->section(db::SectionKind::Names);
  // The length is given because the text contains zero bytes, which would otherwise end it at
  // once. The pool opens with an empty name at 0, followed by a.dll!f at 1, first at 9, b.dll!g at
  // 15 and second at 23, for 30 bytes in all.
  EXPECT_EQ(as_text(names), std::string_view("\0a.dll!f\0first\0b.dll!g\0second\0", 30));
  const auto code = *database->section(db::SectionKind::Code);
  const auto r1 = *database->rule(1);
  // The operands are pool offsets: 15 is b.dll!g, new in this rule, and 1 is a.dll!f, left there
  // by the first rule.
  EXPECT_EQ(sigvm::disassemble(code.subspan(r1.code_off, r1.code_len)),
            "Import 15\nImport 1\nOr\nHalt\n");
  EXPECT_EQ(database->rule(2)->name_off, database->rule(0)->name_off);
}

// A condition nested `depth` times to the right: each level keeps one value on the stack
// while the level inside it runs, and the innermost comparison needs two.
std::string right_nested(int depth) {
  // The innermost comparison needs two slots and each level around it holds one, so the peak is
  // depth + 2.
  std::string text = "filesize >= 0";
  for (int i = 0; i < depth; ++i) text = "filesize >= 0 and (" + text + ")";
  return "rule deep {\n condition:\n " + text + "\n}\n";
}

// Both sides of the limit are tested: depth 62 needs 62 + 2 = 64 slots and must also run, while
// depth 63 needs 65 and must be refused at compile time.
TEST(StackSlots, SixtyFourSlotsCompileAndFireSixtyFiveAreRefused) {
  auto ok = compile::compile_source(right_nested(62), 1);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  auto database = db::Database::parse(ok->bytes);
  ASSERT_TRUE(database.has_value());
  const auto rule = *database->rule(0);
  const ByteView program =
      database->section(db::SectionKind::Code)->subspan(rule.code_off, rule.code_len);
  EXPECT_EQ(compile::stack_slots_needed(program), 64u);
  sigvm::HitState hits;
  // The rule has no strings, so there are no pattern bits to hold.
  hits.reset(0);
  const Bytes data = {1, 2, 3};
  const sigvm::EvalCtx ctx{data, hits, *database, data.size(), 0, nullptr, 0};
  // Each comparison asks for a size of at least 0 and is true for any data, so a false result
  // would mean that a value was lost in the full stack.
  EXPECT_TRUE(sigvm::run(program, ctx));

  auto refused = compile::compile_source(right_nested(63), 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::Kind::RuleSyntax);
  EXPECT_EQ(refused.error().to_string(),
            "rule syntax error on line 1: rule deep needs 65 stack slots; conditions may use at "
            "most 64");
}

// The result is the highest number of values held at any moment, not the number of pushes. With 1,
// 2, Add, 3 the stack grows to 2, falls to 1 and grows to 2 again, so three pushes need two slots.
TEST(StackSlots, CountsThePeakOfTheProgram) {
  struct Case {
    std::string_view what;
    Bytes program;
    std::size_t slots;
  };
  Bytes push2;
  sigvm::emit_push(push2, 1);
  sigvm::emit_push(push2, 2);
  Bytes add = push2;
  add.push_back(static_cast<std::uint8_t>(sigvm::Opcode::Add));
  sigvm::emit_push(add, 3);
  Bytes truncated = push2;
  // Only the opcode byte is added, without its operand. The count must cope with a program that
  // ends inside an instruction, and it still charges the push a slot.
  truncated.push_back(static_cast<std::uint8_t>(sigvm::Opcode::Push));
  const Case cases[] = {
      {"empty", {}, 0},
      {"two pushes", push2, 2},
      {"a binary operator frees a slot", add, 2},
      {"a cut-off push still counts", truncated, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compile::stack_slots_needed(c.program), c.slots);
  }
}

// Regression: a long and/or chain is a tree as deep as the chain; compiling it must not
// recurse once per level.
TEST(StackSlots, HugeChainCompilesWithTwoSlots) {
  constexpr int terms = 300'000;
  std::string text = "rule chain {\n strings:\n $a = \"abcd\"\n $b = \"efgh\"\n condition:\n $a";
  text.reserve(text.size() + terms * 8);
  // The loop starts at 1 because the text already ends with the first term. Odd terms use $b and
  // even ones $a, so neighbouring operands differ.
  for (int i = 1; i < terms; ++i) text += i % 2 == 0 ? " and $a" : " and $b";
  text += "\n}\n";
  auto out = compile::compile_source(text, 1);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto database = db::Database::parse(out->bytes);
  ASSERT_TRUE(database.has_value());
  const auto rule = *database->rule(0);
  const ByteView program =
      database->section(db::SectionKind::Code)->subspan(rule.code_off, rule.code_len);
  // The chain groups to the left, so each new Match is combined with the running result before the
  // next one is pushed. Length therefore adds code but no stack.
  EXPECT_EQ(compile::stack_slots_needed(program), 2u);
  // One Match (5 bytes) per term, one operator between terms, and Halt.
  EXPECT_EQ(rule.code_len, terms * 5u + (terms - 1) + 1);
}

}  // namespace
}  // namespace kavex
