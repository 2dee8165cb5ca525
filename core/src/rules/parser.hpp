// The rule parser's machinery, for the parser's own sources only: callers use
// rules::parse. The parser borrows the rule text through its lexer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/rules.hpp"

#include "rules/lexer.hpp"

namespace kavex::rules {

// A recursive-descent parser with one token of look-ahead. It borrows the rule text
// through its lexer; the text must outlive it. Every error carries the parser's line at
// the moment of the error.
class Parser {
 public:
  // Reads the first token; a lexer error is returned unchanged.
  static Result<Parser> create(ByteView src);
  static Result<Parser> create(Bytes&&) = delete;

  Result<std::vector<Rule>> parse_rules();

  // Makes the next token current and hands back the previous one.
  Result<Token> advance();
  Result<void> expect_keyword(std::string_view word);
  Result<void> expect_punct(char c);

  Result<Condition> parse_or();
  Result<Condition> parse_and();
  Result<Condition> parse_unary();
  Result<Condition> parse_primary();
  Result<CmpOp> parse_cmp_op();
  // A whole number; a fixed-point number is truncated to its whole part.
  Result<std::uint64_t> expect_size();
  // A number in thousandths; a whole number is multiplied by 1000.
  Result<std::uint64_t> expect_milli();

  const Token& current() const { return current_.token; }
  std::uint64_t line() const { return current_.line; }

 private:
  Parser(Lexer lexer, LexedToken first) : lexer_(lexer), current_(std::move(first)) {}

  Result<Rule> parse_rule();
  Result<void> parse_meta(Rule& rule);
  Result<std::uint32_t> parse_filetype_list();
  Result<void> parse_strings(Rule& rule);
  // The steps of parse_primary, one per kind of token that starts a primary; each is called
  // with that token current.
  Result<Condition> parse_parenthesized();
  Result<Condition> parse_string_test();
  Result<Condition> parse_entry_offset(std::string name);
  Result<Condition> parse_range(std::string name);
  Result<Condition> parse_count_test();
  Result<Condition> parse_count_of_them();
  Result<Condition> parse_keyword();
  Result<Condition> parse_imports();
  Error syntax(std::string message) const;
  // The error of a condition nested deeper than MAX_CONDITION_DEPTH.
  Error too_deep() const;

  Lexer lexer_;
  LexedToken current_;
  // The source range of the token that advance() last handed back.
  std::size_t prev_start_ = 0;
  std::size_t prev_end_ = 0;
  std::uint32_t depth_ = 0;  // open parentheses and "not"s around the current point
};

}  // namespace kavex::rules
