// The signature virtual machine.
//
// A program is a flat byte string: an opcode byte, then its little-endian operands, then
// the next opcode. There are no jumps, so a run is one pass from the first byte to a Halt
// or to the end, and it costs at most one step per program byte. Values live on a fixed
// array of VM_STACK_DEPTH u64 words; every malformed shape (unknown opcode, operands past
// the end, pop from too few values, push onto a full stack, an empty result) ends the run
// with false rather than an error, because a broken rule must never fire and never stop
// the scan.
//
// The string opcodes consult the file's HitState. The automaton reports where a
// pattern's atom starts; the pattern itself starts atom_off bytes earlier. For a pattern
// without a mask the atom is the whole pattern, so a hit is a match and positions are
// atom starts shifted back. A masked pattern (case-insensitive text, nibble wildcards)
// is confirmed byte by byte: (data XOR pattern) AND mask must be zero over its whole
// length, which must fit inside the window. The hits are sorted by (pattern, atom_start),
// so one pattern's hits are a contiguous run found by binary search; nothing is scanned
// from the start of the list, and a position range [low, high] maps to the atom_start
// range [low + atom_off, high + atom_off] inside that run.
//
// A database image is untrusted, and a masked pattern may have up to the hit budget of
// hits and be up to 65,535 bytes long, so verification must not repeat per instruction:
// a long program of Occurrences or failing MatchIn tests over such a pattern would
// otherwise cost program length x hits x pattern length. HitState::verified keeps, per
// masked pattern that has hits, the answer for each of its hits, the count of matches,
// and per hit a forward link that skips the hits known to fail (a disjoint-set forest
// with path compression). A hit is compared against the data the first time a test needs
// it and never again in that file: MatchAt and MatchAtEntry name at most one hit, found
// by binary search; MatchIn and Match walk the links from the first hit in range to the
// first match, so failed hits cost later tests next to nothing; Occurrences verifies what
// is still unknown once and then reads the count. Whether a masked pattern matches at all
// is also remembered in HitState::memo.
//
// Every pattern index, pool offset and names offset comes from the database image and is
// read only through the database's bounds-checked accessors; an index that names nothing
// is simply "not matched".
#include "kavex/sigvm.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <utility>

#include "kavex/db.hpp"
#include "kavex/pe.hpp"

