// Rule compiler: turns parsed rules and hash lists into one database image. It picks each
// string's automaton atom (or demotes it to the side list), lays out the pattern pool and
// records, lowers every condition to VM bytecode, builds the automaton and hands it all
// to the database writer. A compilation owns everything it makes; the input is consumed
// and nothing outlives the call but the returned image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavex/ac.hpp"
#include "kavex/bytes.hpp"
#include "kavex/db.hpp"
#include "kavex/error.hpp"
#include "kavex/hashlist.hpp"
#include "kavex/rules.hpp"
#include "kavex/sigvm.hpp"

namespace kavex::compile {

// The side list holds at most this many patterns; one more fails the compilation.
using db::SIDE_LIST_CAP;
// A text string, or the longest exact run of a hex string, needs this many bytes.
inline constexpr std::size_t MIN_STRING_LEN = 2;
// An automaton atom is at least this long.
inline constexpr std::size_t MIN_ATOM_LEN = 4;
// A case-insensitive string is expanded into case variants over this many bytes: its first
// ones, or the first later window none of whose spellings is common.
inline constexpr std::size_t NOCASE_PREFIX_LEN = 4;
// Pattern records hold lengths in 16 bits: a longer string is refused.
inline constexpr std::size_t MAX_STRING_LEN = 0xFFFF;
// Pool and code offsets are 32 bits: a pattern pool or code section above this is refused.
inline constexpr std::uint64_t MAX_SECTION_BYTES = 0xFFFF'FFFF;
// A condition may need at most this many VM stack slots (the VM's stack depth).
inline constexpr std::size_t MAX_CONDITION_SLOTS = sigvm::VM_STACK_DEPTH;

// A malware SHA-256 entry; size is the exact file size the entry demands, 0 for any size.
struct BadHash {
  Sha256Digest sha256{};
  std::uint64_t size = 0;
  std::string name;
};

// A malware MD5 entry; size as for BadHash.
struct BadMd5 {
  Md5Digest md5{};
  std::uint64_t size = 0;
  std::string name;
};

// Everything one compilation takes. Rule i becomes rule record i; hash lists may hold
// duplicates (the image stores each digest once, the counts include every entry).
struct CompileInput {
  std::vector<rules::Rule> rules;
  std::vector<BadHash> bad_hashes;
  std::vector<BadMd5> bad_md5;
  std::vector<HashEntry> good_hashes;
  std::uint64_t built = 0;
  std::uint64_t automaton_budget = ac::AUTOMATON_BUDGET;
  std::uint32_t serial = 0;
};

// The image, one warning per demoted string (in compilation order), and the counts.
struct CompileOutput {
  Bytes bytes;
  std::vector<std::string> warnings;
  std::uint64_t rules = 0;
  std::uint64_t patterns = 0;
  std::uint64_t atoms = 0;
  std::uint64_t side_list = 0;
  std::uint64_t sha256_hashes = 0;
  std::uint64_t md5_hashes = 0;
  std::uint64_t good_hashes = 0;
  std::uint32_t automaton_states = 0;
};

// A rule's string name (without "$") to the pattern indices its string compiled into, in
// ascending order. Ordered by name byte by byte: "of them" walks the strings in this order.
using StringMap = std::map<std::string, std::vector<std::uint32_t>, std::less<>>;

// Compiles rules and hash lists into an image, or returns the first error: string errors
// of any rule, then the side-list cap, then condition errors, then the automaton budget.
// `meta` is the caller's metadata, any JSON value: an object gets the counts added, any
// other value is stored as it is. Without it the metadata is an empty object.
Result<CompileOutput> compile(CompileInput input, const nlohmann::json& meta);
Result<CompileOutput> compile(CompileInput input);

// Parses rule text and compiles it with no hash lists, an empty meta object, built 0 and
// the default automaton budget. A parse error is returned unchanged.
Result<CompileOutput> compile_source(ByteView text, std::uint32_t serial);
inline Result<CompileOutput> compile_source(std::string_view text, std::uint32_t serial) {
  return compile_source(as_bytes(text), serial);
}

// Whether a byte string is too common to serve as an automaton atom: a few well-known
// file magics and fillers, and every string shorter than 8 bytes made of one byte value.
bool is_common_atom(ByteView bytes);

// Appends the bytecode of `condition` to `code` (without the closing Halt), interning the
// names of pe.imports in `names`. Errors: an undefined string, or "of them" in a rule
// without strings, both RuleSyntax on the rule's line; `code` is then left partly written.
// Walks the tree with an explicit work list, so a condition of any depth compiles.
Result<void> emit_condition(const rules::Condition& condition, const StringMap& strings,
                            const rules::Rule& rule, Bytes& code, db::StringPool& names);

// A copy of the string's pattern indices, or RuleSyntax "rule {} references undefined
// string ${}" on the rule's line.
Result<std::vector<std::uint32_t>> pattern_ids_of(const StringMap& strings, const rules::Rule& rule,
                                                  std::string_view name);

// The most values a program (a condition's bytecode) holds on the VM stack at once, by a
// straight walk of its instructions; a program cut short is measured up to its end.
std::size_t stack_slots_needed(ByteView program);

}  // namespace kavex::compile
