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

bool is_white_space(const Utf8Char& c) { return c.valid && is_unicode_white_space(c.cp); }

// Exactly N hexadecimal digits to N / 2 bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N / 2>> digest_from_hex(std::string_view text) {
  std::array<std::uint8_t, N / 2> out{};
  if (!hex_to_bytes(text, out)) return std::nullopt;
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
    // An ASCII byte is a character of its own; anything else is decoded.
    const auto byte = static_cast<std::uint8_t>(line[pos]);
    std::size_t len = 1;
    bool separator = false;
    if (byte < 0x80) {
      separator = byte == ',' || is_ascii_white_space(byte);
    } else {
      const Utf8Char c = decode_utf8(line, pos);
      separator = is_white_space(c);
      len = c.len;
    }
    if (separator && in_word) finish(pos);
    if (!separator && !in_word) {
      start = pos;
      in_word = true;
    }
    pos += len;
  }
  if (in_word && w.count < 2) finish(line.size());
  return w;
}

template <std::size_t N, class Entry, class List>
List read_list(std::string_view text, std::string_view default_name) {
  List out;
  // Each entry takes a line of at least N bytes, so the reservation stays in proportion to
  // the text whatever it holds.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  out.entries.reserve(std::min(lines, text.size() / N + 1));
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
    line = trim_unicode_space(line);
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
  return digest_from_hex<SHA256_HEX_DIGITS>(trim_unicode_space(text));
}

std::optional<Md5Digest> parse_md5_hex(std::string_view text) {
  return digest_from_hex<MD5_HEX_DIGITS>(trim_unicode_space(text));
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
