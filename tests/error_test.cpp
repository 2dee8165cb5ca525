/*
 * Pins the text, kind and numbers of errors built by the Error factories, then the macros that
 * carry an Error out of a function returning Result. The full text puts a prefix chosen by kind
 * before the message, and the accessors give back the numbers the factory was handed. half,
 * quarter and check_even form a small call chain in which an odd number at either step ends up as
 * the caller's error.
 */
#include "kavex/error.hpp"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavex {
namespace {

TEST(ErrorTest, DisplayTextsOfEveryKind) {
  struct Case {
    Error error;
    Error::Kind kind;
    std::string text;
  };
  // Limit and Other get the same text here: one adds a prefix and the other adds none, so an Other
  // message has to make sense by itself.
  const Case cases[] = {
      {Error::io("unexpected end of file"), Error::Kind::Io, "io: unexpected end of file"},
      {Error::io_errno(ENOENT), Error::Kind::Io, "io: No such file or directory (os error 2)"},
      {Error::malformed_db("bad magic; not a kavex database"), Error::Kind::MalformedDb,
       "malformed signature database: bad magic; not a kavex database"},
      {Error::rule_syntax(7, "expected '{'"), Error::Kind::RuleSyntax,
       "rule syntax error on line 7: expected '{'"},
      {Error::automaton_budget(128, 536870912), Error::Kind::AutomatonBudget,
       "automaton needs 128 states, budget is 536870912; demote rare atoms to the side list"},
      {Error::trust("bad signature"), Error::Kind::Trust,
       "trust verification failed: bad signature"},
      {Error::limit("side list"), Error::Kind::Limit, "limit reached: side list"},
      {Error::other("side list"), Error::Kind::Other, "side list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(ErrorTest, IoErrorKeepsItsOperatingSystemCode) {
  const Error e = Error::io_errno(EACCES);
  EXPECT_EQ(e.os_code(), EACCES);
  EXPECT_EQ(e.message(), "Permission denied (os error 13)");
}

// An allocation failure is shown exactly like any I/O error of its text; only the flag
// tells it apart, and no other I/O error carries it.
TEST(ErrorTest, NoMemoryIsAnIoErrorThatSaysSo) {
  const Error e = Error::no_memory("not enough memory to scan this file");
  EXPECT_EQ(e.kind(), Error::Kind::Io);
  EXPECT_EQ(e.to_string(), Error::io("not enough memory to scan this file").to_string());
  EXPECT_EQ(e.os_code(), 0);
  EXPECT_TRUE(e.is_no_memory());
  EXPECT_FALSE(Error::io("not enough memory to scan this file").is_no_memory());
  // The flag comes from the no_memory factory and is not derived from the code, so even ENOMEM
  // leaves it unset.
  EXPECT_FALSE(Error::io_errno(ENOMEM).is_no_memory());
}

// Each number an error carries answers only for its own kind: an Io error's code is not a
// budget, a line is not a count of states.
TEST(ErrorTest, NumbersOfOneKindAreNotReadAsAnothers) {
  struct Case {
    Error error;
    std::uint64_t line;
    std::uint64_t needed;
    std::uint64_t budget;
    int os_code;
  };
  // Needed and budget differ, 128 against 4096, so swapping the two would show.
  const Case cases[] = {
      {Error::io_errno(EACCES), 0, 0, 0, EACCES},
      {Error::rule_syntax(7, "x"), 7, 0, 0, 0},
      {Error::automaton_budget(128, 4096), 0, 128, 4096, 0},
      {Error::other("x"), 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(c.error.line(), c.line);
    EXPECT_EQ(c.error.needed(), c.needed);
    EXPECT_EQ(c.error.budget(), c.budget);
    EXPECT_EQ(c.error.os_code(), c.os_code);
  }
}

TEST(ErrorTest, JsonErrorsWithoutAnExceptionReadLikeTheLibrarys) {
  const Error e = Error::json("parse error at byte 3: unexpected NUL byte");
  EXPECT_EQ(e.kind(), Error::Kind::Other);
  EXPECT_EQ(e.to_string(), "json: parse error at byte 3: unexpected NUL byte");
}

TEST(ErrorTest, JsonErrorBecomesOtherWithJsonPrefix) {
  try {
    const auto parsed = nlohmann::json::parse("{\"a\": }");
    (void)parsed;
    FAIL() << "parse accepted bad JSON";
  } catch (const nlohmann::json::exception& ex) {
    const Error e = Error::from_json(ex);
    EXPECT_EQ(e.kind(), Error::Kind::Other);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the library's own wording open.
    EXPECT_EQ(e.to_string().rfind("json: ", 0), 0u) << e.to_string();
  }
}

// Comparing with 0 rather than 1 also catches negative odd numbers, since -3 % 2 is -1.
Result<int> half(int v) {
  if (v % 2 != 0) return Error::other("odd: " + std::to_string(v));
  return v / 2;
}

// Each step leaves the function at once on failure, so the second half runs only on a good first
// result: 12 gives 6, then 3.
Result<int> quarter(int v) {
  KAVEX_TRY_ASSIGN(int h, half(v));
  KAVEX_TRY_ASSIGN(int q, half(h));
  return q;
}

// Drops the number and keeps only success or failure, which takes an error from Result<int> into
// Result<void>.
Result<void> check_even(int v) {
  KAVEX_TRY(half(v));
  return {};
}

TEST(ErrorTest, TryPassesTheFirstErrorUp) {
  EXPECT_EQ(*quarter(12), 3);
  // 6 halves to 3 and the second step rejects that, so the error names 3 and not the argument.
  const auto r = quarter(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "odd: 3");
  EXPECT_TRUE(check_even(4).has_value());
  EXPECT_EQ(check_even(5).error().to_string(), "odd: 5");
}

}  // namespace
}  // namespace kavex
