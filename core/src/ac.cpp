// How the atom automaton is built and scanned.
//
// Atoms go into a trie one byte at a time. Bytes are first mapped to classes: the first
// 254 distinct byte values seen get a class of their own, every later one shares class
// 255, and a byte that occurs in no atom is class 0. The transition space of a state is
// then as wide as the number of distinct atom bytes, not 256, which keeps the double array
// dense and lets the scan drop back to the root on any class-0 byte without touching the
// state records at all.
//
// The build computes the failure links breadth first (a node fails to the deepest proper
// suffix of its string that is also in the trie), then places the nodes in a double array:
// each state gets a base b such that its child on class c lives at slot b + c, and the
// slot's check field names the parent, so a transition is one addition and one compare.
// Bases are found first-fit along a free list kept in ascending slot order; placing the
// nodes breadth first puts the shallow states, which a scan visits most, into the low
// slots. The array starts at the next power of two above nodes + classes + 64 and only
// grows (by doubling) when a placement runs off its end, within the caller's budget.
//
// Outputs are not copied along failure links. Instead every state carries a dict link: the
// nearest state on its failure chain that ends an atom. At each byte the scan reports the
// reached state's own group and then follows dict links, so the work per byte is the
// number of hits plus a constant, and the image stores each atom id once.
//
// The scan trusts nothing in the image: every slot is range-checked before its record is
// read, failure steps are bounded by the depth the current state can have (a goto adds
// one, a failure step must take at least one away), and a dict step must land on a state
// with a non-empty output group, so a corrupt image can end a scan early but never make
// it read outside the records or loop without producing hits.
//
// AcScanner precomputes, for the states in the low slots, the full transition row with
// failures resolved (a DFA row). On typical data nearly every byte stays among those
// states, so most steps are a single load from a table that fits in cache instead of a
// chain of dependent reads across the records.
#include "kavex/ac.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "ac_detail.hpp"
#include "ac_scanner.hpp"
#include "platform/memory.hpp"

namespace kavex::ac {
namespace {

// Field offsets inside a state record.
constexpr std::size_t BASE_OFF = 0;
constexpr std::size_t CHECK_OFF = 4;
constexpr std::size_t FAIL_OFF = 8;
constexpr std::size_t OUTPUT_OFF = 12;
constexpr std::size_t DICT_OFF = 16;
constexpr std::size_t WORD_SIZE = 4;

std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// The state records of a view. The usable count is the smaller of n_states and what the
// bytes hold; callers range-check every slot against count() before reading a field, which
// is what keeps each read inside the section (the reads are inline because the scan does
// several per byte).
class Records {
 public:
  explicit Records(const AcView& v)
      : bytes_(v.states),
        count_(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(v.n_states, v.states.size() / STATE_RECORD_SIZE))) {}

  std::uint32_t count() const { return count_; }
  std::int32_t base(std::uint32_t s) const { return static_cast<std::int32_t>(field(s, BASE_OFF)); }
  std::uint32_t check(std::uint32_t s) const { return field(s, CHECK_OFF); }
  std::uint32_t fail(std::uint32_t s) const { return field(s, FAIL_OFF); }
  std::uint32_t output(std::uint32_t s) const { return field(s, OUTPUT_OFF); }
  std::uint32_t dict(std::uint32_t s) const { return field(s, DICT_OFF); }

  // The child of `s` on class `c`, or NONE.
  std::uint32_t child(std::uint32_t s, std::uint32_t c) const {
    const std::int64_t t = std::int64_t{base(s)} + c;
    if (t <= 0 || t >= count_) return NONE;
    const auto slot = static_cast<std::uint32_t>(t);
    return check(slot) == s ? slot : NONE;
  }

 private:
  std::uint32_t field(std::uint32_t s, std::size_t off) const {
    return load_u32(bytes_.data() + std::size_t{s} * STATE_RECORD_SIZE + off);
  }

  ByteView bytes_;
  std::uint32_t count_;
};

// The output words of a view, each index range-checked.
class Words {
 public:
  explicit Words(ByteView bytes) : bytes_(bytes), count_(bytes.size() / WORD_SIZE) {}
  std::uint64_t count() const { return count_; }
  // Precondition: i < count().
  std::uint32_t at(std::uint64_t i) const {
    return load_u32(bytes_.data() + static_cast<std::size_t>(i) * WORD_SIZE);
  }

