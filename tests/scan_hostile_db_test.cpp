// The scan pipeline over database images no compiler would write: records that alias each
// other, lists longer than any compiled image holds. Each case pins down work or memory
// that such an image could otherwise multiply.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/db.hpp"
#include "kavex/scan.hpp"
#include "kavex/sigvm.hpp"

namespace kavex::scan {
namespace {

using verdict::Attestation;

// Builds images record by record, with everything a rule needs to fire.
struct ImageBuilder {
  db::StringPool names;
  Bytes pool;
  Bytes code;
  std::vector<db::PatternRecord> patterns;
  std::vector<db::SideListEntry> side;
  std::vector<db::RuleRecord> rules;

  // A side-list pattern of `rule` whose whole text is its atom; returns its index.
  std::uint32_t add_side_pattern(std::uint32_t rule, std::string_view text) {
    db::PatternRecord p;
    p.rule = rule;
    p.pool_off = static_cast<std::uint32_t>(pool.size());
    p.len = static_cast<std::uint16_t>(text.size());
    p.atom_len = p.len;
    put_bytes(pool, as_bytes(text));
    patterns.push_back(p);
    add_side_entry(static_cast<std::uint32_t>(patterns.size() - 1), p.pool_off, p.atom_len);
    return static_cast<std::uint32_t>(patterns.size() - 1);
  }

  void add_side_entry(std::uint32_t pattern, std::uint32_t pool_off, std::uint32_t len) {
    db::SideListEntry e;
    e.pattern = pattern;
    e.atom_pool_off = pool_off;
    e.atom_len = len;
    e.no_anchor = 1;
    side.push_back(e);
  }

  // A program that fires when `pattern` matched: Match pattern, Halt.
  static Bytes match_program(std::uint32_t pattern) {
    Bytes program;
    program.push_back(static_cast<std::uint8_t>(sigvm::Opcode::Match));
    put_u32(program, pattern);
    program.push_back(static_cast<std::uint8_t>(sigvm::Opcode::Halt));
    return program;
  }

  // A high-confidence rule over the code bytes [code_off, code_off + code_len).
  void add_rule(std::string_view name, std::uint32_t code_off, std::uint32_t code_len) {
    db::RuleRecord r;
    r.name_off = names.intern(name);
    r.confidence = 1;
    r.code_off = code_off;
    r.code_len = code_len;
    rules.push_back(r);
  }

  Bytes finish() && {
    db::DbWriter w(0, 0);
    w.put_patterns(patterns);
    w.put_side_list(side);
    w.put_rules(rules);
    w.put(db::SectionKind::PatternBytes, std::move(pool));
    w.put(db::SectionKind::Code, std::move(code));
    w.put(db::SectionKind::Names, std::move(names).into_bytes());
    return *std::move(w).finish();
  }
};

// The names of the rules that fired on `data`, in rule order.
std::vector<std::string> fired_rules(const Bytes& image, std::string_view data) {
  auto parsed = db::Database::parse(image);
  EXPECT_TRUE(parsed.has_value());
  if (!parsed) return {};
  Scanner scanner(*parsed);
  scanner.heuristics = false;
  FileReport report = scanner.scan_bytes(as_bytes(data), "x", Attestation::Unattested);
  return report.detection.reasons;
}

// A side list longer than any compiled image holds (its cap is 512) could make every
// entry record a whole budget of hits; entries past the cap are not searched.
TEST(ScanHostileDb, SideListEntriesPastTheCompilerCapAreNotSearched) {
  struct Case {
    std::size_t dead_entries;  // entries whose atom never occurs, before the live one
    bool fires;
  };
  for (const Case c : {Case{511, true}, Case{512, false}, Case{5000, false}}) {
    SCOPED_TRACE(c.dead_entries);
    ImageBuilder b;
    const std::uint32_t pattern = b.add_side_pattern(0, "AB");
    b.side.clear();
    const auto dead_off = static_cast<std::uint32_t>(b.pool.size());
    put_bytes(b.pool, as_bytes(std::string_view("zz")));
    for (std::size_t k = 0; k < c.dead_entries; ++k) b.add_side_entry(pattern, dead_off, 2);
    b.add_side_entry(pattern, b.patterns[pattern].pool_off, 2);
    b.code = ImageBuilder::match_program(pattern);
    b.add_rule("Hostile.Side", 0, static_cast<std::uint32_t>(b.code.size()));
    const Bytes image = std::move(b).finish();

    const std::vector<std::string> fired = fired_rules(image, "xxABxx");
    EXPECT_EQ(fired.empty(), !c.fires);
  }
}

// Rule records that share one program: a compiled image gives each rule bytes of its own,
// so the programs run for one node never add up to more than the code section. Thousands
// of records over one long program would otherwise run it thousands of times per file.
TEST(ScanHostileDb, RulesSharingOneProgramRunOnlyAsFarAsTheCodeSectionReaches) {
  struct Case {
    bool shared;
    std::vector<std::string> fired;
  };
  const std::vector<Case> cases = {
      {false,
       {"high-confidence rule: Hostile.A", "high-confidence rule: Hostile.B",
        "high-confidence rule: Hostile.C"}},
      {true, {"high-confidence rule: Hostile.A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shared);
    ImageBuilder b;
    const std::vector<std::string> names = {"Hostile.A", "Hostile.B", "Hostile.C"};
    const std::vector<std::string_view> atoms = {"AB", "CD", "EF"};
    for (std::uint32_t r = 0; r < names.size(); ++r) {
      const std::uint32_t pattern = b.add_side_pattern(r, atoms[r]);
      const Bytes program = ImageBuilder::match_program(c.shared ? 0 : pattern);
      const auto off = static_cast<std::uint32_t>(b.code.size());
      if (!c.shared || r == 0) put_bytes(b.code, program);
      b.add_rule(names[r], c.shared ? 0 : off, static_cast<std::uint32_t>(program.size()));
    }
    const Bytes image = std::move(b).finish();
    EXPECT_EQ(fired_rules(image, "ABCDEF"), c.fired);
  }
}

}  // namespace
}  // namespace kavex::scan
