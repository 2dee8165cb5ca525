// The rule parser: recursive descent with one token of look-ahead. The file level reads
// rules with their meta and strings sections; the condition grammar is, lowest precedence
// first, or / and / not / primary, with "and" and "or" folding to the left. Recursion only
// happens through parentheses and "not", and both count against MAX_CONDITION_DEPTH, so
// the stack stays bounded whatever the text. The first error ends the parse; its line is
// the parser's line (that of the current token) when the error is raised.
#include "rules/parser.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "kavex/filetype.hpp"
#include "kavex/rules.hpp"

namespace kavex::rules {
namespace {

// Scale between the two number kinds the lexer delivers: a Milli token for 1.5 carries 1500, a Num
// token for 1 carries 1.
constexpr std::uint64_t THOUSAND = 1000;
// Largest whole number that can still be multiplied by 1000 in 64 bits, 18446744073709551;
// expect_milli() tests against it before multiplying.
constexpr std::uint64_t MAX_WHOLE_AS_MILLI = std::numeric_limits<std::uint64_t>::max() / THOUSAND;
constexpr std::uint8_t HEX_MASK_EXACT = 0xFF;
constexpr std::uint8_t HEX_MASK_FREE = 0x00;

// Ties a condition keyword to the feature it compares. The milli flag has to match the unit the
// feature is compared in, because the parsed threshold goes into the condition with no unit
// attached.
struct FeatureWord {
  std::string_view word;
  Feature feature;
  bool milli;  // read with the thousandths reader
};
// parse_keyword() searches this table for words it has not handled itself. A dotted name is one
// entry because it is compared with the text of a single Ident token.
constexpr FeatureWord FEATURES[] = {
    {"filesize", Feature::FileSize, false},
    {"entropy", Feature::Entropy, true},
    {"pe.sections", Feature::PeSections, false},
    {"pe.overlay", Feature::PeOverlay, false},
    {"pe.anomalies", Feature::PeAnomalies, false},
    {"pe.max_section_entropy", Feature::PeMaxSectionEntropy, true},
    {"pe.max_exec_entropy", Feature::PeMaxExecEntropy, true},
};

// Formats a file-type mask for the rule's meta list, so 26 becomes "0x1a". A 32-bit value needs at
// most 8 hex digits, so the 16-byte buffer cannot run out and the error code can be ignored.
std::string hex_lower(std::uint32_t v) {
  char buf[16];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  (void)ec;
  return "0x" + std::string(buf, end);
}

// "{}.{:03}" of a value in thousandths.
std::string milli_text(std::uint64_t v) {
  std::string frac = std::to_string(v % THOUSAND);
  // Pads the remainder to three digits: 1007 gives "7", then "007", and so "1.007". The remainder
  // is below 1000, so it has at most three digits and the subtraction cannot wrap.
  frac.insert(0, 3 - frac.size(), '0');
  return std::to_string(v / THOUSAND) + "." + frac;
}

// A decimal number 0..255 with an optional leading "+", nothing else.
std::optional<std::uint8_t> parse_severity(std::string_view text) {
  const std::optional<std::uint64_t> value = parse_unsigned(text);
  if (!value || *value > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// Tells whether a number was spelled with decimal digits only, which the token's value no longer
// shows. Empty text is refused, as it would otherwise pass the loop untested.
bool all_digits(ByteView text) {
  if (text.empty()) return false;
  for (const std::uint8_t b : text) {
    if (b < '0' || b > '9') return false;
  }
  return true;
}

}  // namespace

// The first token is read before the parser exists, so current_ holds a real token from the start.
// The lexer is then copied in with its position already past that token.
Result<Parser> Parser::create(ByteView src) {
  Lexer lexer(src);
  KAVEX_TRY_ASSIGN(auto first, lexer.next_token());
  return Parser(lexer, std::move(first));
}

// Uses the line of the current token. A caller that has already taken the offending token with
// advance() therefore reports the line of the token after it, which differs when the two stand on
// separate lines.
Error Parser::syntax(std::string message) const {
  return Error::rule_syntax(current_.line, std::move(message));
}

Error Parser::too_deep() const {
  return syntax("condition nests deeper than " + std::to_string(MAX_CONDITION_DEPTH) + " levels");
}

// The next token is lexed first, so when that fails the error returns with current_ and the
// previous range unchanged. The range must be saved before current_ is overwritten;
// parse_filetype_list() needs it to get back to the source spelling of the token just taken.
Result<Token> Parser::advance() {
  KAVEX_TRY_ASSIGN(auto next, lexer_.next_token());
  prev_start_ = current_.start;
  prev_end_ = current_.end;
  Token taken = std::move(current_.token);
  current_ = std::move(next);
  return taken;
}

// Tests before it advances, so on a mismatch the wrong token stays current and the error carries
// that token's own line.
Result<void> Parser::expect_keyword(std::string_view word) {
  if (!current().is_ident(word)) {
    return syntax("expected '" + std::string(word) + "', found " + current().fmt());
  }
  KAVEX_TRY(advance());
  return {};
}

Result<void> Parser::expect_punct(char c) {
  if (!current().is_punct(c)) {
    return syntax("expected '" + byte_char_text(static_cast<std::uint8_t>(c)) + "', found " +
                  current().fmt());
  }
  KAVEX_TRY(advance());
  return {};
}

// Empty text, or text with nothing but space and comments, gives an empty list. Each pass either
// consumes a whole rule or returns an error, so the loop cannot stall.
Result<std::vector<Rule>> Parser::parse_rules() {
  std::vector<Rule> rules;
  while (current().kind() != Token::Kind::Eof) {
    KAVEX_TRY_ASSIGN(auto rule, parse_rule());
    rules.push_back(std::move(rule));
  }
  return rules;
}

Result<Rule> Parser::parse_rule() {
  Rule rule;
  // Taken before anything is consumed, so it is the line of the "rule" keyword; the
  // undefined-string error below relies on it.
  rule.line = line();
  KAVEX_TRY(expect_keyword("rule"));
  KAVEX_TRY_ASSIGN(auto name, advance());
  if (name.kind() != Token::Kind::Ident) {
    return syntax("expected a rule name, found " + name.fmt());
  }
  rule.name = name.text();
  KAVEX_TRY(expect_punct('{'));

  // The sections have a fixed order: meta, then strings, then condition. The first two may be left
  // out, but a meta section after strings fails at the "condition" check.
  if (current().is_ident("meta")) {
    KAVEX_TRY(advance());
    KAVEX_TRY(expect_punct(':'));
    KAVEX_TRY(parse_meta(rule));
  }
  if (current().is_ident("strings")) {
    KAVEX_TRY(advance());
    KAVEX_TRY(expect_punct(':'));
    KAVEX_TRY(parse_strings(rule));
  }
  KAVEX_TRY(expect_keyword("condition"));
  KAVEX_TRY(expect_punct(':'));
  KAVEX_TRY_ASSIGN(rule.condition, parse_or());
  KAVEX_TRY(expect_punct('}'));

  // References are checked once the whole rule is read. The set holds views into rule.strings, so
  // that vector must not change while the set is in use.
  std::unordered_set<std::string_view> defined;
  for (const auto& s : rule.strings) defined.insert(s.name);
  std::vector<std::string> refs;
  rule.condition.collect_string_refs(refs);
  for (const auto& ref : refs) {
    if (!defined.contains(ref)) {
      // Built without syntax(), because the closing brace is consumed by now and the current token
      // may belong to the next rule.
      return Error::rule_syntax(rule.line,
                                "rule " + rule.name + " references undefined string $" + ref);
    }
  }
  return rule;
}

Result<void> Parser::parse_meta(Rule& rule) {
  // The section has no end mark of its own, so the words "strings" and "condition" stop it and
  // cannot serve as meta keys. Any token that is not an identifier stops it too and is left for
  // parse_rule() to judge.
  while (current().kind() == Token::Kind::Ident && !current().is_ident("strings") &&
         !current().is_ident("condition")) {
    KAVEX_TRY_ASSIGN(auto key_token, advance());
    std::string key = key_token.text();
    KAVEX_TRY(expect_punct('='));
    // Handled before the general value is read, since a file-type list can span several tokens.
    // The meta entry keeps the combined mask in hex, not the words as written. A repeated key
    // replaces rule.filetype but adds another meta entry.
    if (key == "filetype") {
      KAVEX_TRY_ASSIGN(rule.filetype, parse_filetype_list());
      rule.meta.emplace_back(std::move(key), hex_lower(rule.filetype));
      continue;
    }
    KAVEX_TRY_ASSIGN(auto value_token, advance());
    std::string value;
    switch (value_token.kind()) {
      case Token::Kind::Ident:
        value = value_token.text();
        break;
      case Token::Kind::Str:
        value = utf8_lossy(as_text(value_token.bytes()));
        break;
      case Token::Kind::Num:
        value = std::to_string(value_token.number());
        break;
      case Token::Kind::Milli:
        value = milli_text(value_token.number());
        break;
      default:
        return syntax("expected a meta value, found " + value_token.fmt());
    }
    // Works on the value's text, so 80 and "80" are both accepted. 256 is out of range, and 1.5
    // has become "1.500" by now, which is not a whole number.
    if (key == "severity") {
      const auto severity = parse_severity(value);
      if (!severity) return syntax("severity must be 0-255");
      rule.severity = *severity;
    } else if (key == "confidence") {
      if (value == "high") {
        rule.confidence = Confidence::High;
      } else if (value == "low") {
        rule.confidence = Confidence::Low;
      } else {
        return syntax("confidence must be 'high' or 'low'");
      }
    }
    rule.meta.emplace_back(std::move(key), std::move(value));
  }
  return {};
}

// Reads one or more words separated by commas and joins their bits with "or", so naming a type
// twice changes nothing. A trailing comma is an error, because an item must follow it.
Result<std::uint32_t> Parser::parse_filetype_list() {
  std::uint32_t mask = 0;
  // Each pass takes one item; the list ends at the first item not followed by ",".
  while (true) {
    KAVEX_TRY_ASSIGN(auto item, advance());
    std::string word;
    if (item.kind() == Token::Kind::Ident) {
      // The digits are a view of the source text, not the token's value, so leading zeros survive.
      // The view is taken before the next advance() moves the previous range. For "7z" at offset
      // 10 the number covers 10 to 11 and z starts at 11, so they join; in "7 z" the identifier
      // starts at 12 and the number is refused.
      word = item.text();
    } else if (const auto digits = lexer_.source().subspan(prev_start_, prev_end_ - prev_start_);
               item.kind() == Token::Kind::Num && current().kind() == Token::Kind::Ident &&
               current_.start == prev_end_ && all_digits(digits)) {
      // The lexer reads "7z" as the number 7 and the identifier z; written without a
      // gap, the two form one file-type word.
      KAVEX_TRY_ASSIGN(auto rest, advance());
      word = std::string(as_text(digits)) + rest.text();
    } else {
      return syntax("expected a file type, found " + item.fmt());
    }
    const auto bits = filetype::from_keyword(word);
    if (!bits) return syntax("unknown file type '" + word + "'");
    mask |= *bits;
    if (!current().is_punct(',')) return mask;
    KAVEX_TRY(advance());
  }
}

Result<void> Parser::parse_strings(Rule& rule) {
  std::unordered_set<std::string> names;
  // Like the meta section, this one ends at the first token that cannot start an entry;
  // parse_rule() then demands "condition".
  while (current().kind() == Token::Kind::Var) {
    StringDef def;
    def.line = line();
    KAVEX_TRY_ASSIGN(auto name, advance());
    def.name = name.text();
    KAVEX_TRY(expect_punct('='));
    KAVEX_TRY_ASSIGN(auto body, advance());
    if (body.kind() == Token::Kind::Str) {
      if (body.bytes().empty()) return syntax("empty string literal cannot be a signature");
      def.body.value = StringBody::Text{body.bytes()};
    } else if (body.kind() == Token::Kind::Hex) {
      const auto& mask = body.mask();
      // Both flags start true and each mask byte can only clear them. Masks FF FF leave all_exact,
      // 00 00 leave all_free, and FF 00 or a half-free 0F clear both.
      bool all_free = true;
      bool all_exact = true;
      for (const std::uint8_t m : mask) {
        all_free = all_free && m == HEX_MASK_FREE;
        all_exact = all_exact && m == HEX_MASK_EXACT;
      }
      if (all_free) return syntax("hex block is entirely wildcards");
      // A hex block without wildcards is stored as plain text bytes, which is also what lets it
      // take "nocase" below.
      if (all_exact) {
        def.body.value = StringBody::Text{body.bytes()};
      } else {
        def.body.value = StringBody::Hex{body.bytes(), mask};
      }
    } else {
      return syntax("expected a string or hex block, found " + body.fmt());
    }
    // A loop, so a repeated "nocase" is accepted and has no further effect.
    while (current().is_ident("nocase")) {
      KAVEX_TRY(advance());
      def.nocase = true;
    }
    if (def.nocase && def.body.is_hex()) {
      return syntax("'nocase' cannot be combined with a wildcarded hex block");
    }
    // The set keeps its own copy of the name, since def is moved into the rule right after.
    if (!names.insert(def.name).second) {
      return syntax("duplicate string identifier $" + def.name);
    }
    rule.strings.push_back(std::move(def));
  }
  return {};
}

// Both operands come from parse_and(), so "$a or $b and $c" groups as $a or ($b and $c). Chains
// are read by looping, so a long row of "or" does not deepen the parser's recursion.
Result<Condition> Parser::parse_or() {
  KAVEX_TRY_ASSIGN(auto left, parse_and());
  while (current().is_ident("or")) {
    KAVEX_TRY(advance());
    KAVEX_TRY_ASSIGN(auto right, parse_and());
    left = make_or(std::move(left), std::move(right));
  }
  return left;
}

Result<Condition> Parser::parse_and() {
  KAVEX_TRY_ASSIGN(auto left, parse_unary());
  while (current().is_ident("and")) {
    KAVEX_TRY(advance());
    KAVEX_TRY_ASSIGN(auto right, parse_unary());
    left = make_and(std::move(left), std::move(right));
  }
  return left;
}

Result<Condition> Parser::parse_unary() {
  // The operand is another unary, not a full condition, so "not $a and $b" means (not $a) and $b.
  if (!current().is_ident("not")) return parse_primary();
  // Checked before "not" is consumed, so the error carries the line of the "not" that went too
  // deep.
  if (depth_ >= MAX_CONDITION_DEPTH) return too_deep();
  KAVEX_TRY(advance());
  ++depth_;
  // The result is kept and tested only after depth_ is lowered. An early return here would leave
  // the counter raised.
  auto inner = parse_unary();
  --depth_;
  if (!inner) return std::move(inner).error();
  return make_not(std::move(*inner));
}

Result<Condition> Parser::parse_primary() {
  // Only looks at the token and consumes nothing, because each helper expects its starting token
  // to be current still.
  switch (current().kind()) {
    case Token::Kind::Punct:
      if (current().is_punct('(')) return parse_parenthesized();
      break;
    case Token::Kind::Var:
      return parse_string_test();
    case Token::Kind::Count:
      return parse_count_test();
    case Token::Kind::Num:
      return parse_count_of_them();
    case Token::Kind::Ident:
      return parse_keyword();
    default:
      break;
  }
  return syntax("unexpected token " + current().fmt() + " in condition");
}

// "(" condition ")".
Result<Condition> Parser::parse_parenthesized() {
  if (depth_ >= MAX_CONDITION_DEPTH) return too_deep();
  KAVEX_TRY(advance());
  ++depth_;
  // Starts again at the lowest precedence, which is how parentheses override the grouping. As in
  // parse_unary(), depth_ is restored before the result is tested.
  auto inner = parse_or();
  --depth_;
  if (!inner) return std::move(inner).error();
  KAVEX_TRY(expect_punct(')'));
  return std::move(*inner);
}

// "$a", "$a at N", "$a at entrypoint [+|- N]" or "$a in (lo..hi)".
Result<Condition> Parser::parse_string_test() {
  KAVEX_TRY_ASSIGN(auto var, advance());
  std::string name = var.text();
  // "at" and "in" are ordinary identifiers that gain their meaning only after a string name.
  // Without either, the test is a plain match and the current token is left for the caller.
  if (current().is_ident("at")) {
    KAVEX_TRY(advance());
    if (current().is_ident("entrypoint")) return parse_entry_offset(std::move(name));
    KAVEX_TRY_ASSIGN(auto offset, expect_size());
    return Condition(Condition::At{std::move(name), offset});
  }
  if (current().is_ident("in")) return parse_range(std::move(name));
  return Condition(Condition::Match{std::move(name)});
}

// "entrypoint" with an optional "+ N" or "- N"; a negative distance wraps like the offsets
// it is added to.
Result<Condition> Parser::parse_entry_offset(std::string name) {
  KAVEX_TRY(advance());
  std::int64_t delta = 0;
  if (current().is_punct('+')) {
    KAVEX_TRY(advance());
    KAVEX_TRY_ASSIGN(auto n, expect_size());
    delta = static_cast<std::int64_t>(n);
  } else if (current().is_punct('-')) {
    KAVEX_TRY(advance());
    KAVEX_TRY_ASSIGN(auto n, expect_size());
    // Subtracting in unsigned arithmetic is defined for every n. With n = 16 it gives 2^64 - 16,
    // which the cast turns into -16.
    delta = static_cast<std::int64_t>(std::uint64_t{0} - n);
  }
  return Condition(Condition::AtEntry{std::move(name), delta});
}

// "in (lo..hi)", with "in" current.
Result<Condition> Parser::parse_range(std::string name) {
  KAVEX_TRY(advance());
  KAVEX_TRY(expect_punct('('));
  KAVEX_TRY_ASSIGN(auto lo, expect_size());
  // ".." is a token kind of its own and not a Punct, so expect_punct() cannot read it.
  if (current().kind() != Token::Kind::DotDot) return syntax("expected '..' in a range");
  KAVEX_TRY(advance());
  KAVEX_TRY_ASSIGN(auto hi, expect_size());
  KAVEX_TRY(expect_punct(')'));
  // Equal ends pass, so (5..5) is accepted while (6..5) is refused.
  if (hi < lo) return syntax("range end is before its start");
  return Condition(Condition::InRange{std::move(name), lo, hi});
}

// "#a" compared with a number.
Result<Condition> Parser::parse_count_test() {
  KAVEX_TRY_ASSIGN(auto count, advance());
  KAVEX_TRY_ASSIGN(auto op, parse_cmp_op());
  KAVEX_TRY_ASSIGN(auto value, expect_size());
  return Condition(Condition::Count{count.text(), op, value});
}

// "N of them".
Result<Condition> Parser::parse_count_of_them() {
  // parse_primary() comes here only for a Num token, so number() is a whole count; "1.5 of them"
  // is refused there as an unexpected token.
  KAVEX_TRY_ASSIGN(auto n, advance());
  KAVEX_TRY(expect_keyword("of"));
  KAVEX_TRY(expect_keyword("them"));
  return Condition(Condition::Of{OfKind::AtLeast, n.number()});
}

// A keyword: "any of them", "all of them", a PE test, a feature compared with a number or
// "pe.imports(...)".
Result<Condition> Parser::parse_keyword() {
  // Tested before the keyword is taken, because parse_imports() consumes it itself.
  if (current().is_ident("pe.imports")) return parse_imports();
  KAVEX_TRY_ASSIGN(auto ident, advance());
  const std::string& word = ident.text();
  if (word == "any" || word == "all") {
    KAVEX_TRY(expect_keyword("of"));
    KAVEX_TRY(expect_keyword("them"));
    // The count is 0 here because the kind alone carries the meaning; only AtLeast is given a
    // number from the rule.
    return Condition(Condition::Of{word == "any" ? OfKind::Any : OfKind::All, 0});
  }
  // "true" has no condition of its own and becomes filesize >= 0, which holds for every unsigned
  // size.
  if (word == "true") return Condition(Condition::Compare{Feature::FileSize, CmpOp::Ge, 0});
  if (word == "is_pe" || word == "pe.is_pe") return Condition(Condition::IsPe{});
  if (word == "pe.is_dll") return Condition(Condition::IsDll{});
  if (word == "pe.has_tls") return Condition(Condition::HasTls{});
  for (const auto& f : FEATURES) {
    if (word != f.word) continue;
    KAVEX_TRY_ASSIGN(auto op, parse_cmp_op());
    // The table picks the unit: "entropy > 7.2" stores 7200, while "filesize > 1.5" stores 1.
    KAVEX_TRY_ASSIGN(auto value, f.milli ? expect_milli() : expect_size());
    return Condition(Condition::Compare{f.feature, op, value});
  }
  return syntax("unknown keyword '" + word + "' in condition");
}

// pe.imports("name"): the name is matched lower-cased.
Result<Condition> Parser::parse_imports() {
  KAVEX_TRY(advance());
  KAVEX_TRY(expect_punct('('));
  KAVEX_TRY_ASSIGN(auto arg, advance());
  if (arg.kind() != Token::Kind::Str) {
    return syntax("pe.imports expects a string, found " + arg.fmt());
  }
  // Lossy decoding leaves valid UTF-8, which always lower-cases.
  std::string name = utf8_lossy(as_text(arg.bytes()));
  name = utf8_to_lower(name).value_or(name);
  KAVEX_TRY(expect_punct(')'));
  return Condition(Condition::Imports{std::move(name)});
}

Result<CmpOp> Parser::parse_cmp_op() {
  CmpOp op;
  // This refers to the parser's current token, which advance() replaces, so the operator is
  // settled and any message built before that call.
  const Token& t = current();
  if (t.is_punct('<')) {
    op = CmpOp::Lt;
  } else if (t.kind() == Token::Kind::Le) {
    op = CmpOp::Le;
  } else if (t.is_punct('>')) {
    op = CmpOp::Gt;
  } else if (t.kind() == Token::Kind::Ge) {
    // A single "=" is read as equality too, just like "==".
    op = CmpOp::Ge;
  } else if (t.kind() == Token::Kind::EqEq || t.is_punct('=')) {
    op = CmpOp::Eq;
  } else {
    return syntax("expected a comparison operator, found " + t.fmt());
  }
  KAVEX_TRY(advance());
  return op;
}

// Fractions are cut off, not rounded: 2.999 arrives as 2999 thousandths and yields 2.
Result<std::uint64_t> Parser::expect_size() {
  KAVEX_TRY_ASSIGN(auto t, advance());
  if (t.kind() == Token::Kind::Num) return t.number();
  if (t.kind() == Token::Kind::Milli) return t.number() / THOUSAND;
  return syntax("expected a number, found " + t.fmt());
}

Result<std::uint64_t> Parser::expect_milli() {
  KAVEX_TRY_ASSIGN(auto t, advance());
  if (t.kind() == Token::Kind::Milli) return t.number();
  if (t.kind() == Token::Kind::Num) {
    // Tested before the multiplication, which would otherwise wrap silently and store a much
    // smaller threshold.
    if (t.number() > MAX_WHOLE_AS_MILLI) return syntax("number out of range");
    return t.number() * THOUSAND;
  }
  return syntax("expected a number, found " + t.fmt());
}

// The entry point for callers. The parser is local, so the text is borrowed only until this
// returns. An error in any rule fails the whole call, and rules read before it are dropped.
Result<std::vector<Rule>> parse(ByteView text) {
  KAVEX_TRY_ASSIGN(auto parser, Parser::create(text));
  return parser.parse_rules();
}

}  // namespace kavex::rules
