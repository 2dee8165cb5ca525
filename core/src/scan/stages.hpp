// The stages of the scan pipeline between the hash lists and the verdict, and the working
// memory they share, for the pipeline in scan.cpp and the benchmark that times each stage.
// A Scratch borrows the image of the Database it was prepared for; the image must outlive
// it, and the views and match state it holds are valid only until the next prepare.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kavex/ac.hpp"
#include "kavex/bytes.hpp"
#include "kavex/db.hpp"
#include "kavex/scan.hpp"
#include "kavex/sigvm.hpp"
#include "kavex/verdict.hpp"

#include "ac_scanner.hpp"

namespace kavex::scan::detail {

// Bytes of the one piece that the streamed part of a file is hashed through.
inline constexpr std::size_t HASH_PIECE_BYTES = std::size_t{1} << 20;
// Bytes of a side-list anchor.
inline constexpr std::uint64_t ANCHOR_LEN = 4;
// Hits the scratch keeps room for between nodes; a pathological node that needed more
// gives its memory back once it is done.
inline constexpr std::size_t RETAINED_HIT_CAPACITY = std::size_t{1} << 20;
// Content bytes the plain automaton scans before the dense scanner is built. The dense
// table of a large database takes about as long to build as the plain scan needs for this
// many bytes, so a scan of a few small files never pays for it and a long scan pays at
// most twice what it would have paid knowing its length in advance.
inline constexpr std::uint64_t DENSE_SCANNER_AFTER_BYTES = 16 * 1024 * 1024;
// Bits of the filter of MD5 record sizes per record, and its smallest and largest width
// (as powers of two): about one size in eight collides with a listed one at full load.
inline constexpr std::uint64_t MD5_SIZE_FILTER_BITS_PER_RECORD = 8;
inline constexpr unsigned MD5_SIZE_FILTER_MIN_LOG2 = 10;
inline constexpr unsigned MD5_SIZE_FILTER_MAX_LOG2 = 24;
// Each atom records at most atom_hit_budget hits per node (its share); the node as a whole
// records at most this many shares, after which an atom records only its first hit. So a
// node's hit list stays bounded, and no atom's flood hides another atom's occurrences.
inline constexpr std::uint64_t ATOM_HIT_TOTAL_SHARES = 16;
// Questions about MD5 record sizes answered by a pass over the sizes before the filter is
// built: a scan of a few files never pays for the filter's fresh memory.
inline constexpr std::uint32_t MD5_SIZE_QUESTIONS_BEFORE_FILTER = 8;

// A side-list entry whose atom lies inside the pattern-byte pool; the atom borrows the
// database image.
struct SideAtom {
  std::uint32_t pattern = 0;
  ByteView atom;
  std::array<std::uint8_t, ANCHOR_LEN> anchor{};
  std::uint64_t anchor_off = 0;
  bool anchored = false;
};

// The hits each atom has recorded in the current node: a count per atom id, and the ids
// counted so far, so that the next node clears only those.
struct AtomHitCounts {
  std::vector<std::uint32_t> by_atom;
  std::vector<std::uint32_t> counted;
  void clear();
};

// What a Scanner prepares once per database, and the per-node working memory it reuses.
struct Scratch {
  // Set once prepare has run to its end: memory that ran out half-way leaves it unset, so
  // the next scan prepares again.
  bool prepared = false;

