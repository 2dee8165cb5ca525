#include "printable.hpp"

#include <cstddef>

#include "kavex/bytes.hpp"

namespace kavex::cli {
namespace {

// The last C0 control character, DEL, and the lead byte of U+0080..U+00BF in UTF-8,
// whose continuation byte is below 0xA0 for the C1 controls.
inline constexpr unsigned char LAST_C0 = 0x1F;
inline constexpr unsigned char DEL = 0x7F;
inline constexpr unsigned char C1_LEAD = 0xC2;
inline constexpr unsigned char C1_END = 0xA0;
inline constexpr char HEX_DIGITS[] = "0123456789abcdef";
// The bidirectional controls in UTF-8: E2 80 AA..AE (U+202A..U+202E) and E2 81 A6..A9
// (U+2066..U+2069).
inline constexpr unsigned char BIDI_LEAD = 0xE2;
inline constexpr unsigned char BIDI_EMBED_MID = 0x80;
inline constexpr unsigned char BIDI_EMBED_FIRST = 0xAA;
inline constexpr unsigned char BIDI_EMBED_LAST = 0xAE;
inline constexpr unsigned char BIDI_ISOLATE_MID = 0x81;
inline constexpr unsigned char BIDI_ISOLATE_FIRST = 0xA6;
inline constexpr unsigned char BIDI_ISOLATE_LAST = 0xA9;
// The code point of a three-byte UTF-8 sequence is its lead's low four bits, then six
// bits from each continuation byte.
inline constexpr unsigned LEAD3_BITS = 0x0F;
inline constexpr unsigned CONT_BITS = 0x3F;
inline constexpr unsigned CONT_SHIFT = 6;
inline constexpr unsigned NIBBLE_BITS = 4;
inline constexpr unsigned NIBBLE = 0xF;

bool is_c0(unsigned char c) { return c <= LAST_C0 || c == DEL; }

void append_hex_byte(std::string& out, unsigned char c) {
  out += HEX_DIGITS[c >> 4];
  out += HEX_DIGITS[c & 0xF];
}

// The code point of the bidirectional control starting at `i` in valid UTF-8, or 0.
unsigned bidi_control_at(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != BIDI_LEAD) return 0;
  const auto mid = static_cast<unsigned char>(text[i + 1]);
  const auto last = static_cast<unsigned char>(text[i + 2]);
  const bool embed = mid == BIDI_EMBED_MID && last >= BIDI_EMBED_FIRST && last <= BIDI_EMBED_LAST;
  const bool isolate =
      mid == BIDI_ISOLATE_MID && last >= BIDI_ISOLATE_FIRST && last <= BIDI_ISOLATE_LAST;
  if (!embed && !isolate) return 0;
  return ((BIDI_LEAD & LEAD3_BITS) << (2 * CONT_SHIFT)) | ((mid & CONT_BITS) << CONT_SHIFT) |
         (last & CONT_BITS);
}

// "\uXXXX" for a code point of the Basic Multilingual Plane.
void append_u_escape(std::string& out, unsigned code_point) {
  out += "\\u";
  for (unsigned shift = 3 * NIBBLE_BITS;; shift -= NIBBLE_BITS) {
    out += HEX_DIGITS[(code_point >> shift) & NIBBLE];
    if (shift == 0) break;
  }
}

}  // namespace

std::string printable(std::string_view text) { return printable(text, Lines::Escaped); }

std::string printable(std::string_view text, Lines lines) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  // Each pass consumes at least one byte, so the text's length bounds the loop.
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c == C1_LEAD && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < C1_END) {
      out += "\\u00";
      append_hex_byte(out, static_cast<unsigned char>(valid[i + 1]));
      ++i;
      continue;
    }
    if (const unsigned bidi = bidi_control_at(valid, i); bidi != 0) {
      append_u_escape(out, bidi);
      i += 2;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    if (!is_c0(c) || (c == '\n' && lines == Lines::Kept)) {
      out += valid[i];
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        append_hex_byte(out, c);
        break;
    }
  }
  return out;
}

}  // namespace kavex::cli
