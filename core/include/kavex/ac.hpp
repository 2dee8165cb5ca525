// Atom automaton: an Aho-Corasick automaton over byte classes, stored as a double array in
// the database (sections Automaton and AutomatonOutputs). AcBuilder makes the sections;
// AcView borrows them from a database image and scans a buffer. The image bytes must
// outlive every AcView over them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"

namespace kavex::ac {

// Every caller builds under this budget: at most AUTOMATON_BUDGET / 20 states.
inline constexpr std::uint64_t AUTOMATON_BUDGET = 536'870'912;
// Bytes of the Automaton section before the state records.
inline constexpr std::uint64_t AUTOMATON_HEADER_SIZE = 272;
// Bytes of one state record.
inline constexpr std::uint64_t STATE_RECORD_SIZE = 20;

// A read-only automaton over database bytes. The database reader fills the fields; the
// scan never reads outside `states` or `outputs`, whatever their contents say.
struct AcView {
  ByteView states;                        // the state records, slot 0 first
  ByteView outputs;                       // the output words (may be empty)
  std::span<const std::uint8_t, 256> class_map;  // byte value -> class
  std::uint32_t n_states = 0;
};

}  // namespace kavex::ac