 private:
  ByteView bytes_;
  std::uint64_t count_;
};

enum class Report { Go, Stop };

// Reports the hits of state `t` at `end`: its own group, then the groups along its dict
// chain. At most `max_dict_steps` dict links are followed; a link that is out of range,
// leads to a state without a non-empty group, or a group that runs past the words ends
// the reporting for this byte. Stop when the callback asks to.
Report report_hits(const Records& rec, const Words& words, std::uint32_t t, std::uint64_t end,
                   std::uint64_t max_dict_steps, const HitCallback& on_hit) {
  std::uint32_t g = t;
  for (std::uint64_t step = 0;; ++step) {
    const std::uint32_t o = rec.output(g);
    if (o != NONE) {
      if (o >= words.count()) return Report::Go;
      const std::uint32_t n = words.at(o);
      if (n == 0 && g != t) return Report::Go;
      for (std::uint64_t i = 1; i <= n; ++i) {
        if (o + i >= words.count()) return Report::Go;
        if (!on_hit(end, words.at(o + i))) return Report::Stop;
      }
    } else if (g != t) {
      return Report::Go;
    }
    const std::uint32_t next = rec.dict(g);
    if (next == NONE || next >= rec.count() || step >= max_dict_steps) return Report::Go;
    g = next;
  }
}

std::uint32_t highest_class(std::span<const std::uint8_t, 256> class_map) {
  return *std::max_element(class_map.begin(), class_map.end());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Plain scan

void AcView::scan(ByteView haystack, HitCallback on_hit) const {
  const Records rec(*this);
  const Words words(outputs);
  const std::uint32_t n = rec.count();
  if (n == 0) return;
  // An upper bound of the current state's depth: a goto adds one, a failure step takes
  // at least one away, so a failure chain longer than this proves the image corrupt.
  const std::uint64_t max_depth = n - 1;
  std::uint64_t depth = 0;
  std::uint32_t d = 0;
  for (std::size_t p = 0; p < haystack.size(); ++p) {
    const std::uint32_t c = class_map[haystack[p]];
    if (c == 0) {
      d = 0;
      depth = 0;
      continue;
    }
    std::uint32_t t = rec.child(d, c);
    while (t == NONE && d != 0) {
      if (depth == 0) return;
      d = rec.fail(d);
      --depth;
      if (d >= n) return;
      t = rec.child(d, c);
    }
    if (t == NONE) {
      depth = 0;
      continue;
    }
    d = t;
    depth = std::min(depth + 1, max_depth);
    if (report_hits(rec, words, t, p + 1, depth, on_hit) == Report::Stop) return;
  }
}

// ---------------------------------------------------------------------------------------
// Accelerated scan

namespace {

// What AcScanner::step returns: the next state as a row id (states with a row) or as its
// slot with DEEP set, plus HAS_HITS when that state has an output group or a dict link.
constexpr std::uint32_t HAS_HITS = 0x8000'0000;
constexpr std::uint32_t DEEP = 0x4000'0000;
constexpr std::uint32_t SLOT_MASK = DEEP - 1;
// A table entry: the next state's row id, or ESCAPE when the next state has no row. Row ids
// are numbered so that the states with hits come last (from `hit_rows` on): one compare
// tells the common case, a row without hits, from everything else.
constexpr std::uint16_t ESCAPE = 0xFFFF;
constexpr std::uint32_t MAX_ROWS = ESCAPE;
// Distinct byte values: a string of d bytes is one of BYTE_VALUES^d.
constexpr double BYTE_VALUES = 256;

// Depth of every used state along its check (parent) links; none when a used state's
// parent is out of range, free, or part of a cycle.
std::optional<std::vector<std::uint32_t>> state_depths(const Records& rec) {
  const std::uint32_t n = rec.count();
  std::vector<std::uint32_t> depth(n, NONE);
  std::vector<std::uint32_t> path;
  depth[0] = 0;
  for (std::uint32_t s = 1; s < n; ++s) {
    if (depth[s] != NONE || rec.check(s) == NONE) continue;
    path.clear();
    std::uint32_t v = s;
    // Each slot enters the path at most once, so the walk ends within n steps.
    while (depth[v] == NONE) {
      if (path.size() >= n) return std::nullopt;
      path.push_back(v);
      const std::uint32_t parent = rec.check(v);
      if (parent >= n || (parent != 0 && rec.check(parent) == NONE)) return std::nullopt;
      v = parent;
    }
    std::uint32_t dv = depth[v];
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (depth[*it] != NONE) return std::nullopt;  // a cycle through the path itself
      depth[*it] = ++dv;
    }
  }
  return depth;
}

// Whether state `s` has a well-formed output group: inside the words and not empty.
bool group_ok(const Records& rec, const Words& words, std::uint32_t s) {
  const std::uint32_t o = rec.output(s);
  if (o == NONE) return true;
  if (o >= words.count()) return false;
  const std::uint32_t len = words.at(o);
  return len != 0 && std::uint64_t{o} + len < words.count();
}

struct CheckedImage {
  std::vector<std::uint32_t> by_depth;  // the used states, shallowest first
  // Where each depth's states begin in by_depth, and one past the deepest: max_depth + 2.
  std::vector<std::uint64_t> layer_start;
  std::uint32_t max_depth = 0;
};

// Accepts an image only when it is a true Aho-Corasick automaton over its trie: the check
// links form a tree under the root, every failure link is the longest proper suffix that
// the trie holds, every dict link the nearest failure state with a group, and every group
// lies inside the words and is not empty. Then the dense rows are exact, every chain
// shrinks the depth, and the state after any max_depth bytes does not depend on what came
// before them.
std::optional<CheckedImage> check_image(const Records& rec, const Words& words) {
  auto depths = state_depths(rec);
  if (!depths) return std::nullopt;
  const auto& depth = *depths;
  const std::uint32_t n = rec.count();
  if (rec.fail(0) != 0 || rec.dict(0) != NONE || rec.output(0) != NONE) return std::nullopt;

  CheckedImage out;
  for (std::uint32_t s = 0; s < n; ++s)
    if (depth[s] != NONE) out.max_depth = std::max(out.max_depth, depth[s]);
  std::vector<std::uint32_t> start(std::size_t{out.max_depth} + 2, 0);
  for (std::uint32_t s = 0; s < n; ++s)
    if (depth[s] != NONE) ++start[depth[s] + 1];
  for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
  out.by_depth.resize(start.back());
  out.layer_start.assign(start.begin(), start.end());
  for (std::uint32_t s = 0; s < n; ++s)
    if (depth[s] != NONE) out.by_depth[start[depth[s]]++] = s;

  for (const std::uint32_t s : out.by_depth) {
    if (!group_ok(rec, words, s)) return std::nullopt;
    if (s == 0) continue;
    const std::uint32_t p = rec.check(s);
    const std::int64_t c = std::int64_t{s} - rec.base(p);
    if (c < 1 || c > SHARED_CLASS) return std::nullopt;
    const auto cls = static_cast<std::uint32_t>(c);
    std::uint32_t expected = 0;
    if (p != 0) {
      // fail(p) is already known to be right and shallower, so this walk ends.
      for (std::uint32_t v = rec.fail(p);; v = rec.fail(v)) {
        const std::uint32_t t = rec.child(v, cls);
        if (t != NONE) {
          expected = t;
          break;
        }
        if (v == 0) break;
      }
    }
    if (rec.fail(s) != expected) return std::nullopt;
    const std::uint32_t dict = rec.output(expected) != NONE ? expected : rec.dict(expected);
    if (rec.dict(s) != dict) return std::nullopt;
  }
  return out;
}

}  // namespace

namespace {

// Row entries of the two layouts. A wide entry is what the scan carries as its state: the
// next state's row offset (row id * width) or its slot with DEEP set, plus HAS_HITS. A
// narrow entry is the next state's row id or ESCAPE; the scan widens it with the flags.
using WideEntry = std::uint32_t;
using NarrowEntry = std::uint16_t;

// How many of the shallowest states get rows when the scanner chooses: all of them up to
// the first broad layer. A layer (the states of one depth) is broad when it holds more than
// BROAD_LAYER_STATES states and uniform random bytes end in one of them at least once in
// BROAD_LAYER_SHARE steps: on such data its rows are each visited too rarely to stay in
// cache, and walking its far smaller records is faster.
std::uint64_t rows_before_broad_layer(const CheckedImage& checked) {
  double reach = 1;  // the strings of the layer's length that random bytes can form
  for (std::size_t d = 1; d + 1 < checked.layer_start.size(); ++d) {
    reach *= BYTE_VALUES;
    const std::uint64_t count = checked.layer_start[d + 1] - checked.layer_start[d];
    if (count > BROAD_LAYER_STATES && static_cast<double>(count) * BROAD_LAYER_SHARE >= reach) {
      return checked.layer_start[d];
    }
  }
  return checked.by_depth.size();
}

// The layout a scanner with `table_budget` uses for `rows` candidate rows over `classes`
// classes: wide rows when within WIDE_TABLE_BUDGET (and the caller's budget) they reach
// every candidate or at least every state of depth WIDE_COVERED_DEPTH or less, else narrow
// rows for as many candidates as the budget holds.
RowLayout choose_layout(const CheckedImage& checked, std::uint64_t rows, std::uint32_t classes,
                        std::uint64_t table_budget) {
  const std::uint64_t wide_rows =
      std::min(table_budget, WIDE_TABLE_BUDGET) / (std::uint64_t{classes} * sizeof(WideEntry));
  const std::uint64_t shallow = checked.layer_start[std::min<std::size_t>(
      WIDE_COVERED_DEPTH + 1, checked.layer_start.size() - 1)];
  return wide_rows >= std::min(rows, shallow) ? RowLayout::Wide : RowLayout::Narrow;
}

// The dense table's shape: its layout, the entries per row (and, narrow, its log2) and the
// number of rows.
struct TableShape {
  RowLayout layout = RowLayout::Auto;
  std::uint32_t width = 0;
  std::uint32_t shift = 0;
  std::uint32_t rows = 0;
};

// The shape of a table of at most `table_budget` bytes over `classes` classes. Auto picks
// the layout and how many of the shallowest states get rows.
TableShape shape_table(const CheckedImage& checked, std::uint32_t classes,
                       std::uint64_t table_budget, RowLayout layout) {
  std::uint64_t states = checked.by_depth.size();
  if (layout == RowLayout::Auto) {
    states = std::max<std::uint64_t>(1, rows_before_broad_layer(checked));
    layout = choose_layout(checked, states, classes, table_budget);
    // Wide rows past their own budget would cost more in cache misses than they save.
    if (layout == RowLayout::Wide) table_budget = std::min(table_budget, WIDE_TABLE_BUDGET);
  }
  const bool wide = layout == RowLayout::Wide;
  TableShape shape;
  shape.layout = layout;
  // Wide entries are row offsets, so a wide row needs no more than the classes; a narrow
  // row id becomes an offset by a shift.
  shape.width = wide ? classes : std::bit_ceil(classes);
  shape.shift = static_cast<std::uint32_t>(std::countr_zero(std::bit_ceil(classes)));
  const std::uint64_t entry_bytes = wide ? sizeof(WideEntry) : sizeof(NarrowEntry);
  // Wide row offsets must stay below the DEEP flag; narrow row ids below ESCAPE.
  const std::uint64_t max_rows = wide ? std::uint64_t{DEEP} / shape.width : MAX_ROWS;
  shape.rows = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      table_budget / (entry_bytes * shape.width), 1, std::min(states, max_rows)));
  return shape;
}

