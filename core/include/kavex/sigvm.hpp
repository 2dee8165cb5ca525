// Signature virtual machine: the stack machine that evaluates a rule's compiled condition
// against one file's match state and facts, the PE facts (pe::PeInfo) among them. An
// EvalCtx borrows the scanned window, the HitState, the Database and the PeInfo: all of
// them must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/pe.hpp"

namespace kavex::db {
class Database;
}  // namespace kavex::db

namespace kavex::sigvm {

// Values the stack holds at most; a push onto a full stack fails the run.
inline constexpr std::size_t VM_STACK_DEPTH = 64;
// Patterns that one CountMatched looks at, whatever its count operand says.
inline constexpr std::uint32_t COUNT_MATCHED_LIMIT = 4096;
// HitState::memo values.
inline constexpr std::uint8_t MEMO_UNKNOWN = 0;   // not verified yet
inline constexpr std::uint8_t MEMO_MATCH = 1;     // verified: matches
inline constexpr std::uint8_t MEMO_NO_MATCH = 2;  // verified: does not match

// The instruction set. Each instruction is its opcode byte followed directly by its
// little-endian operands; b is the top of the stack, a the value below it. Byte values
// 32 to 255 are not opcodes.
enum class Opcode : std::uint8_t {
  Halt = 0,                  // stop: the result is top != 0, false on an empty stack
  Push = 1,                  // u64 value: push it
  Match = 2,                 // u32 pattern: push matched(pattern)
  MatchAt = 3,               // u32 pattern, u64 offset: push 1 if the pattern starts there
  MatchIn = 4,               // u32 pattern, u64 low, u64 high: a start in [low, high]
  And = 5,                   // pop b, a: push a != 0 && b != 0
  Or = 6,                    // pop b, a: push a != 0 || b != 0
  Not = 7,                   // pop a: push a == 0
  FileSize = 8,              // push the size of the whole scanned object
  Lt = 9,                    // pop b, a: push a < b (unsigned, as every comparison)
  Gt = 10,                   // pop b, a: push a > b
  Eq = 11,                   // pop b, a: push a == b
  FileType = 12,             // push the FileType bits
  Entropy = 13,              // push the window's entropy in thousandths
  CountMatched = 14,         // u32 first, u32 count: matched patterns among the first 4096
  Import = 15,               // u32 names offset: push 1 if the PE imports that name
  PeSections = 16,           // push the number of PE sections (0 without PE facts)
  IsPe = 17,                 // push 1 when PE facts are present
  MatchAtEntry = 18,         // u32 pattern, i64 delta: the pattern starts at entry + delta
  Ge = 19,                   // pop b, a: push a >= b
  Le = 20,                   // pop b, a: push a <= b
  MatchAlt = 21,             // u32 pattern: same as Match
  PeOverlay = 22,            // push the overlay size (0 without PE facts)
  PeMaxSectionEntropy = 23,  // push the largest section entropy in thousandths
  IsDll = 24,                // push 1 for a DLL
  Add = 25,                  // pop b, a: push a + b modulo 2^64
  Sub = 26,                  // pop b, a: push a - b modulo 2^64
  BitTest = 27,              // pop b, a: push (a & b) != 0
  HasTls = 28,               // push 1 when the image has a TLS directory
  PeAnomalies = 29,          // push the number of PE anomaly notes
  Occurrences = 30,          // u32 pattern: push the number of its positions
  PeMaxExecEntropy = 31,     // as PeMaxSectionEntropy, over code or executable sections
};
// Number of opcodes; every byte below it is one.
inline constexpr std::uint8_t OPCODE_COUNT = 32;

// The opcode of a byte, or none for a byte that is not one.
std::optional<Opcode> opcode_from_byte(std::uint8_t byte);
// Bytes of one instruction: the opcode byte and its operands.
std::size_t instruction_size(Opcode op);
// The opcode's name as written in listings ("Push", "MatchAtEntry").
std::string_view opcode_name(Opcode op);
// What one instruction does to the stack's height: values taken, values left.
struct StackEffect {
  std::size_t pops = 0;
  std::size_t pushes = 0;
};
StackEffect stack_effect(Opcode op);

// An entropy in bits per byte as thousandths, truncated toward zero: a negative or NaN
// product is 0, one beyond the u64 range is 2^64 - 1.
std::uint64_t entropy_to_milli(double bits_per_byte);

// One hit of a pattern: where its atom starts in the window.
struct Hit {
  std::uint32_t pattern = 0;
  std::uint64_t atom_start = 0;
  friend auto operator<=>(const Hit&, const Hit&) = default;
};

// What is known of masked patterns' hits in one file, so that no (pattern, hit) pair is
// compared against the data twice, however many instructions and rules ask. An entry
// exists only for a pattern that has hits and holds a few words per hit of it. The string
// tests fill it; HitState::reset and HitState::sort_hits empty it.
class VerifiedHits {
 public:
  // The answers for one pattern's run of hits, indexed like the run.
  struct Entry {
    std::vector<std::uint8_t> state;  // per hit: MEMO_UNKNOWN, MEMO_MATCH or MEMO_NO_MATCH
    // Per hit and one past the last: a link towards the next hit not known to fail. A hit
    // linked to itself is unknown or matching; one past the last always is.
    std::vector<std::size_t> next;
    std::size_t unknown = 0;  // hits not verified yet
    std::size_t matches = 0;  // hits verified to match
  };

