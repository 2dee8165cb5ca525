// Hash lists: hexadecimal digests as text, and the readers of the plain-text hash lists
// (one digest per line, an optional name after it) that feed the rule compiler. Readers
// borrow the text only for the call; the entries they return own their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/bytes.hpp"

namespace kavex::hashlist {

// Hexadecimal digits of a SHA-256 and an MD5 digest.
inline constexpr std::size_t SHA256_HEX_DIGITS = 64;
inline constexpr std::size_t MD5_HEX_DIGITS = 32;

// The digest written as exactly 64 (32) hexadecimal digits of either case, with white
// space around it; none for anything else.
std::optional<Sha256Digest> parse_sha256_hex(std::string_view text);
std::optional<Md5Digest> parse_md5_hex(std::string_view text);

}  // namespace kavex::hashlist

namespace kavex::compile {

// A SHA-256 digest with its name: a known-good entry, or one line of a SHA-256 list.
struct HashEntry {
  Sha256Digest sha256{};
  std::string name;
  bool operator==(const HashEntry&) const = default;
};

// An MD5 digest with its name: one line of an MD5 list.
struct Md5Entry {
  Md5Digest md5{};
  std::string name;
  bool operator==(const Md5Entry&) const = default;
};

// The entries of a list in line order, duplicates kept, and the number of lines whose
// first word was not a digest.
struct Sha256List {
  std::vector<HashEntry> entries;
  std::uint64_t skipped = 0;
};
struct Md5List {
  std::vector<Md5Entry> entries;
  std::uint64_t skipped = 0;
};

// Reads a hash list: per line a digest, then optionally a name (white space or commas
// separate words; further words are ignored). Empty lines, lines of separators only and
// lines starting with "#" are passed over; any other line without a digest of the right
// length first is counted as skipped. A line without a name gets `default_name`. Never
// fails.
Sha256List read_sha256_list(std::string_view text, std::string_view default_name);
Md5List read_md5_list(std::string_view text, std::string_view default_name);

}  // namespace kavex::compile
