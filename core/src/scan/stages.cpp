// The content stages of one node.
//
// The content scan fills a match state: one bit per pattern and a list of (pattern, atom
// start) hits. The automaton reports (end offset, atom id) over the whole window;
// on_atom_hit maps the atom to its pattern through the AtomPatterns section and records
// where the atom starts. The hit budget is shared out per atom: an atom that has recorded
// its share is muted for the rest of the node while the others go on, and past a bound of
// several shares per node only an atom's first hit is still recorded. A file padded with
// one atom (a rule's own, or filler a weak atom matches) therefore costs a counter test per
// hit and hides nothing that follows, and the hit list stays bounded. Patterns too short or too
// common for the automaton sit in the side list; each is searched directly in the window, by its
// four-byte anchor when it has one (every anchor occurrence at q stands for the start q -
// anchor_off, and only there is the whole atom compared), at most atom_hit_budget positions each.
// The pipeline then sorts the hit list by (pattern, start) and drops duplicates, the order the VM's
// string tests expect.
//
// Rules are evaluated only when they own a pattern that was hit: the sorted hit list
// yields the distinct patterns, each pattern record names its rule, and those rules (in
// ascending index, each once) run in the VM over one shared context, so a masked pattern
// verified for one rule is not verified again for the next.
#include "scan/stages.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string_view>

#include "kavex/scan.hpp"

#include "entropy.hpp"

namespace kavex::scan {
namespace {

// The confidence value of a high-confidence rule record.
constexpr std::uint8_t CONFIDENCE_HIGH = 1;
// Byte histograms counted side by side, so runs of one byte value do not serialise on a
// single counter.
constexpr std::size_t HISTOGRAM_LANES = 4;

// The records of a section that really lie inside it, never more than its count field
// says: a count that promises more than the bytes hold would only name absent records.
std::uint64_t present_records(const db::Database& db, db::SectionKind kind,
                              std::uint64_t record_size) {
  const auto bytes = db.section(kind);
  const std::uint64_t fit = bytes ? bytes->size() / record_size : 0;
  return std::min(db.section_count(kind), fit);
}

// The first occurrence of `needle` in `hay` at or after `from`; none when there is none.
std::optional<std::size_t> find_from(ByteView hay, std::size_t from, ByteView needle) {
  const std::size_t at = as_text(hay).find(as_text(needle), from);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// The filter bit of a file size: the top bits of a multiplicative hash.
std::uint64_t size_filter_bit(std::uint64_t size, unsigned shift) {
  return (size * 0x9E3779B97F4A7C15ULL) >> shift;
}

bool equal_at(ByteView hay, std::uint64_t at, ByteView needle) {
  const auto piece = subspan(hay, at, needle.size());
  return piece && std::equal(piece->begin(), piece->end(), needle.begin());
}

// The positions of one side-list atom in the window, ascending, at most `budget` of them
// (the first is always taken): a start z is taken when the atom lies wholly inside the
// window at z and, for an anchored entry, the anchor lies inside the window at
// z + anchor_off and equals the window bytes there. Returns whether the budget was reached,
// so that positions past it, which may hold the string a rule looks for, are not passed
// over without a word.
bool search_side_atom(const detail::SideAtom& side, ByteView window, std::uint64_t budget,
                      sigvm::HitState& state) {
  const std::uint64_t w = window.size();
  if (side.atom.size() > w) return false;
  std::uint64_t taken = 0;
  const auto take = [&](std::uint64_t z) {
    state.set_bit(side.pattern);
    state.hits.push_back(sigvm::Hit{side.pattern, z});
    ++taken;
    return taken < budget;
  };

  if (side.anchored) {
    if (side.anchor_off + detail::ANCHOR_LEN > w) return false;
    const ByteView anchor(side.anchor);
    auto q = find_from(window, static_cast<std::size_t>(side.anchor_off), anchor);
    while (q) {
      const std::uint64_t z = *q - side.anchor_off;
      if (z + side.atom.size() <= w && equal_at(window, z, side.atom) && !take(z)) return true;
      q = find_from(window, *q + 1, anchor);
    }
    return false;
  }
  auto z = find_from(window, 0, side.atom);
  while (z) {
    if (!take(*z)) return true;
    z = find_from(window, *z + 1, side.atom);
  }
  return false;
}

}  // namespace

bool on_atom_hit(ContentScan& state, std::uint64_t end_offset, std::uint32_t atom_id) {
  const auto pattern =
      read_u32(state.atom_patterns, std::uint64_t{atom_id} * db::ATOM_PATTERN_SIZE);
  if (!pattern) return true;
  const std::uint64_t rec = std::uint64_t{*pattern} * db::PATTERN_RECORD_SIZE;
  if (rec + db::PATTERN_RECORD_SIZE > state.patterns.size()) return true;
  const auto atom_len = read_u16(state.patterns, rec + db::PATTERN_ATOM_LEN_OFF);
  if (!atom_len || end_offset < *atom_len) return true;

  // The atom id lies inside AtomPatterns, so the counts never outgrow that section.
  std::vector<std::uint32_t>& by_atom = state.counts.by_atom;
  if (atom_id >= by_atom.size()) by_atom.resize(std::size_t{atom_id} + 1, 0);
  std::uint32_t& seen = by_atom[atom_id];
  const std::uint64_t share = std::clamp<std::uint64_t>(state.atom_hit_budget, 1,
                                                        std::numeric_limits<std::uint32_t>::max());
  const std::uint64_t total = share * detail::ATOM_HIT_TOTAL_SHARES;  // share fits 32 bits
  if (seen >= share || (seen != 0 && state.hit_count >= total)) {
    state.budget_reached = true;
    return true;
  }
  if (seen == 0) state.counts.counted.push_back(atom_id);
  ++seen;

  state.hits.set_bit(*pattern);
  state.hits.hits.push_back(sigvm::Hit{*pattern, end_offset - *atom_len});
  ++state.hit_count;
  if (seen >= state.atom_hit_budget) state.budget_reached = true;
  return true;
}

namespace detail {

void Scratch::prepare(const db::Database& db) {
  prepared = false;

  automaton.reset();
  automaton_view = db.automaton();
  plain_scanned = 0;
  atom_patterns = db.section(db::SectionKind::AtomPatterns).value_or(ByteView{});
  atom_counts = AtomHitCounts{};
  atom_counts.by_atom.assign(atom_patterns.size() / db::ATOM_PATTERN_SIZE, 0);
  patterns = db.section(db::SectionKind::Patterns).value_or(ByteView{});
  code = db.section(db::SectionKind::Code).value_or(ByteView{});
  // The match state covers the patterns the count announces, but only those with a record:
  // a pattern without one can never match, and a hostile count must not size the memory.
  pattern_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      present_records(db, db::SectionKind::Patterns, db::PATTERN_RECORD_SIZE),
      std::numeric_limits<std::uint32_t>::max()));
  has_md5_list =
      db.section(db::SectionKind::BadMd5).value_or(ByteView{}).size() >= db::HASH_RECORD_SIZE;
  prepare_md5_sizes(db);