namespace kavex::sigvm {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// Bits in one word of HitState::bits.
constexpr std::uint32_t BITS_PER_WORD = 64;
// Thousandths per unit of entropy.
constexpr double MILLI_PER_UNIT = 1000.0;
// 2^64 as a double: the first product that no longer fits a u64.
constexpr double U64_RANGE_END = 18446744073709551616.0;

// Bytes of a masked pattern compared per block before a mismatch is looked for.
constexpr std::size_t COMPARE_BLOCK = 64;

// The operand shapes of the instruction set.
enum class Operand : std::uint8_t { U32, U64, I64 };

constexpr std::size_t operand_size(Operand kind) {
  return kind == Operand::U32 ? sizeof(std::uint32_t) : sizeof(std::uint64_t);
}

// The most operands one instruction carries (MatchIn).
constexpr std::size_t MAX_OPERANDS = 3;

struct OpInfo {
  std::string_view name;
  std::uint8_t pops = 0;    // values the instruction takes from the stack
  std::uint8_t pushes = 0;  // values it leaves
  std::size_t operand_count = 0;
  std::array<Operand, MAX_OPERANDS> operands{};
};

// Indexed by opcode value.
constexpr std::array<OpInfo, OPCODE_COUNT> OP_TABLE = {{
    {"Halt", 0, 0, 0, {}},
    {"Push", 0, 1, 1, {Operand::U64}},
    {"Match", 0, 1, 1, {Operand::U32}},
    {"MatchAt", 0, 1, 2, {Operand::U32, Operand::U64}},
    {"MatchIn", 0, 1, 3, {Operand::U32, Operand::U64, Operand::U64}},
    {"And", 2, 1, 0, {}},
    {"Or", 2, 1, 0, {}},
    {"Not", 1, 1, 0, {}},
    {"FileSize", 0, 1, 0, {}},
    {"Lt", 2, 1, 0, {}},
    {"Gt", 2, 1, 0, {}},
    {"Eq", 2, 1, 0, {}},
    {"FileType", 0, 1, 0, {}},
    {"Entropy", 0, 1, 0, {}},
    {"CountMatched", 0, 1, 2, {Operand::U32, Operand::U32}},
    {"Import", 0, 1, 1, {Operand::U32}},
    {"PeSections", 0, 1, 0, {}},
    {"IsPe", 0, 1, 0, {}},
    {"MatchAtEntry", 0, 1, 2, {Operand::U32, Operand::I64}},
    {"Ge", 2, 1, 0, {}},
    {"Le", 2, 1, 0, {}},
    {"MatchAlt", 0, 1, 1, {Operand::U32}},
    {"PeOverlay", 0, 1, 0, {}},
    {"PeMaxSectionEntropy", 0, 1, 0, {}},
    {"IsDll", 0, 1, 0, {}},
    {"Add", 2, 1, 0, {}},
    {"Sub", 2, 1, 0, {}},
    {"BitTest", 2, 1, 0, {}},
    {"HasTls", 0, 1, 0, {}},
    {"PeAnomalies", 0, 1, 0, {}},
    {"Occurrences", 0, 1, 1, {Operand::U32}},
    {"PeMaxExecEntropy", 0, 1, 0, {}},
}};

const OpInfo& info(Opcode op) { return OP_TABLE[static_cast<std::size_t>(op)]; }

std::size_t operand_bytes(Opcode op) {
  const OpInfo& i = info(op);
  std::size_t total = 0;
  for (std::size_t k = 0; k < i.operand_count; ++k) total += operand_size(i.operands[k]);
  return total;
}

// The fixed-capacity value stack of one run. Push and pop report failure instead of
// growing or reading below the bottom.
class Stack {
 public:
  bool push(std::uint64_t v) {
    if (size_ == VM_STACK_DEPTH) return false;
    values_[size_++] = v;
    return true;
  }
  bool pop(std::uint64_t& v) {
    if (size_ == 0) return false;
    v = values_[--size_];
    return true;
  }
  // The result of a finished run: the top value != 0, false on an empty stack.
  bool result() const { return size_ != 0 && values_[size_ - 1] != 0; }

