// AcScanner: the automaton prepared for many scans over one database, for the scan
// pipeline, its tests and benchmarks. It borrows the view's bytes, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kavex/ac.hpp"
#include "kavex/bytes.hpp"

namespace kavex::ac {

// Upper bound of the dense transition table an AcScanner builds (bytes): narrow rows for the
// shallowest states of a large automaton, which most steps visit.
inline constexpr std::uint64_t DENSE_TABLE_BUDGET = 32 * 1024 * 1024;
// Wide rows are chosen when within this many bytes they reach every state that would get a
// row, or at least every state of depth WIDE_COVERED_DEPTH or less (where random and text
// data spend most steps).
inline constexpr std::uint64_t WIDE_TABLE_BUDGET = 4 * 1024 * 1024;
inline constexpr std::size_t WIDE_COVERED_DEPTH = 2;
// Left to itself, an AcScanner gives rows only to the states above the first broad layer:
// more than BROAD_LAYER_STATES states of one depth, which uniform random bytes reach at
// least once in BROAD_LAYER_SHARE steps (the second layer of 100,000 binary atoms is one).
inline constexpr std::uint64_t BROAD_LAYER_STATES = 16'384;
inline constexpr double BROAD_LAYER_SHARE = 4;
// AcScanner cuts a haystack of at least SCAN_LANES * LANE_MIN_BYTES bytes into this many
// segments scanned in lock step.
inline constexpr std::size_t SCAN_LANES = 4;
inline constexpr std::size_t LANE_MIN_BYTES = 4096;
// How AcScanner lays out its dense rows. Wide rows hold 32-bit entries that are already the
// next row's offset, the fastest step while the table stays small; narrow rows hold 16-bit
// row ids, half the size, for up to 65,535 rows. Auto picks wide rows when they reach far
// enough within WIDE_TABLE_BUDGET, else narrow rows. A layout given explicitly gives rows to as
// many of the shallowest states as the budget holds; Auto stops at the first broad layer.
enum class RowLayout { Auto, Wide, Narrow };

// The scanner to use for many scans over one database: it reports exactly what
// AcView::scan reports, but steps through the shallowest states (the ones almost every byte
// visits, breadth first) with one load from a dense table, with failure links resolved in
// advance, and scans a long haystack as SCAN_LANES interleaved segments. Building checks
// that the image is a true automaton (a tree of states, exact failure and dict links,
// output groups inside the words) and fills the table: at most `table_budget` bytes (in
// memory backed by huge pages where it is large) plus 4 bytes per state. An image that
// fails the check, or a table the system has no memory for, gets no table and is scanned
// by AcView::scan. Borrows the view's bytes.
class AcScanner {
 public:
  // `table_budget` caps the dense table in bytes; the root always gets its row.
  explicit AcScanner(const AcView& view, std::uint64_t table_budget = DENSE_TABLE_BUDGET,
                     RowLayout layout = RowLayout::Auto);

  void scan(ByteView haystack, HitCallback on_hit) const;

  // Whether the image passed the check and the dense table is in use.
  bool accelerated() const { return table_size_ != 0; }
  // The layout in use (Auto when there is no table).
  RowLayout layout() const { return layout_; }
  // States with a dense row (the shallowest ones), and the table's size in bytes.
  std::uint32_t dense_states() const { return dense_states_; }
  std::uint64_t table_bytes() const {
    return table_size_ *
           (layout_ == RowLayout::Wide ? sizeof(std::uint32_t) : sizeof(std::uint16_t));
  }

 private:
  AcView view_;
  RowLayout layout_ = RowLayout::Auto;
  std::uint32_t n_ = 0;      // usable state records
  std::uint32_t width_ = 0;  // entries per row: classes 0..highest (narrow: to a power of 2)
  std::uint32_t shift_ = 0;  // log2 of a narrow row's width
  std::uint32_t dense_states_ = 0;
  std::uint32_t hit_rows_ = 0;   // rows from this id on belong to states with hits
  std::uint32_t max_depth_ = 0;  // the deepest state: the longest atom
  // Row id * width_ + class -> the next state's entry (u32 wide, u16 narrow); table_size_
  // entries. Read-only once built, so copies of the scanner share it.
  std::shared_ptr<void> table_;
  std::size_t table_size_ = 0;
  std::vector<std::uint32_t> row_of_;    // slot -> row id, or NONE
  std::vector<std::uint32_t> row_slot_;  // row id -> slot
};

}  // namespace kavex::ac
