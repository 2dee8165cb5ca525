// The hash-list readers and the text helpers they use take an ASCII fast path; these
// tests hold them to the reference readers in support/hashlist_reference.hpp, written
// from the format with a UTF-8 decoder of their own, on random and hostile text.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kavex/bytes.hpp"
#include "kavex/hashlist.hpp"

#include "support/hashlist_reference.hpp"

namespace kavex {
namespace {

template <std::size_t N, class List>
void expect_same_list(const List& fast, const reference::List<N>& plain) {
  ASSERT_EQ(fast.skipped, plain.skipped);
  ASSERT_EQ(fast.entries.size(), plain.entries.size());
  for (std::size_t i = 0; i < plain.entries.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = fast.entries[i];
    if constexpr (N == hashlist::SHA256_HEX_DIGITS) {
      EXPECT_EQ(e.sha256, plain.entries[i].digest);
    } else {
      EXPECT_EQ(e.md5, plain.entries[i].digest);
    }
    EXPECT_EQ(e.name, plain.entries[i].name);
  }
}

TEST(HashlistFastPath, ListReadersAgreeWithThePlainReadersOnRandomText) {
  std::mt19937_64 rng(24);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = reference::random_hash_text(rng, 1 + rng() % 60);
    SCOPED_TRACE(testing::PrintToString(text));
    expect_same_list<hashlist::SHA256_HEX_DIGITS>(compile::read_sha256_list(text, "Default"),
                                                  reference::read_list<64>(text, "Default"));
    expect_same_list<hashlist::MD5_HEX_DIGITS>(compile::read_md5_list(text, "Default"),
                                               reference::read_list<32>(text, "Default"));
    ASSERT_EQ(is_valid_utf8(text), reference::is_valid_utf8(text));
    ASSERT_EQ(trim_unicode_space(text), reference::trim(text));
    ASSERT_EQ(hashlist::parse_md5_hex(text), reference::digest_from_hex<32>(reference::trim(text)));
    ASSERT_EQ(hashlist::parse_sha256_hex(text),
              reference::digest_from_hex<64>(reference::trim(text)));
  }
}

TEST(HashlistFastPath, ListReadersAgreeOnEveryTwoByteLine) {
  // Every pair of bytes around a digest, as the whole line and beside its name.
  const std::string md5 = "00112233445566778899aabbccddeeff";
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string pair{static_cast<char>(a), static_cast<char>(b)};
      for (const std::string& text : {pair, pair + md5, md5 + pair + "n", md5 + "n" + pair}) {
        const auto fast = compile::read_md5_list(text, "D");
        const auto plain = reference::read_list<32>(text, "D");
        ASSERT_NO_FATAL_FAILURE(expect_same_list<hashlist::MD5_HEX_DIGITS>(fast, plain))
            << a << " " << b;
        ASSERT_EQ(trim_unicode_space(text), reference::trim(text)) << a << " " << b;
        ASSERT_EQ(is_valid_utf8(text), reference::is_valid_utf8(text)) << a << " " << b;
      }
    }
  }
}

TEST(HashlistFastPath, WhiteSpaceAndHexHelpersAgreeEverywhere) {
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    ASSERT_EQ(is_unicode_white_space(cp), reference::is_white_space_cp(cp))
        << static_cast<std::uint32_t>(cp);
  }
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(from_hex(two), reference::from_hex(two)) << a << " " << b;
    }
  }
  // Long runs cross the eight-byte steps of the UTF-8 check at every offset.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 40, 'a');
    text += reference::random_hash_text(rng, 1 + rng() % 4);
    text += std::string(rng() % 40, 'b');
    ASSERT_EQ(is_valid_utf8(text), reference::is_valid_utf8(text)) << testing::PrintToString(text);
    ASSERT_EQ(from_hex(text), reference::from_hex(text));
  }
}

}  // namespace
}  // namespace kavex
