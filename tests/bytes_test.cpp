#include "kavex/bytes.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace kavex {
namespace {

TEST(BytesTest, ReadsStayInsideTheSpan) {
  const std::uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  const ByteView v(data);
  EXPECT_EQ(read_u16(v, 0), 0x0201);
  EXPECT_EQ(read_u32(v, 5), 0x09080706u);
  EXPECT_EQ(read_u64(v, 1), 0x0908070605040302ull);
  EXPECT_EQ(read_u32_be(v, 0), 0x01020304u);
  EXPECT_FALSE(read_u32(v, 6).has_value());
  EXPECT_FALSE(read_u64(v, 2).has_value());
  EXPECT_FALSE(read_u8(v, 9).has_value());
  // An offset near the top of the range must not wrap around to a valid position.
  EXPECT_FALSE(read_u32(v, std::numeric_limits<std::uint64_t>::max() - 1).has_value());
  EXPECT_FALSE(subspan(v, 4, std::numeric_limits<std::uint64_t>::max()).has_value());
  EXPECT_EQ(subspan(v, 9, 0)->size(), 0u);
  EXPECT_FALSE(subspan(v, 10, 0).has_value());
}

TEST(BytesTest, CursorDoesNotMoveOnAFailedRead) {
  const std::uint8_t data[] = {0xAA, 0xBB, 0xCC};
  Cursor c{ByteView(data)};
  EXPECT_EQ(c.u16(), 0xBBAA);
  EXPECT_FALSE(c.u16().has_value());
  EXPECT_EQ(c.pos(), 2u);
  EXPECT_EQ(c.u8(), 0xCC);
  EXPECT_TRUE(c.at_end());
}

TEST(BytesTest, WritersAreLittleEndian) {
  Bytes out;
  put_u32(out, 0x01020304);
  put_i64(out, -2);
  EXPECT_EQ(to_hex(out), "04030201feffffffffffffff");
}

TEST(BytesTest, DigestsAndHex) {
  EXPECT_EQ(to_hex(*sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(*md5(as_bytes(""))), "d41d8cd98f00b204e9800998ecf8427e");
  Result<Sha256> created = Sha256::create();
  ASSERT_TRUE(created.has_value());
  Sha256& s = *created;
  s.update(as_bytes("a"));
  s.update(as_bytes("bc"));
  EXPECT_EQ(s.finish(), *sha256(as_bytes("abc")));
  // A context moved mid-message carries on where it stood; the moved-from one is inert.
  Result<Sha256> first = Sha256::create();
  ASSERT_TRUE(first.has_value());
  first->update(as_bytes("a"));
  Sha256 moved = std::move(*first);
  moved.update(as_bytes("bc"));
  EXPECT_EQ(moved.finish(), *sha256(as_bytes("abc")));
  Result<Sha256> prefix = Sha256::create();
  Result<Sha256> resumed = Sha256::create();
  ASSERT_TRUE(prefix.has_value() && resumed.has_value());
  prefix->update(as_bytes("ab"));
  ASSERT_TRUE(resumed->resume_from(*prefix).has_value());
  resumed->update(as_bytes("c"));
  EXPECT_EQ(resumed->finish(), *sha256(as_bytes("abc")));
  EXPECT_EQ(from_hex("00fFa0"), (Bytes{0x00, 0xFF, 0xA0}));
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
}

// The one encoder: every length of form at its first and last code point, and each form
// reads back through the decoder as one valid character.
TEST(BytesTest, AppendUtf8EncodesEachLengthAtItsBounds) {
  struct Case {
    char32_t cp;
    std::string encoded;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xFF, "\xC3\xBF"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.cp));
    std::string out = "a";
    append_utf8(c.cp, out);
    EXPECT_EQ(out, "a" + c.encoded);
    const Utf8Char back = decode_utf8(out, 1);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.cp, c.cp);
    EXPECT_EQ(back.len, c.encoded.size());
  }
  // A surrogate is written in the three-byte form of its value, as the NTFS names' unpaired
  // halves are shown; the decoder refuses that form.
  for (const auto& [cp, encoded] :
       {std::pair{U'\xD800', "\xED\xA0\x80"}, std::pair{U'\xDFFF', "\xED\xBF\xBF"}}) {
    std::string out;
    append_utf8(cp, out);
    EXPECT_EQ(out, encoded);
    EXPECT_FALSE(decode_utf8(out, 0).valid);
  }
}