bool state_has_hits(const Records& rec, std::uint32_t s) {
  return rec.output(s) != NONE || rec.dict(s) != NONE;
}

// Row ids of the chosen states: rows without hits first, the root (which has none) as row
// 0, then the rows with hits from hit_rows on.
struct RowNumbers {
  std::vector<std::uint32_t> row_of;    // slot -> row id, or NONE
  std::vector<std::uint32_t> row_slot;  // row id -> slot
  std::uint32_t hit_rows = 0;
};

RowNumbers number_rows(const Records& rec, std::span<const std::uint32_t> chosen) {
  RowNumbers numbers;
  numbers.row_of.assign(rec.count(), NONE);
  numbers.row_slot.assign(chosen.size(), 0);
  std::uint32_t next_row = 0;
  for (const bool hits : {false, true}) {
    if (hits) numbers.hit_rows = next_row;
    for (const std::uint32_t s : chosen) {
      if (state_has_hits(rec, s) != hits) continue;
      numbers.row_of[s] = next_row;
      numbers.row_slot[next_row++] = s;
    }
  }
  return numbers;
}

// The children of each row's state, as (class, child slot) pairs grouped by row: one pass
// over the states instead of probing every class of every row. Row r's children are
// kids[start[r]] up to kids[start[r + 1]].
struct RowChildren {
  std::vector<std::uint32_t> start;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> kids;
};