  side.clear();
  const auto pool = db.section(db::SectionKind::PatternBytes);
  const std::uint64_t entries =
      std::min(present_records(db, db::SectionKind::SideList, db::SIDE_LIST_ENTRY_SIZE),
               std::uint64_t{db::SIDE_LIST_CAP});
  for (std::uint64_t k = 0; pool && k < entries; ++k) {
    const auto entry = db.side_entry(k);
    if (!entry || entry->atom_len == 0) continue;
    const auto atom = subspan(*pool, entry->atom_pool_off, entry->atom_len);
    if (!atom) continue;
    side.push_back(SideAtom{entry->pattern, *atom, entry->anchor, entry->anchor_off,
                            entry->no_anchor == 0 && entry->atom_len >= ANCHOR_LEN});
  }
  prepared = true;
}

// The look-up reads record i's demanded size as the u64 at 8 * i of the sizes section, a
// size it cannot read as 0 (any size); a record matches a file when that size is 0 or the
// file's. The pass over the sizes and the filter both use exactly those values.
void Scratch::prepare_md5_sizes(const db::Database& db) {
  md5_any_size = false;
  md5_sizes = ByteView{};
  md5_size_questions = 0;
  md5_size_filter = std::vector<std::uint64_t>();
  md5_size_shift = 0;
  if (!has_md5_list) return;
  const std::uint64_t records =
      db.section(db::SectionKind::BadMd5).value_or(ByteView{}).size() / db::HASH_RECORD_SIZE;
  const ByteView sizes = db.section(db::SectionKind::BadMd5Sizes).value_or(ByteView{});
  if (sizes.size() / db::SIZE_RECORD_SIZE < records) {
    md5_any_size = true;
    return;
  }
  md5_sizes = sizes.first(static_cast<std::size_t>(records * db::SIZE_RECORD_SIZE));
  for (std::uint64_t i = 0; i < records; ++i) {
    if (read_u64(md5_sizes, i * db::SIZE_RECORD_SIZE).value_or(0) == 0) {
      md5_any_size = true;
      md5_sizes = ByteView{};
      return;
    }
  }
}

void Scratch::build_md5_size_filter() {
  const std::uint64_t records = md5_sizes.size() / db::SIZE_RECORD_SIZE;
  const std::uint64_t want =
      std::bit_ceil(std::min(records, std::uint64_t{1} << MD5_SIZE_FILTER_MAX_LOG2) *
                    MD5_SIZE_FILTER_BITS_PER_RECORD);
  const unsigned log2 = std::clamp(static_cast<unsigned>(std::countr_zero(want)),
                                   MD5_SIZE_FILTER_MIN_LOG2, MD5_SIZE_FILTER_MAX_LOG2);
  md5_size_shift = 64 - log2;
  md5_size_filter.assign((std::size_t{1} << log2) / 64, 0);
  for (std::uint64_t i = 0; i < records; ++i) {
    const std::uint64_t size = read_u64(md5_sizes, i * db::SIZE_RECORD_SIZE).value_or(0);
    const std::uint64_t bit = size_filter_bit(size, md5_size_shift);
    md5_size_filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

bool Scratch::md5_may_match(std::uint64_t file_size) {
  if (!has_md5_list) return false;
  if (md5_any_size) return true;
  if (md5_size_filter.empty()) {
    if (md5_size_questions < MD5_SIZE_QUESTIONS_BEFORE_FILTER) {
      ++md5_size_questions;
      for (std::uint64_t at = 0; at < md5_sizes.size(); at += db::SIZE_RECORD_SIZE) {
        if (read_u64(md5_sizes, at).value_or(0) == file_size) return true;
      }
      return false;
    }
    build_md5_size_filter();
  }
  const std::uint64_t bit = size_filter_bit(file_size, md5_size_shift);
  return ((md5_size_filter[bit / 64] >> (bit % 64)) & 1U) != 0;
}

void ScratchDeleter::operator()(Scratch* scratch) const { delete scratch; }

void AtomHitCounts::clear() {
  for (const std::uint32_t id : counted) by_atom[id] = 0;
  counted.clear();
}

bool automaton_pass(Scratch& scratch, ByteView window, std::uint64_t atom_hit_budget) {
  scratch.hits.reset(scratch.pattern_count);
  scratch.atom_counts.clear();
  ContentScan content{scratch.atom_patterns, scratch.patterns, atom_hit_budget, scratch.hits,
                      scratch.atom_counts};
  const auto on_hit = [&content](std::uint64_t end, std::uint32_t id) {
    return on_atom_hit(content, end, id);
  };
  if (!scratch.automaton_view) return false;
  if (!scratch.automaton && scratch.plain_scanned + window.size() >= DENSE_SCANNER_AFTER_BYTES) {
    scratch.automaton.emplace(*scratch.automaton_view);
  }
  if (scratch.automaton) {
    scratch.automaton->scan(window, on_hit);
  } else {
    scratch.automaton_view->scan(window, on_hit);
    scratch.plain_scanned += window.size();
  }
  return content.budget_reached;
}

bool side_list_pass(Scratch& scratch, ByteView window, std::uint64_t atom_hit_budget) {
  bool reached = false;
  for (const SideAtom& side : scratch.side) {
    reached = search_side_atom(side, window, atom_hit_budget, scratch.hits) || reached;
  }
  return reached;
}

std::uint64_t window_entropy_milli(ByteView window) {
  if (window.empty()) return 0;
  std::array<entropy::ByteCounts, HISTOGRAM_LANES> lanes{};
  const std::size_t whole = window.size() - window.size() % HISTOGRAM_LANES;
  for (std::size_t i = 0; i < whole; i += HISTOGRAM_LANES) {
    ++lanes[0][window[i]];
    ++lanes[1][window[i + 1]];
    ++lanes[2][window[i + 2]];
    ++lanes[3][window[i + 3]];
  }
  for (std::size_t i = whole; i < window.size(); ++i) ++lanes[0][window[i]];
  entropy::ByteCounts counts{};
  for (std::size_t v = 0; v < counts.size(); ++v) {
    for (const auto& lane : lanes) counts[v] += lane[v];
  }
  return sigvm::entropy_to_milli(entropy::entropy_of_counts(counts, window.size()));
}

void evaluate_rules(const db::Database& db, Scratch& scratch, const RuleInput& input,
                    verdict::Signals& signals) {
  // Candidates: the rules of the distinct hit patterns (consecutive in the sorted list).
  std::vector<std::uint32_t>& rules = scratch.rules;
  rules.clear();
  std::optional<std::uint32_t> last;
  for (const sigvm::Hit& hit : scratch.hits.hits) {
    if (last == hit.pattern) continue;
    last = hit.pattern;
    const std::uint64_t rec = std::uint64_t{hit.pattern} * db::PATTERN_RECORD_SIZE;
    if (rec + db::PATTERN_RECORD_SIZE > scratch.patterns.size()) continue;
    if (const auto rule = read_u32(scratch.patterns, rec + db::PATTERN_RULE_OFF)) {
      rules.push_back(*rule);
    }
  }
  std::sort(rules.begin(), rules.end());
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());

  // One context for all rules of the node, so a pattern verified once stays verified.
  std::optional<sigvm::EvalCtx> ctx;
  std::uint64_t code_left = scratch.code.size();
  for (const std::uint32_t r : rules) {
    const auto rule = db.rule(r);
    if (!rule) continue;
    if (rule->filetype != 0 && (rule->filetype & input.file_type) == 0) continue;
    const auto program = subspan(scratch.code, rule->code_off, rule->code_len);
    if (!program || program->size() > code_left) continue;
    code_left -= program->size();
    if (!ctx) {
      ctx.emplace(sigvm::EvalCtx{input.window, scratch.hits, db, input.file_size, 0, input.pe,
                                 input.file_type, &window_entropy_milli});
    }
    if (!sigvm::run(*program, *ctx)) continue;
    auto& names = rule->confidence == CONFIDENCE_HIGH ? signals.high_hits : signals.low_hits;
    names.emplace_back(db.name(rule->name_off));
  }
}

}  // namespace detail
}  // namespace kavex::scan
