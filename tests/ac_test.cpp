#include "kavex/ac.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ac_detail.hpp"
#include "ac_scanner.hpp"

namespace kavex::ac {
namespace {

using Hit = std::pair<std::uint64_t, std::uint32_t>;
using Hits = std::vector<Hit>;

AcImage build_atoms(const std::vector<std::string>& atoms,
                    std::uint64_t budget = AUTOMATON_BUDGET) {
  AcBuilder builder;
  for (const auto& a : atoms) EXPECT_TRUE(builder.add_atom(as_bytes(a)).has_value());
  auto image = std::move(builder).build(budget);
  EXPECT_TRUE(image.has_value()) << image.error().to_string();
  return std::move(image).value();
}

// A view over the two sections, as the database reader makes it.
AcView view_of(const AcImage& image) {
  const ByteView a = image.automaton;
  std::uint32_t n = 0;
  std::memcpy(&n, a.data(), 4);
  return AcView{a.subspan(AUTOMATON_HEADER_SIZE), image.outputs,
                a.subspan<CLASS_MAP_OFFSET, CLASS_MAP_SIZE>(), n};
}

// Every hit of one scan by `scanner` (an AcView or an AcScanner), up to `stop_after`.
template <class S>
Hits collect_hits(const S& scanner, ByteView haystack, std::size_t stop_after = SIZE_MAX) {
  Hits hits;
  scanner.scan(haystack, [&](std::uint64_t end, std::uint32_t id) {
    hits.emplace_back(end, id);
    return hits.size() < stop_after;
  });
  return hits;
}

// Hits of the plain scan and of the accelerated one (with a roomy and a one-row table);
// all three must agree, which every test below checks on the way.
Hits scan_all(const AcView& view, ByteView haystack, std::size_t stop_after = SIZE_MAX) {
  auto run = [&](const auto& scanner) { return collect_hits(scanner, haystack, stop_after); };
  Hits plain = run(view);
  const AcScanner full(view);
  EXPECT_EQ(run(full), plain) << "dense table";
  EXPECT_EQ(run(AcScanner(view, 0)), plain) << "root row only";
  // Rows for the shallower half of the states: the others are reached through the records
  // and left again through their failure states' rows.
  EXPECT_EQ(run(AcScanner(view, full.table_bytes() / 2)), plain) << "half the rows";
  // Each layout forced, with rows for every state, for half of them, and for the root only.
  for (const RowLayout layout : {RowLayout::Wide, RowLayout::Narrow}) {
    const AcScanner all(view, DENSE_TABLE_BUDGET, layout);
    const bool wide = layout == RowLayout::Wide;
    EXPECT_EQ(run(all), plain) << (wide ? "wide" : "narrow");
    EXPECT_EQ(run(AcScanner(view, all.table_bytes() / 2, layout)), plain)
        << (wide ? "wide, half the rows" : "narrow, half the rows");
    EXPECT_EQ(run(AcScanner(view, 0, layout)), plain)
        << (wide ? "wide, root row only" : "narrow, root row only");
  }
  return plain;
}

Hits scan_text(const AcImage& image, std::string_view text, std::size_t stop_after = SIZE_MAX) {
  return scan_all(view_of(image), as_bytes(text), stop_after);
}

std::uint32_t u32_at(const Bytes& b, std::size_t off) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
void set_u32(Bytes& b, std::size_t off, std::uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

struct Rec {
  std::int32_t base;
  std::uint32_t check, fail, output, dict;
  bool operator==(const Rec&) const = default;
};
std::vector<Rec> records(const AcImage& image) {
  std::vector<Rec> out;
  for (std::uint32_t s = 0; s < image.n_states; ++s) {
    const std::size_t off = AUTOMATON_HEADER_SIZE + s * STATE_RECORD_SIZE;
    out.push_back({static_cast<std::int32_t>(u32_at(image.automaton, off)),
                   u32_at(image.automaton, off + 4), u32_at(image.automaton, off + 8),
                   u32_at(image.automaton, off + 12), u32_at(image.automaton, off + 16)});
  }
  return out;
}
std::vector<std::uint32_t> words(const AcImage& image) {
  std::vector<std::uint32_t> out;
  for (std::size_t off = 0; off < image.outputs.size(); off += 4)
    out.push_back(u32_at(image.outputs, off));
  return out;
}

TEST(AcBuilder, EmptyBuilderMakesOneStateAutomaton) {
  const AcImage image = build_atoms({});
  EXPECT_EQ(image.n_states, 1u);
  EXPECT_EQ(image.n_atoms, 0u);
  ASSERT_EQ(image.automaton.size(), 292u);
  EXPECT_TRUE(image.outputs.empty());
  Bytes expected(292, 0);
  set_u32(expected, 0, 1);  // n_states; n_classes, class map and reserved stay 0
  set_u32(expected, 272 + 12, NONE);
  set_u32(expected, 272 + 16, NONE);
  EXPECT_EQ(image.automaton, expected);
  EXPECT_TRUE(scan_text(image, "anything").empty());
}

// he, she, his, hers: every field of every record, worked out by hand from first-fit
// breadth-first placement (classes h=1 e=2 s=3 i=4 r=5).
TEST(AcBuilder, LaysOutHeSheHisHersExactly) {
  const AcImage image = build_atoms({"he", "she", "his", "hers"});
  EXPECT_EQ(image.n_atoms, 4u);
  EXPECT_EQ(u32_at(image.automaton, 0), 10u);
  EXPECT_EQ(u32_at(image.automaton, 4), 5u);
  for (const auto& [byte, cls] : std::vector<std::pair<char, int>>{
           {'h', 1}, {'e', 2}, {'s', 3}, {'i', 4}, {'r', 5}, {'u', 0}}) {
    EXPECT_EQ(image.automaton[CLASS_MAP_OFFSET + static_cast<std::uint8_t>(byte)], cls) << byte;
  }
  EXPECT_EQ(u32_at(image.automaton, 264), 0u);
  EXPECT_EQ(u32_at(image.automaton, 268), 0u);
  constexpr std::uint32_t N = NONE;
  const std::vector<Rec> expected = {
      {0, 0, 0, N, N},  // root
      {0, 0, 0, N, N},  // h
      {1, 1, 0, 0, N},  // he
      {4, 0, 0, N, N},  // s
      {4, 1, 0, N, N},  // hi
      {6, 3, 1, N, N},  // sh -> h
      {6, 2, 0, N, N},  // her
      {0, 4, 3, 2, N},  // his -> s
      {0, 5, 2, 4, 2},  // she -> he, dict he
      {0, 6, 3, 6, N},  // hers -> s
  };
  EXPECT_EQ(records(image), expected);
  EXPECT_EQ(words(image), (std::vector<std::uint32_t>{1, 0, 1, 2, 1, 1, 1, 3}));
  EXPECT_EQ(image.automaton, build_atoms({"he", "she", "his", "hers"}).automaton);
}

TEST(AcBuilder, RefusesEmptyAtomAndStaysUnchanged) {
  AcBuilder builder;
  ASSERT_EQ(*builder.add_atom(as_bytes("ab")), 0u);
  auto r = builder.add_atom({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Other);
  EXPECT_EQ(r.error().to_string(), "empty atom rejected: would match at every offset");
  EXPECT_EQ(builder.n_atoms(), 1u);
  EXPECT_EQ(builder.n_nodes(), 3u);
  EXPECT_EQ(*builder.add_atom(as_bytes("b")), 1u);
}

TEST(AcBuilder, BudgetTooSmallForEvenAnEmptyBuilder) {
  auto r = AcBuilder().build(20 * 127);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::AutomatonBudget);
  EXPECT_EQ(r.error().needed(), 128u);
  EXPECT_EQ(r.error().to_string(),
            "automaton needs 128 states, budget is 2540; demote rare atoms to the side list");
  EXPECT_TRUE(AcBuilder().build(20 * 128).has_value());
}

TEST(DoubleArray, GrowDoublesWithinBudgetAndAppendsFreeSlotsInOrder) {
  DoubleArray da = DoubleArray::with_size(4, 20 * 16);
  da.take_slot(0, 0);
  da.take_slot(3, 0);
  da.take_slot(1, 0);
  EXPECT_EQ(da.free_head, 2u);
  EXPECT_EQ(da.free_tail, 2u);

  ASSERT_TRUE(da.grow(9).has_value());  // 4 -> 8 -> 16
  EXPECT_EQ(da.size, 16u);
  ASSERT_EQ(da.check.size(), 16u);
  std::vector<std::uint32_t> free_slots;
  for (std::uint32_t f = da.free_head; f != NONE; f = da.free_next[f]) free_slots.push_back(f);
  std::vector<std::uint32_t> expected = {2};
  for (std::uint32_t s = 4; s < 16; ++s) expected.push_back(s);
  EXPECT_EQ(free_slots, expected);
  EXPECT_EQ(da.free_tail, 15u);
  EXPECT_EQ(da.free_prev[4], 2u);
  EXPECT_EQ(da.dict[15], NONE);
  EXPECT_EQ(da.output[15], NONE);

  auto r = da.grow(16);  // would need 32 slots, the budget holds 16
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::AutomatonBudget);
  EXPECT_EQ(r.error().to_string(),
            "automaton needs 32 states, budget is 320; demote rare atoms to the side list");
  EXPECT_EQ(da.size, 16u);
  EXPECT_EQ(da.check.size(), 16u);
  EXPECT_EQ(da.free_tail, 15u);
}

TEST(AcScan, ReportsInEndOrderLongestFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> atoms;
    std::string haystack;
    Hits expected;
  };
  const std::vector<Case> cases = {
      {"ushers", {"he", "she", "his", "hers"}, "ushers", {{4, 1}, {4, 0}, {6, 3}}},
      {"same atom twice", {"ab", "ab"}, "xabab", {{3, 0}, {3, 1}, {5, 0}, {5, 1}}},
      {"nested suffixes",
       {"a", "aaa", "aa"},
       "aaaa",
       {{1, 0}, {2, 2}, {2, 0}, {3, 1}, {3, 2}, {3, 0}, {4, 1}, {4, 2}, {4, 0}}},
      {"unknown bytes reset", {"abc"}, "abxabc", {{6, 0}}},
      {"failure into a longer suffix", {"abcd", "bce"}, "abce", {{4, 1}}},
      {"no atoms match", {"xyz"}, "xyxyxzy", {}},
      {"empty haystack", {"a"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_text(build_atoms(c.atoms), c.haystack), c.expected);
  }
}

TEST(AcScan, CallbackReturningFalseEndsTheScan) {
  const AcImage image = build_atoms({"he", "she", "his", "hers"});
  EXPECT_EQ(scan_text(image, "ushers ushers", 1), (Hits{{4, 1}}));
  EXPECT_EQ(scan_text(image, "ushers ushers", 3), (Hits{{4, 1}, {4, 0}, {6, 3}}));
}

TEST(AcScan, ByteValuesAfterTheFirst254ShareOneClass) {
  // Byte values appear in the order 0, 1, ..., 255; 254 and 255 are the 255th and 256th.
  std::vector<std::string> atoms;
  for (int b = 0; b < 254; ++b) atoms.push_back(std::string(1, static_cast<char>(b)));
  atoms.push_back(std::string("\xFE\x01", 2));
  atoms.push_back(std::string(1, '\xFF'));
  const AcImage image = build_atoms(atoms);
  EXPECT_EQ(u32_at(image.automaton, 4), 255u);
  EXPECT_EQ(image.automaton[CLASS_MAP_OFFSET + 253], 254);
  EXPECT_EQ(image.automaton[CLASS_MAP_OFFSET + 254], 255);
  EXPECT_EQ(image.automaton[CLASS_MAP_OFFSET + 255], 255);
  // \xFF\x01 stands where \xFE\x01 was added: both share-class atoms fire on each.
  EXPECT_EQ(scan_text(image, std::string("\xFF\x01", 2)), (Hits{{1, 255}, {2, 254}, {2, 1}}));
  EXPECT_EQ(scan_text(image, std::string("\xFE", 1)), (Hits{{1, 255}}));
}

// Every occurrence of every atom, by end offset, longer atoms first, then by id. Bytes are
// compared by class, as the automaton does.
Hits naive_hits(const std::vector<std::string>& atoms, const std::string& hay,
                const std::array<std::uint8_t, 256>& cls) {
  Hits out;
  for (std::size_t end = 1; end <= hay.size(); ++end) {
    std::vector<std::pair<std::size_t, std::uint32_t>> here;
    for (std::uint32_t id = 0; id < atoms.size(); ++id) {
      const std::string& a = atoms[id];
      if (a.size() > end) continue;
      bool eq = true;
      for (std::size_t i = 0; i < a.size() && eq; ++i) {
        const auto x = cls[static_cast<std::uint8_t>(a[i])];
        eq = x != 0 && x == cls[static_cast<std::uint8_t>(hay[end - a.size() + i])];
      }
      if (eq) here.emplace_back(a.size(), id);
    }
    std::sort(here.begin(), here.end(), [](auto& x, auto& y) {
      return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    for (const auto& [len, id] : here) out.emplace_back(end, id);
  }
  return out;
}

TEST(AcScan, MatchesNaiveSearchOnRandomAtoms) {
  struct Config {
    const char* name;
    int alphabet;  // byte values 0..alphabet-1, offset into the printable range when small
    int n_atoms;
    int max_len;
  };
  const std::vector<Config> configs = {
      {"four letters", 4, 3000, 7},
      {"twelve letters", 12, 2000, 5},
      {"all byte values, shared class", 256, 2500, 4},
  };
  std::mt19937 rng(12345);
  for (const auto& cfg : configs) {
    SCOPED_TRACE(cfg.name);
    auto byte = [&] {
      const int v = static_cast<int>(rng() % static_cast<unsigned>(cfg.alphabet));
      return static_cast<char>(cfg.alphabet < 256 ? 'a' + v : v);
    };
    std::vector<std::string> atoms;
    for (int i = 0; i < cfg.n_atoms; ++i) {
      std::string a(1 + rng() % static_cast<unsigned>(cfg.max_len), '\0');
      for (char& ch : a) ch = byte();
      atoms.push_back(a);
    }
    const AcImage image = build_atoms(atoms);
    EXPECT_EQ(build_atoms(atoms).automaton, image.automaton) << "build is deterministic";
    std::array<std::uint8_t, 256> cls{};
    std::copy_n(image.automaton.begin() + CLASS_MAP_OFFSET, CLASS_MAP_SIZE, cls.begin());
    for (int round = 0; round < 6; ++round) {
      std::string hay(300, '\0');
      for (char& ch : hay) ch = rng() % 8 == 0 ? '\n' : byte();
      ASSERT_EQ(scan_text(image, hay), naive_hits(atoms, hay, cls)) << "round " << round;
    }
  }
}

// A haystack long enough to be scanned in interleaved segments: hits near every segment
// border, hits inside the warm-up of the next segment, and early stops in each segment.
TEST(AcScan, LongHaystackInSegmentsReportsLikeOnePass) {
  const std::vector<std::string> atoms = {"abcabcab", "bca", "cab", "aaaa", "b", "cc", "abcd"};
  const AcImage image = build_atoms(atoms);
  std::mt19937 rng(7);
  std::string hay(SCAN_LANES * LANE_MIN_BYTES * 3 + 17, 'x');
  for (char& ch : hay) ch = "abcdx"[rng() % 5 == 0 ? rng() % 5 : 4];
  const std::size_t seg = hay.size() / SCAN_LANES;
  for (std::size_t k = 1; k < SCAN_LANES; ++k) hay.replace(seg * k - 4, 8, "abcabcab");
  std::array<std::uint8_t, 256> cls{};
  std::copy_n(image.automaton.begin() + CLASS_MAP_OFFSET, CLASS_MAP_SIZE, cls.begin());
  const Hits all = naive_hits(atoms, hay, cls);
  ASSERT_EQ(scan_text(image, hay), all);
  for (const std::size_t stop : {std::size_t{1}, all.size() / 3, all.size() / 2, all.size() - 1}) {
    SCOPED_TRACE(stop);
    EXPECT_EQ(scan_text(image, hay, stop), Hits(all.begin(), all.begin() + stop));
  }
}

// More states than the table can give rows to (row ids are 16 bits): the deepest states are
// scanned through the records, with hits at every depth, in every lane.
TEST(AcScan, AutomatonWithMoreStatesThanRows) {
  std::mt19937 rng(31337);
  std::vector<std::string> atoms;
  for (int i = 0; i < 24000; ++i) {
    std::string a(4 + rng() % 6, '\0');
    for (char& ch : a) ch = static_cast<char>('a' + rng() % 20);
    atoms.push_back(a);
  }
  const AcImage image = build_atoms(atoms);
  ASSERT_GT(image.n_states, 70000u);
  const AcView view = view_of(image);
  // Left to itself the scanner gives wide rows to the shallow states within their budget.
  const AcScanner chosen(view);
  EXPECT_EQ(chosen.layout(), RowLayout::Wide);
  EXPECT_LE(chosen.table_bytes(), WIDE_TABLE_BUDGET);
  const AcScanner scanner(view, DENSE_TABLE_BUDGET, RowLayout::Narrow);
  ASSERT_TRUE(scanner.accelerated());
  EXPECT_EQ(scanner.dense_states(), 65535u);
  EXPECT_LE(scanner.table_bytes(), DENSE_TABLE_BUDGET);
  std::string hay(SCAN_LANES * LANE_MIN_BYTES * 2, '\0');
  for (char& ch : hay) ch = rng() % 10 == 0 ? ' ' : static_cast<char>('a' + rng() % 20);
  // Whole atoms planted, so deep states and their hits occur often.
  for (std::size_t at = 0; at + 16 < hay.size(); at += 61) {
    const std::string& a = atoms[rng() % atoms.size()];
    hay.replace(at, a.size(), a);
  }
  std::array<std::uint8_t, 256> cls{};
  std::copy_n(image.automaton.begin() + CLASS_MAP_OFFSET, CLASS_MAP_SIZE, cls.begin());
  const Hits hits = collect_hits(scanner, as_bytes(hay));
  const Hits plain = scan_all(view, as_bytes(hay));
  EXPECT_EQ(hits, plain);
  EXPECT_GT(plain.size(), hay.size() / 61);
  // Spot-check the plain scan itself against the naive search on a prefix.
  const std::string head = hay.substr(0, 3000);
  EXPECT_EQ(scan_all(view, as_bytes(head)), naive_hits(atoms, head, cls));
}

// Auto layout: wide rows (as wide as the classes) while they reach every state or at
// least the states of depth 2 or less; narrow rows (to a power of two) otherwise.
TEST(AcScanner, ChoosesWideRowsWhileTheyReachTheShallowStates) {
  // 10 states, 5 classes and class 0; states of depth 2 or less: root, h, s, he, hi, sh.
  const AcImage image = build_atoms({"he", "she", "his", "hers"});
  const AcView view = view_of(image);
  constexpr std::uint64_t wide_row = 6 * 4;
  constexpr std::uint64_t narrow_row = 8 * 2;
  struct Case {
    std::uint64_t budget;
    RowLayout layout;
    std::uint32_t rows;
  };
  const Case cases[] = {
      {DENSE_TABLE_BUDGET, RowLayout::Wide, 10},
      {wide_row * 10, RowLayout::Wide, 10},
      {wide_row * 6, RowLayout::Wide, 6},
      {wide_row * 6 - 1, RowLayout::Narrow, (wide_row * 6 - 1) / narrow_row},
      {narrow_row * 3, RowLayout::Narrow, 3},
      {0, RowLayout::Narrow, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    const AcScanner scanner(view, c.budget);
    ASSERT_TRUE(scanner.accelerated());
    EXPECT_EQ(scanner.layout(), c.layout);
    EXPECT_EQ(scanner.dense_states(), c.rows);
    EXPECT_EQ(scanner.table_bytes(),
              c.rows * (c.layout == RowLayout::Wide ? wide_row : narrow_row));
  }
}

// 20,000 binary atoms with distinct two-byte prefixes: random bytes end in the second layer
// every few steps, so left to itself the scanner gives rows only to the root and the first
// layer (in the wide layout) and walks the records from there; hits stay exact.
TEST(AcScanner, StopsRowsAtABroadLayer) {
  std::vector<std::string> atoms;
  std::mt19937 rng(99);
  for (std::uint32_t i = 0; i < 20000; ++i) {
    const std::uint32_t prefix = i * 3;  // distinct below 65,536
    atoms.push_back({static_cast<char>(prefix >> 8), static_cast<char>(prefix & 0xFF),
                     static_cast<char>(rng()), static_cast<char>(rng())});
  }
  const AcImage image = build_atoms(atoms);
  const AcView view = view_of(image);
  std::array<std::uint8_t, 256> cls{};
  std::copy_n(image.automaton.begin() + CLASS_MAP_OFFSET, CLASS_MAP_SIZE, cls.begin());
  std::set<std::uint8_t> first_bytes;
  for (const std::string& a : atoms) first_bytes.insert(static_cast<std::uint8_t>(a[0]));

  const AcScanner scanner(view);
  ASSERT_TRUE(scanner.accelerated());
  EXPECT_EQ(scanner.layout(), RowLayout::Wide);
  EXPECT_EQ(scanner.dense_states(), 1 + first_bytes.size());
  // With the layout given, rows go as deep as the budget reaches.
  EXPECT_GT(AcScanner(view, DENSE_TABLE_BUDGET, RowLayout::Narrow).dense_states(), 20000u);

  std::string hay(SCAN_LANES * LANE_MIN_BYTES * 2, '\0');
  for (char& ch : hay) ch = static_cast<char>(rng());
  for (std::size_t at = 0; at + 4 < hay.size(); at += 97)
    hay.replace(at, 4, atoms[rng() % atoms.size()]);
  const Hits hits = collect_hits(scanner, as_bytes(hay));
  const Hits plain = scan_all(view, as_bytes(hay));
  EXPECT_EQ(hits, plain);
  EXPECT_GE(plain.size(), hay.size() / 97);
  const std::string head = hay.substr(0, 2000);
  EXPECT_EQ(scan_all(view, as_bytes(head)), naive_hits(atoms, head, cls));
}

// Corrupt images: the scans must stay inside the sections (ASan watches) and end.
TEST(AcScan, CorruptImagesStayInBoundsAndEnd) {
  const AcImage good = build_atoms({"he", "she", "his", "hers"});
  const std::size_t r0 = AUTOMATON_HEADER_SIZE;
  auto field = [&](std::uint32_t slot, std::size_t off) { return r0 + slot * 20 + off; };
  struct Case {
    const char* name;
    std::function<void(AcImage&)> corrupt;
    std::string haystack;
    Hits expected;
    bool passes_check;  // whether AcScanner accepts the image for its dense table
  };
  const std::vector<Case> cases = {
      {"failure link to itself ends the scan",
       [&](AcImage& im) { set_u32(im.automaton, field(5, 8), 5); },
       "shs she",
       {},
       false},
      {"failure link out of range ends the scan",
       [&](AcImage& im) { set_u32(im.automaton, field(5, 8), 0xFFFFFFF0); },
       "shs she",
       {},
       false},
      {"output group beyond the words skips that byte",
       [&](AcImage& im) { set_u32(im.automaton, field(8, 12), 1000); },
       "she hers",
       {{6, 0}, {8, 3}},
       false},
      {"group count running past the words reports what is there",
       [&](AcImage& im) { set_u32(im.outputs, 24, 9); },
       "hers",
       {{2, 0}, {4, 3}},
       false},
      {"dict link to itself is followed no further than the depth",
       [&](AcImage& im) { set_u32(im.automaton, field(8, 16), 8); },
       "she",
       {{3, 1}, {3, 1}, {3, 1}, {3, 1}},
       false},
      {"dict link to a state without outputs ends the byte",
       [&](AcImage& im) { set_u32(im.automaton, field(8, 16), 3); },
       "she",
       {{3, 1}},
       false},
      {"dict link out of range ends the byte",
       [&](AcImage& im) { set_u32(im.automaton, field(8, 16), 77); },
       "she",
       {{3, 1}},
       false},
      {"root base pointing far away finds no transition",
       [&](AcImage& im) { set_u32(im.automaton, field(0, 0), 0x7FFFFFF0); },
       "she",
       {},
       false},
      {"negative base finds no transition from its state",
       [&](AcImage& im) { set_u32(im.automaton, field(3, 0), 0x80000000); },
       "she",
       {{3, 0}},
       false},
      {"state count beyond the records is cut to the records",
       [&](AcImage& im) {
         set_u32(im.automaton, 0, 1000);
         im.automaton.resize(r0 + 9 * 20);  // slot 9 (hers) is gone
       },
       "hers she",
       {{2, 0}, {8, 1}, {8, 0}},
       true},
      {"no records at all",
       [&](AcImage& im) {
         im.automaton.resize(r0);
         set_u32(im.automaton, 0, 0);
       },
       "she",
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcImage bad = good;
    c.corrupt(bad);
    // Copies sized exactly to the section, so ASan sees any read past its end.
    const std::vector<std::uint8_t> states(bad.automaton.begin() + r0, bad.automaton.end());
    const std::vector<std::uint8_t> outs(bad.outputs);
    const AcView view{states, outs,
                      ByteView(bad.automaton).subspan<CLASS_MAP_OFFSET, CLASS_MAP_SIZE>(),
                      u32_at(bad.automaton, 0)};
    EXPECT_EQ(scan_all(view, as_bytes(c.haystack)), c.expected);
    EXPECT_EQ(AcScanner(view).accelerated(), c.passes_check);
  }
  EXPECT_TRUE(AcScanner(view_of(good)).accelerated());
}

TEST(AcScan, RandomlyCorruptedImagesStayInBounds) {
  std::mt19937 rng(99);
  std::vector<std::string> atoms;
  for (int i = 0; i < 300; ++i) {
    std::string a(2 + rng() % 5, '\0');
    for (char& ch : a) ch = static_cast<char>('a' + rng() % 6);
    atoms.push_back(a);
  }
  const AcImage good = build_atoms(atoms);
  std::string hay(4000, '\0');
  for (char& ch : hay) ch = static_cast<char>('a' + rng() % 7);
  // Enough hits for a whole pass over an intact image, so a corrupt one is scanned to its
  // end unless it loops.
  const std::size_t hit_cap = 2 * scan_all(view_of(good), as_bytes(hay)).size() + 100;
  int accelerated = 0;
  for (int round = 0; round < 200; ++round) {
    AcImage bad = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Either a record field or an output word, set to a small, a near-range or a wild value.
      const std::uint32_t values[] = {static_cast<std::uint32_t>(rng() % 8),
                                      static_cast<std::uint32_t>(rng() % (good.n_states + 4)),
                                      static_cast<std::uint32_t>(rng()), NONE, 0x80000000u};
      const std::uint32_t v = values[rng() % 5];
      if (rng() % 4 == 0 && !bad.outputs.empty()) {
        set_u32(bad.outputs, 4 * (rng() % (bad.outputs.size() / 4)), v);
      } else {
        const std::uint32_t slot = static_cast<std::uint32_t>(rng() % good.n_states);
        set_u32(bad.automaton, AUTOMATON_HEADER_SIZE + slot * 20 + 4 * (rng() % 5), v);
      }
    }
    const std::vector<std::uint8_t> states(bad.automaton.begin() + AUTOMATON_HEADER_SIZE,
                                           bad.automaton.end());
    const std::vector<std::uint8_t> outs(bad.outputs);
    const AcView view{states, outs,
                      ByteView(bad.automaton).subspan<CLASS_MAP_OFFSET, CLASS_MAP_SIZE>(),
                      good.n_states};
    accelerated += AcScanner(view).accelerated() ? 1 : 0;
    scan_all(view, as_bytes(hay), hit_cap);
  }
  // Both kinds of outcome occur: corruptions the check refuses and ones it lets through.
  EXPECT_GT(accelerated, 0);
  EXPECT_LT(accelerated, 200);
}

}  // namespace
}  // namespace kavex::ac
