/*
 * Checks how a command's words are split into flags, valued options, positionals and unknown
 * words, and how typed lookups read the result. A table of option definitions tells parse_args
 * which options consume the following word; value(), values(), flag() and number() then query the
 * ParsedArgs it returns. A misspelt option does not fail the parse but is collected for a warning,
 * while a malformed number becomes an error at lookup. The remaining tests hold the usage text to
 * the option tables and check message wording and the escaping of warnings.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.hpp"

namespace kavex::cli {
namespace {

// json has no entry here, yet a bare --json still lands in the flags and --json=1 in the options.
constexpr OptionDef DB_ONLY_OPTIONS[] = {
    {"db", VALUE, "<file>", ""}, {"skip", VALUE, "<path>", ""}, {"max-size", VALUE, "<n>", ""}};
constexpr OptionTable DB_ONLY{"test", DB_ONLY_OPTIONS};

// EXPECT does not stop the test on a failed parse, so an empty ParsedArgs is returned for the
// caller to go on with.
ParsedArgs parse_ok(const std::vector<std::string>& words) {
  auto r = parse_args(words, DB_ONLY);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : ParsedArgs{};
}

TEST(ParseArgsTest, OptionForms) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> positionals;
    std::set<std::string> flags;
  };
  // db takes a value, so it consumes the next word even when that is --json. The split is at the
  // first '=': --a=b=c gives a and b=c. A lone -- is a flag with an empty name, and words with
  // fewer than two leading dashes are positionals. Repeated flags collapse in the set, while
  // repeated options stay as separate pairs in order.
  const Case cases[] = {
      {{"--db=x"}, {{"db", "x"}}, {}, {}},
      {{"--db", "x"}, {{"db", "x"}}, {}, {}},
      {{"--db", "--json"}, {{"db", "--json"}}, {}, {}},
      {{"--db="}, {{"db", ""}}, {}, {}},
      {{"--json=1"}, {{"json", "1"}}, {}, {}},
      {{"--a=b=c"}, {{"a", "b=c"}}, {}, {}},
      {{"--=x"}, {{"", "x"}}, {}, {}},
      {{"--"}, {}, {}, {""}},
      {{"--json", "--json", "-x", "-", "", "path"}, {}, {"-x", "-", "", "path"}, {"json"}},
      {{"a", "--skip", "s1", "b", "--skip=s2"}, {{"skip", "s1"}, {"skip", "s2"}}, {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ParsedArgs p = parse_ok(c.words);
    EXPECT_EQ(p.options, c.options);
    EXPECT_EQ(p.positionals, c.positionals);
    EXPECT_EQ(p.flags, c.flags);
  }
}

TEST(ParseArgsTest, ValueOptionAsLastWordFails) {
  const std::vector<std::string> words = {"x", "--db"};
  auto r = parse_args(words, DB_ONLY);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "--db needs a value");
}

TEST(ParseArgsTest, LastOccurrenceWinsAndListsKeepOrder) {
  const ParsedArgs p = parse_ok({"--max-size", "5", "--skip", "a", "--max-size", "7", "--skip=b"});
  EXPECT_EQ(p.value("max-size"), "7");
  EXPECT_EQ(p.values("skip"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_FALSE(p.value("db").has_value());
  EXPECT_TRUE(p.values("db").empty());
  // skip was given, but with values, and those are kept apart from the flags.
  EXPECT_FALSE(p.flag("skip"));
}

TEST(ParseArgsTest, Numbers) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> expected;  // none: an error
  };
  // Underscores are dropped and one leading plus is accepted, but a digit must remain, so "_" and
  // "+" fail. The last case is both too long for 64 bits and malformed; the stray x makes it no
  // number rather than one too large.
  const Case cases[] = {
      {"1_048_576", 1048576},
      {"+5", 5},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"", std::nullopt},
      {"_", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"18446744073709551616x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const ParsedArgs p = parse_ok({"--max-size=" + c.value});
    const auto n = p.number("max-size");
    if (c.expected) {
      ASSERT_TRUE(n.has_value()) << n.error().to_string();
      EXPECT_EQ(*n, c.expected);
    } else {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().to_string(), "--max-size expects a number, got " + c.value);
    }
  }
  // An absent option is a success holding an empty optional, unlike an empty value, which is an
  // error.
  EXPECT_EQ(*parse_ok({}).number("max-size"), std::nullopt);
}

// A number too large for 64 bits was reported as "expects a number", which sends the user
// looking for a typo in digits that are all correct.
TEST(ParseArgsTest, RegressionNumberTooLargeWasCalledNoNumber) {
  for (const std::string value : {"18446744073709551616", "+99_999_999_999_999_999_999"}) {
    SCOPED_TRACE(value);
    const auto n = parse_ok({"--max-size", value}).number("max-size");
    ASSERT_FALSE(n.has_value());
    // The message repeats the value as typed, with its plus sign and underscores.
    EXPECT_EQ(n.error().to_string(),
              "--max-size is too large: " + value + " (at most 18446744073709551615)");
  }
}

// Misspelt options were dropped without a word. They are still ignored, but each one the
// table does not know is listed, in order, and so is a flag given a value (which is never
// read as the flag).
TEST(ParseArgsTest, RegressionUnknownOptionsWereDroppedSilently) {
  static constexpr OptionDef defs[] = {{"db", VALUE, "<file>", ""}, {"json", FLAG, "", ""}};
  const OptionTable table{"scan", defs};
  // --database is unknown and so consumes nothing, which leaves z.kdb a positional. The lone --
  // does not end the options: --jsn=2 after it is still examined and listed.
  const std::vector<std::string> words = {"--jsn",    "a",      "--db",   "x.kdb",
                                          "--json=1", "--json", "--db=y", "--database",
                                          "z.kdb",    "--",     "--jsn=2"};
  const Result<ParsedArgs> p = parse_args(words, table);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->unknown,
            (std::vector<std::string>{"--jsn", "--json=1", "--database", "--", "--jsn=2"}));
  EXPECT_EQ(p->positionals, (std::vector<std::string>{"a", "z.kdb"}));
  EXPECT_EQ(p->value("db"), "y");
  EXPECT_TRUE(p->flag("json"));
  EXPECT_EQ(unknown_option_warning(table, "--jsn"),
            "scan has no option --jsn; it is ignored (see `kavex help`)");
  EXPECT_EQ(unknown_option_warning(table, "--json=1"),
            "--json takes no value; --json=1 is ignored");
}

// Every option a command reads is in its table, so none is warned about, and the usage text
// lists every table's options.
TEST(OptionTablesTest, UsageListsEveryOptionOfEveryCommand) {
  const std::string usage = usage_text();
  for (const OptionTable* table :
       {&SCAN_OPTIONS, &UPDATE_OPTIONS, &DB_BUILD_OPTIONS, &PUBLISH_OPTIONS, &KEYGEN_OPTIONS,
        &QUARANTINE_OPTIONS, &MFT_OPTIONS}) {
    SCOPED_TRACE(std::string(table->command));
    ASSERT_FALSE(table->options.empty());
    for (const OptionDef& option : table->options) {
      // The leading line break and indent require the option to start its own line, and the space
      // added in the search stops a name from matching a longer one that begins with it.
      std::string shown = "\n  --" + std::string(option.name);
      if (option.takes_value) shown += " " + std::string(option.placeholder);
      EXPECT_NE(usage.find(shown + " "), std::string::npos) << option.name;
    }
  }
  for (const std::string_view section : {"DB BUILD OPTIONS", "PUBLISH OPTIONS", "KEYGEN OPTIONS",
                                         "QUARANTINE OPTIONS", "MFT OPTIONS"}) {
    EXPECT_NE(usage.find(section), std::string::npos) << section;
  }
}

TEST(HelpersTest, MessagesAndClock) {
  EXPECT_EQ(path_error_message("a/b.kavex", Error::io_errno(2)),
            "a/b.kavex: No such file or directory (os error 2)");
  EXPECT_EQ(error_message(Error::limit("x")), "limit reached: x");
  const auto now = unix_now();
  // A floor in Unix seconds: a zero clock fails, and the test needs no exact time.
  EXPECT_GT(now, 1'700'000'000u);
}

}  // namespace
}  // namespace kavex::cli

namespace kavex::cli {
namespace {

// The update printed its warning without escaping, so a folder name holding an escape
// sequence reached the terminal raw. Every warning goes through warn(), which escapes it.
TEST(HelpersTest, RegressionWarningsWerePrintedRaw) {
  ::testing::internal::CaptureStderr();
  // The escape, bell and newline must come out as visible text; a raw newline would let the folder
  // name start a line that looks like the program's own message.
  warn("flushing the folder /srv/\x1b]0;owned\x07\nkavex: fake failed");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kavex: warning: flushing the folder /srv/\\x1b]0;owned\\x07\\nkavex: fake failed\n");
}

}  // namespace
}  // namespace kavex::cli
