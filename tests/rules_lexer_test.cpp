/*
 * Runs short rule texts through the lexer and compares the tokens, their line numbers and the
 * error messages with expected strings. Most tests go through run_cases, which hands each text to
 * lex_all; that drains one Lexer into a single string, so one comparison covers token kinds,
 * values, order and lines. The last two tests call decode_hex_block and next_token directly, to
 * look at raw bytes and masks and at reads past the end.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/rules.hpp"

#include "rules/lexer.hpp"

namespace kavex::rules {
namespace {

// Every token of `text` as "debug-form@line", space-separated, ending with Eof; or, at the
// first error, "error@line: message".
std::string lex_all(std::string_view text) {
  Lexer lexer(as_bytes(text));
  std::string out;
  // A text of n bytes has at most n + 1 tokens; the bound catches a lexer that stalls.
  for (std::size_t i = 0; i <= text.size() + 1; ++i) {
    auto t = lexer.next_token();
    if (!t) {
      // A non-fatal check, so the message is still returned and shows up in the caller's
      // comparison.
      EXPECT_EQ(t.error().kind(), Error::Kind::RuleSyntax);
      return out + "error@" + std::to_string(t.error().line()) + ": " + t.error().message();
    }
    out += t->token.fmt() + "@" + std::to_string(t->line);
    if (t->token.kind() == Token::Kind::Eof) return out;
    out += " ";
  }
  // No expected string ends this way, so a lexer that runs past the bound fails its case.
  return out + "no Eof";
}

struct Case {
  std::string text;
  std::string tokens;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Names the input in a failure report, since the cases of a test share one EXPECT line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lex_all(c.text), c.tokens);
  }
}

TEST(RulesLexerTest, SkipsWhitespaceAndCommentsCountingLines) {
  run_cases({
      {"", "Eof@1"},
      {"  // line comment\n /* block\n comment */ \n", "Eof@4"},
      {"/* never closed\n\n", "Eof@3"},
      {"/*/ still a comment */x", "Ident(\"x\")@1 Eof@1"},
      {"/**/x/", "Ident(\"x\")@1 Punct('/')@1 Eof@1"},
      {"/ /x", "Punct('/')@1 Punct('/')@1 Ident(\"x\")@1 Eof@1"},
      {"a\r\nb", "Ident(\"a\")@1 Ident(\"b\")@2 Eof@2"},
      {"\xA0x\x85\x0B\x0C", "Ident(\"x\")@1 Eof@1"},
      {"a // to the end\nb", "Ident(\"a\")@1 Ident(\"b\")@2 Eof@2"},
  });
}

// Dots belong to a plain identifier, so `pe.is_dll` is one token, but they end a name after `$` or
// `#`: `$a.b` gives Var, Punct and Ident. Operators take the longest match first, so `===` is EqEq
// followed by a single `=`.
TEST(RulesLexerTest, IdentifiersNamesAndOperators) {
  run_cases({
      {"rule A {\n  meta:",
       "Ident(\"rule\")@1 Ident(\"A\")@1 Punct('{')@1 Ident(\"meta\")@2 Punct(':')@2 Eof@2"},
      {"pe.is_dll a..b _x1", "Ident(\"pe.is_dll\")@1 Ident(\"a..b\")@1 Ident(\"_x1\")@1 Eof@1"},
      {"$a.b #n_2", "Var(\"a\")@1 Punct('.')@1 Ident(\"b\")@1 Count(\"n_2\")@1 Eof@1"},
      {"$1", "Var(\"1\")@1 Eof@1"},
      {"$ a", "error@1: expected an identifier after '$' or '#'"},
      {"\n#", "error@2: expected an identifier after '$' or '#'"},
      {"<= >= == .. < > = ! .",
       "Le@1 Ge@1 EqEq@1 DotDot@1 Punct('<')@1 Punct('>')@1 Punct('=')@1 Punct('!')@1 "
       "Punct('.')@1 Eof@1"},
      {"===", "EqEq@1 Punct('=')@1 Eof@1"},
  });
}