  // The automaton: scanned plainly at first, then through the dense scanner (built once
  // DENSE_SCANNER_AFTER_BYTES have been scanned, or before a window that would pass that);
  // both report the same hits in the same order.
  std::optional<ac::AcView> automaton_view;
  std::optional<ac::AcScanner> automaton;
  std::uint64_t plain_scanned = 0;  // bytes the plain automaton has scanned
  ByteView atom_patterns;           // empty when the section is absent
  ByteView patterns;
  ByteView code;
  std::uint32_t pattern_count = 0;  // patterns the count announces that have a record
  bool has_md5_list = false;        // the MD5 list holds at least one whole record
  // The file sizes an MD5 record can match: any size when some record demands none (a
  // size of 0, or no size recorded for it), else the demanded sizes, first by a pass over
  // them and, after MD5_SIZE_QUESTIONS_BEFORE_FILTER questions, by a filter of them, where
  // a clear bit means no record demands that size and the look-up cannot hit.
  bool md5_any_size = false;
  ByteView md5_sizes;  // one u64 per MD5 record, when every record has one
  std::uint32_t md5_size_questions = 0;
  std::vector<std::uint64_t> md5_size_filter;
  unsigned md5_size_shift = 0;
  std::vector<SideAtom> side;  // the usable side-list entries, in index order

  sigvm::HitState hits;
  AtomHitCounts atom_counts;
  std::vector<std::uint32_t> rules;
  Bytes hash_piece;  // what the streamed part of a file is hashed through

  void prepare(const db::Database& db);
  // False only when no MD5 record can match a file of `file_size` bytes, so its MD5 need
  // not be computed: exact in that direction, a true may still miss.
  bool md5_may_match(std::uint64_t file_size);

 private:
  void prepare_md5_sizes(const db::Database& db);
  void build_md5_size_filter();
};

// Runs the automaton over the whole window into `scratch.hits` (reset for the database's
// patterns first); true when some atom reached its share of hits or the node its total,
// so that occurrences went unrecorded.
bool automaton_pass(Scratch& scratch, ByteView window, std::uint64_t atom_hit_budget);
// Adds every side-list position in the window to `scratch.hits`, at most
// `atom_hit_budget` per entry (the first one always); true when an entry reached that
// many, so that later positions of it went unrecorded.
bool side_list_pass(Scratch& scratch, ByteView window, std::uint64_t atom_hit_budget);
// Shannon entropy of the window in thousandths.
std::uint64_t window_entropy_milli(ByteView window);
// What the rules of one node read besides the match state; borrowed for the call.
struct RuleInput {
  ByteView window;
  std::uint64_t file_size = 0;
  const pe::PeInfo* pe = nullptr;
  std::uint32_t file_type = 0;
};

// Evaluates every rule that owns a hit pattern and fits the file type, in ascending rule
// index, and appends the names of those that fire to high_hits or low_hits. The window's
// entropy is counted only when a rule reads it, once per node. The programs run for one node add
// up to at most the code section's length (each rule's program has its own bytes in any
// compiled image); a rule whose program would go past that is skipped, so rule records
// that share one program cannot multiply the work.
void evaluate_rules(const db::Database& db, Scratch& scratch, const RuleInput& input,
                    verdict::Signals& signals);

}  // namespace kavex::scan::detail

namespace kavex::scan {

// The state of one node's content scan that the automaton callback updates. The views are
// the database's atom-pattern and pattern sections (empty when absent) and must outlive it.
struct ContentScan {
  ByteView atom_patterns;  // section AtomPatterns: u32 pattern index per atom id
  ByteView patterns;       // section Patterns: 24-byte pattern records
  std::uint64_t atom_hit_budget = DEFAULT_ATOM_HIT_BUDGET;  // each atom's share
  sigvm::HitState& hits;
  detail::AtomHitCounts& counts;  // cleared by the caller before the node
  std::uint64_t hit_count = 0;    // hits recorded, all atoms together
  bool budget_reached = false;
};

// Records one automaton hit (end offset counted from 1, atom id) as (pattern, atom start).
// A hit whose atom or pattern record is missing, or that would start before the window, is
// ignored and does not count. An atom records at most atom_hit_budget hits (always its
// first); once the node holds ATOM_HIT_TOTAL_SHARES shares, only first hits. An atom that
// reaches its share, and a hit left out, set budget_reached. Always returns true: the pass
// goes on for the other atoms.
bool on_atom_hit(ContentScan& state, std::uint64_t end_offset, std::uint32_t atom_id);

}  // namespace kavex::scan
