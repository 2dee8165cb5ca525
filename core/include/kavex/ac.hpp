// Atom automaton: an Aho-Corasick automaton over byte classes, stored as a double array in
// the database (sections Automaton and AutomatonOutputs). AcBuilder makes the sections;
// AcView borrows them from a database image and scans a buffer; AcScanner adds a dense
// transition table for the shallow states, built once and reused for many scans. The image
// bytes must outlive every AcView and AcScanner over them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"

namespace kavex::ac {

// Every caller builds under this budget: at most AUTOMATON_BUDGET / 20 states.
inline constexpr std::uint64_t AUTOMATON_BUDGET = 536'870'912;
// The Automaton section's header: the state count (u32), the class count (u32), the class
// map (one class per byte value) and eight reserved zero bytes; the state records follow.
inline constexpr std::uint64_t CLASS_MAP_OFFSET = 2 * sizeof(std::uint32_t);
inline constexpr std::size_t CLASS_MAP_SIZE = 256;
inline constexpr std::uint64_t AUTOMATON_RESERVED_SIZE = sizeof(std::uint64_t);
inline constexpr std::uint64_t AUTOMATON_HEADER_SIZE =
    CLASS_MAP_OFFSET + CLASS_MAP_SIZE + AUTOMATON_RESERVED_SIZE;
// Bytes of one state record.
inline constexpr std::uint64_t STATE_RECORD_SIZE = 20;
// The u32 value that stands for "no such slot / no output group".
inline constexpr std::uint32_t NONE = 0xFFFF'FFFF;
// Classes 1..LAST_OWN_CLASS stand for one byte value each; later byte values share
// SHARED_CLASS. Class 0 is a byte that occurs in no atom.
inline constexpr std::uint32_t LAST_OWN_CLASS = 254;
inline constexpr std::uint32_t SHARED_CLASS = 255;
// A non-owning reference to a hit callback: (end offset, atom id) -> whether the scan goes
// on. It stores a pointer to the callable, so the callable must outlive the call it is
// passed to (a lambda written in the argument list does).
class HitCallback {
 public:
  template <class F>
  requires(std::is_invocable_r_v<bool, F&, std::uint64_t, std::uint32_t> &&
           !std::is_same_v<std::remove_cvref_t<F>, HitCallback>)
      HitCallback(F&& f)  // NOLINT(google-explicit-constructor): passed like a plain lambda
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, std::uint64_t end, std::uint32_t id) -> bool {
          return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(obj))(end, id));
        }) {}

  bool operator()(std::uint64_t end_offset, std::uint32_t atom_id) const {
    return call_(obj_, end_offset, atom_id);
  }

 private:
  void* obj_;
  bool (*call_)(void*, std::uint64_t, std::uint32_t);
};

// A read-only automaton over database bytes. The database reader fills the fields; the
// scan never reads outside `states` or `outputs`, whatever their contents say.
struct AcView {
  ByteView states;                                          // the state records, slot 0 first
  ByteView outputs;                                         // the output words (may be empty)
  std::span<const std::uint8_t, CLASS_MAP_SIZE> class_map;  // byte value -> class
  std::uint32_t n_states = 0;

  // Reports every atom occurrence in `haystack` as (offset just past its last byte, atom
  // id): in end-offset order, longest atoms first at one offset. A callback that returns
  // false ends the scan. No allocation. A link that leads outside the records, or a
  // failure chain longer than the state could be deep, ends the scan; an output group or a
  // dict link that is out of range ends the reporting for that byte.
  void scan(ByteView haystack, HitCallback on_hit) const;
};

// The two automaton sections of a build.
struct AcImage {
  Bytes automaton;  // section 3: header and state records
  Bytes outputs;    // section 4: output words
  std::uint32_t n_states = 0;
  std::uint32_t n_atoms = 0;
};

// Collects atoms into a trie over byte classes and builds the automaton sections. The
// image depends only on the atoms and their order.
class AcBuilder {
 public:
  AcBuilder();

  // The new atom's id (ids count from 0 in the order added). An empty atom is refused with
  // Error::Other and the builder is left as it was.
  Result<std::uint32_t> add_atom(ByteView atom);
  // Builds under `budget` bytes (at most budget / 20 slots), consuming the builder.
  // Error::AutomatonBudget when the first size or any growth would exceed that.
  Result<AcImage> build(std::uint64_t budget) &&;

  std::uint32_t n_atoms() const { return n_atoms_; }
  std::uint32_t n_classes() const { return n_classes_; }
  // Trie nodes, the root included.
  std::uint64_t n_nodes() const { return nodes_.size(); }

 private:
  // A trie node: its transitions are a sibling list in the order added, its atom ids a
  // list through `out_next_`.
  struct Node {
    std::uint32_t first_child = NONE;
    std::uint32_t last_child = NONE;
    std::uint32_t next_sibling = NONE;
    std::uint32_t out_head = NONE;
    std::uint32_t out_tail = NONE;
    std::uint32_t wide = NONE;  // row of `wide_children_` once the node has many children
    std::uint8_t cls = 0;
    std::uint8_t n_children = 0;  // counts up to WIDE_NODE_CHILDREN only
  };

  std::uint32_t child(std::uint32_t node, std::uint32_t cls) const;

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> out_id_;    // atom id of each output entry
  std::vector<std::uint32_t> out_next_;  // next output entry of the same node, or NONE
  // Child per class of the nodes with many children (the root among them), 256 per row,
  // so that neither adding atoms nor the failure links search long sibling lists.
  std::vector<std::uint32_t> wide_children_;
  std::array<std::uint8_t, 256> class_map_{};
  std::uint32_t n_classes_ = 0;
  std::uint32_t n_atoms_ = 0;
};

}  // namespace kavex::ac