RowChildren children_by_row(const Records& rec, const CheckedImage& checked,
                            const std::vector<std::uint32_t>& row_of, std::uint32_t rows) {
  RowChildren children;
  std::vector<std::uint32_t>& start = children.start;
  start.assign(std::size_t{rows} + 1, 0);
  for (const std::uint32_t t : checked.by_depth) {
    if (t != 0 && row_of[rec.check(t)] != NONE) ++start[row_of[rec.check(t)] + 1];
  }
  for (std::size_t r = 0; r < rows; ++r) start[r + 1] += start[r];
  children.kids.resize(start[rows]);
  std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
  for (const std::uint32_t t : checked.by_depth) {
    if (t == 0) continue;
    const std::uint32_t p = rec.check(t);
    if (row_of[p] == NONE) continue;
    // The image check proved 1 <= t - base(p) <= SHARED_CLASS.
    const auto c = static_cast<std::uint32_t>(std::int64_t{t} - rec.base(p));
    children.kids[fill[row_of[p]]++] = {c, t};
  }
  return children;
}

// Writes every row in full: the root's with zeros (the root itself), the others by copying
// their failure state's row, which breadth-first order has filled already, and then setting
// their own children to entry_of(child).
template <class Entry, class EntryOf>
void fill_rows(Entry* table, std::uint32_t width, const Records& rec,
               std::span<const std::uint32_t> chosen, const std::vector<std::uint32_t>& row_of,
               const RowChildren& children, EntryOf entry_of) {
  for (const std::uint32_t s : chosen) {
    const std::uint32_t r = row_of[s];
    Entry* row = table + std::size_t{r} * width;
    if (s == 0) {
      std::fill_n(row, width, Entry{0});
    } else {
      std::copy_n(table + std::size_t{row_of[rec.fail(s)]} * width, width, row);
      row[0] = 0;
    }
    for (std::uint32_t i = children.start[r]; i < children.start[r + 1]; ++i)
      row[children.kids[i].first] = entry_of(children.kids[i].second);
  }
}

}  // namespace

AcScanner::AcScanner(const AcView& view, std::uint64_t table_budget, RowLayout layout)
    : view_(view) {
  const Records rec(view_);
  const Words words(view_.outputs);
  n_ = rec.count();
  if (n_ == 0 || n_ > SLOT_MASK) return;
  auto checked = check_image(rec, words);
  if (!checked) return;
  max_depth_ = checked->max_depth;
  const TableShape shape =
      shape_table(*checked, highest_class(view_.class_map) + 1, table_budget, layout);
  const bool wide = shape.layout == RowLayout::Wide;
  width_ = shape.width;
  shift_ = shape.shift;
  table_size_ = std::size_t{shape.rows} * width_;
  table_ = platform::allocate_table(table_size_ * (wide ? sizeof(WideEntry) : sizeof(NarrowEntry)));
  if (!table_) {
    // No memory for the table: the plain scan still gives every hit.
    table_size_ = 0;
    return;
  }
  layout_ = shape.layout;
  dense_states_ = shape.rows;

  // The first `rows` states breadth first get rows, so every failure state of a row's state
  // has a row too.
  const std::span<const std::uint32_t> chosen(checked->by_depth.data(), shape.rows);
  RowNumbers numbers = number_rows(rec, chosen);
  row_of_ = std::move(numbers.row_of);
  row_slot_ = std::move(numbers.row_slot);
  hit_rows_ = numbers.hit_rows;
  const RowChildren children = children_by_row(rec, *checked, row_of_, shape.rows);
  if (wide) {
    fill_rows(static_cast<WideEntry*>(table_.get()), width_, rec, chosen, row_of_, children,
              [&](std::uint32_t t) -> WideEntry {
                const std::uint32_t r = row_of_[t];
                const WideEntry hits = state_has_hits(rec, t) ? HAS_HITS : 0;
                return (r != NONE ? r * width_ : (t | DEEP)) | hits;
              });
  } else {
    fill_rows(static_cast<NarrowEntry*>(table_.get()), width_, rec, chosen, row_of_, children,
              [&](std::uint32_t t) -> NarrowEntry {
                return row_of_[t] != NONE ? static_cast<NarrowEntry>(row_of_[t]) : ESCAPE;
              });
  }
}

namespace {

// What both layouts share during one scan: the records for states without a row, the
// output words, the callback.
struct ScanBase {
  const Records& rec;
  const Words& words;
  const std::uint32_t* row_of;
  const std::uint32_t* row_slot;
  std::uint32_t width;  // entries per row
  std::uint32_t shift;  // log2 of the width of a narrow row
  std::uint64_t max_dict_steps;
  const HitCallback& on_hit;