// A stray byte is shown as the code point of the same value, printable ones in UTF-8: 0xE9 becomes
// C3 A9. 0x85 is left out between 0x84 and 0x86 because the lexer skips it as whitespace.
TEST(RulesLexerTest, PunctDebugFormsEscapeLikeCharacterLiterals) {
  run_cases({
      {"'", "Punct('\\'')@1 Eof@1"},
      {"\\", "Punct('\\\\')@1 Eof@1"},
      {std::string(1, '\0'), "Punct('\\0')@1 Eof@1"},
      {"\x01\x1F\x7F", "Punct('\\u{1}')@1 Punct('\\u{1f}')@1 Punct('\\u{7f}')@1 Eof@1"},
      {"\x84\x86\x9F", "Punct('\\u{84}')@1 Punct('\\u{86}')@1 Punct('\\u{9f}')@1 Eof@1"},
      {"\xAD\xAE", "Punct('\\u{ad}')@1 Punct('\xC2\xAE')@1 Eof@1"},
      {"\xE9", "Punct('\xC3\xA9')@1 Eof@1"},
      {"~@", "Punct('~')@1 Punct('@')@1 Eof@1"},
  });
}

// Decimals become thousandths, cut off rather than rounded: 0.12345 gives 123. A size suffix
// counts only on a plain decimal integer with no identifier character after it, so `10KB` splits.
// 17179869183G is (2^34 - 1) * 2^30 and fits in 64 bits, while one more gives 2^64 and is refused.
// Fraction digits must fit in 64 bits as a number of their own, which is why
// 0.18446744073709551616 fails although its value is small.
TEST(RulesLexerTest, Numbers) {
  run_cases({
      {"1.5 0.0005 2.25 0.12345", "Milli(1500)@1 Milli(0)@1 Milli(2250)@1 Milli(123)@1 Eof@1"},
      {"1K 4m 2g 16G", "Num(1024)@1 Num(4194304)@1 Num(2147483648)@1 Num(17179869184)@1 Eof@1"},
      {"0x1F 0XaB", "Num(31)@1 Num(171)@1 Eof@1"},
      {"0x10K", "Num(16)@1 Ident(\"K\")@1 Eof@1"},
      {"1.5K", "Milli(1500)@1 Ident(\"K\")@1 Eof@1"},
      {"10KB 3k_", "Num(10)@1 Ident(\"KB\")@1 Num(3)@1 Ident(\"k_\")@1 Eof@1"},
      {"2K)", "Num(2048)@1 Punct(')')@1 Eof@1"},
      {"1.", "Num(1)@1 Punct('.')@1 Eof@1"},
      {"0..9", "Num(0)@1 DotDot@1 Num(9)@1 Eof@1"},
      {"007", "Num(7)@1 Eof@1"},
      {"0X", "error@1: malformed hex number"},
      {"0xg", "error@1: malformed hex number"},
      {"18446744073709551615", "Num(18446744073709551615)@1 Eof@1"},
      {"18446744073709551616", "error@1: number out of range"},
      {"0xFFFFFFFFFFFFFFFF 0x000000000000000000001", "Num(18446744073709551615)@1 Num(1)@1 Eof@1"},
      {"0x10000000000000000", "error@1: hex number out of range"},
      {"17179869184G", "error@1: size literal out of range"},
      {"17179869183G", "Num(18446744072635809792)@1 Eof@1"},
      {"18446744073709551.615", "Milli(18446744073709551615)@1 Eof@1"},
      {"18446744073709551.616", "error@1: number out of range"},
      {"0.18446744073709551616", "error@1: number out of range"},
      {"0.000000000000000000000000009", "Milli(0)@1 Eof@1"},
      {"\n\n99999999999999999999.5", "error@3: number out of range"},
  });
}