  // The pattern's entry for its run of `run_size` hits, created with every hit unknown on
  // first use. The entries belong to a hit list of `hit_count` hits: a different count
  // means the hits changed, and every entry is dropped first.
  Entry& entry(std::uint32_t pattern, std::size_t run_size, std::size_t hit_count);
  // Patterns with an entry.
  std::size_t size() const { return entries_.size(); }
  void clear();

 private:
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::size_t hit_count_ = 0;
};

// The match state of one file, filled by the automaton and the side-list search before
// any rule runs. Patterns beyond `bits` have no hit; patterns beyond `memo` are never
// given a memo answer, though their verified hits are still kept in `verified`.
struct HitState {
  // Bit i % 64 of word i / 64 is set when pattern i has at least one hit.
  std::vector<std::uint64_t> bits;
  // Every hit, sorted by pattern, then atom_start, without duplicates (see sort_hits).
  std::vector<Hit> hits;
  // Per pattern: MEMO_UNKNOWN, MEMO_MATCH or MEMO_NO_MATCH. Written while rules are
  // evaluated through a shared EvalCtx; evaluation is single-threaded, so no lock.
  mutable std::vector<std::uint8_t> memo;
  // The verified hits of masked patterns, for the window and database the string tests
  // were asked about; written under the same single-threaded rule as `memo`.
  mutable VerifiedHits verified;

  // Clears the state and sizes `bits` and `memo` for `pattern_count` patterns.
  void reset(std::uint32_t pattern_count);
  // Sets the pattern's bit; a pattern beyond `bits` is ignored.
  void set_bit(std::uint32_t pattern);
  bool has_bit(std::uint32_t pattern) const;
  // Puts `hits` in the order the string tests rely on and drops duplicate pairs.
  void sort_hits();
};

// What one evaluation reads; created by the scan pipeline per file and shared, read-only,
// by every rule run for it (only HitState::memo and HitState::verified change).
struct EvalCtx {
  ByteView data;                    // the scanned window, from file offset 0
  const HitState& hits;             // the file's match state
  const db::Database& db;           // the database the programs come from
  std::uint64_t file_size = 0;      // the whole scanned object, not the window
  std::uint64_t entropy_milli = 0;  // the window's entropy in thousandths (0 to 8000)
  const pe::PeInfo* pe = nullptr;   // present exactly when the file was parsed as PE
  std::uint32_t file_type = 0;      // the FileType bits
  // When set, the window's entropy is counted by this at the first Entropy read and kept
  // for the rules run after it, in place of entropy_milli: a node whose rules never read
  // it never counts it.
  std::uint64_t (*count_entropy)(ByteView window) = nullptr;
  mutable std::optional<std::uint64_t> counted_entropy{};

  // The window's entropy in thousandths: entropy_milli, or counted as above.
  std::uint64_t window_entropy() const;
  // Whether the pattern matches somewhere in the window: a hit of an unmasked pattern
  // is a match; a masked one is verified against the data up to its first matching hit
  // and memoised. A pattern index beyond the records, or whose bytes are missing, is not
  // matched.
  bool string_matched(std::uint32_t pattern) const;
  // The window offsets where the pattern starts, ascending; empty for an index beyond the
  // records. A masked pattern's hits are verified once per file (HitState::verified).
  std::vector<std::uint64_t> string_positions(std::uint32_t pattern) const;
};

// Evaluates one program; true when the rule fires. Never fails: an empty program, an
// unknown opcode, truncated operands, a stack underflow or overflow, and a Halt (or end
// of program) on an empty stack all yield false.
bool run(ByteView program, const EvalCtx& ctx);

// Appends Push and the value.
void emit_push(Bytes& out, std::uint64_t value);
// Appends MatchIn with the pattern and the inclusive bounds.
void emit_in(Bytes& out, std::uint32_t pattern, std::uint64_t low, std::uint64_t high);

// A listing of a program, one instruction a line ("MatchIn 3 0 100"), operands in
// decimal. A byte that is no opcode reads "<unknown opcode N>" and the listing goes on
// with the next byte; an instruction cut short by the end reads
// "<Name truncated: K of N operand bytes>" and ends the listing.
std::string disassemble(ByteView program);

}  // namespace kavex::sigvm