  bool has_hits(std::uint32_t t) const { return rec.output(t) != NONE || rec.dict(t) != NONE; }
};

// The wide layout: the state is a row offset (row id * width) or a slot with DEEP set, and
// a step from a state with a row is one load whose result is already the next state.
struct WideScan : ScanBase {
  const WideEntry* table;

  std::uint32_t step(std::uint32_t state, std::uint32_t c) const {
    if ((state & DEEP) == 0) [[likely]]
      return table[state + c];
    if (c == 0) return 0;
    return walk(state & SLOT_MASK, c);
  }

  // The goto of slot `d` (without a row) on class `c` (not 0) through the records, until a
  // child or a failure state with a row answers. The image check guarantees that every
  // failure step is shallower and the root has a row, so the loop ends.
  [[gnu::noinline]] std::uint32_t walk(std::uint32_t d, std::uint32_t c) const {
    for (;;) {
      const std::uint32_t t = rec.child(d, c);
      if (t != NONE) {
        const std::uint32_t r = row_of[t];
        return (r != NONE ? r * width : (t | DEEP)) | (has_hits(t) ? HAS_HITS : 0);
      }
      d = rec.fail(d);
      if (row_of[d] != NONE) return table[std::size_t{row_of[d]} * width + c];
    }
  }

  std::uint32_t slot_of(std::uint32_t state) const {
    return (state & DEEP) ? (state & SLOT_MASK) : row_slot[state / width];
  }
};

// The narrow layout: the state is a row id or a slot with DEEP set; a table entry is a row
// id, and ESCAPE sends the step through the records.
struct NarrowScan : ScanBase {
  const NarrowEntry* table;
  std::uint32_t hit_rows;  // rows from this id on have hits

  std::uint32_t step(std::uint32_t state, std::uint32_t c) const {
    if ((state & DEEP) == 0) [[likely]] {
      const NarrowEntry e = table[(std::size_t{state} << shift) + c];
      if (e < hit_rows) [[likely]]
        return e;
      if (e != ESCAPE) return e | HAS_HITS;
      return walk(row_slot[state], c);
    }
    if (c == 0) return 0;
    return walk(state & SLOT_MASK, c);
  }

  std::uint32_t encode(std::uint32_t t) const {
    const std::uint32_t r = row_of[t];
    if (r != NONE) return r >= hit_rows ? (r | HAS_HITS) : r;
    return t | DEEP | (has_hits(t) ? HAS_HITS : 0);
  }

  // The goto of slot `d` on class `c` (not 0) through the records: the child if there is
  // one, else the same from the failure state, taken from its row unless that row says the
  // answer has no row either. The image check guarantees every failure step is shallower
  // and the root has a row without ESCAPE on a missing child, so the loop ends.
  [[gnu::noinline]] std::uint32_t walk(std::uint32_t d, std::uint32_t c) const {
    for (;;) {
      const std::uint32_t t = rec.child(d, c);
      if (t != NONE) return encode(t);
      d = rec.fail(d);
      const std::uint32_t r = row_of[d];
      if (r != NONE) {
        const NarrowEntry e = table[(std::size_t{r} << shift) + c];
        if (e != ESCAPE) return e >= hit_rows ? (e | HAS_HITS) : e;
      }
    }
  }

  std::uint32_t slot_of(std::uint32_t state) const {
    return (state & DEEP) ? (state & SLOT_MASK) : row_slot[state];
  }
};

// Reports the hits of a state (HAS_HITS already cleared) ending at `end`.
template <class Fs>
Report report(const Fs& fs, std::uint32_t state, std::uint64_t end) {
  return report_hits(fs.rec, fs.words, fs.slot_of(state), end, fs.max_dict_steps, fs.on_hit);
}

// Scans hay[from, to) starting in `state`, reporting every hit; Stop when the callback
// ended the scan.
template <class Fs>
Report run(const Fs& fs, const std::uint8_t* cmap, const std::uint8_t* hay, std::size_t from,
           std::size_t to, std::uint32_t state) {
  for (std::size_t p = from; p < to; ++p) {
    std::uint32_t e = fs.step(state, cmap[hay[p]]);
    if (e & HAS_HITS) [[unlikely]] {
      e &= ~HAS_HITS;
      if (report(fs, e, p + 1) == Report::Stop) return Report::Stop;
    }
    state = e;
  }
  return Report::Go;
}

// A single pass is one long chain of dependent table loads, so its speed is the load
// latency. A long haystack is therefore cut into SCAN_LANES segments scanned in lock step,
// whose chains the processor overlaps. Lane k > 0 starts max_depth bytes before its
// segment: in a checked image the state after that many bytes is the same whatever came
// earlier, so from its segment's start on it is exact. Lane 0 reports as it goes; another
// lane only notes its first hit (position and state) and keeps going without reporting.
// Afterwards each lane in order resumes from its first hit, or from where it stopped, and
// reports the rest of its segment, so the callback sees the hits in the same order as from
// one pass, and an early stop stops everything. Both layouts start at the root as 0.
template <class Fs>
void scan_lanes(const Fs& fs, const std::uint8_t* cmap, ByteView haystack,
                std::uint32_t max_depth) {
  const std::size_t size = haystack.size();
  const std::size_t seg = size / SCAN_LANES;
  const std::uint8_t* h = haystack.data();
  if (seg < LANE_MIN_BYTES || seg < max_depth) {
    (void)run(fs, cmap, h, 0, size, 0);
    return;
  }

  constexpr std::size_t NO_HIT = SIZE_MAX;
  std::array<std::size_t, SCAN_LANES> begin{};
  std::array<std::uint32_t, SCAN_LANES> state{};
  std::array<std::size_t, SCAN_LANES> first_hit{};
  std::array<std::uint32_t, SCAN_LANES> first_hit_state{};
  for (std::size_t k = 0; k < SCAN_LANES; ++k) {
    begin[k] = k == 0 ? 0 : seg * k - max_depth;
    first_hit[k] = NO_HIT;
  }
  for (std::size_t i = 0; i < seg; ++i) {
    for (std::size_t k = 0; k < SCAN_LANES; ++k) {
      const std::size_t p = begin[k] + i;
      std::uint32_t e = fs.step(state[k], cmap[h[p]]);
      if (e & HAS_HITS) [[unlikely]] {
        e &= ~HAS_HITS;
        if (k == 0) {
          if (report(fs, e, p + 1) == Report::Stop) return;
        } else if (p >= seg * k && first_hit[k] == NO_HIT) {
          first_hit[k] = p;
          first_hit_state[k] = e;
        }
      }
      state[k] = e;
    }
  }
  for (std::size_t k = 1; k < SCAN_LANES; ++k) {
    const std::size_t end = k + 1 < SCAN_LANES ? seg * (k + 1) : size;
    if (first_hit[k] != NO_HIT) {
      if (report(fs, first_hit_state[k], first_hit[k] + 1) == Report::Stop) return;
      if (run(fs, cmap, h, first_hit[k] + 1, end, first_hit_state[k]) == Report::Stop) return;
    } else if (run(fs, cmap, h, begin[k] + seg, end, state[k]) == Report::Stop) {
      return;
    }
  }
}

}  // namespace

