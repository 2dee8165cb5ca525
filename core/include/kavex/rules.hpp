// Rules: the rule language. rules::parse reads rule text (bytes, not necessarily UTF-8)
// into one Rule per "rule" block, with its meta entries, strings and Condition tree, or
// stops at the first error with a RuleSyntax error and its line. The parse borrows the
// text; the Rules it returns own everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"

namespace kavex::rules {

// Parentheses and "not" may nest this deep in a condition; one more level is an error, so
// hostile rule text cannot exhaust the parser's stack.
inline constexpr std::uint32_t MAX_CONDITION_DEPTH = 256;
// A rule's severity when its meta section does not give one.
inline constexpr std::uint8_t DEFAULT_SEVERITY = 5;

// Comparison operators; the values are stored in compiled conditions.
enum class CmpOp : std::uint8_t { Lt = 0, Le = 1, Gt = 2, Ge = 3, Eq = 4 };
// The forms "any of them", "all of them" and "N of them".
enum class OfKind : std::uint8_t { Any = 0, All = 1, AtLeast = 2 };
// Numbers about a file that a condition can compare; the values index the compiler's
// opcode table.
enum class Feature : std::uint8_t {
  FileSize = 0,             // whole bytes
  Entropy = 1,              // thousandths of a bit per byte
  PeSections = 2,           // a count
  PeOverlay = 3,            // bytes of overlay
  PeAnomalies = 4,          // a count of PE parser notes
  PeMaxSectionEntropy = 5,  // thousandths
  PeMaxExecEntropy = 6,     // thousandths
};

// A rule's condition tree. Inner nodes own their operands. Chains of "and" and "or" fold
// to the left and may be as deep as the chain is long, so destruction and the walks below
// use an explicit work list instead of recursion.
struct Condition {
  struct Match {
    std::string name;
  };
  struct At {
    std::string name;
    std::uint64_t offset = 0;
  };
  struct AtEntry {
    std::string name;
    std::int64_t delta = 0;
  };
  struct InRange {
    std::string name;
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
  };
  struct Count {
    std::string name;
    CmpOp op = CmpOp::Eq;
    std::uint64_t value = 0;
  };
  struct Of {
    OfKind kind = OfKind::Any;
    std::uint64_t n = 0;  // OfKind::AtLeast only
  };
  struct Compare {
    Feature feature = Feature::FileSize;
    CmpOp op = CmpOp::Ge;
    std::uint64_t value = 0;
  };
  struct IsPe {};
  struct IsDll {};
  struct HasTls {};
  struct Imports {
    std::string name;  // lower case
  };
  struct And {
    std::unique_ptr<Condition> left;
    std::unique_ptr<Condition> right;
  };
  struct Or {
    std::unique_ptr<Condition> left;
    std::unique_ptr<Condition> right;
  };
  struct Not {
    std::unique_ptr<Condition> inner;
  };

  using Node = std::variant<Match, At, AtEntry, InRange, Count, Of, Compare, IsPe, IsDll, HasTls,
                            Imports, And, Or, Not>;

  Condition() = default;
  // clang-format off
  template <class N>
    requires(!std::is_same_v<std::remove_cvref_t<N>, Condition> &&
             std::is_constructible_v<Node, N &&>)
  Condition(N&& n) : node(std::forward<N>(n)) {}
  // clang-format on
  Condition(Condition&&) noexcept = default;
  Condition& operator=(Condition&&) noexcept = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  ~Condition();

  // Appends every string name the tree mentions, left operand before right, as often as
  // it occurs. "of them" forms name no string.
  void collect_string_refs(std::vector<std::string>& out) const;

  // A compact form for tests and diagnostics: Or(Match a, And(Match b, Not(Match c))).
  std::string fmt() const;

  Node node;
};

inline Condition make_and(Condition l, Condition r) {
  return Condition::And{std::make_unique<Condition>(std::move(l)),
                        std::make_unique<Condition>(std::move(r))};
}
inline Condition make_or(Condition l, Condition r) {
  return Condition::Or{std::make_unique<Condition>(std::move(l)),
                       std::make_unique<Condition>(std::move(r))};
}
inline Condition make_not(Condition c) {
  return Condition::Not{std::make_unique<Condition>(std::move(c))};
}

// A string's pattern: plain bytes, or bytes with a mask when at least one nibble is free.
struct StringBody {
  struct Text {
    Bytes bytes;
    bool operator==(const Text&) const = default;
  };
  struct Hex {
    Bytes bytes;
    Bytes mask;
    bool operator==(const Hex&) const = default;
  };
  std::variant<Text, Hex> value;

  bool is_hex() const { return std::holds_alternative<Hex>(value); }
  const Bytes& bytes() const {
    return is_hex() ? std::get<Hex>(value).bytes : std::get<Text>(value).bytes;
  }
  bool operator==(const StringBody&) const = default;
};

struct StringDef {
  std::string name;  // without the "$"
  StringBody body;
  std::uint64_t line = 0;  // the line of the "$" name
  bool nocase = false;     // ASCII letters match in either case
};

enum class Confidence : std::uint8_t { Low = 0, High = 1 };

struct Rule {
  std::string name;
  std::vector<StringDef> strings;
  // Every meta entry in source order; "filetype" holds its mask as "0x.." text.
  std::vector<std::pair<std::string, std::string>> meta;
  Condition condition;
  std::uint64_t line = 0;      // the line of the "rule" keyword
  std::uint32_t filetype = 0;  // FileType bits; 0 is any type
  Confidence confidence = Confidence::Low;
  std::uint8_t severity = DEFAULT_SEVERITY;
};

// Parses one rule text into its rules (none for a text without a rule) or the first error.
Result<std::vector<Rule>> parse(ByteView text);
inline Result<std::vector<Rule>> parse(std::string_view text) { return parse(as_bytes(text)); }

}  // namespace kavex::rules