TEST(BytesTest, Utf8Handling) {
  struct Case {
    std::string in;
    std::string lossy;
    std::optional<std::string> lower;
  };
  const Case cases[] = {
      {"README.TXT", "README.TXT", "readme.txt"},
      {"\xC3\x84PFEL.EXE", "\xC3\x84PFEL.EXE", "\xC3\xA4pfel.exe"},  // Ä -> ä
      {"\xC4\xB0", "\xC4\xB0", "i\xCC\x87"},                         // İ -> i + U+0307
      {"\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // ΟΣ -> ος (final)
      {"\xCE\xA3\xCE\x9F", "\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},  // ΣΟ -> σο
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       std::nullopt},                                                          // invalid byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt},                  // overlong '/'
      // One U+FFFD per maximal ill-formed subpart: a started sequence cut short by a byte
      // that cannot continue it is one replacement, and that byte is read afresh.
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A",
       std::nullopt},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD", std::nullopt},  // four-byte form cut at the end
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD"
       "d",
       std::nullopt},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       std::nullopt},  // past U+10FFFF
      // Lower-casing comes from the program's own tables, not the host's locale.
      {"\xD0\x94\xD0\x9E\xD0\x9C", "\xD0\x94\xD0\x9E\xD0\x9C", "\xD0\xB4\xD0\xBE\xD0\xBC"},  // ДОМ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 -> U+10428
      {"\xE1\xB2\x90", "\xE1\xB2\x90", "\xE1\x83\x90"},              // U+1C90 -> U+10D0
      {"\xE2\x85\xAB", "\xE2\x85\xAB", "\xE2\x85\xBB"},              // U+216B -> U+217B
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},              // uncased stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
    EXPECT_EQ(utf8_to_lower(c.in), c.lower);
    EXPECT_EQ(is_valid_utf8(c.in), c.lower.has_value());
  }
  EXPECT_EQ(ascii_lower("AbC\xC3\x84"), "abc\xC3\x84");
}

TEST(BytesTest, TrimUnicodeSpaceStopsAtTheFirstOtherCharacter) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  key\n", "key"},
      {"\xC2\xA0key\xE3\x80\x80", "key"},  // U+00A0 and U+3000
      {"\xE2\x80\xA8"
       "a b\xC2\x85",
       "a b"},                                 // U+2028 and U+0085; inner space stays
      {"\xE2\x80\x8Bkey", "\xE2\x80\x8Bkey"},  // U+200B is not white space
      {"key\xC2", "key\xC2"},                  // a cut-off sequence stops the trim
      {"\xFF a \xFF", "\xFF a \xFF"},          // so does an invalid byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
  }
}

TEST(BytesTest, ParseUnsignedTakesTheWholeTextOrNothing) {
  const struct {
    std::string_view text;
    int base;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 10, 0},
      {"+42", 10, 42},
      {"007", 10, 7},
      {"18446744073709551615", 10, UINT64_MAX},
      {"18446744073709551616", 10, std::nullopt},  // one past 64 bits
      {"", 10, std::nullopt},
      {"+", 10, std::nullopt},
      {"++1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"1_000", 10, std::nullopt},
      {"fF", 16, 255},
      {"0x10", 16, std::nullopt},
      {"17", 8, 15},
      {"8", 8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    EXPECT_EQ(parse_unsigned(c.text, c.base), c.value);
  }
}

}  // namespace
}  // namespace kavex
