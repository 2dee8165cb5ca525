// The plain readers of hash-list text, kept as the reference the fast readers are checked
// against: every line decoded character by character as UTF-8, white space looked up in
// the full White_Space table, digests through from_hex, ClamAV fields split into a vector.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/bytes.hpp"

namespace kavex::reference {

inline bool is_white_space_cp(char32_t cp) {
  constexpr std::array<char32_t, 25> kWhiteSpace = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return std::binary_search(kWhiteSpace.begin(), kWhiteSpace.end(), cp);
}

inline bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

inline std::size_t space_at(std::string_view text, std::size_t pos) {
  const Utf8Char c = decode_utf8(text, pos);
  return c.valid && is_white_space_cp(c.cp) ? c.len : 0;
}

inline std::size_t space_before(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(text.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

inline std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = space_before(text.substr(begin), end - begin);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

inline std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N / 2>> digest_from_hex(std::string_view text) {
  if (text.size() != N) return std::nullopt;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  const auto bytes = reference::from_hex(text);
  if (!bytes || bytes->size() != N / 2) return std::nullopt;
  std::array<std::uint8_t, N / 2> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

struct Words {
  std::string_view first;
  std::string_view second;
  int count = 0;
};
inline Words first_two_words(std::string_view line) {
  Words w;
  std::size_t start = 0;
  bool in_word = false;
  auto finish = [&](std::size_t end) {
    const auto word = line.substr(start, end - start);
    (w.count == 0 ? w.first : w.second) = word;
    ++w.count;
    in_word = false;
  };
  for (std::size_t pos = 0; pos < line.size() && w.count < 2;) {
    const Utf8Char c = decode_utf8(line, pos);
    const bool separator = (c.valid && is_white_space_cp(c.cp)) || (c.valid && c.cp == ',');
    if (separator && in_word) finish(pos);
    if (!separator && !in_word) {
      start = pos;
      in_word = true;
    }
    pos += c.len;
  }
  if (in_word && w.count < 2) finish(line.size());
  return w;
}

// One line's entry of a plain list: the digest and its name, or none for a skipped line.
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

template <std::size_t N>
List<N> read_list(std::string_view text, std::string_view default_name) {
  List<N> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const Words words = first_two_words(line);
    if (words.count == 0) continue;
    const auto digest = digest_from_hex<N>(words.first);
    if (!digest) {
      ++out.skipped;
      continue;
    }
    out.entries.push_back({*digest, std::string(words.count == 2 ? words.second : default_name)});
  }
  return out;
}

inline std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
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

inline Clamav read_clamav(std::string_view text, std::string_view unknown_name) {
  Clamav out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;

    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      const std::size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    std::uint64_t size = 0;
    if (fields.size() >= 2 && fields[1] != "*") {
      size = parse_decimal(trim(fields[1])).value_or(0);
    }
    const std::string name(fields.size() >= 3 && !fields[2].empty() ? fields[2] : unknown_name);
    if (const auto md5 = digest_from_hex<32>(trim(fields[0]))) {
      out.md5.push_back({{md5->begin(), md5->end()}, size, name});
    } else if (const auto sha = digest_from_hex<64>(trim(fields[0]))) {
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
  static const std::vector<std::string> kPieces = {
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
  for (std::size_t i = 0; i < pieces; ++i) out += kPieces[rng() % kPieces.size()];
  return out;
}

}  // namespace kavex::reference