// `\x` takes the next two characters, and a leading plus is accepted, so `\x+A` is 10. Running out
// of text is "truncated"; a wrong character, even the closing quote, is "bad". A raw newline is
// reported on the line it ends.
TEST(RulesLexerTest, StringLiterals) {
  run_cases({
      {"\"hi\" \"\"", "Str([104, 105])@1 Str([])@1 Eof@1"},
      {"\"a\\x41\\0\"", "Str([97, 65, 0])@1 Eof@1"},
      {"\"\\n\\r\\t\\\"\\\\\"", "Str([10, 13, 9, 34, 92])@1 Eof@1"},
      {"\"\\x+A\\xfF\"", "Str([10, 255])@1 Eof@1"},
      {"\"\xFF\x80\t\"", "Str([255, 128, 9])@1 Eof@1"},
      {"\"\\q\"", "error@1: unknown escape '\\q'"},
      {"\"\\\xE9\"", "error@1: unknown escape '\\\xC3\xA9'"},
      {"\"\\", "error@1: unterminated escape sequence"},
      {"\"\\x4", "error@1: truncated \\x escape"},
      {"\"\\x", "error@1: truncated \\x escape"},
      {"\"\\x4\"", "error@1: bad \\x escape"},
      {"\"\\x 4\"", "error@1: bad \\x escape"},
      {"\"\\x+-\"", "error@1: bad \\x escape"},
      {"\n\"ab\ncd\"", "error@2: newline inside string literal"},
      {"\"abc", "error@1: unterminated string literal"},
  });
}

TEST(RulesLexerTest, HexBlocksAndTheBraceLookAhead) {
  run_cases({
      {"{ 41 4? ?2 ?? }", "Hex([65, 64, 2, 0], [255, 240, 15, 0])@1 Eof@1"},
      {"{ 4 1 }", "Hex([65], [255])@1 Eof@1"},
      {"{4D5a}", "Hex([77, 90], [255, 255])@1 Eof@1"},
      {"{ 414 }", "error@1: hex block has an odd number of nibbles"},
      {"{ }", "error@1: empty hex block"},
      {"{}", "Punct('{')@1 Punct('}')@1 Eof@1"},
      {"{\n}", "Punct('{')@1 Punct('}')@2 Eof@2"},
      {"\n\n{ 41\n42\n43 }\nx", "Hex([65, 66, 67], [255, 255, 255])@3 Ident(\"x\")@6 Eof@6"},
      {"\n\n{ 41\n4\n }", "error@5: hex block has an odd number of nibbles"},
      {"{ 41 zz }", "Punct('{')@1 Num(41)@1 Ident(\"zz\")@1 Punct('}')@1 Eof@1"},
      {"{ 41\n zz\n}", "Punct('{')@1 Num(41)@1 Ident(\"zz\")@2 Punct('}')@3 Eof@3"},
      {"{ 41 42", "Punct('{')@1 Num(41)@1 Num(42)@1 Eof@1"},
      {"{{ 41 }", "Punct('{')@1 Hex([65], [255])@1 Eof@1"},
  });
}

// Nibbles pair up across whitespace, so `a B` is 0xAB. A `?` leaves zero bits in both value and
// mask: `?1` gives value 0x01, mask 0x0F.
TEST(RulesLexerTest, DecodeHexBlockReportsItsOwnMessages) {
  auto decoded = decode_hex_block(as_bytes("?1 2? \xA0 a B"));
  ASSERT_TRUE(std::holds_alternative<HexBlock>(decoded));
  EXPECT_EQ(std::get<HexBlock>(decoded).bytes, (Bytes{0x01, 0x20, 0xAB}));
  EXPECT_EQ(std::get<HexBlock>(decoded).mask, (Bytes{0x0F, 0xF0, 0xFF}));
  EXPECT_EQ(std::get<std::string>(decode_hex_block(as_bytes(" \t"))), "empty hex block");
  EXPECT_EQ(std::get<std::string>(decode_hex_block(as_bytes("?"))),
            "hex block has an odd number of nibbles");
}

// A caller may keep asking after the end; the line stays at 2, after the final newline.
TEST(RulesLexerTest, EofRepeatsAfterTheEnd) {
  Lexer lexer(as_bytes("x\n"));
  ASSERT_EQ(lexer.next_token()->token, Token::ident("x"));
  for (int i = 0; i < 3; ++i) {
    auto t = lexer.next_token();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->token, Token::eof());
    EXPECT_EQ(t->line, 2u);
  }
}

}  // namespace
}  // namespace kavex::rules
