#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.hpp"

namespace kavex::cli {
namespace {

constexpr std::string_view DB_ONLY[] = {"db", "skip", "max-size"};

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
  EXPECT_FALSE(p.flag("skip"));
}

TEST(ParseArgsTest, Numbers) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> expected;  // none: an error
  };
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
      {"18446744073709551616", std::nullopt},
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
  EXPECT_EQ(*parse_ok({}).number("max-size"), std::nullopt);
}

TEST(HelpersTest, MessagesAndClock) {
  EXPECT_EQ(path_error_message("a/b.kavex", Error::io_errno(2)),
            "a/b.kavex: No such file or directory (os error 2)");
  EXPECT_EQ(error_message(Error::limit("x")), "limit reached: x");
  const auto now = unix_now();
  EXPECT_GT(now, 1'700'000'000u);
}

}  // namespace
}  // namespace kavex::cli
