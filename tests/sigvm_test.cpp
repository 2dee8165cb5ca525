#include "kavex/sigvm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/bytes.hpp"
#include "kavex/db.hpp"
#include "kavex/pe.hpp"

namespace kavex::sigvm {
namespace {

using pe::PeInfo;

constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint8_t ANY = 0x00;     // mask byte: any data byte
constexpr std::uint8_t EXACT = 0xFF;   // mask byte: this byte only
constexpr std::uint8_t NOCASE = 0xDF;  // mask byte: an ASCII letter of either case

// Builds a program instruction by instruction.
class Prog {
 public:
  Prog& op(Opcode o) {
    b_.push_back(static_cast<std::uint8_t>(o));
    return *this;
  }
  Prog& push(std::uint64_t v) {
    emit_push(b_, v);
    return *this;
  }
  // Opcodes whose only operand is a u32 (Match, MatchAlt, Import, Occurrences).
  Prog& u32op(Opcode o, std::uint32_t v) {
    op(o);
    put_u32(b_, v);
    return *this;
  }
  Prog& match(std::uint32_t p) { return u32op(Opcode::Match, p); }
  Prog& at(std::uint32_t p, std::uint64_t off) {
    op(Opcode::MatchAt);
    put_u32(b_, p);
    put_u64(b_, off);
    return *this;
  }
  Prog& in(std::uint32_t p, std::uint64_t low, std::uint64_t high) {
    emit_in(b_, p, low, high);
    return *this;
  }
  Prog& count(std::uint32_t first, std::uint32_t n) {
    op(Opcode::CountMatched);
    put_u32(b_, first);
    put_u32(b_, n);
    return *this;
  }
  Prog& entry(std::uint32_t p, std::int64_t delta) {
    op(Opcode::MatchAtEntry);
    put_u32(b_, p);
    put_i64(b_, delta);
    return *this;
  }
  // The top value equals v: leaves 1 or 0.
  Prog& is(std::uint64_t v) { return push(v).op(Opcode::Eq); }
  Prog& raw(std::initializer_list<std::uint8_t> bytes) {
    b_.insert(b_.end(), bytes);
    return *this;
  }
  Prog& append(const Bytes& bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Prog& repeat_push(int n, std::uint64_t v) {
    for (int i = 0; i < n; ++i) push(v);
    return *this;
  }
  Bytes bytes() const { return b_; }

 private:
  Bytes b_;
};

// One pattern of the hand-built image: its record fields, its pool bytes, and the
// match state the scan would have produced for it.
struct PatternSpec {
  std::string text;
  std::vector<std::uint8_t> mask;  // empty: no HAS_MASK
  std::uint16_t atom_off = 0;
  std::vector<std::uint64_t> hits;  // atom starts
  bool bit = true;
  bool pool_missing = false;  // pool_off points past the pool
};

constexpr std::size_t WINDOW = 200;

// The window: "ABzD" at 20 (matches "ab?d" case-insensitively), "abxe" at 40 (does not),
// and "abc" in the last three bytes, where a four-byte pattern cannot fit.
Bytes make_window() {
  Bytes w(WINDOW, '.');
  auto place = [&](std::size_t at, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) w[at + i] = static_cast<std::uint8_t>(s[i]);
  };
  place(20, "ABzD");
  place(40, "abxe");
  place(WINDOW - 3, "abc");
  return w;
}

const std::vector<std::uint8_t> AB_ANY_D = {NOCASE, NOCASE, ANY, NOCASE};
const std::vector<std::uint8_t> ABCD_NOCASE = {NOCASE, NOCASE, NOCASE, NOCASE};

// Pattern indices of the image below.
enum : std::uint32_t {
  P_PLAIN = 0,        // unmasked, hits at 0, 10 and 50
  P_ATOM_OFF = 1,     // unmasked, atom_off 2: atom hits at 1 (before atom_off) and 12
  P_MASKED = 2,       // "ab?d": hits at 20 (matches), 40 (does not), 198 (does not fit)
  P_NO_BIT = 3,       // as P_MASKED's hit at 20, but its bit is clear
  P_NO_POOL = 4,      // masked, pool offset past the pool
  P_NEAR_END = 5,     // masked "abcd": only hit at 197, three bytes before the end
  P_PLAIN_END = 6,    // unmasked: only hit at 199, its bytes run past the end
  P_BEFORE_ATOM = 7,  // masked, atom_off 2: only hit at atom start 1
  P_FAR = 8,          // unmasked: only hit at 2^64 - 1, a position no signed offset reaches
  P_NO_RECORD = 9,    // bit set and a hit, but no pattern record
  PATTERN_COUNT = 9,  // records in the image
};

std::vector<PatternSpec> pattern_specs() {
  return {
      {"EICA", {}, 0, {0, 10, 50}},
      {"WXYZ", {}, 2, {1, 12}},
      {"abxd", AB_ANY_D, 0, {20, 40, WINDOW - 2}},
      {"abxd", AB_ANY_D, 0, {20}, false},
      {"abcd", ABCD_NOCASE, 0, {20}, true, true},
      {"abcd", ABCD_NOCASE, 0, {WINDOW - 3}},
      {"QRST", {}, 0, {WINDOW - 1}},
      {"..ab", ABCD_NOCASE, 2, {1}},
      {"FAR!", {}, 0, {MAX64}},
  };
}

// A small image with the patterns above and a names pool, and the file's match state.
struct Fixture {
  Bytes image;
  db::Database db;
  HitState hits;
  Bytes window = make_window();
  std::uint32_t name_import = 0;   // "kernel32.dll!virtualalloc"
  std::uint32_t name_missing = 0;  // "createfilew"

