// The automaton builder's working state, for the builder and its tests only.
#pragma once

#include <cstdint>
#include <vector>

#include "kavex/ac.hpp"
#include "kavex/error.hpp"

namespace kavex::ac {

// Free slots added to the trie size when the first double array is sized.
inline constexpr std::uint64_t INITIAL_SLACK_SLOTS = 64;
// Slots are stored as u32 (None excluded) and bases as i32, so no build goes past this.
inline constexpr std::uint64_t MAX_SLOTS = std::uint64_t{1} << 31;
// A builder node with this many children gets a direct child table.
inline constexpr std::uint32_t WIDE_NODE_CHILDREN = 8;

// The working state of one build: parallel arrays over `size` slots and a doubly linked
// list of the free slots in ascending order. A slot is free exactly when its check is NONE.
struct DoubleArray {
  std::vector<std::int32_t> base;
  std::vector<std::uint32_t> check;
  std::vector<std::uint32_t> fail;
  std::vector<std::uint32_t> output;
  std::vector<std::uint32_t> dict;
  std::vector<std::uint32_t> free_next;
  std::vector<std::uint32_t> free_prev;
  std::uint64_t size = 0;
  std::uint64_t max_states = 0;  // budget / 20
  std::uint64_t budget = 0;
  std::uint32_t free_head = NONE;
  std::uint32_t free_tail = NONE;

  // `size` free slots (a power of two, not checked against the budget).
  static DoubleArray with_size(std::uint64_t size, std::uint64_t budget);
  // Doubles the size until `slot` lies below it; the new slots join the tail of the free
  // list. Error::AutomatonBudget (needed = the new size), with nothing changed, when the
  // new size would exceed max_states.
  Result<void> grow(std::uint64_t slot);
  // Marks a free slot used by `parent` and unlinks it from the free list.
  void take_slot(std::uint32_t slot, std::uint32_t parent);
};

}  // namespace kavex::ac
