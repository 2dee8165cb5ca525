// The rule lexer works on bytes. Outside string literals a byte that starts no other token
// becomes a one-byte Punct token, so no byte is an error by itself; inside literals bytes
// pass through unchanged. The one subtle spot is "{": it opens both rule bodies and hex
// blocks. The lexer looks ahead over hex digits, "?" and whitespace up to a "}"; if it
// meets anything else it puts position and line counter back to just after the "{" and
// returns Punct('{'), so the look-ahead never counts a newline twice. Every byte is looked
// at by at most one such attempt (an attempt stops at the next "{"), so lexing stays linear.
#include "rules/lexer.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "kavex/rules.hpp"

namespace kavex::rules {
namespace {

constexpr std::uint8_t NEWLINE = 0x0A;
constexpr std::uint8_t NEXT_LINE = 0x85;  // U+0085, whitespace in the rule language
constexpr std::uint8_t NO_BREAK_SPACE = 0xA0;
constexpr std::uint8_t HEX_MASK_EXACT = 0xFF;
constexpr std::uint8_t HEX_MASK_HIGH_FREE = 0x0F;
constexpr std::uint8_t HEX_MASK_LOW_FREE = 0xF0;
constexpr std::uint8_t HEX_MASK_FREE = 0x00;
constexpr std::uint64_t THOUSAND = 1000;
constexpr std::uint64_t KILO = 1024;
constexpr std::uint64_t MEGA = 1024 * 1024;
constexpr std::uint64_t GIGA = 1024 * 1024 * 1024;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The White_Space characters below U+0100, each byte read as the code point of its value.
bool is_space(std::uint8_t b) {
  return (b >= 0x09 && b <= 0x0D) || b == ' ' || b == NEXT_LINE || b == NO_BREAK_SPACE;
}
bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }
bool is_alpha(std::uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool is_word(std::uint8_t b) { return is_alpha(b) || is_digit(b) || b == '_'; }

std::optional<std::uint8_t> hex_value(std::uint8_t b) {
  if (is_digit(b)) return static_cast<std::uint8_t>(b - '0');
  if (b >= 'a' && b <= 'f') return static_cast<std::uint8_t>(b - 'a' + 10);
  if (b >= 'A' && b <= 'F') return static_cast<std::uint8_t>(b - 'A' + 10);
  return std::nullopt;
}

// The value of the two bytes after "\x": two hex digits, or "+" and one hex digit.
std::optional<std::uint8_t> escape_hex_value(std::uint8_t a, std::uint8_t b) {
  const auto lo = hex_value(b);
  if (!lo) return std::nullopt;
  if (a == '+') return *lo;
  const auto hi = hex_value(a);
  if (!hi) return std::nullopt;
  return static_cast<std::uint8_t>((*hi << 4) | *lo);
}

std::string byte_list(const Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

// The Punct debug form of one character: control characters escaped, quote and backslash
// preceded by a backslash, everything else as itself.
std::string punct_escape(std::uint8_t c) {
  switch (c) {
    case 0:
      return "\\0";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\'':
      return "\\'";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  constexpr std::uint8_t DEL = 0x7F;
  constexpr std::uint8_t LAST_C1 = 0x9F;
  constexpr std::uint8_t SOFT_HYPHEN = 0xAD;
  const bool control = c < ' ' || (c >= DEL && c <= LAST_C1);
  if (control || c == NO_BREAK_SPACE || c == SOFT_HYPHEN) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out = "\\u{";
    if (c >= 16) out += DIGITS[c >> 4];
    out += DIGITS[c & 0xF];
    out += "}";
    return out;
  }
  return byte_char_text(c);
}

}  // namespace

std::string byte_char_text(std::uint8_t b) {
  std::string out;
  append_utf8(b, out);
  return out;
}

Token Token::str(Bytes bytes) {
  Token t(Kind::Str);
  t.bytes_ = std::move(bytes);
  return t;
}

Token Token::hex(Bytes bytes, Bytes mask) {
  Token t(Kind::Hex);
  t.bytes_ = std::move(bytes);
  t.mask_ = std::move(mask);
  return t;
}

std::string Token::fmt() const {
  switch (kind_) {
    case Kind::Ident:
      return "Ident(\"" + text_ + "\")";
    case Kind::Var:
      return "Var(\"" + text_ + "\")";
    case Kind::Count:
      return "Count(\"" + text_ + "\")";
    case Kind::Str:
      return "Str(" + byte_list(bytes_) + ")";
    case Kind::Hex:
      return "Hex(" + byte_list(bytes_) + ", " + byte_list(mask_) + ")";
    case Kind::Num:
      return "Num(" + std::to_string(number_) + ")";
    case Kind::Milli:
      return "Milli(" + std::to_string(number_) + ")";
    case Kind::Punct:
      return "Punct('" + punct_escape(ch()) + "')";
    case Kind::DotDot:
      return "DotDot";
    case Kind::Le:
      return "Le";
    case Kind::Ge:
      return "Ge";
    case Kind::EqEq:
      return "EqEq";
    case Kind::Eof:
      return "Eof";
  }
  return "?";
}

std::variant<HexBlock, std::string> decode_hex_block(ByteView inside) {
  // Nibbles pair up in order whatever whitespace stands between them.
  HexBlock out;
  bool have_high = false;
  bool high_free = false;
  std::uint8_t high = 0;
  bool any_nibble = false;
  for (const std::uint8_t b : inside) {
    if (is_space(b)) continue;
    bool is_free = false;
    std::uint8_t value = 0;
    if (b == '?') {
      is_free = true;
    } else if (const auto v = hex_value(b)) {
      value = *v;
    } else {
      return "unexpected character '" + byte_char_text(b) + "' in hex block";
    }
    any_nibble = true;
    if (!have_high) {
      have_high = true;
      high_free = is_free;
      high = value;
      continue;
    }
    have_high = false;
    const std::uint8_t byte =
        static_cast<std::uint8_t>((high_free ? 0 : high << 4) | (is_free ? 0 : value));
    std::uint8_t mask = HEX_MASK_EXACT;
    if (high_free && is_free) {
      mask = HEX_MASK_FREE;
    } else if (high_free) {
      mask = HEX_MASK_HIGH_FREE;
    } else if (is_free) {
      mask = HEX_MASK_LOW_FREE;
    }
    out.bytes.push_back(byte);
    out.mask.push_back(mask);
  }
  if (!any_nibble) return std::string("empty hex block");
  if (have_high) return std::string("hex block has an odd number of nibbles");
  return out;
}

void Lexer::skip_space_and_comments() {
  // Each pass consumes at least one byte or leaves the loop.
  while (pos_ < src_.size()) {
    const std::uint8_t b = src_[pos_];
    if (is_space(b)) {
      if (b == NEWLINE) ++line_;
      ++pos_;
      continue;
    }
    if (b != '/' || pos_ + 1 >= src_.size()) return;
    const std::uint8_t next = src_[pos_ + 1];
    if (next == '/') {
      pos_ += 2;
      while (pos_ < src_.size() && src_[pos_] != NEWLINE) ++pos_;
      continue;
    }
    if (next != '*') return;
    // A block comment ends after the first "*/" behind its opening; an unclosed one runs
    // to the end of the text.
    pos_ += 2;
    while (pos_ < src_.size()) {
      if (src_[pos_] == '*' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
        pos_ += 2;
        break;
      }
      if (src_[pos_] == NEWLINE) ++line_;
      ++pos_;
    }
  }
}

Result<LexedToken> Lexer::next_token() {
  skip_space_and_comments();
  token_line_ = line_;
  const std::size_t start = pos_;
  auto done = [&](Token t) { return LexedToken{std::move(t), token_line_, start, pos_}; };
  if (pos_ >= src_.size()) return done(Token::eof());

  const std::uint8_t b = src_[pos_];
  auto two = [&](std::uint8_t second) {
    return pos_ + 1 < src_.size() && src_[pos_ + 1] == second;
  };
  if (is_alpha(b) || b == '_') {
    while (pos_ < src_.size() && (is_word(src_[pos_]) || src_[pos_] == '.')) ++pos_;
    return done(Token::ident(std::string(as_text(src_.subspan(start, pos_ - start)))));
  }
  if (is_digit(b)) {
    KAVEX_TRY_ASSIGN(auto t, read_number());
    return done(std::move(t));
  }
  if (b == '"') {
    KAVEX_TRY_ASSIGN(auto t, read_string());
    return done(std::move(t));
  }
  if (b == '$' || b == '#') {
    ++pos_;
    const std::size_t name_start = pos_;
    while (pos_ < src_.size() && is_word(src_[pos_])) ++pos_;
    if (pos_ == name_start) {
      return Error::rule_syntax(token_line_, "expected an identifier after '$' or '#'");
    }
    std::string name(as_text(src_.subspan(name_start, pos_ - name_start)));
    return done(b == '$' ? Token::var(std::move(name)) : Token::count(std::move(name)));
  }
  if (b == '{') {
    KAVEX_TRY_ASSIGN(auto t, read_hex_block_or_brace());
    return done(std::move(t));
  }
  // Two-byte operators; a lone first byte is punctuation.
  if (b == '.' && two('.')) {
    pos_ += 2;
    return done(Token::dot_dot());
  }
  if ((b == '<' || b == '>' || b == '=') && two('=')) {
    pos_ += 2;
    return done(b == '<' ? Token::le() : b == '>' ? Token::ge() : Token::eq_eq());
  }
  ++pos_;
  return done(Token::punct(b));
}

Result<Token> Lexer::read_number() {
  const auto size = src_.size();
  if (src_[pos_] == '0' && pos_ + 1 < size && (src_[pos_ + 1] == 'x' || src_[pos_ + 1] == 'X')) {
    pos_ += 2;
    const std::size_t digits_start = pos_;
    while (pos_ < size && hex_value(src_[pos_])) ++pos_;
    if (pos_ == digits_start) return Error::rule_syntax(token_line_, "malformed hex number");
    const std::optional<std::uint64_t> value =
        parse_unsigned(as_text(src_.subspan(digits_start, pos_ - digits_start)), 16);
    if (!value) return Error::rule_syntax(token_line_, "hex number out of range");
    return Token::num(*value);
  }

  // The run of decimal digits at the current position, read whole; false when its value is
  // past 64 bits.
  auto read_decimal_run = [&](std::uint64_t& value, std::size_t& count) {
    const std::size_t start = pos_;
    while (pos_ < size && is_digit(src_[pos_])) ++pos_;
    count = pos_ - start;
    const std::optional<std::uint64_t> v = parse_unsigned(as_text(src_.subspan(start, count)));
    value = v.value_or(0);
    return v.has_value();
  };
  const auto out_of_range = [&] { return Error::rule_syntax(token_line_, "number out of range"); };

  std::uint64_t whole = 0;
  std::size_t whole_digits = 0;
  if (!read_decimal_run(whole, whole_digits)) return out_of_range();

  if (pos_ + 1 < size && src_[pos_] == '.' && is_digit(src_[pos_ + 1])) {
    ++pos_;
    std::uint64_t frac = 0;
    std::size_t n = 0;
    if (!read_decimal_run(frac, n)) return out_of_range();
    // Scale the fraction to thousandths, truncating digits beyond the third.
    constexpr std::size_t MILLI_DIGITS = 3;
    if (n == 1) {
      frac *= 100;
    } else if (n == 2) {
      frac *= 10;
    } else {
      for (std::size_t i = MILLI_DIGITS; i < n && frac != 0; ++i) frac /= 10;
    }
    if (whole > (U64_MAX - frac) / THOUSAND) return out_of_range();
    return Token::milli(whole * THOUSAND + frac);
  }

  if (pos_ < size) {
    std::uint64_t scale = 0;
    switch (src_[pos_]) {
      case 'K':
      case 'k':
        scale = KILO;
        break;
      case 'M':
      case 'm':
        scale = MEGA;
        break;
      case 'G':
      case 'g':
        scale = GIGA;
        break;
      default:
        break;
    }
    // The suffix counts only when it ends the word: "10KB" is 10 and the identifier KB.
    if (scale != 0 && (pos_ + 1 >= size || !is_word(src_[pos_ + 1]))) {
      ++pos_;
      if (whole > U64_MAX / scale)
        return Error::rule_syntax(token_line_, "size literal out of range");
      return Token::num(whole * scale);
    }
  }
  return Token::num(whole);
}

Result<Token> Lexer::read_string() {
  ++pos_;  // the opening quote
  Bytes out;
  const auto size = src_.size();
  while (pos_ < size) {
    const std::uint8_t b = src_[pos_];
    if (b == '"') {
      ++pos_;
      return Token::str(std::move(out));
    }
    if (b == NEWLINE) return Error::rule_syntax(token_line_, "newline inside string literal");
    if (b != '\\') {
      out.push_back(b);
      ++pos_;
      continue;
    }
    if (pos_ + 1 >= size) return Error::rule_syntax(token_line_, "unterminated escape sequence");
    const std::uint8_t e = src_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '"':
        out.push_back('"');
        break;
      case '0':
        out.push_back(0);
        break;
      case 'x': {
        if (pos_ + 1 >= size) return Error::rule_syntax(token_line_, "truncated \\x escape");
        const auto v = escape_hex_value(src_[pos_], src_[pos_ + 1]);
        if (!v) return Error::rule_syntax(token_line_, "bad \\x escape");
        out.push_back(*v);
        pos_ += 2;
        break;
      }
      default:
        return Error::rule_syntax(token_line_, "unknown escape '\\" + byte_char_text(e) + "'");
    }
  }
  return Error::rule_syntax(token_line_, "unterminated string literal");
}

Result<Token> Lexer::read_hex_block_or_brace() {
  const std::size_t after_brace = pos_ + 1;
  const std::uint64_t brace_line = line_;
  std::uint64_t line = line_;
  Bytes inside;
  // Walk to the closing brace over hex digits, "?" and whitespace only.
  for (std::size_t i = after_brace; i < src_.size(); ++i) {
    const std::uint8_t b = src_[i];
    if (b == NEWLINE) {
      ++line;
      continue;
    }
    if (b == '?' || hex_value(b) || is_space(b)) {
      inside.push_back(b);
      continue;
    }
    if (b != '}' || inside.empty()) break;
    pos_ = i + 1;
    line_ = line;
    auto decoded = decode_hex_block(inside);
    if (auto* msg = std::get_if<std::string>(&decoded)) {
      return Error::rule_syntax(line, std::move(*msg));
    }
    auto& block = std::get<HexBlock>(decoded);
    return Token::hex(std::move(block.bytes), std::move(block.mask));
  }
  // Not a hex block: the bytes after "{" are read again as ordinary tokens.
  pos_ = after_brace;
  line_ = brace_line;
  return Token::punct('{');
}

}  // namespace kavex::rules
