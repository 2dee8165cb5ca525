// Hash-list text. Lines are split at line feeds (a carriage return before one goes with
// it); white space is every Unicode White_Space character, decoded from UTF-8. A byte
// that does not start a valid UTF-8 sequence counts as one ordinary character, so text
// that is not UTF-8 is read without failing.
#include "kavex/hashlist.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavex {
namespace {

struct Char {
  std::uint32_t cp = 0;  // the code point, or the byte's value for an invalid sequence
  std::size_t len = 1;   // bytes taken
  bool valid = false;
};

// Decodes the UTF-8 character at `pos` (pos < text.size()).
Char decode_at(std::string_view text, std::size_t pos) {
  constexpr std::uint32_t kSurrogateFirst = 0xD800;
  constexpr std::uint32_t kSurrogateLast = 0xDFFF;
  constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
  const auto b0 = static_cast<std::uint8_t>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return {b0, 1, false};
  }
  if (text.size() - pos < len) return {b0, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > kMaxCodePoint || (cp >= kSurrogateFirst && cp <= kSurrogateLast)) {
    return {b0, 1, false};
  }
  return {cp, len, true};
}

bool is_white_space(const Char& c) {
  if (!c.valid) return false;
  const std::uint32_t cp = c.cp;
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Char c = decode_at(text, pos);
    if (!is_white_space(c)) {
      if (first == text.size()) first = pos;
      end = pos + c.len;
    }
    pos += c.len;
  }
  return first < end ? text.substr(first, end - first) : std::string_view{};
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly N hexadecimal digits to N / 2 bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N / 2>> digest_from_hex(std::string_view text) {
  if (text.size() != N) return std::nullopt;
  for (const char c : text) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  const auto bytes = from_hex(text);
  if (!bytes || bytes->size() != N / 2) return std::nullopt;
  std::array<std::uint8_t, N / 2> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The first two words of a line (white space and commas separate words); `count` is how
// many of them exist, at most 2.
struct Words {
  std::string_view first;
  std::string_view second;
  int count = 0;
};
Words first_two_words(std::string_view line) {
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
    const Char c = decode_at(line, pos);
    const bool separator = is_white_space(c) || (c.valid && c.cp == ',');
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

template <std::size_t N, class Entry, class List>
List read_list(std::string_view text, std::string_view default_name) {
  List out;
  std::size_t pos = 0;
  // Each pass consumes one line; text after the last line feed is a last line.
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
    out.entries.push_back(
        Entry{*digest, std::string(words.count == 2 ? words.second : default_name)});
  }
  return out;
}

}  // namespace

namespace hashlist {

std::optional<Sha256Digest> parse_sha256_hex(std::string_view text) {
  return digest_from_hex<SHA256_HEX_DIGITS>(trim(text));
}

std::optional<Md5Digest> parse_md5_hex(std::string_view text) {
  return digest_from_hex<MD5_HEX_DIGITS>(trim(text));
}

}  // namespace hashlist

namespace compile {

Sha256List read_sha256_list(std::string_view text, std::string_view default_name) {
  return read_list<hashlist::SHA256_HEX_DIGITS, HashEntry, Sha256List>(text, default_name);
}

Md5List read_md5_list(std::string_view text, std::string_view default_name) {
  return read_list<hashlist::MD5_HEX_DIGITS, Md5Entry, Md5List>(text, default_name);
}

}  // namespace compile
}  // namespace kavex
