// The window's entropy is counted only when a rule reads it. This test holds the lazy
// count to the plain evaluation that counts it before any rule runs: every rule gives the
// same answer, the node the same findings, and a node whose rules never read the entropy
// never counts it.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/compile.hpp"
#include "kavex/db.hpp"
#include "kavex/rules.hpp"
#include "kavex/scan.hpp"
#include "kavex/sigvm.hpp"

#include "scan/stages.hpp"

namespace kavex::scan {
namespace {

// The rules place the entropy differently: after a pattern under "and", after one under "or",
// ahead of the pattern, and not at all. The lazy count is thus asked for from several points of a
// condition.
constexpr std::string_view RULES = R"(
rule Low.Entropy { strings: $a = "abab" condition: $a and entropy < 3 }
rule High.Entropy { strings: $a = "abab" condition: $a and entropy > 6 }
rule Either { strings: $b = "cdcd" condition: $b or entropy > 7 }
rule Plain { strings: $a = "abab" condition: $a }
rule Plain.Two { strings: $b = "cdcd" condition: #b > 1 }
rule Middle { strings: $b = "cdcd" condition: entropy >= 4 and entropy <= 5 and $b }
)";

TEST(ScanEntropy, LazyCountAgreesWithThePlainEvaluation) {
  compile::CompileInput in;
  auto parsed_rules = rules::parse(RULES);
  ASSERT_TRUE(parsed_rules.has_value()) << parsed_rules.error().to_string();
  in.rules = std::move(*parsed_rules);
  auto out = compile::compile(std::move(in));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto parsed = db::Database::parse(out->bytes);
  ASSERT_TRUE(parsed.has_value());
  const db::Database& database = *parsed;
  const std::uint64_t rule_count = database.section_count(db::SectionKind::Rules);
  const ByteView code = database.section(db::SectionKind::Code).value_or(ByteView{});

  // The fixed seed makes every run draw the same windows, so the minimum counts at the end of the
  // test cannot fail by chance.
  std::mt19937_64 rng(11);
  int counted = 0;
  int not_counted = 0;
  for (int round = 0; round < 600; ++round) {
    // Windows over alphabets of 1 to 256 byte values span the whole entropy range.
    const std::size_t alphabet = 1 + rng() % 256;
    // At least 16 bytes, so the modulo by data.size() below never divides by zero.
    std::string data(16 + rng() % 4000, '\0');
    for (char& c : data) c = static_cast<char>(rng() % alphabet);
    // "cdcd" is listed twice so that Plain.Two, which needs more than one match, can fire. Each
    // plant goes in with a chance of one half, so about one round in eight gets none: some 75 of
    // the 600.
    for (const std::string_view plant : {"abab", "cdcd", "cdcd"}) {
      if (rng() % 2 != 0) data.insert(rng() % data.size(), plant);
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ", alphabet " << alphabet);
    const ByteView window = as_bytes(data);

    detail::Scratch s;
    s.prepare(database);
    detail::automaton_pass(s, window, DEFAULT_ATOM_HIT_BUDGET);
    detail::side_list_pass(s, window, DEFAULT_ATOM_HIT_BUDGET);
    s.hits.sort_hits();

    // The entropy is counted here, before any rule runs, and no counting function is passed.
    const sigvm::EvalCtx plain{
        window, s.hits, database, window.size(), detail::window_entropy_milli(window), nullptr, 0};
    // The entropy is given as 0 and the function that counts it comes last. Were the 0 ever taken
    // for the real value, Low.Entropy would fire on a high-entropy window holding "abab" and
    // differ from the plain run. One context serves all rules of the round, and a count made on
    // the way is left in counted_entropy.
    const sigvm::EvalCtx lazy{window, s.hits,  database, window.size(),
                              0,      nullptr, 0,        &detail::window_entropy_milli};
    // The pipeline runs only the rules that own a hit pattern.
    std::vector<std::uint64_t> candidates;
    const ByteView patterns = database.section(db::SectionKind::Patterns).value_or(ByteView{});
    for (const sigvm::Hit& hit : s.hits.hits) {
      // The index is widened to 64 bits before the multiplication, so the record offset cannot
      // wrap at 32 bits.
      const auto rule = read_u32(
          patterns, std::uint64_t{hit.pattern} * db::PATTERN_RECORD_SIZE + db::PATTERN_RULE_OFF);
      ASSERT_TRUE(rule.has_value());
      candidates.push_back(*rule);
    }
    std::vector<std::string> fired;
    // Every rule runs here, candidate or not, so the two contexts are also compared on rules the
    // pipeline would pass over.
    for (std::uint64_t r = 0; r < rule_count; ++r) {
      const auto rule = database.rule(r);
      ASSERT_TRUE(rule.has_value());
      const auto program = subspan(code, rule->code_off, rule->code_len);
      ASSERT_TRUE(program.has_value());
      const bool want = sigvm::run(*program, plain);
      ASSERT_EQ(sigvm::run(*program, lazy), want) << database.name(rule->name_off);
      // Either can fire on entropy above 7 with no "cdcd" in the window. It then owns no hit, the
      // pipeline never runs it, and it must not be expected below.
      if (want && std::count(candidates.begin(), candidates.end(), r) > 0)
        fired.emplace_back(database.name(rule->name_off));
    }
    if (lazy.counted_entropy) {
      ++counted;
      EXPECT_EQ(*lazy.counted_entropy, plain.entropy_milli);
    }

    // The pipeline's evaluation fires exactly the rules the plain evaluation fired.
    verdict::Signals signals;
    if (!s.hits.hits.empty()) {
      detail::evaluate_rules(database, s, detail::RuleInput{window, window.size(), nullptr, 0},
                             signals);
    } else {
      // Counts rounds without a single hit. Both lists stay empty then, since no rule is a
      // candidate.
      ++not_counted;
    }
    // Findings come back split into high and low, so they are joined, and both lists sorted,
    // before comparing.
    std::vector<std::string> got = signals.high_hits;
    got.insert(got.end(), signals.low_hits.begin(), signals.low_hits.end());
    std::sort(got.begin(), got.end());
    std::sort(fired.begin(), fired.end());
    EXPECT_EQ(got, fired);
  }
  // Guards against a test that passes without having exercised both paths.
  EXPECT_GT(counted, 100);
  EXPECT_GT(not_counted, 10);
}

TEST(ScanEntropy, RulesThatNeverReadItNeverCountIt) {
  auto out = compile::compile([] {
    compile::CompileInput in;
    in.rules = *rules::parse(R"(rule P { strings: $a = "abab" condition: $a })");
    return in;
  }());
  ASSERT_TRUE(out.has_value());
  auto parsed = db::Database::parse(out->bytes);
  ASSERT_TRUE(parsed.has_value());
  const std::string data = "xx abab yy";
  detail::Scratch s;
  s.prepare(*parsed);
  detail::automaton_pass(s, as_bytes(data), DEFAULT_ATOM_HIT_BUDGET);
  s.hits.sort_hits();
  const auto rule = parsed->rule(0);
  ASSERT_TRUE(rule.has_value());
  const auto program =
      subspan(*parsed->section(db::SectionKind::Code), rule->code_off, rule->code_len);
  const sigvm::EvalCtx lazy{
      as_bytes(data), s.hits, *parsed, data.size(), 0, nullptr, 0, &detail::window_entropy_milli};
  // The rule has to fire: this shows that its program really ran, so the missing count below means
  // the entropy was not read.
  EXPECT_TRUE(sigvm::run(*program, lazy));
  EXPECT_FALSE(lazy.counted_entropy.has_value());
}

}  // namespace
}  // namespace kavex::scan