void AcScanner::scan(ByteView haystack, HitCallback on_hit) const {
  if (!accelerated()) {
    view_.scan(haystack, on_hit);
    return;
  }
  const Records rec(view_);
  const Words words(view_.outputs);
  const ScanBase base{rec, words, row_of_.data(), row_slot_.data(), width_, shift_, n_, on_hit};
  const std::uint8_t* cmap = view_.class_map.data();
  if (layout_ == RowLayout::Wide) {
    scan_lanes(WideScan{base, static_cast<const WideEntry*>(table_.get())}, cmap, haystack,
               max_depth_);
  } else {
    scan_lanes(NarrowScan{base, static_cast<const NarrowEntry*>(table_.get()), hit_rows_}, cmap,
               haystack, max_depth_);
  }
}

// ---------------------------------------------------------------------------------------
// Double array

DoubleArray DoubleArray::with_size(std::uint64_t size, std::uint64_t budget) {
  DoubleArray da;
  da.budget = budget;
  da.max_states = std::min(budget / STATE_RECORD_SIZE, MAX_SLOTS);
  da.size = size;
  da.base.assign(size, 0);
  da.check.assign(size, NONE);
  da.fail.assign(size, 0);
  da.output.assign(size, NONE);
  da.dict.assign(size, NONE);
  da.free_next.assign(size, NONE);
  da.free_prev.assign(size, NONE);
  for (std::uint64_t s = 0; s < size; ++s) {
    const auto slot = static_cast<std::uint32_t>(s);
    da.free_prev[slot] = s == 0 ? NONE : slot - 1;
    da.free_next[slot] = s + 1 == size ? NONE : slot + 1;
  }
  if (size > 0) {
    da.free_head = 0;
    da.free_tail = static_cast<std::uint32_t>(size - 1);
  }
  return da;
}

Result<void> DoubleArray::grow(std::uint64_t slot) {
  std::uint64_t new_size = std::max<std::uint64_t>(size, 1);
  while (new_size <= slot) new_size *= 2;
  if (new_size == size) return {};
  if (new_size > max_states) return Error::automaton_budget(new_size, budget);
  base.resize(new_size, 0);
  check.resize(new_size, NONE);
  fail.resize(new_size, 0);
  output.resize(new_size, NONE);
  dict.resize(new_size, NONE);
  free_next.resize(new_size, NONE);
  free_prev.resize(new_size, NONE);
  for (std::uint64_t s = size; s < new_size; ++s) {
    const auto v = static_cast<std::uint32_t>(s);
    free_prev[v] = free_tail;
    free_next[v] = NONE;
    if (free_tail == NONE)
      free_head = v;
    else
      free_next[free_tail] = v;
    free_tail = v;
  }
  size = new_size;
  return {};
}

void DoubleArray::take_slot(std::uint32_t slot, std::uint32_t parent) {
  check[slot] = parent;
  const std::uint32_t prev = free_prev[slot];
  const std::uint32_t next = free_next[slot];
  if (prev == NONE)
    free_head = next;
  else
    free_next[prev] = next;
  if (next == NONE)
    free_tail = prev;
  else
    free_prev[next] = prev;
  free_next[slot] = NONE;
  free_prev[slot] = NONE;
}

// ---------------------------------------------------------------------------------------
// Builder

AcBuilder::AcBuilder() : nodes_(1) {
  nodes_[0].wide = 0;
  wide_children_.assign(256, NONE);
}

std::uint32_t AcBuilder::child(std::uint32_t node, std::uint32_t cls) const {
  const Node& n = nodes_[node];
  if (n.wide != NONE) return wide_children_[std::size_t{n.wide} * 256 + cls];
  for (std::uint32_t x = n.first_child; x != NONE; x = nodes_[x].next_sibling)
    if (nodes_[x].cls == cls) return x;
  return NONE;
}

