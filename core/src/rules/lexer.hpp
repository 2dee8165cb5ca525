// The rule lexer, for the rule parser's own sources and its tests: it cuts rule text
// (bytes, not necessarily UTF-8) into tokens. It borrows the text for one parse; the text
// must outlive the Lexer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"
#include "kavex/rules.hpp"

namespace kavex::rules {

// One token of rule text. The payload fields that a kind does not use stay empty or zero,
// so two tokens compare equal exactly when kind and payload are equal.
class Token {
 public:
  enum class Kind : std::uint8_t {
    Ident,   // identifier or keyword; text
    Var,     // "$name"; text without the "$"
    Count,   // "#name"; text without the "#"
    Str,     // string literal; bytes, escapes decoded
    Hex,     // hex block; bytes and mask of equal length
    Num,     // unsigned integer; number
    Milli,   // fixed-point number; number in thousandths
    Punct,   // any other single byte; ch
    DotDot,  // ".."
    Le,      // "<="
    Ge,      // ">="
    EqEq,    // "=="
    Eof,     // the end of the text
  };

  static Token ident(std::string text) { return Token(Kind::Ident, std::move(text)); }
  static Token var(std::string text) { return Token(Kind::Var, std::move(text)); }
  static Token count(std::string text) { return Token(Kind::Count, std::move(text)); }
  static Token str(Bytes bytes);
  static Token hex(Bytes bytes, Bytes mask);
  static Token num(std::uint64_t value) { return Token(Kind::Num, value); }
  static Token milli(std::uint64_t thousandths) { return Token(Kind::Milli, thousandths); }
  static Token punct(std::uint8_t ch) { return Token(Kind::Punct, ch); }
  static Token dot_dot() { return Token(Kind::DotDot); }
  static Token le() { return Token(Kind::Le); }
  static Token ge() { return Token(Kind::Ge); }
  static Token eq_eq() { return Token(Kind::EqEq); }
  static Token eof() { return Token(Kind::Eof); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const Bytes& bytes() const { return bytes_; }
  const Bytes& mask() const { return mask_; }
  std::uint64_t number() const { return number_; }
  std::uint8_t ch() const { return static_cast<std::uint8_t>(number_); }

  bool is_ident(std::string_view word) const { return kind_ == Kind::Ident && text_ == word; }
  bool is_punct(char c) const {
    return kind_ == Kind::Punct && number_ == static_cast<std::uint8_t>(c);
  }

  // The debug form that parser messages quote: Ident("rule"), Str([104, 105]),
  // Hex([65, 0], [255, 0]), Num(1024), Milli(1500), Punct('{'), DotDot, Eof.
  std::string fmt() const;

  bool operator==(const Token&) const = default;

 private:
  explicit Token(Kind kind) : kind_(kind) {}
  Token(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Token(Kind kind, std::uint64_t number) : kind_(kind), number_(number) {}

  Kind kind_;
  std::string text_;
  Bytes bytes_;
  Bytes mask_;
  std::uint64_t number_ = 0;
};

// A token with the 1-based line on which it starts and the byte range it came from.
struct LexedToken {
  Token token;
  std::uint64_t line = 1;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The text of a code point 0..255 in UTF-8, as error messages show a single byte.
std::string byte_char_text(std::uint8_t b);

// The bytes and mask of a hex block's inside (hex digits, "?" and whitespace); mask bytes
// are 0xFF exact, 0x0F high nibble free, 0xF0 low nibble free, 0x00 both free, and free
// nibbles are 0 in the bytes. Fails with "empty hex block" or "hex block has an odd number
// of nibbles" (the message only; the caller adds the line).
struct HexBlock {
  Bytes bytes;
  Bytes mask;
};
std::variant<HexBlock, std::string> decode_hex_block(ByteView inside);

// The lexer borrows the rule text; the text must outlive it.
class Lexer {
 public:
  explicit Lexer(ByteView src) : src_(src) {}
  explicit Lexer(Bytes&&) = delete;

  // Skips whitespace and comments and reads one token; Eof on every call at the end.
  Result<LexedToken> next_token();

  ByteView source() const { return src_; }
  std::size_t pos() const { return pos_; }
  std::uint64_t line() const { return line_; }

 private:
  void skip_space_and_comments();
  Result<Token> read_number();
  Result<Token> read_string();
  Result<Token> read_hex_block_or_brace();

  ByteView src_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t token_line_ = 1;
};

}  // namespace kavex::rules
