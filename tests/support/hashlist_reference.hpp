// Reference readers of hash-list text, written from the formats alone and kept simple
// rather than fast, so that the library's readers (which take ASCII fast paths and split
// fields in place) are checked against something other than themselves. Each text is
// first decoded into characters by the table of well-formed UTF-8 byte sequences; a byte
// that starts no well-formed sequence is a character of its own that is neither white
// space nor a comma. Everything else works on that list of characters and on whole lines.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kavex/bytes.hpp"

namespace kavex::reference {

// The code points with the Unicode White_Space property (PropList.txt).
inline bool is_white_space_cp(char32_t cp) {
  constexpr std::array<char32_t, 25> WHITE_SPACE = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return std::find(WHITE_SPACE.begin(), WHITE_SPACE.end(), cp) != WHITE_SPACE.end();
}

// One row of the table of well-formed UTF-8 byte sequences: a lead byte in
// [lead_lo, lead_hi], then a second byte in [second_lo, second_hi], then continuation
// bytes (0x80 to 0xBF) up to `len` bytes in all.
struct Utf8Row {
  std::uint8_t lead_lo;
  std::uint8_t lead_hi;
  std::uint8_t second_lo;
  std::uint8_t second_hi;
  std::size_t len;
};
inline constexpr std::array<Utf8Row, 9> UTF8_ROWS = {{
    {0x00, 0x7F, 0x00, 0x00, 1},
    {0xC2, 0xDF, 0x80, 0xBF, 2},
    {0xE0, 0xE0, 0xA0, 0xBF, 3},
    {0xE1, 0xEC, 0x80, 0xBF, 3},
    {0xED, 0xED, 0x80, 0x9F, 3},
    {0xEE, 0xEF, 0x80, 0xBF, 3},
    {0xF0, 0xF0, 0x90, 0xBF, 4},
    {0xF1, 0xF3, 0x80, 0xBF, 4},
    {0xF4, 0xF4, 0x80, 0x8F, 4},
}};

// One character of a text: its bytes, and its code point when they are well formed.
struct Char {
  std::size_t pos = 0;
  std::size_t len = 1;
  std::optional<char32_t> cp;
};

inline Char char_at(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  for (const Utf8Row& row : UTF8_ROWS) {
    if (byte(0) < row.lead_lo || byte(0) > row.lead_hi) continue;
    if (pos + row.len > text.size()) break;
    bool ok = row.len == 1 || (byte(1) >= row.second_lo && byte(1) <= row.second_hi);
    for (std::size_t i = 2; i < row.len; ++i) ok = ok && byte(i) >= 0x80 && byte(i) <= 0xBF;
    if (!ok) break;
    // The lead byte keeps 7, 5, 4 or 3 payload bits; every later byte 6.
    const std::uint8_t lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = byte(0) & lead_bits[row.len];
    for (std::size_t i = 1; i < row.len; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
    return Char{pos, row.len, cp};
  }
  return Char{pos, 1, std::nullopt};
}

inline std::vector<Char> characters(std::string_view text) {
  std::vector<Char> out;
  for (std::size_t pos = 0; pos < text.size(); pos += out.back().len) {
    out.push_back(char_at(text, pos));
  }
  return out;
}

inline bool is_space(const Char& c) { return c.cp && is_white_space_cp(*c.cp); }

inline bool is_valid_utf8(std::string_view text) {
  const std::vector<Char> chars = characters(text);
  return std::all_of(chars.begin(), chars.end(), [](const Char& c) { return c.cp.has_value(); });
}

// The text without white-space characters at both ends.
inline std::string_view trim(std::string_view text) {
  const std::vector<Char> chars = characters(text);
  const auto first = std::find_if_not(chars.begin(), chars.end(), is_space);
  if (first == chars.end()) return text.substr(text.size());
  const auto last = std::find_if_not(chars.rbegin(), chars.rend(), is_space);
  const std::size_t end = last->pos + last->len;
  return text.substr(first->pos, end - first->pos);
}

// The lines of a text: each ends at a line feed, and a carriage return right before the
// line feed goes with it; text after the last line feed is a last line.
inline std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    std::string_view line = text.substr(start, i - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = i + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// The tokens of a line: white-space characters and commas separate them, and empty
// tokens are dropped.
inline std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::optional<std::size_t> start;
  for (const Char& c : characters(line)) {
    const bool separator = is_space(c) || c.cp == U',';
    if (separator && start) {
      out.push_back(line.substr(*start, c.pos - *start));
      start.reset();
    } else if (!separator && !start) {
      start = c.pos;
    }
  }
  if (start) out.push_back(line.substr(*start));
  return out;
}

// Hexadecimal text (either case) to bytes, two digits per byte, the high digit first;
// none on an odd length or any other character.
inline std::optional<Bytes> from_hex(std::string_view text) {
  const std::string_view digits = "0123456789abcdef";
  const std::string_view upper_digits = "0123456789ABCDEF";
  auto value = [&](char c) -> std::optional<int> {
    if (const std::size_t i = digits.find(c); i != std::string_view::npos)
      return static_cast<int>(i);
    if (const std::size_t i = upper_digits.find(c); i != std::string_view::npos)
      return static_cast<int>(i);
    return std::nullopt;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::optional<int> hi = value(text[i]);
    const std::optional<int> lo = value(text[i + 1]);
    if (!hi || !lo) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*hi * 16 + *lo));
  }
  return out;
}