Result<std::uint32_t> AcBuilder::add_atom(ByteView atom) {
  if (atom.empty()) return Error::other("empty atom rejected: would match at every offset");
  const std::uint32_t id = n_atoms_++;
  std::uint32_t node = 0;
  for (const std::uint8_t byte : atom) {
    if (class_map_[byte] == 0) {
      if (n_classes_ < LAST_OWN_CLASS) {
        class_map_[byte] = static_cast<std::uint8_t>(++n_classes_);
      } else {
        class_map_[byte] = static_cast<std::uint8_t>(SHARED_CLASS);
        n_classes_ = SHARED_CLASS;
      }
    }
    const std::uint8_t cls = class_map_[byte];
    std::uint32_t next = child(node, cls);
    if (next == NONE) {
      next = static_cast<std::uint32_t>(nodes_.size());
      Node fresh;
      fresh.cls = cls;
      nodes_.push_back(fresh);
      Node& parent = nodes_[node];
      if (parent.last_child == NONE)
        parent.first_child = next;
      else
        nodes_[parent.last_child].next_sibling = next;
      parent.last_child = next;
      if (parent.n_children < WIDE_NODE_CHILDREN) ++parent.n_children;
      if (parent.n_children == WIDE_NODE_CHILDREN && parent.wide == NONE) {
        parent.wide = static_cast<std::uint32_t>(wide_children_.size() / 256);
        wide_children_.resize(wide_children_.size() + 256, NONE);
        for (std::uint32_t x = parent.first_child; x != NONE; x = nodes_[x].next_sibling)
          wide_children_[std::size_t{parent.wide} * 256 + nodes_[x].cls] = x;
      } else if (parent.wide != NONE) {
        wide_children_[std::size_t{parent.wide} * 256 + cls] = next;
      }
    }
    node = next;
  }
  const auto entry = static_cast<std::uint32_t>(out_id_.size());
  out_id_.push_back(id);
  out_next_.push_back(NONE);
  Node& end = nodes_[node];
  if (end.out_tail == NONE)
    end.out_head = entry;
  else
    out_next_[end.out_tail] = entry;
  end.out_tail = entry;
  return id;
}

namespace {

// The trie renumbered breadth first, children in transition order, so that the children of
// each position are one contiguous range and every later pass reads memory in order.
struct BfsTrie {
  std::vector<std::uint32_t> order;  // node id of each position
  std::vector<std::uint32_t> first;  // position of the first child
  std::vector<std::uint32_t> count;  // number of children
  std::vector<std::uint8_t> cls;     // class of the transition into the position
  // Direct child tables (by position) for the wide nodes: row per position or NONE, and
  // 256 child positions per row.
  std::vector<std::uint32_t> wide;
  std::vector<std::uint32_t> wide_rows;

