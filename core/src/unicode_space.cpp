// Trimming of white space as Unicode defines it (the White_Space property).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "kavex/bytes.hpp"

namespace kavex {
namespace {

// Every code point with the White_Space property, sorted.
inline constexpr std::array<char32_t, 25> WHITE_SPACE = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
// The longest UTF-8 encoding of a white-space code point (U+3000 takes three bytes).
inline constexpr std::size_t MAX_SPACE_BYTES = 3;

bool is_white_space(char32_t c) {
  return std::binary_search(WHITE_SPACE.begin(), WHITE_SPACE.end(), c);
}

std::uint8_t byte_at(std::string_view text, std::size_t i) {
  return static_cast<std::uint8_t>(text[i]);
}

// The length of the well-formed white-space character that starts at `pos`, or 0.
std::size_t space_at(std::string_view text, std::size_t pos) {
  const std::size_t left = text.size() - pos;
  const std::uint8_t b0 = byte_at(text, pos);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && left >= 2 && (byte_at(text, pos + 1) & 0xC0) == 0x80) {
    const char32_t c = (char32_t{b0} & 0x1F) << 6 | (byte_at(text, pos + 1) & 0x3F);
    return c >= 0x80 && is_white_space(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && left >= 3 && (byte_at(text, pos + 1) & 0xC0) == 0x80 &&
      (byte_at(text, pos + 2) & 0xC0) == 0x80) {
    const char32_t c = (char32_t{b0} & 0x0F) << 12 |
                       char32_t{static_cast<std::uint8_t>(byte_at(text, pos + 1) & 0x3F)} << 6 |
                       (byte_at(text, pos + 2) & 0x3F);
    return c >= 0x800 && is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// The length of the white-space character that ends just before `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= MAX_SPACE_BYTES && len <= end; ++len) {
    if (space_at(text.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  // Each step consumes at least one byte, so the text's length bounds both loops.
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

}  // namespace kavex