 private:
  std::array<std::uint64_t, VM_STACK_DEPTH> values_{};
  std::size_t size_ = 0;
};

// The contiguous run of one pattern's hits in the sorted hit list.
std::span<const Hit> hits_of(const std::vector<Hit>& hits, std::uint32_t pattern) {
  auto first = std::lower_bound(hits.begin(), hits.end(), pattern,
                                [](const Hit& h, std::uint32_t p) { return h.pattern < p; });
  auto last = std::upper_bound(first, hits.end(), pattern,
                               [](std::uint32_t p, const Hit& h) { return p < h.pattern; });
  return {first, last};
}

// The bytes and mask of a masked pattern in the pool; none when the pool is absent or
// too short to hold both.
struct MaskedPattern {
  ByteView bytes;
  ByteView mask;
};

std::optional<MaskedPattern> masked_pattern(const db::Database& db, const db::PatternRecord& rec) {
  auto pool = db.section(db::SectionKind::PatternBytes);
  if (!pool) return std::nullopt;
  const std::uint64_t len = rec.len;
  auto both = subspan(*pool, rec.pool_off, 2 * len);
  if (!both) return std::nullopt;
  return MaskedPattern{both->first(len), both->subspan(len)};
}

// Whether the window holds the masked pattern at `start`; false when it does not fit. A
// pattern may be 65,535 bytes long and every hit of it may need the whole comparison, so
// bytes are compared a block at a time with no branch inside the block, which the
// compiler turns into wide compares; a mismatch ends the comparison at its block's end.
bool matches_at(ByteView data, std::uint64_t start, const MaskedPattern& p) {
  auto window = subspan(data, start, p.bytes.size());
  if (!window) return false;
  const std::size_t len = p.bytes.size();
  // The loop moves one block forward per turn.
  for (std::size_t at = 0; at < len; at += COMPARE_BLOCK) {
    const std::size_t end = std::min(len, at + COMPARE_BLOCK);
    std::uint8_t differs = 0;
    for (std::size_t k = at; k < end; ++k) {
      differs |= static_cast<std::uint8_t>(((*window)[k] ^ p.bytes[k]) & p.mask[k]);
    }
    if (differs != 0) return false;
  }
  return true;
}

// What the string tests need of one pattern: its atom offset, its run of hits and, for a
// masked pattern, its bytes and mask.
struct PatternHits {
  std::uint32_t pattern = 0;
  std::uint64_t atom_off = 0;
  std::span<const Hit> run;
  std::optional<MaskedPattern> masked;
};

// None when the pattern has no positions whatever its hits: no record, or a masked
// pattern whose bytes are missing from the pool.
std::optional<PatternHits> pattern_hits(const EvalCtx& ctx, std::uint32_t pattern) {
  auto rec = ctx.db.pattern(pattern);
  if (!rec) return std::nullopt;
  PatternHits out{pattern, rec->atom_off, hits_of(ctx.hits.hits, pattern), std::nullopt};
  if (rec->has_mask()) {
    out.masked = masked_pattern(ctx.db, *rec);
    if (!out.masked) return std::nullopt;
  }
  return out;
}

// Whether hit `i` of the run is a position of the masked pattern, comparing it against the
// data only the first time it is asked. A hit whose atom starts before atom_off is none.
bool verify_hit(const EvalCtx& ctx, const PatternHits& p, VerifiedHits::Entry& e, std::size_t i) {
  if (e.state[i] != MEMO_UNKNOWN) return e.state[i] == MEMO_MATCH;
  const Hit& h = p.run[i];
  const bool match =
      h.atom_start >= p.atom_off && matches_at(ctx.data, h.atom_start - p.atom_off, *p.masked);
  e.state[i] = match ? MEMO_MATCH : MEMO_NO_MATCH;
  --e.unknown;
  if (match) {
    ++e.matches;
  } else {
    e.next[i] = i + 1;
  }
  return match;
}

// The first hit at or after `i` not known to fail, following the links and pointing every
// link passed straight at the answer. Links only point forward, so the walk ends at one
// past the last hit at the latest.
std::size_t next_candidate(VerifiedHits::Entry& e, std::size_t i) {
  std::size_t root = i;
  while (e.next[root] != root) root = e.next[root];
  while (i != root) {
    const std::size_t up = e.next[i];
    e.next[i] = root;
    i = up;
  }
  return root;
}

// The pattern's entry; none for a pattern without hits, which keeps no entry.
VerifiedHits::Entry* entry_of(const EvalCtx& ctx, const PatternHits& p) {
  if (p.run.empty()) return nullptr;
  return &ctx.hits.verified.entry(p.pattern, p.run.size(), ctx.hits.hits.size());
}

// Whether one of the run's hits [first, last) is a position. Hits known to fail are jumped
// over by their links, so each hit is verified at most once per file and a failed hit costs
// later tests next to nothing; the walk stops at the first match.
bool any_match(const EvalCtx& ctx, const PatternHits& p, std::size_t first, std::size_t last) {
  VerifiedHits::Entry* e = entry_of(ctx, p);
  if (e == nullptr) return false;
  // Each turn returns or links a failed hit past itself, so the run's length bounds the loop.
  for (std::size_t i = next_candidate(*e, first); i < last; i = next_candidate(*e, i + 1)) {
    if (verify_hit(ctx, p, *e, i)) return true;
  }
  return false;
}

// Verifies every hit of the run not verified yet; the entry then knows all the positions.
const VerifiedHits::Entry* verify_all(const EvalCtx& ctx, const PatternHits& p) {
  VerifiedHits::Entry* e = entry_of(ctx, p);
  if (e == nullptr || e->unknown == 0) return e;
  for (std::size_t i = 0; i < p.run.size(); ++i) (void)verify_hit(ctx, p, *e, i);
  return e;
}

// The hits of the run whose atom starts in [atom_low, atom_high], as indices [first, last).
std::pair<std::size_t, std::size_t> hits_between(std::span<const Hit> run, std::uint64_t atom_low,
                                                 std::uint64_t atom_high) {
  auto first = std::lower_bound(run.begin(), run.end(), atom_low,
                                [](const Hit& h, std::uint64_t a) { return h.atom_start < a; });
  auto last = std::upper_bound(first, run.end(), atom_high,
                               [](std::uint64_t a, const Hit& h) { return a < h.atom_start; });
  return {static_cast<std::size_t>(first - run.begin()),
          static_cast<std::size_t>(last - run.begin())};
}

// Whether the pattern starts somewhere in [low, high]. Position q is the hit whose atom
// starts at q + atom_off; hits are unique, so a single position names at most one hit.
bool has_position(const EvalCtx& ctx, std::uint32_t pattern, std::uint64_t low,
                  std::uint64_t high) {
  if (low > high) return false;
  const auto p = pattern_hits(ctx, pattern);
  if (!p) return false;
  if (low > U64_MAX - p->atom_off) return false;
  const std::uint64_t atom_low = low + p->atom_off;
  const std::uint64_t atom_high = high > U64_MAX - p->atom_off ? U64_MAX : high + p->atom_off;
  const auto [first, last] = hits_between(p->run, atom_low, atom_high);
  if (first == last) return false;
  if (!p->masked) return true;
  return any_match(ctx, *p, first, last);
}

// The hits of an unmasked pattern whose atom starts at or past atom_off: its positions.
std::span<const Hit> unmasked_position_hits(const PatternHits& p) {
  const auto first =
      std::lower_bound(p.run.begin(), p.run.end(), p.atom_off,
                       [](const Hit& h, std::uint64_t a) { return h.atom_start < a; });
  return {first, p.run.end()};
}

// Both kinds are counted without walking the hits on every call: an unmasked pattern by
// one binary search, a masked one by its count of verified matches.
std::uint64_t position_count(const EvalCtx& ctx, std::uint32_t pattern) {
  const auto p = pattern_hits(ctx, pattern);
  if (!p) return 0;
  if (p->masked) {
    const VerifiedHits::Entry* e = verify_all(ctx, *p);
    return e == nullptr ? 0 : e->matches;
  }
  return unmasked_position_hits(*p).size();
}

std::uint64_t count_matched(const EvalCtx& ctx, std::uint32_t first, std::uint32_t count) {
  const std::uint32_t n = std::min(count, COUNT_MATCHED_LIMIT);
  std::uint64_t matched = 0;
  // The range is taken as written: it does not wrap past the last u32 index to pattern 0,
  // and indices beyond it name no pattern.
  const std::uint64_t end =
      std::min<std::uint64_t>(std::uint64_t{first} + n, std::uint64_t{U32_MAX} + 1);
  for (std::uint64_t i = first; i < end; ++i) {
    if (ctx.string_matched(static_cast<std::uint32_t>(i))) ++matched;
  }
  return matched;
}

bool imports(const EvalCtx& ctx, std::uint32_t name_off) {
  if (ctx.pe == nullptr) return false;
  std::string_view name = ctx.db.name(name_off);
  if (name.empty()) return false;
  // The PE parser keeps the import list sorted by byte order.
  const auto& list = ctx.pe->imports;
  auto it = std::lower_bound(list.begin(), list.end(), name,
                             [](const std::string& s, std::string_view n) { return s < n; });
  return it != list.end() && *it == name;
}

std::uint64_t max_section_entropy(const pe::PeInfo* pe, std::uint32_t required_characteristics) {
  if (pe == nullptr) return 0;
  std::uint64_t best = 0;
  for (const pe::PeSection& s : pe->sections) {
    if (required_characteristics != 0 && (s.characteristics & required_characteristics) == 0)
      continue;
    best = std::max(best, entropy_to_milli(s.entropy));
  }
  return best;
}

bool match_at_entry(const EvalCtx& ctx, std::uint32_t pattern, std::int64_t delta) {
  if (ctx.pe == nullptr || !ctx.pe->entry_offset) return false;
  const std::uint64_t target = *ctx.pe->entry_offset + static_cast<std::uint64_t>(delta);
  if (static_cast<std::int64_t>(target) < 0) return false;
  return has_position(ctx, pattern, target, target);
}

// The operands of one decoded instruction, in program order.
struct Operands {
  std::array<std::uint64_t, MAX_OPERANDS> v{};
};

// Decodes the operands of the instruction at `pos`; none when they run past the end.
std::optional<Operands> decode_operands(ByteView program, std::size_t pos, Opcode op) {
  const OpInfo& i = info(op);
  Operands out;
  std::uint64_t off = pos + 1;
  for (std::size_t k = 0; k < i.operand_count; ++k) {
    if (i.operands[k] == Operand::U32) {
      auto v = read_u32(program, off);
      if (!v) return std::nullopt;
      out.v[k] = *v;
    } else {
      auto v = read_u64(program, off);
      if (!v) return std::nullopt;
      out.v[k] = *v;
    }
    off += operand_size(i.operands[k]);
  }
  return out;
}

std::uint32_t u32_operand(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// Pops b then a and pushes f(a, b); false on underflow or a full stack.
template <class F>
bool binary(Stack& stack, F f) {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (!stack.pop(b) || !stack.pop(a)) return false;
  return stack.push(f(a, b));
}

std::uint64_t truth(bool b) { return b ? 1 : 0; }

// Executes one instruction other than Halt; false ends the run with false.
bool step(Opcode op, const Operands& o, Stack& stack, const EvalCtx& ctx) {
  switch (op) {
    case Opcode::Halt:
      return true;
    case Opcode::Push:
      return stack.push(o.v[0]);
    case Opcode::Match:
    case Opcode::MatchAlt:
      return stack.push(truth(ctx.string_matched(u32_operand(o.v[0]))));
    case Opcode::MatchAt:
      return stack.push(truth(has_position(ctx, u32_operand(o.v[0]), o.v[1], o.v[1])));
    case Opcode::MatchIn:
      return stack.push(truth(has_position(ctx, u32_operand(o.v[0]), o.v[1], o.v[2])));
    case Opcode::And:
      return binary(stack, [](auto a, auto b) { return truth(a != 0 && b != 0); });
    case Opcode::Or:
      return binary(stack, [](auto a, auto b) { return truth(a != 0 || b != 0); });
    case Opcode::Not: {
      std::uint64_t a = 0;
      return stack.pop(a) && stack.push(truth(a == 0));
    }
    case Opcode::FileSize:
      return stack.push(ctx.file_size);
    case Opcode::Lt:
      return binary(stack, [](auto a, auto b) { return truth(a < b); });
    case Opcode::Gt:
      return binary(stack, [](auto a, auto b) { return truth(a > b); });
    case Opcode::Eq:
      return binary(stack, [](auto a, auto b) { return truth(a == b); });
    case Opcode::FileType:
      return stack.push(ctx.file_type);
    case Opcode::Entropy:
      return stack.push(ctx.window_entropy());
    case Opcode::CountMatched:
      return stack.push(count_matched(ctx, u32_operand(o.v[0]), u32_operand(o.v[1])));
    case Opcode::Import:
      return stack.push(truth(imports(ctx, u32_operand(o.v[0]))));
    case Opcode::PeSections:
      return stack.push(ctx.pe ? ctx.pe->sections.size() : 0);
    case Opcode::IsPe:
      return stack.push(truth(ctx.pe != nullptr));
    case Opcode::MatchAtEntry:
      return stack.push(
          truth(match_at_entry(ctx, u32_operand(o.v[0]), static_cast<std::int64_t>(o.v[1]))));
    case Opcode::Ge:
      return binary(stack, [](auto a, auto b) { return truth(a >= b); });
    case Opcode::Le:
      return binary(stack, [](auto a, auto b) { return truth(a <= b); });
    case Opcode::PeOverlay:
      return stack.push(ctx.pe ? ctx.pe->overlay_size : 0);
    case Opcode::PeMaxSectionEntropy:
      return stack.push(max_section_entropy(ctx.pe, 0));
    case Opcode::IsDll:
      return stack.push(truth(ctx.pe && ctx.pe->is_dll));
    case Opcode::Add:
      return binary(stack, [](auto a, auto b) { return a + b; });
    case Opcode::Sub:
      return binary(stack, [](auto a, auto b) { return a - b; });
    case Opcode::BitTest:
      return binary(stack, [](auto a, auto b) { return truth((a & b) != 0); });
    case Opcode::HasTls:
      return stack.push(truth(ctx.pe && ctx.pe->has_tls));
    case Opcode::PeAnomalies:
      return stack.push(ctx.pe ? ctx.pe->anomalies.size() : 0);
    case Opcode::Occurrences:
      return stack.push(position_count(ctx, u32_operand(o.v[0])));
    case Opcode::PeMaxExecEntropy:
      return stack.push(max_section_entropy(ctx.pe, pe::EXEC_SECTION_MASK));
  }
  return false;
}

}  // namespace

std::optional<Opcode> opcode_from_byte(std::uint8_t byte) {
  if (byte >= OPCODE_COUNT) return std::nullopt;
  return static_cast<Opcode>(byte);
}

std::size_t instruction_size(Opcode op) { return 1 + operand_bytes(op); }

std::string_view opcode_name(Opcode op) { return info(op).name; }

StackEffect stack_effect(Opcode op) { return {info(op).pops, info(op).pushes}; }

std::uint64_t entropy_to_milli(double bits_per_byte) {
  const double product = bits_per_byte * MILLI_PER_UNIT;
  if (std::isnan(product) || product <= 0.0) return 0;
  if (product >= U64_RANGE_END) return U64_MAX;
  return static_cast<std::uint64_t>(product);
}

VerifiedHits::Entry& VerifiedHits::entry(std::uint32_t pattern, std::size_t run_size,
                                         std::size_t hit_count) {
  if (hit_count != hit_count_) {
    entries_.clear();
    hit_count_ = hit_count;
  }
  auto [it, created] = entries_.try_emplace(pattern);
  Entry& e = it->second;
  if (created || e.state.size() != run_size) {
    e.state.assign(run_size, MEMO_UNKNOWN);
    e.next.resize(run_size + 1);
    std::iota(e.next.begin(), e.next.end(), std::size_t{0});
    e.unknown = run_size;
    e.matches = 0;
  }
  return e;
}

void VerifiedHits::clear() {
  entries_.clear();
  hit_count_ = 0;
}

void HitState::reset(std::uint32_t pattern_count) {
  bits.assign((std::uint64_t{pattern_count} + BITS_PER_WORD - 1) / BITS_PER_WORD, 0);
  hits.clear();
  memo.assign(pattern_count, MEMO_UNKNOWN);
  verified.clear();
}

void HitState::set_bit(std::uint32_t pattern) {
  const std::size_t word = pattern / BITS_PER_WORD;
  if (word < bits.size()) bits[word] |= std::uint64_t{1} << (pattern % BITS_PER_WORD);
}

bool HitState::has_bit(std::uint32_t pattern) const {
  const std::size_t word = pattern / BITS_PER_WORD;
  return word < bits.size() && ((bits[word] >> (pattern % BITS_PER_WORD)) & 1) != 0;
}

void HitState::sort_hits() {
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  // The runs the entries were verified against may have moved.
  verified.clear();
}

bool EvalCtx::string_matched(std::uint32_t pattern) const {
  if (!hits.has_bit(pattern)) return false;
  const auto rec = db.pattern(pattern);
  if (!rec) return false;
  // Without a mask the atom is the whole pattern: the hit itself is the match.
  if (!rec->has_mask()) return true;

  const bool cached = pattern < hits.memo.size();
  if (cached) {
    if (hits.memo[pattern] == MEMO_MATCH) return true;
    if (hits.memo[pattern] == MEMO_NO_MATCH) return false;
  }
  // Hits verified earlier are not compared again: a known match answers at once.
  const auto p = pattern_hits(*this, pattern);
  const bool found = p && any_match(*this, *p, 0, p->run.size());
  if (cached) hits.memo[pattern] = found ? MEMO_MATCH : MEMO_NO_MATCH;
  return found;
}

std::vector<std::uint64_t> EvalCtx::string_positions(std::uint32_t pattern) const {
  const auto p = pattern_hits(*this, pattern);
  if (!p) return {};
  std::vector<std::uint64_t> out;
  if (p->masked) {
    const VerifiedHits::Entry* e = verify_all(*this, *p);
    if (e == nullptr) return out;
    out.reserve(e->matches);
    for (std::size_t i = 0; i < p->run.size(); ++i) {
      if (e->state[i] == MEMO_MATCH) out.push_back(p->run[i].atom_start - p->atom_off);
    }
    return out;
  }
  const std::span<const Hit> hits_at = unmasked_position_hits(*p);
  out.reserve(hits_at.size());
  for (const Hit& h : hits_at) out.push_back(h.atom_start - p->atom_off);
  return out;
}

std::uint64_t EvalCtx::window_entropy() const {
  if (count_entropy == nullptr) return entropy_milli;
  if (!counted_entropy) counted_entropy = count_entropy(data);
  return *counted_entropy;
}

bool run(ByteView program, const EvalCtx& ctx) {
  if (program.empty()) return false;
  Stack stack;
  std::size_t pos = 0;
  // Each step advances by at least one byte, so the program length bounds the loop.
  while (pos < program.size()) {
    auto op = opcode_from_byte(program[pos]);
    if (!op) return false;
    auto operands = decode_operands(program, pos, *op);
    if (!operands) return false;
    if (*op == Opcode::Halt) break;
    if (!step(*op, *operands, stack, ctx)) return false;
    pos += instruction_size(*op);
  }
  return stack.result();
}

void emit_push(Bytes& out, std::uint64_t value) {
  out.push_back(static_cast<std::uint8_t>(Opcode::Push));
  put_u64(out, value);
}

void emit_in(Bytes& out, std::uint32_t pattern, std::uint64_t low, std::uint64_t high) {
  out.push_back(static_cast<std::uint8_t>(Opcode::MatchIn));
  put_u32(out, pattern);
  put_u64(out, low);
  put_u64(out, high);
}

std::string disassemble(ByteView program) {
  std::string out;
  std::size_t pos = 0;
  // Each line consumes at least one byte, so the program length bounds the loop.
  while (pos < program.size()) {
    auto op = opcode_from_byte(program[pos]);
    if (!op) {
      out += "<unknown opcode " + std::to_string(program[pos]) + ">\n";
      ++pos;
      continue;
    }
    const OpInfo& i = info(*op);
    auto operands = decode_operands(program, pos, *op);
    if (!operands) {
      out += "<" + std::string(i.name) + " truncated: " + std::to_string(program.size() - pos - 1) +
             " of " + std::to_string(operand_bytes(*op)) + " operand bytes>\n";
      break;
    }
    out += i.name;
    for (std::size_t k = 0; k < i.operand_count; ++k) {
      out += ' ';
      out += i.operands[k] == Operand::I64
                 ? std::to_string(static_cast<std::int64_t>(operands->v[k]))
                 : std::to_string(operands->v[k]);
    }
    out += '\n';
    pos += instruction_size(*op);
  }
  return out;
}

}  // namespace kavex::sigvm