  // The child position of position v on class c, or NONE.
  std::uint32_t child_at(std::uint32_t v, std::uint32_t c) const {
    if (wide[v] != NONE) return wide_rows[std::size_t{wide[v]} * 256 + c];
    for (std::uint32_t j = first[v]; j < first[v] + count[v]; ++j)
      if (cls[j] == c) return j;
    return NONE;
  }
};

// Renumbers the builder's trie and gives its wide nodes their tables. `Node` is the
// builder's private node type (first_child, next_sibling, cls), hence the template.
template <class Node>
BfsTrie renumber_breadth_first(const std::vector<Node>& nodes) {
  const std::size_t n_nodes = nodes.size();
  BfsTrie t;
  t.first.assign(n_nodes, 0);
  t.count.assign(n_nodes, 0);
  t.cls.assign(n_nodes, 0);
  t.order.reserve(n_nodes);
  t.order.push_back(0);
  for (std::size_t i = 0; i < t.order.size(); ++i) {
    t.first[i] = static_cast<std::uint32_t>(t.order.size());
    for (std::uint32_t x = nodes[t.order[i]].first_child; x != NONE; x = nodes[x].next_sibling) {
      t.cls[t.order.size()] = nodes[x].cls;
      t.order.push_back(x);
    }
    t.count[i] = static_cast<std::uint32_t>(t.order.size()) - t.first[i];
  }
  t.wide.assign(n_nodes, NONE);
  for (std::uint32_t i = 0; i < n_nodes; ++i) {
    if (t.count[i] < WIDE_NODE_CHILDREN) continue;
    t.wide[i] = static_cast<std::uint32_t>(t.wide_rows.size() / 256);
    t.wide_rows.resize(t.wide_rows.size() + 256, NONE);
    for (std::uint32_t j = t.first[i]; j < t.first[i] + t.count[i]; ++j)
      t.wide_rows[std::size_t{t.wide[i]} * 256 + t.cls[j]] = j;
  }
  return t;
}

// Failure links, by position.
std::vector<std::uint32_t> failure_links(const BfsTrie& t) {
  const std::size_t n_nodes = t.order.size();
  std::vector<std::uint32_t> fail(n_nodes, 0);
  for (std::uint32_t i = 1; i < n_nodes; ++i) {
    for (std::uint32_t j = t.first[i]; j < t.first[i] + t.count[i]; ++j) {
      std::uint32_t v = fail[i];
      std::uint32_t target = t.child_at(v, t.cls[j]);
      while (target == NONE && v != 0) {
        v = fail[v];
        target = t.child_at(v, t.cls[j]);
      }
      fail[j] = target == NONE ? 0 : target;
    }
  }
  return fail;
}

// The double array with every node placed: bases and checks set, the rest still empty.
struct Placement {
  DoubleArray da;
  std::vector<std::uint32_t> slot_of;  // slot of each position
  std::uint32_t n_states = 0;          // the highest slot taken, plus one
};

// Sizes the double array within `budget` and places the nodes breadth first, each at the
// first fit along the free list. Error::AutomatonBudget when the first size or a growth
// would exceed the budget.
Result<Placement> place(const BfsTrie& t, std::uint32_t n_classes, std::uint64_t budget) {
  const std::size_t n_nodes = t.order.size();
  // The first size, within the budget.
  const std::uint64_t wanted = n_nodes + n_classes + INITIAL_SLACK_SLOTS;
  const std::uint64_t size = std::bit_ceil(wanted);
  const std::uint64_t max_states = std::min(budget / STATE_RECORD_SIZE, MAX_SLOTS);
  if (size > max_states) return Error::automaton_budget(size, budget);
  Placement p{DoubleArray::with_size(size, budget), std::vector<std::uint32_t>(n_nodes, NONE)};
  DoubleArray& da = p.da;
  da.take_slot(0, 0);

  // Placement, first fit along the free list.
  p.slot_of[0] = 0;
  std::uint32_t highest = 0;
  for (std::uint32_t i = 0; i < n_nodes; ++i) {
    const std::uint32_t s = p.slot_of[i];
    const std::uint32_t kids = t.first[i];
    const std::uint32_t kids_end = t.first[i] + t.count[i];
    if (kids == kids_end) {
      da.base[s] = 0;
      continue;
    }
    const auto [lo_it, hi_it] = std::minmax_element(t.cls.begin() + kids, t.cls.begin() + kids_end);
    const std::uint32_t lo = *lo_it;
    const std::uint32_t hi = *hi_it;
    std::uint64_t b = 0;
    bool placed = false;
    while (!placed) {
      for (std::uint32_t f = da.free_head; f != NONE; f = da.free_next[f]) {
        if (f < lo) continue;
        b = f - lo;
        if (hi + b >= da.size) KAVEX_TRY(da.grow(hi + b + 1));
        bool fits = true;
        for (std::uint32_t j = kids; j < kids_end && fits; ++j)
          fits = da.check[b + t.cls[j]] == NONE;
        if (fits) {
          placed = true;
          break;
        }
      }
      if (!placed) KAVEX_TRY(da.grow(2 * da.size));
    }
    da.base[s] = static_cast<std::int32_t>(b);
    for (std::uint32_t j = kids; j < kids_end; ++j) {
      const auto slot = static_cast<std::uint32_t>(b + t.cls[j]);
      da.take_slot(slot, s);
      p.slot_of[j] = slot;
      highest = std::max(highest, slot);
    }
  }
  p.n_states = highest + 1;
  return p;
}

// The Automaton section: the header (state count, class count, class map, 8 zero bytes)
// and the first `n_states` state records.
Bytes automaton_section(const DoubleArray& da, std::uint32_t n_states, std::uint32_t n_classes,
                        std::span<const std::uint8_t, CLASS_MAP_SIZE> class_map) {
  Bytes a;
  a.reserve(AUTOMATON_HEADER_SIZE + std::size_t{n_states} * STATE_RECORD_SIZE);
  put_u32(a, n_states);
  put_u32(a, n_classes);
  put_bytes(a, class_map);
  put_u64(a, 0);
  for (std::uint32_t s = 0; s < n_states; ++s) {
    put_i32(a, da.base[s]);
    put_u32(a, da.check[s]);
    put_u32(a, da.fail[s]);
    put_u32(a, da.output[s]);
    put_u32(a, da.dict[s]);
  }
  return a;
}

}  // namespace

Result<AcImage> AcBuilder::build(std::uint64_t budget) && {
  const BfsTrie trie = renumber_breadth_first(nodes_);
  const std::size_t n_nodes = nodes_.size();
  const std::vector<std::uint32_t> fail = failure_links(trie);
  KAVEX_TRY_ASSIGN(Placement placement, place(trie, n_classes_, budget));
  DoubleArray& da = placement.da;
  const std::vector<std::uint32_t>& slot_of = placement.slot_of;

  // Output groups in breadth-first order.
  std::vector<std::uint32_t> words;
  for (std::uint32_t i = 0; i < n_nodes; ++i) {
    const Node& node = nodes_[trie.order[i]];
    if (node.out_head == NONE) continue;
    da.output[slot_of[i]] = static_cast<std::uint32_t>(words.size());
    const std::size_t count_at = words.size();
    words.push_back(0);
    for (std::uint32_t e = node.out_head; e != NONE; e = out_next_[e]) words.push_back(out_id_[e]);
    words[count_at] = static_cast<std::uint32_t>(words.size() - count_at - 1);
  }

  // Failure and dict links; a failure node precedes its node in breadth-first order.
  da.fail[0] = 0;
  da.dict[0] = NONE;
  for (std::uint32_t i = 1; i < n_nodes; ++i) {
    const std::uint32_t s = slot_of[i];
    const std::uint32_t fs = slot_of[fail[i]];
    da.fail[s] = fs;
    da.dict[s] = da.output[fs] != NONE ? fs : da.dict[fs];
  }

  AcImage image;
  image.n_states = placement.n_states;
  image.n_atoms = n_atoms_;
  image.automaton = automaton_section(da, placement.n_states, n_classes_, class_map_);
  image.outputs.reserve(words.size() * WORD_SIZE);
  for (const std::uint32_t word : words) put_u32(image.outputs, word);
  return image;
}

}  // namespace kavex::ac