  static Fixture make() {
    db::DbWriter w(0, 1);
    db::StringPool names;
    const std::uint32_t imp = names.intern("kernel32.dll!virtualalloc");
    const std::uint32_t missing = names.intern("createfilew");
    std::vector<db::PatternRecord> recs;
    Bytes pool;
    HitState hits;
    hits.reset(P_NO_RECORD + 1);
    std::uint32_t index = 0;
    for (const PatternSpec& s : pattern_specs()) {
      db::PatternRecord r;
      r.atom = index;
      r.pool_off = static_cast<std::uint32_t>(pool.size());
      r.len = static_cast<std::uint16_t>(s.text.size());
      r.atom_off = s.atom_off;
      r.atom_len = static_cast<std::uint16_t>(s.text.size() - s.atom_off);
      if (!s.mask.empty()) r.flags = db::HAS_MASK;
      put_bytes(pool, as_bytes(s.text));
      put_bytes(pool, s.mask);
      if (s.pool_missing) r.pool_off = 0x10000;
      recs.push_back(r);
      if (s.bit) hits.set_bit(index);
      for (std::uint64_t h : s.hits) hits.hits.push_back({index, h});
      ++index;
    }
    hits.set_bit(P_NO_RECORD);
    hits.hits.push_back({P_NO_RECORD, 5});
    hits.sort_hits();
    w.put_patterns(recs);
    w.put(db::SectionKind::PatternBytes, std::move(pool));
    w.put(db::SectionKind::Names, std::move(names).into_bytes());
    Bytes image = *std::move(w).finish();
    auto parsed = db::Database::parse(image);
    EXPECT_TRUE(parsed.has_value());
    return Fixture{std::move(image), std::move(parsed).value(), std::move(hits), make_window(), imp,
                   missing};
  }
};

PeInfo full_pe() {
  PeInfo pe;
  pe.entry_offset = 10;
  pe.sections = {
      {".data", 7.9999, 0x1000, 0x200, 0x400, 0x200, 0x40000040},  // data: not code
      {".text", 7.5, 0x2000, 0x200, 0x600, 0x200, 0x00000020},     // contains code
      {".x", 7.0, 0x3000, 0x200, 0x800, 0x200, 0x20000000},        // executable
  };
  // The empty entry makes sure an empty names-pool string is refused, not looked up.
  pe.imports = {"", "kernel32.dll!virtualalloc", "virtualalloc"};
  pe.anomalies = {"one", "two"};
  pe.overlay_size = 77;
  pe.is_dll = true;
  pe.has_tls = true;
  return pe;
}

enum class PeKind { None, Full, Bare };  // Bare: a PE without sections or entry point

struct Case {
  std::string name;
  Bytes program;
  bool expected;
  std::uint64_t file_size = 1023;
  PeKind pe = PeKind::None;
};

TEST(SigvmRun, ProgramTable) {
  Fixture f = Fixture::make();
  const std::uint32_t imp = f.name_import;
  const std::uint32_t missing = f.name_missing;
  const std::uint32_t suffix = imp + 13;  // "virtualalloc", inside the longer name
  const PeInfo full = full_pe();
  const PeInfo bare;
  using O = Opcode;
  auto eicar = [] {
    return Prog().match(P_PLAIN).op(O::FileSize).push(1024).op(O::Lt).op(O::And).op(O::Halt);
  };
  const std::vector<Case> cases = {
      // The size-limited single-string condition.
      {"eicar 1023 bytes", eicar().bytes(), true, 1023},
      {"eicar 1024 bytes", eicar().bytes(), false, 1024},
      {"eicar unmatched",
       Prog().match(P_NO_BIT).op(O::FileSize).push(1024).op(O::Lt).op(O::And).bytes(), false},
      // Shape failures.
      {"empty program", {}, false},
      {"lone halt", Prog().op(O::Halt).bytes(), false},
      {"truncated push", Prog().push(5).raw({1, 1, 2, 3}).bytes(), false},
      {"truncated match_in", Prog().push(1).raw({4, 0, 0, 0, 0, 1}).bytes(), false},
      {"push without halt", Prog().push(1).bytes(), true},
      {"only the top counts", Prog().push(0).push(1).bytes(), true},
      {"top zero", Prog().push(1).push(0).bytes(), false},
      {"64 pushes", Prog().repeat_push(64, 1).op(O::Halt).bytes(), true},
      {"65 pushes", Prog().repeat_push(65, 1).op(O::Halt).bytes(), false},
      {"count on full stack", Prog().repeat_push(64, 1).count(0, 1).bytes(), false},
      {"import on full stack", Prog().repeat_push(64, 1).u32op(O::Import, imp).bytes(), false, 1023,
       PeKind::Full},
      {"and with one value", Prog().push(1).op(O::And).bytes(), false},
      {"not on empty stack", Prog().op(O::Not).bytes(), false},
      {"not zero", Prog().push(0).op(O::Not).bytes(), true},
      {"opcode 32 after true", Prog().push(1).raw({32}).op(O::Halt).bytes(), false},
      {"opcode 255 after true", Prog().push(1).raw({255}).bytes(), false},
      {"bytes after halt unread", Prog().push(1).op(O::Halt).raw({255, 1, 2}).bytes(), true},
      // Arithmetic wraps and comparisons are unsigned.
      {"sub wraps", Prog().push(3).push(5).op(O::Sub).is(MAX64 - 1).bytes(), true},
      {"add wraps", Prog().push(MAX64).push(1).op(O::Add).is(0).bytes(), true},
      {"wrapped value is large", Prog().push(3).push(5).op(O::Sub).push(1).op(O::Gt).bytes(), true},
      {"lt unsigned", Prog().push(MAX64).push(1).op(O::Lt).bytes(), false},
      {"le equal", Prog().push(7).push(7).op(O::Le).bytes(), true},
      {"ge less", Prog().push(6).push(7).op(O::Ge).bytes(), false},
      {"bit test set", Prog().push(6).push(4).op(O::BitTest).bytes(), true},
      {"bit test clear", Prog().push(6).push(1).op(O::BitTest).bytes(), false},
      {"or", Prog().push(0).push(9).op(O::Or).bytes(), true},
      {"and yields one", Prog().push(5).push(9).op(O::And).is(1).bytes(), true},
      // File facts.
      {"file size", Prog().op(O::FileSize).is(4096).bytes(), true, 4096},
      {"file type", Prog().op(O::FileType).is(0x12).bytes(), true},
      {"entropy", Prog().op(O::Entropy).is(6543).bytes(), true},
      // Strings.
      {"match alt", Prog().u32op(O::MatchAlt, P_MASKED).bytes(), true},
      {"match no record", Prog().match(P_NO_RECORD).bytes(), false},
      {"match huge index", Prog().match(0xFFFF'FFFF).bytes(), false},
      {"match at", Prog().at(P_PLAIN, 50).bytes(), true},
      {"match at miss", Prog().at(P_PLAIN, 51).bytes(), false},
      {"match at atom_off", Prog().at(P_ATOM_OFF, 10).bytes(), true},
      {"match in point", Prog().in(P_PLAIN, 10, 10).bytes(), true},
      {"match in point miss", Prog().in(P_PLAIN, 11, 11).bytes(), false},
      {"match in gap", Prog().in(P_PLAIN, 11, 49).bytes(), false},
      {"match in range", Prog().in(P_PLAIN, 11, 50).bytes(), true},
      {"match in low > high", Prog().in(P_PLAIN, 50, 10).bytes(), false},
      {"match in masked", Prog().in(P_MASKED, 21, MAX64).bytes(), false},
      {"occurrences", Prog().u32op(O::Occurrences, P_PLAIN).is(3).bytes(), true},
      {"occurrences masked", Prog().u32op(O::Occurrences, P_MASKED).is(1).bytes(), true},
      {"occurrences before atom", Prog().u32op(O::Occurrences, P_ATOM_OFF).is(1).bytes(), true},
      {"occurrences no record", Prog().u32op(O::Occurrences, P_NO_RECORD).is(0).bytes(), true},
      {"count matched", Prog().count(0, PATTERN_COUNT + 1).is(5).bytes(), true},
      {"count zero", Prog().count(0, 0).is(0).bytes(), true},
      {"count does not wrap", Prog().count(0xFFFF'FFFF, 3).is(0).bytes(), true},
      // PE facts.
      {"is pe", Prog().op(O::IsPe).bytes(), true, 1023, PeKind::Full},
      {"is pe without", Prog().op(O::IsPe).bytes(), false},
      {"sections", Prog().op(O::PeSections).is(3).bytes(), true, 1023, PeKind::Full},
      {"overlay", Prog().op(O::PeOverlay).is(77).bytes(), true, 1023, PeKind::Full},
      {"anomalies", Prog().op(O::PeAnomalies).is(2).bytes(), true, 1023, PeKind::Full},
      {"dll", Prog().op(O::IsDll).bytes(), true, 1023, PeKind::Full},
      {"tls", Prog().op(O::HasTls).bytes(), true, 1023, PeKind::Full},
      {"max entropy", Prog().op(O::PeMaxSectionEntropy).is(7999).bytes(), true, 1023, PeKind::Full},
      {"max exec entropy", Prog().op(O::PeMaxExecEntropy).is(7500).bytes(), true, 1023,
       PeKind::Full},
      {"max entropy no sections", Prog().op(O::PeMaxSectionEntropy).is(0).bytes(), true, 1023,
       PeKind::Bare},
      {"pe facts absent read 0",
       Prog()
           .op(O::PeSections)
           .op(O::PeOverlay)
           .op(O::Add)
           .op(O::PeAnomalies)
           .op(O::Add)
           .op(O::IsDll)
           .op(O::Add)
           .op(O::HasTls)
           .op(O::Add)
           .op(O::PeMaxSectionEntropy)
           .op(O::Add)
           .op(O::PeMaxExecEntropy)
           .op(O::Add)
           .is(0)
           .bytes(),
       true},
      {"import", Prog().u32op(O::Import, imp).bytes(), true, 1023, PeKind::Full},
      {"import bare name", Prog().u32op(O::Import, suffix).bytes(), true, 1023, PeKind::Full},
      {"import not imported", Prog().u32op(O::Import, missing).bytes(), false, 1023, PeKind::Full},
      {"import empty name", Prog().u32op(O::Import, 0).bytes(), false, 1023, PeKind::Full},
      {"import offset outside", Prog().u32op(O::Import, 0xFFFF'FFF0).bytes(), false, 1023,
       PeKind::Full},
      {"import without pe", Prog().u32op(O::Import, imp).bytes(), false},
      {"entry", Prog().entry(P_PLAIN, 0).bytes(), true, 1023, PeKind::Full},
      {"entry plus", Prog().entry(P_PLAIN, 40).bytes(), true, 1023, PeKind::Full},
      {"entry minus to zero", Prog().entry(P_PLAIN, -10).bytes(), true, 1023, PeKind::Full},
      {"far position", Prog().at(P_FAR, MAX64).bytes(), true},
      {"entry minus below zero", Prog().entry(P_FAR, -11).bytes(), false, 1023, PeKind::Full},
      {"entry sum overflows sign",
       Prog().entry(P_PLAIN, std::numeric_limits<std::int64_t>::max()).bytes(), false, 1023,
       PeKind::Full},
      {"entry without entry offset", Prog().entry(P_PLAIN, 0).bytes(), false, 1023, PeKind::Bare},
      {"entry without pe", Prog().entry(P_PLAIN, 0).bytes(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "\n" + disassemble(c.program));
    HitState hits = f.hits;
    const PeInfo* pe = c.pe == PeKind::Full ? &full : c.pe == PeKind::Bare ? &bare : nullptr;
    EvalCtx ctx{f.window, hits, f.db, c.file_size, 6543, pe, 0x12};
    EXPECT_EQ(run(c.program, ctx), c.expected);
  }
}

TEST(SigvmRun, EveryBinaryOpFailsOnOneValue) {
  Fixture f = Fixture::make();
  EvalCtx ctx{f.window, f.hits, f.db};
  for (Opcode op : {Opcode::And, Opcode::Or, Opcode::Lt, Opcode::Gt, Opcode::Eq, Opcode::Ge,
                    Opcode::Le, Opcode::Add, Opcode::Sub, Opcode::BitTest}) {
    SCOPED_TRACE(std::string(opcode_name(op)));
    // With two values the run goes on to a true result; with one it must fail.
    EXPECT_TRUE(run(Prog().push(0).push(1).op(op).push(1).op(Opcode::Or).bytes(), ctx));
    EXPECT_FALSE(run(Prog().push(1).op(op).bytes(), ctx));
  }
}

TEST(SigvmRun, AndEvaluatesBothSides) {
  // No short-circuit: the string test on the right runs although the left side is false,
  // and its verification lands in the memo.
  Fixture f = Fixture::make();
  EvalCtx ctx{f.window, f.hits, f.db};
  EXPECT_FALSE(run(Prog().push(0).match(P_MASKED).op(Opcode::And).bytes(), ctx));
  EXPECT_EQ(f.hits.memo[P_MASKED], MEMO_MATCH);
}

TEST(SigvmRun, CountMatchedLooksAtNoMoreThan4096Patterns) {
  constexpr std::uint32_t n = COUNT_MATCHED_LIMIT + 10;
  db::DbWriter w(0, 0);
  std::vector<db::PatternRecord> recs(n);
  w.put_patterns(recs);
  Bytes image = *std::move(w).finish();
  auto parsed = db::Database::parse(image);
  ASSERT_TRUE(parsed.has_value());
  HitState hits;
  hits.reset(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    hits.set_bit(i);
    hits.hits.push_back({i, 0});
  }
  Bytes window(8, 0);
  EvalCtx ctx{window, hits, *parsed};
  for (std::uint32_t count : {n, 0xFFFF'FFFFu}) {
    SCOPED_TRACE(count);
    EXPECT_TRUE(run(Prog().count(0, count).is(COUNT_MATCHED_LIMIT).bytes(), ctx));
  }
  EXPECT_TRUE(run(Prog().count(COUNT_MATCHED_LIMIT, 100).is(10).bytes(), ctx));
}

TEST(SigvmStrings, MatchedAndPositionsPerPattern) {
  Fixture f = Fixture::make();
  EvalCtx ctx{f.window, f.hits, f.db, WINDOW};
  struct Row {
    std::uint32_t pattern;
    bool matched;
    std::vector<std::uint64_t> positions;
  };
  const std::vector<Row> rows = {
      {P_PLAIN, true, {0, 10, 50}},
      // The atom hit at 1 would put the pattern at -1: no position.
      {P_ATOM_OFF, true, {10}},
      // 40 fails the mask; the hit at 198 leaves too few bytes for the pattern.
      {P_MASKED, true, {20}},
      // Positions do not consult the bit; the match test does.
      {P_NO_BIT, false, {20}},
      {P_NO_POOL, false, {}},
      {P_NEAR_END, false, {}},
      // An unmasked hit counts even where the pattern's bytes would run past the window.
      {P_PLAIN_END, true, {WINDOW - 1}},
      {P_BEFORE_ATOM, false, {}},
      {P_FAR, true, {MAX64}},
      {P_NO_RECORD, false, {}},
      {1000, false, {}},
      {0xFFFF'FFFF, false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pattern);
    EXPECT_EQ(ctx.string_matched(r.pattern), r.matched);
    EXPECT_EQ(ctx.string_positions(r.pattern), r.positions);
  }
}

TEST(SigvmStrings, MaskedVerdictIsMemoisedPerFile) {
  Fixture f = Fixture::make();
  EvalCtx ctx{f.window, f.hits, f.db};
  ASSERT_TRUE(ctx.string_matched(P_MASKED));
  EXPECT_EQ(f.hits.memo[P_MASKED], MEMO_MATCH);
  EXPECT_EQ(f.hits.memo[P_NEAR_END], MEMO_UNKNOWN);
  EXPECT_FALSE(ctx.string_matched(P_NEAR_END));
  EXPECT_EQ(f.hits.memo[P_NEAR_END], MEMO_NO_MATCH);

  // Spoil the only matching occurrence: neither the answer nor the verified position is
  // read from the data again.
  f.window[20] = '#';
  EXPECT_TRUE(ctx.string_matched(P_MASKED));
  EXPECT_EQ(ctx.string_positions(P_MASKED), std::vector<std::uint64_t>{20});

  // A preset answer is taken as it stands.
  f.hits.memo[P_NO_POOL] = MEMO_MATCH;
  EXPECT_TRUE(ctx.string_matched(P_NO_POOL));
}

TEST(SigvmStrings, PatternsBeyondTheMemoAreVerifiedOnceAndGetNoMemoAnswer) {
  Fixture f = Fixture::make();
  f.hits.memo.resize(P_MASKED);  // the memo stops just before the masked pattern
  EvalCtx ctx{f.window, f.hits, f.db};
  EXPECT_TRUE(ctx.string_matched(P_MASKED));
  f.window[20] = '#';
  EXPECT_TRUE(ctx.string_matched(P_MASKED));
  EXPECT_TRUE(run(Prog().at(P_MASKED, 20).bytes(), ctx));
  EXPECT_EQ(f.hits.memo.size(), P_MASKED);
}

// Each masked hit is compared against the data the first time a test needs it, and never
// again in the same file. To show it, a first program runs, then the data changes so that
// comparing again would answer otherwise: the hit at 20 stops matching and the one at 40
// starts to. A second program must see the old answer for every hit the first one
// verified, and the new answer for every other hit.
TEST(SigvmStrings, NoMaskedHitIsVerifiedTwice) {
  using O = Opcode;
  const PeInfo pe = full_pe();  // entry offset 10
  struct First {
    std::string name;
    Bytes program;  // true on the unchanged data
    bool verifies_20;
    bool verifies_40;
  };
  const std::vector<First> firsts = {
      {"nothing", Prog().push(1).bytes(), false, false},
      {"match stops at 20", Prog().match(P_MASKED).bytes(), true, false},
      {"match at 20", Prog().at(P_MASKED, 20).bytes(), true, false},
      {"match at 40", Prog().at(P_MASKED, 40).op(O::Not).bytes(), false, true},
      {"match at no hit", Prog().at(P_MASKED, 30).op(O::Not).bytes(), false, false},
      {"match in around 40", Prog().in(P_MASKED, 30, 50).op(O::Not).bytes(), false, true},
      {"match in stops at 20", Prog().in(P_MASKED, 0, MAX64).bytes(), true, false},
      {"match in low > high", Prog().in(P_MASKED, 50, 0).op(O::Not).bytes(), false, false},
      {"match at entry 20", Prog().entry(P_MASKED, 10).bytes(), true, false},
      {"occurrences", Prog().u32op(O::Occurrences, P_MASKED).is(1).bytes(), true, true},
      {"positions twice in one program",
       Prog().at(P_MASKED, 40).op(O::Not).at(P_MASKED, 40).op(O::Not).op(O::And).bytes(), false,
       true},
  };
  for (const First& first : firsts) {
    Fixture f = Fixture::make();
    EvalCtx ctx{f.window, f.hits, f.db, WINDOW, 0, &pe};
    ASSERT_TRUE(run(first.program, ctx)) << first.name;
    f.window[20] = '#';
    f.window[43] = 'd';
    const bool at_20 = first.verifies_20;  // the old answer, or the new one: no match
    const bool at_40 = !first.verifies_40;
    std::vector<std::uint64_t> positions;
    if (at_20) positions.push_back(20);
    if (at_40) positions.push_back(40);
    const struct {
      std::string name;
      Bytes program;
      bool expected;
    } seconds[] = {
        {"match at 20", Prog().at(P_MASKED, 20).bytes(), at_20},
        {"match at 40", Prog().at(P_MASKED, 40).bytes(), at_40},
        {"match in 21..", Prog().in(P_MASKED, 21, MAX64).bytes(), at_40},
        {"match at entry 40", Prog().entry(P_MASKED, 30).bytes(), at_40},
        {"match", Prog().match(P_MASKED).bytes(), at_20 || at_40},
        {"occurrences", Prog().u32op(O::Occurrences, P_MASKED).is(positions.size()).bytes(), true},
    };
    for (const auto& second : seconds) {
      SCOPED_TRACE(first.name + " then " + second.name);
      // Each second program on its own copy of the state the first one left.
      HitState hits = f.hits;
      const EvalCtx after{f.window, hits, f.db, WINDOW, 0, &pe};
      EXPECT_EQ(run(second.program, after), second.expected);
      EXPECT_EQ(after.string_positions(P_MASKED), positions);
    }
  }
}

TEST(SigvmStrings, MatchStopsAtTheFirstMatchingHitAndLaterTestsGoOnFromThere) {
  Fixture f = Fixture::make();
  EvalCtx ctx{f.window, f.hits, f.db};
  ASSERT_TRUE(run(Prog().match(P_MASKED).bytes(), ctx));
  // The hit at 20 was verified and is kept; the one at 40 was not looked at yet, so a
  // positional test verifies it against the data as it is now.
  f.window[20] = '#';
  f.window[43] = 'd';
  EXPECT_TRUE(run(Prog().u32op(Opcode::Occurrences, P_MASKED).is(2).bytes(), ctx));
  EXPECT_EQ(ctx.string_positions(P_MASKED), (std::vector<std::uint64_t>{20, 40}));
}

TEST(SigvmStrings, ANewFileStartsWithNothingVerified) {
  Fixture f = Fixture::make();
  const std::vector<Hit> all_hits = f.hits.hits;
  // Moves the masked pattern's only match between 20 and 40.
  bool at_20 = true;
  auto flip = [&] {
    at_20 = !at_20;
    f.window[20] = at_20 ? 'A' : '#';
    f.window[43] = at_20 ? 'e' : 'd';
  };
  auto positions = [&] {
    const EvalCtx ctx{f.window, f.hits, f.db};
    return ctx.string_positions(P_MASKED);
  };
  const std::vector<std::uint64_t> at20 = {20};
  const std::vector<std::uint64_t> at40 = {40};
  ASSERT_EQ(positions(), at20);

  flip();  // the next file, refilled the way the scan does it
  f.hits.reset(P_NO_RECORD + 1);
  f.hits.hits = all_hits;
  f.hits.sort_hits();
  EXPECT_EQ(positions(), at40);

  flip();  // refilled and sorted without a reset
  f.hits.hits = all_hits;
  f.hits.sort_hits();
  EXPECT_EQ(positions(), at20);

  flip();  // a hit added without either call still changes the count, which drops the entries
  f.hits.hits.push_back({P_NO_RECORD, 6});
  EXPECT_EQ(positions(), at40);
}

TEST(SigvmStrings, OnlyPatternsWithHitsKeepVerifiedPositions) {
  Fixture f = Fixture::make();
  f.hits.hits.erase(std::remove_if(f.hits.hits.begin(), f.hits.hits.end(),
                                   [](const Hit& h) { return h.pattern != P_MASKED; }),
                    f.hits.hits.end());
  EvalCtx ctx{f.window, f.hits, f.db};
  Prog p;
  p.push(0);
  for (std::uint32_t i = 0; i < 50; ++i) p.at(i % PATTERN_COUNT, 20).op(Opcode::Or);
  EXPECT_TRUE(run(p.bytes(), ctx));
  for (std::uint32_t i = 0; i < 50; ++i) (void)ctx.string_positions(i);
  EXPECT_EQ(f.hits.verified.size(), 1u);
}

// A randomly made file: patterns over a small alphabet (so masked ones often match), a
// window, hits at real occurrences and at random places, and a reference answer for every
// string test that compares each hit against the data afresh, with no sorting, binary
// search or caching.
class RandomFile {
 public:
  RandomFile(const RandomFile&) = delete;  // the database borrows image_
  RandomFile& operator=(const RandomFile&) = delete;
  explicit RandomFile(std::uint32_t seed) : rng_(seed) {
    const std::string_view letters = "aAbB.";
    window_.resize(pick(0, 40));
    for (auto& b : window_) b = static_cast<std::uint8_t>(letters[pick(0, letters.size() - 1)]);
    const std::uint8_t masks[] = {ANY, EXACT, NOCASE};

    db::DbWriter w(0, 0);
    std::vector<db::PatternRecord> recs;
    Bytes pool;
    const std::size_t n = pick(1, 8);
    for (std::size_t i = 0; i < n; ++i) {
      Pattern pat;
      pat.text.resize(pick(1, 4));
      for (auto& b : pat.text) b = static_cast<std::uint8_t>(letters[pick(0, letters.size() - 1)]);
      if (pick(0, 2) != 0) {
        pat.mask.resize(pat.text.size());
        for (auto& m : pat.mask) m = masks[pick(0, 2)];
      }
      pat.atom_off = static_cast<std::uint16_t>(pick(0, 3));
      pat.pool_missing = pick(0, 9) == 0;
      db::PatternRecord r;
      r.pool_off = pat.pool_missing ? 0xFFFF'0000 : static_cast<std::uint32_t>(pool.size());
      r.len = static_cast<std::uint16_t>(pat.text.size());
      r.atom_off = pat.atom_off;
      r.flags = pat.mask.empty() ? 0 : db::HAS_MASK;
      put_bytes(pool, pat.text);
      put_bytes(pool, pat.mask);
      recs.push_back(r);
      patterns_.push_back(std::move(pat));
    }
    w.put_patterns(recs);
    w.put(db::SectionKind::PatternBytes, std::move(pool));
    image_ = *std::move(w).finish();
    db_.emplace(std::move(db::Database::parse(image_)).value());

    // Pattern n has hits and a bit but no record.
    const std::uint32_t with_hits = static_cast<std::uint32_t>(n + 1);
    hits_.reset(with_hits + 1);
    for (std::uint32_t p = 0; p < with_hits; ++p) {
      for (std::size_t k = pick(0, 5); k > 0; --k) add_hit(p, pick(0, window_.size() + 3));
      if (pick(0, 19) == 0) add_hit(p, MAX64 - pick(0, 1));
      if (p < n) {
        for (std::uint64_t z = 0; z < window_.size(); ++z) {
          if (fits(patterns_[p], z) && pick(0, 1) == 0) add_hit(p, z + patterns_[p].atom_off);
        }
      }
      // Now and then a pattern has hits but no bit, or a bit but no hits.
      if (pick(0, 9) != 0) set_bit(p);
    }
    if (pick(0, 4) == 0) set_bit(with_hits);
    hits_.sort_hits();
    hits_.memo.resize(pick(0, with_hits + 1));
    pe_.entry_offset = pick(0, window_.size());
  }

  std::uint32_t pattern_count() const { return static_cast<std::uint32_t>(patterns_.size()); }
  // A pattern index: one with a record, the one with hits but no record, or one past both.
  std::uint32_t pattern_pick() { return static_cast<std::uint32_t>(pick(0, patterns_.size() + 1)); }

  // An offset worth asking about: a real position, one next to it, or anywhere.
  std::uint64_t offset_pick(std::uint32_t p) {
    const auto pos = ref_positions(p);
    if (!pos.empty() && pick(0, 1) == 0) return pos[pick(0, pos.size() - 1)] + pick(0, 1);
    return pick(0, 9) == 0 ? MAX64 : pick(0, window_.size() + 2);
  }

  std::vector<std::uint64_t> ref_positions(std::uint32_t p) const {
    std::vector<std::uint64_t> out;
    if (p >= patterns_.size()) return out;
    const Pattern& pat = patterns_[p];
    for (const Hit& h : raw_hits_) {
      if (h.pattern != p || h.atom_start < pat.atom_off) continue;
      const std::uint64_t z = h.atom_start - pat.atom_off;
      if (pat.mask.empty() || fits(pat, z)) out.push_back(z);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  bool ref_matched(std::uint32_t p) const {
    if (bits_.count(p) == 0 || p >= patterns_.size()) return false;
    return patterns_[p].mask.empty() || !ref_positions(p).empty();
  }

  bool ref_in(std::uint32_t p, std::uint64_t low, std::uint64_t high) const {
    for (std::uint64_t z : ref_positions(p)) {
      if (low <= z && z <= high) return true;
    }
    return false;
  }

  bool ref_entry(std::uint32_t p, std::int64_t delta) const {
    const std::uint64_t t = *pe_.entry_offset + static_cast<std::uint64_t>(delta);
    return static_cast<std::int64_t>(t) >= 0 && ref_in(p, t, t);
  }

  std::uint64_t ref_count(std::uint32_t first, std::uint32_t count) const {
    std::uint64_t n = 0;
    const std::uint64_t end = std::min<std::uint64_t>(
        std::uint64_t{first} + std::min(count, COUNT_MATCHED_LIMIT), std::uint64_t{1} << 32);
    for (std::uint64_t i = first; i < end; ++i) n += ref_matched(static_cast<std::uint32_t>(i));
    return n;
  }

  std::uint64_t pick(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }

  // A copy of the match state as the scan hands it over: nothing verified yet.
  HitState fresh_hits() const { return hits_; }
  const Bytes& window() const { return window_; }
  const db::Database& db() const { return *db_; }
  const PeInfo& pe() const { return pe_; }

 private:
  struct Pattern {
    Bytes text;
    Bytes mask;  // empty: unmasked
    std::uint16_t atom_off = 0;
    bool pool_missing = false;
  };

  // Whether the masked pattern lies at z: it fits the window and its pool bytes exist.
  bool fits(const Pattern& pat, std::uint64_t z) const {
    if (pat.pool_missing || z > window_.size() || pat.text.size() > window_.size() - z)
      return false;
    for (std::size_t k = 0; k < pat.text.size(); ++k) {
      const std::uint8_t m = pat.mask.empty() ? EXACT : pat.mask[k];
      if ((window_[z + k] ^ pat.text[k]) & m) return false;
    }
    return true;
  }
  void add_hit(std::uint32_t p, std::uint64_t atom_start) {
    raw_hits_.push_back({p, atom_start});
    hits_.hits.push_back({p, atom_start});
  }
  void set_bit(std::uint32_t p) {
    bits_.insert(p);
    hits_.set_bit(p);
  }

  std::mt19937_64 rng_;
  Bytes window_;
  std::vector<Pattern> patterns_;
  Bytes image_;
  std::optional<db::Database> db_;
  std::vector<Hit> raw_hits_;
  std::set<std::uint32_t> bits_;
  HitState hits_;
  PeInfo pe_;
};

// One string instruction and the value the reference gives for it.
struct Probe {
  Bytes program;  // the instruction alone
  std::uint64_t expected;
};

Probe random_probe(RandomFile& f) {
  const std::uint32_t p = f.pattern_pick();
  switch (f.pick(0, 5)) {
    case 0:
      return {Prog().match(p).bytes(), f.ref_matched(p)};
    case 1: {
      const std::uint64_t at = f.offset_pick(p);
      return {Prog().at(p, at).bytes(), f.ref_in(p, at, at)};
    }
    case 2: {
      const std::uint64_t low = f.offset_pick(p);
      const std::uint64_t high = f.pick(0, 3) == 0 ? low - 1 : low + f.pick(0, 8);
      return {Prog().in(p, low, high).bytes(), f.ref_in(p, low, high)};
    }
    case 3:
      return {Prog().u32op(Opcode::Occurrences, p).bytes(), f.ref_positions(p).size()};
    case 4: {
      const std::int64_t delta = static_cast<std::int64_t>(f.offset_pick(p)) -
                                 static_cast<std::int64_t>(*f.pe().entry_offset);
      return {Prog().entry(p, delta).bytes(), f.ref_entry(p, delta)};
    }
    default: {
      const auto first = static_cast<std::uint32_t>(f.pick(0, 3));
      const auto count = static_cast<std::uint32_t>(f.pick(0, 10));
      return {Prog().count(first, count).bytes(), f.ref_count(first, count)};
    }
  }
}

TEST(SigvmStrings, KeptPositionsGiveTheAnswersOfFreshVerification) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomFile f(seed);
    std::vector<Probe> probes;
    for (std::size_t i = f.pick(1, 40); i > 0; --i) probes.push_back(random_probe(f));

    // Each instruction as a rule of its own, one after the other on the same file, so
    // later ones meet what earlier ones verified.
    {
      HitState hits = f.fresh_hits();
      const EvalCtx ctx{f.window(), hits, f.db(), 0, 0, &f.pe()};
      for (const Probe& probe : probes) {
        SCOPED_TRACE(disassemble(probe.program));
        EXPECT_TRUE(run(Prog().append(probe.program).is(probe.expected).bytes(), ctx));
      }
      for (std::uint32_t p = 0; p < f.pattern_count() + 2; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(ctx.string_matched(p), f.ref_matched(p));
        EXPECT_EQ(ctx.string_positions(p), f.ref_positions(p));
      }
    }
    // All of them in one program, on a fresh file state.
    {
      HitState hits = f.fresh_hits();
      const EvalCtx ctx{f.window(), hits, f.db(), 0, 0, &f.pe()};
      Prog all;
      for (std::size_t i = 0; i < probes.size(); ++i) {
        all.append(probes[i].program).is(probes[i].expected);
        if (i > 0) all.op(Opcode::And);
      }
      SCOPED_TRACE(disassemble(all.bytes()));
      EXPECT_TRUE(run(all.bytes(), ctx));
    }
  }
}

TEST(SigvmStrings, NoPatternSectionsMeansNoMatches) {
  db::DbWriter w(0, 0);
  Bytes image = *std::move(w).finish();
  auto parsed = db::Database::parse(image);
  ASSERT_TRUE(parsed.has_value());
  HitState hits;
  hits.reset(4);
  hits.set_bit(0);
  hits.hits.push_back({0, 0});
  Bytes window(8, 0);
  EvalCtx ctx{window, hits, *parsed};
  EXPECT_FALSE(ctx.string_matched(0));
  EXPECT_TRUE(ctx.string_positions(0).empty());
}

TEST(SigvmEntropy, ThousandthsTruncateAndClamp) {
  const struct {
    double in;
    std::uint64_t out;
  } rows[] = {
      {7.9999, 7999}, {8.0, 8000},
      {0.0009, 0},    {0.0, 0},
      {-1.0, 0},      {std::nan(""), 0},
      {1e300, MAX64}, {INFINITY, MAX64},
      {-INFINITY, 0}, {1.8446744073709552e16, MAX64},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(entropy_to_milli(r.in), r.out);
  }
}

TEST(SigvmEncoding, EmittersWriteTheDocumentedBytes) {
  Bytes out;
  emit_push(out, 0x0102030405060708);
  emit_in(out, 0xAABBCCDD, 1, 0x100);
  const Bytes expected = {1, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // Push
                          4, 0xDD, 0xCC, 0xBB, 0xAA,                          // MatchIn
                          1, 0,    0,    0,    0,    0,    0,    0,           // low
                          0, 1,    0,    0,    0,    0,    0,    0};          // high
  EXPECT_EQ(out, expected);
}

TEST(SigvmEncoding, InstructionSizes) {
  // Opcode value -> bytes of the instruction, opcode byte included.
  const std::size_t sizes[OPCODE_COUNT] = {1, 9, 5,  13, 21, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 5,
                                           1, 1, 13, 1,  1,  5, 1, 1, 1, 1, 1, 1, 1, 1, 5, 1};
  for (std::uint8_t b = 0; b < OPCODE_COUNT; ++b) {
    SCOPED_TRACE(int{b});
    auto op = opcode_from_byte(b);
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(instruction_size(*op), sizes[b]);
  }
  EXPECT_FALSE(opcode_from_byte(OPCODE_COUNT).has_value());
}

TEST(SigvmDisassemble, Listings) {
  using O = Opcode;
  const struct {
    std::string name;
    Bytes program;
    std::string listing;
  } rows[] = {
      {"empty", {}, ""},
      {"every operand shape",
       Prog()
           .match(0)
           .at(1, 50)
           .in(2, 3, 4)
           .count(5, 6)
           .u32op(O::Import, 7)
           .entry(8, -16)
           .u32op(O::Occurrences, 9)
           .u32op(O::MatchAlt, 10)
           .push(MAX64)
           .op(O::And)
           .op(O::PeMaxExecEntropy)
           .op(O::Halt)
           .bytes(),
       "Match 0\nMatchAt 1 50\nMatchIn 2 3 4\nCountMatched 5 6\nImport 7\n"
       "MatchAtEntry 8 -16\nOccurrences 9\nMatchAlt 10\nPush 18446744073709551615\nAnd\n"
       "PeMaxExecEntropy\nHalt\n"},
      {"unknown opcode", Prog().raw({32}).op(O::Halt).bytes(), "<unknown opcode 32>\nHalt\n"},
      {"truncated push", Prog().push(5).raw({1, 1, 2, 3}).bytes(),
       "Push 5\n<Push truncated: 3 of 8 operand bytes>\n"},
      {"truncated match_in", Prog().raw({4, 0}).bytes(),
       "<MatchIn truncated: 1 of 20 operand bytes>\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(disassemble(r.program), r.listing);
  }
}

}  // namespace
}  // namespace kavex::sigvm