// A digest written as exactly N hexadecimal digits.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N / 2>> digest_from_hex(std::string_view text) {
  if (text.size() != N) return std::nullopt;
  const std::optional<Bytes> bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N / 2> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// A plain hash list of N-digit digests: its entries in line order and its skipped count.
template <std::size_t N>
struct ListLine {
  std::array<std::uint8_t, N / 2> digest{};
  std::string name;
  bool operator==(const ListLine&) const = default;
};
template <std::size_t N>
struct List {
  std::vector<ListLine<N>> entries;
  std::uint64_t skipped = 0;
};

// Per line: trim; pass over an empty line, a "#" line and a line without tokens; the first
// token must be the digest (else the line is skipped); the second token, if any, is the
// name, otherwise `default_name`.
template <std::size_t N>
List<N> read_list(std::string_view text, std::string_view default_name) {
  List<N> out;
  for (std::string_view line : lines(text)) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> words = tokens(line);
    if (words.empty()) continue;
    const auto digest = digest_from_hex<N>(words[0]);
    if (!digest) {
      ++out.skipped;
      continue;
    }
    out.entries.push_back({*digest, std::string(words.size() >= 2 ? words[1] : default_name)});
  }
  return out;
}

// A decimal u64: an optional "+", then one or more digits, no overflow.
inline std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One entry of a ClamAV-style line: digest bytes (16 or 32), size and name.
struct ClamavEntry {
  std::vector<std::uint8_t> digest;
  std::uint64_t size = 0;
  std::string name;
  bool operator==(const ClamavEntry&) const = default;
};
struct Clamav {
  std::vector<ClamavEntry> md5;
  std::vector<ClamavEntry> sha256;
  std::uint64_t skipped = 0;
};

// Per line: trim; pass over an empty line and a "#" line; split at every ":" (empty
// fields kept) into hash, size and name. The size is 0 when absent, "*" or not a decimal;
// the name is `unknown_name` when absent or empty. The trimmed hash is an MD5 digest, else
// a SHA-256 digest, else the line is skipped.
inline Clamav read_clamav(std::string_view text, std::string_view unknown_name) {
  Clamav out;
  for (std::string_view line : lines(text)) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == ':') {
        fields.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    std::uint64_t size = 0;
    if (fields.size() >= 2 && fields[1] != "*") size = parse_decimal(trim(fields[1])).value_or(0);
    const std::string name(fields.size() >= 3 && !fields[2].empty() ? fields[2] : unknown_name);
    const std::string_view hash = trim(fields[0]);
    if (const auto md5 = digest_from_hex<32>(hash)) {
      out.md5.push_back({{md5->begin(), md5->end()}, size, name});
    } else if (const auto sha = digest_from_hex<64>(hash)) {
      out.sha256.push_back({{sha->begin(), sha->end()}, size, name});
    } else {
      ++out.skipped;
    }
  }
  return out;
}

// Random hash-list text built from pieces that reach every branch of the readers: digests
// of both lengths and either case, near misses, every kind of separator, ASCII and Unicode
// white space, malformed and truncated UTF-8, CR LF endings, comments and ClamAV fields.
inline std::string random_hash_text(std::mt19937_64& rng, std::size_t pieces) {
  static const std::vector<std::string> PIECES = {
      "0123456789abcdef0123456789abcdef",
      "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789AbCdEf",
      "0123456789abcdef0123456789abcde",
      "0123456789abcdef0123456789abcdefg",
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeG",
      "deadbeef",
      "a",
      "f",
      "0",
      "9",
      "x",
      "Name.One",
      "Feed-2",
      "\xce\xbb",
      " ",
      "  ",
      "\t",
      "\v",
      "\f",
      "\r",
      "\n",
      "\r\n",
      "\n\n",
      ",",
      ",,",
      ":",
      "::",
      "*",
      "#",
      "# comment",
      "+",
      "+12",
      "1234",
      "18446744073709551615",
      "18446744073709551616",
      "\xc2\xa0",
      "\xc2\x85",
      "\xe3\x80\x80",
      "\xe2\x80\xa8",
      "\xe1\x9a\x80",
      "\xe2\x80\x8b",
      "\xc2",
      "\xe3\x80",
      "\xe3",
      "\x80",
      "\xbf",
      "\xff",
      "\xfe",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xc0\xaf",
      "\xf0\x9f\x98\x80",
      std::string(1, '\0'),
      "\x7f"};
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) out += PIECES[rng() % PIECES.size()];
  return out;
}

}  // namespace kavex::reference
