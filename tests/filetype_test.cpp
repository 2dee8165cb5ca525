/*
 * Pins what filetype::sniff answers for given bytes, as tables of labelled inputs and wanted
 * flags. A magic number wins over an old tar header and over the text test, and a script marker
 * adds a flag to Text instead of replacing it. Much of the input sits right at a limit: a
 * signature one byte short, one control byte too many, a marker at the edge of the part that is
 * searched. v7_header builds tar headers with a right or a wrong checksum, and these also go to
 * is_tar_header directly.
 */
#include "kavex/filetype.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavex {
namespace {

std::uint32_t sniff_text(const std::string& s) { return filetype::sniff(as_bytes(s)); }

// Pads head to exactly total bytes, so a count of leading controls reads as a percentage when
// total is 100; a longer head would be cut.
std::string with_tail(std::string head, std::size_t total, char fill = 'a') {
  head.resize(total, fill);
  return head;
}

TEST(SniffTest, MagicNumbersAndTheirMinimumLengths) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string data;
    std::uint32_t want;
  };
  // 257 + 5 = 262 bytes, all printable, so this alone is Text; the zero byte added in the last row
  // makes 263 and lets the magic be seen.
  const std::string tar_head = std::string(257, 'a') + "ustar";
  // The s suffix keeps zero bytes that would otherwise end the literal. "\x7F" stands apart from
  // "ELF" because a hex escape would swallow the E as another digit. A signature cut short falls
  // through to the text test: FF D8 passes, as high bytes count as printable, while "PK\x03" fails
  // with one control in three bytes.
  const Case cases[] = {
      {"empty", "", FileType::Unknown},
      {"single printable byte", "A", FileType::Text},
      {"single zero byte", "\0"s, FileType::Unknown},
      {"bare MZ", "MZ", FileType::Pe},
      {"MZ self-extractor holding a zip", "MZ\x90\0PK\x03\x04"s, FileType::Pe},
      {"elf",
       "\x7F"
       "ELF\x02\x01"s,
       FileType::Elf},
      {"elf needs four bytes",
       "\x7F"
       "EL"s,
       FileType::Unknown},
      {"macho 64 le", "\xCF\xFA\xED\xFE"s, FileType::Macho},
      {"macho 32 le", "\xCE\xFA\xED\xFE"s, FileType::Macho},
      {"macho 64 be", "\xFE\xED\xFA\xCF"s, FileType::Macho},
      {"macho 32 be", "\xFE\xED\xFA\xCE"s, FileType::Macho},
      {"fat binary, or a java class", "\xCA\xFE\xBA\xBE\0\0\0\x34"s, FileType::Macho},
      {"zip local header", "PK\x03\x04rest"s, FileType::Zip},
      {"zip empty archive", "PK\x05\x06"s, FileType::Zip},
      {"zip spanned", "PK\x07\x08"s, FileType::Zip},
      {"zip signature cut short", "PK\x03"s, FileType::Unknown},
      {"ole", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, FileType::Ole},
      {"ole needs eight bytes", "\xD0\xCF\x11\xE0\xA1\xB1\x1A"s, FileType::Unknown},
      {"pdf, however textual", "%PDF-1.7\nall printable text here\n", FileType::Pdf},
      {"gzip two bytes", "\x1F\x8B"s, FileType::Gzip},
      {"rar", "Rar!\x1A\x07\x01\x00"s, FileType::Rar},
      {"rar needs six bytes", "Rar!\x1A"s, FileType::Unknown},
      {"7z", "7z\xBC\xAF\x27\x1C"s, FileType::SevenZip},
      {"cab", "MSCF\0\0\0\0"s, FileType::Cab},
      {"dex", "dex\n035\0"s, FileType::Dex},
      {"png", "\x89PNG\r\n\x1A\n"s, FileType::Image},
      {"jpeg three bytes", "\xFF\xD8\xFF"s, FileType::Image},
      {"jpeg cut to two bytes", "\xFF\xD8"s, FileType::Text},
      {"gif", "GIF89a", FileType::Image},
      {"ustar in 262 bytes is not seen", tar_head.substr(0, 262), FileType::Text},
      {"ustar in 263 bytes, magic before the text test", tar_head + "\0"s, FileType::Tar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sniff_text(c.data), c.want);
  }
}

// A 512-byte tar header as GNU tar's v7 format writes it: no "ustar" magic, the checksum
// the sum of the header's bytes with its own field counted as spaces, in six octal digits,
// a NUL and a space. `adjust` is added to the written sum.
std::string v7_header(const std::string& name, int adjust = 0, bool signed_sum = false) {
  std::string h(512, '\0');
  // Each replacement is as long as what it replaces, so later fields keep their offsets and h
  // stays 512 bytes. A name of more than 100 bytes would run into the mode field.
  h.replace(0, name.size(), name);
  h.replace(100, 7, "0000644");
  h.replace(124, 11, "00000000055");
  h[156] = '0';
  // The spaces must be in place before the sum is taken, because the checksum counts its own field
  // as spaces.
  h.replace(148, 8, std::string(8, ' '));
  long sum = 0;
  for (const char c : h) {
    // A byte above 0x7F counts 256 less when signed: 0xC3 is 195 or -61. The two such bytes in
    // "café.txt" put the sums 512 apart.
    sum += signed_sum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  }
  char field[32];
  std::snprintf(field, sizeof field, "%06lo", sum + adjust);
  // 512 bytes of at most 255 sum to 130560, which fits in six octal digits, so the unadjusted sum
  // never widens the field. Byte 155 keeps its space from the fill above.
  h.replace(148, 6, field);
  h[154] = '\0';
  return h;
}

