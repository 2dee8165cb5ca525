/*
 * Checks the SHA-256 and MD5 list readers and the single-digest parsers against literal text and
 * expected results. The list tests pass a whole text and a default name, then compare the entries
 * kept and the count of skipped lines. The SHA-256 line table flattens its result to one string,
 * so a case is a text and a string. The parser tests take one digest with white space around it
 * and expect no value for other input.
 */
#include "kavex/hashlist.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavex {
namespace {

// Lower case is the form to_hex gives, so its output can be compared with this constant directly.
const std::string SHA_HEX = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string SHA_HEX_UPPER =
    "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
const std::string MD5_HEX = "098f6bcd4621d373cade4e832627b4f6";

// "hex name" per entry, then "skipped N".
std::string summary(const compile::Sha256List& list) {
  // Just the first eight hex digits are shown, which keeps the table readable; the full digest is
  // compared in Sha256ListKeepsDigestsAndDuplicates.
  std::string out;
  for (const auto& e : list.entries) out += to_hex(e.sha256).substr(0, 8) + " " + e.name + "; ";
  return out + "skipped " + std::to_string(list.skipped);
}

TEST(HashlistTest, Sha256ListLines) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A line counts as skipped when it holds text that does not start with a digest; blank,
  // separator-only and comment lines do not count. In ",#" plus a digest the comma comes before
  // the "#", so the line is no comment and is counted.
  const Case cases[] = {
      {SHA_HEX, "9f86d081 Default; skipped 0"},
      {SHA_HEX_UPPER + "\n", "9f86d081 Default; skipped 0"},
      {SHA_HEX + ",Trojan.A", "9f86d081 Trojan.A; skipped 0"},
      {SHA_HEX + "   Trojan.B", "9f86d081 Trojan.B; skipped 0"},
      {SHA_HEX + "\tTrojan.C", "9f86d081 Trojan.C; skipped 0"},
      {SHA_HEX + " Two Words", "9f86d081 Two; skipped 0"},
      {SHA_HEX + " ,, ,Name,rest", "9f86d081 Name; skipped 0"},
      {"  \xE3\x80\x80" + SHA_HEX + "\xC2\xA0Name\xE2\x80\x83", "9f86d081 Name; skipped 0"},
      {SHA_HEX + "\xE2\x80\xA8N\xC3\xA9", "9f86d081 N\xC3\xA9; skipped 0"},
      {SHA_HEX.substr(0, 10) + "g" + SHA_HEX.substr(11), "skipped 1"},
      {SHA_HEX.substr(1), "skipped 1"},
      {SHA_HEX + "0", "skipped 1"},
      {MD5_HEX, "skipped 1"},
      {SHA_HEX + ":12:Name", "skipped 1"},
      {"Name " + SHA_HEX, "skipped 1"},
      {SHA_HEX + "\xFF Name", "skipped 1"},
      {"\n   \n\t# comment\n#" + SHA_HEX + "\n,,, ,\n", "skipped 0"},
      {",#" + SHA_HEX, "skipped 1"},
      {SHA_HEX + " a\r\n" + SHA_HEX + " b\r\n", "9f86d081 a; 9f86d081 b; skipped 0"},
      {SHA_HEX + " a\n" + SHA_HEX + " b", "9f86d081 a; 9f86d081 b; skipped 0"},
      {"bad\n" + SHA_HEX + "\nbad too\r\n", "9f86d081 Default; skipped 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(summary(compile::read_sha256_list(c.text, "Default")), c.expected);
  }
}

TEST(HashlistTest, Sha256ListKeepsDigestsAndDuplicates) {
  const auto list = compile::read_sha256_list(SHA_HEX_UPPER + " A\n" + SHA_HEX + " A\n", "D");
  // Stops the test on a wrong size, since the next lines index the entries.
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(to_hex(list.entries[0].sha256), SHA_HEX);
  EXPECT_EQ(list.entries[0], list.entries[1]);
}

TEST(HashlistTest, Md5ListLines) {
  const auto list = compile::read_md5_list("# md5 list\r\n" + MD5_HEX + "\r\n" + MD5_HEX +
                                               ",Eicar.Test extra\r\n" + SHA_HEX + "\r\n" +
                                               MD5_HEX.substr(2) + "\n" + MD5_HEX,
                                           "Malware.Feed.Generic");
  // Of the five lines after the comment, the 64-digit and the 30-digit ones are skipped, and the
  // last is read without a line end.
  ASSERT_EQ(list.entries.size(), 3u);
  EXPECT_EQ(to_hex(list.entries[0].md5), MD5_HEX);
  EXPECT_EQ(list.entries[0].name, "Malware.Feed.Generic");
  EXPECT_EQ(list.entries[1].name, "Eicar.Test");
  EXPECT_EQ(list.entries[2].name, "Malware.Feed.Generic");
  EXPECT_EQ(list.skipped, 2u);
}

TEST(HashlistTest, SingleDigestParsers) {
  EXPECT_EQ(to_hex(hashlist::parse_md5_hex("  " + MD5_HEX + " \t").value()), MD5_HEX);
  EXPECT_EQ(to_hex(hashlist::parse_md5_hex("\xE2\x80\x83" + MD5_HEX + "\r\n").value()), MD5_HEX);
  EXPECT_EQ(hashlist::parse_md5_hex(MD5_HEX),
            hashlist::parse_md5_hex("098F6BCD4621D373CADE4E832627B4F6"));
  // In turn: 31 digits, 33 digits, a non-hex letter at the right length, a space inside the
  // digest, and empty text.
  for (const std::string& bad : {MD5_HEX.substr(1), MD5_HEX + "0", "z" + MD5_HEX.substr(1),
                                 MD5_HEX.substr(0, 16) + " " + MD5_HEX.substr(16), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hashlist::parse_md5_hex(bad).has_value());
  }
  EXPECT_EQ(to_hex(hashlist::parse_sha256_hex(" " + SHA_HEX_UPPER + "\n").value()), SHA_HEX);
  EXPECT_FALSE(hashlist::parse_sha256_hex(MD5_HEX).has_value());
  // A comma ends a digest in a list line, but here it is not trimmed and makes the text invalid.
  EXPECT_FALSE(hashlist::parse_sha256_hex(SHA_HEX + ",").has_value());
}

}  // namespace
}  // namespace kavex
