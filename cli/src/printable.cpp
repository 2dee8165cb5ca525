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

bool is_c0(unsigned char c) { return c <= LAST_C0 || c == DEL; }

void append_hex_byte(std::string& out, unsigned char c) {
  out += HEX_DIGITS[c >> 4];
  out += HEX_DIGITS[c & 0xF];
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