// An old tar without the "ustar" magic was not recognised at all.
TEST(SniffTest, RegressionV7TarWasNotRecognised) {
  struct Case {
    const char* label;
    std::string data;
    std::uint32_t want;
  };
  // A name with bytes above 0x7F tells the signed sum from the unsigned one.
  const std::string high = "caf\xC3\xA9.txt";
  const Case cases[] = {
      {"v7 header", v7_header("marker.txt") + std::string(512, 'm'), FileType::Tar},
      {"checksum off by one", v7_header("marker.txt", 1), FileType::Unknown},
      {"signed sum, as old tars wrote it", v7_header(high, 0, true), FileType::Tar},
      {"unsigned sum", v7_header(high), FileType::Tar},
      {"511 bytes of a header", v7_header("marker.txt").substr(0, 511), FileType::Unknown},
      // The magic numbers still come first: a tar whose first name starts with "MZ" is a
      // PE image to the sniffer (the scan opens it as a tar all the same).
      {"first name starting with MZ", v7_header("MZ.txt"), FileType::Pe},
      {"all zeros", std::string(512, '\0'), FileType::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sniff_text(c.data), c.want);
    // Asked separately because the two answers part for the "MZ" name: sniff says Pe, yet the
    // header is still a valid tar header. The label picks out that one row.
    EXPECT_EQ(filetype::is_tar_header(as_bytes(c.data)),
              c.want == FileType::Tar || std::string(c.label).starts_with("first name"));
  }
}

TEST(SniffTest, TextNeedsNinetyFivePercentPrintable) {
  struct Case {
    const char* label;
    std::string data;
    std::uint32_t want;
  };
  // 5 of 100 leaves exactly 95% printable, which still passes; 6 leaves 94% and fails.
  const std::string five_controls = with_tail(std::string(5, '\x01'), 100);
  const std::string six_controls = with_tail(std::string(6, '\x01'), 100);
  // Index 8191 is the last byte of the first 8 KiB and 8192 the first beyond it. One zero is far
  // below 5% of the data, so a zero byte rules out text by itself, whatever the share.
  std::string zero_at_8191(8192, 'a');
  zero_at_8191[8191] = '\0';
  std::string zero_at_8192(8193, 'a');
  zero_at_8192[8192] = '\0';
  // Controls past the first 8 KiB are not counted either.
  const std::string controls_after_probe = std::string(8192, 'a') + std::string(1000, '\x02');
  const Case cases[] = {
      {"5 controls in 100 bytes", five_controls, FileType::Text},
      {"6 controls in 100 bytes", six_controls, FileType::Unknown},
      {"tab, CR, LF are printable", "a\tb\r\nc\n", FileType::Text},
      {"high bytes count as printable", "caf\xC3\xA9 \xFF\xFE\x80", FileType::Text},
      {"DEL is not printable", "\x7F\x7F", FileType::Unknown},
      {"zero byte at 8191", zero_at_8191, FileType::Unknown},
      {"zero byte at 8192 is not seen", zero_at_8192, FileType::Text},
      {"controls after the probe", controls_after_probe, FileType::Text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sniff_text(c.data), c.want);
  }
}

TEST(SniffTest, ScriptMarkersInTheAsciiLowerCasedHead) {
  // Both bits are compared, so a script that lost its Text flag would fail too.
  constexpr std::uint32_t script = FileType::Text | FileType::Script;
  struct Case {
    const char* label;
    std::string data;
    std::uint32_t want;
  };
  // The search covers the first 4096 bytes: "sub " at 4092 fills bytes 4092 to 4095 and just fits,
  // and it needs no word break before it. At 4094 only "#!" falls inside, and that is not enough
  // there.
  const Case cases[] = {
      {"shebang", "#!/bin/sh\necho hi\n", script},
      {"batch in capitals", "@ECHO OFF\r\ndel x\r\n", script},
      {"php", "<?PHP echo 1;", script},
      {"html script tag", "<html><SCRIPT>x</script>", script},
      {"function with space", "function f() {}", script},
      {"function followed by parenthesis", "function(){}", FileType::Text},
      {"powershell", "PowerShell -nop", script},
      {"invoke-expression", "Invoke-Expression $x", script},
      {"createobject", "Set o = CreateObject(\"x\")", script},
      {"wscript", "WScript.Echo 1", script},
      {"cscript", "cscript //nologo a.vbs", script},
      {"eval", "eval(atob(x))", script},
      {"python import", "import os", script},
      {"c include", "#include <stdio.h>", script},
      {"env var", "$Env:TEMP", script},
      {"vb sub", "Sub Main()", script},
      {"plain prose", "Dear reader, nothing to see here.\n", FileType::Text},
      {"marker at 4092 fits", std::string(4092, 'a') + "sub x", script},
      {"marker after byte 4096", std::string(4096, 'a') + "#!/bin/sh", FileType::Text},
      {"marker straddling byte 4096", std::string(4094, 'a') + "#!/bin/sh", FileType::Text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sniff_text(c.data), c.want);
  }
}

}  // namespace
}  // namespace kavex
