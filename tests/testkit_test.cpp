// The self-test sample builders: each layout field by field against independent checks
// (zlib's CRC-32 and inflate), every sample read back through the real archive walkers, and
// the constant archives opened by the outside tools that know these formats, so a sample
// that only this program's own readers accept is caught.
#include "kavex/testkit.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "kavex/archive.hpp"
#include "kavex/bytes.hpp"
#include "kavex/filetype.hpp"

#include "data/mask.hpp"
#include "support/test_support.hpp"

namespace kavex::testkit {
namespace {

using data::apply_mask;
using data::masked;
using data::unmask;
using data::unmasked;

// 45 bytes long. The sizes and offsets checked below, such as octal 55 in the tar header and 45 in
// the tools' listings, follow from that length, so changing the text moves them as well as the
// pinned hex.
const std::string MARKER_TEXT = "KAVEX-AV-TEST-SYNTHETIC-MARKER-NOT-MALWARE-v1";

// The view's length decides what is copied, so no terminating zero is added.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(ByteView b) { return std::string(as_text(b)); }
// Does no range check of its own: `at` + `len` must lie within `b`.
std::string text_at(ByteView b, std::size_t at, std::size_t len) {
  return text_of(b.subspan(at, len));
}
// An empty view counts as all zero.
bool all_zero(ByteView b) {
  for (std::uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}
// The leading :: picks zlib's function over the program's own crc32, which the Crc32 test compares
// with this one.
std::uint32_t zlib_crc(ByteView b) {
  return static_cast<std::uint32_t>(::crc32(0, b.data(), static_cast<uInt>(b.size())));
}
// The view borrows the array's storage, so the array must outlive it.
template <std::size_t N>
ByteView view(const std::array<std::uint8_t, N>& a) {
  return ByteView(a.data(), a.size());
}

// Inflates `in` with zlib: raw DEFLATE for window_bits -15, gzip for 31. Fails the test on
// a stream that does not end cleanly or leaves input over.
Bytes inflate_all(ByteView in, int window_bits) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
  Bytes out(1 << 20);  // more than any sample here decodes to
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH asks for the whole stream in one call. Input that stops early, or output that does
  // not fit, gives another code than Z_STREAM_END, so a cut stream fails here.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes left after the stream";
  // Cuts the 1 MiB buffer to the decoded length; total_out is read before inflateEnd releases the
  // stream.
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// The self-test's ZIP: "safe.txt" stored, then "bad.bin" (padding and the marker) deflated.
struct SelftestZip {
  Bytes bad = bytes_of("padding-so-deflate-compresses" + MARKER_TEXT);
  // Members are initialized in the order they are declared, and this lambda reads `bad`, so `bad`
  // must stay above `zip`.
  Bytes zip = [this] {
    const ZipSampleEntry entries[] = {{"safe.txt", as_bytes("nothing"), false},
                                      {"bad.bin", bad, true}};
    return *build_zip(entries);
  }();
};

Bytes selftest_tar() {
  const Bytes marker = synthetic_marker_sample();
  const TarSampleEntry entries[] = {{"payload.bin", marker}};
  return build_tar(entries);
}

TEST(BuildTar, OneMarkerEntryIsFourBlocksWithTheSizeInOctal) {
  const Bytes tar = selftest_tar();
  // 512 for the header, 512 for the 45 data bytes padded to a block, and 1024 for the two end
  // blocks.
  ASSERT_EQ(tar.size(), 2048u);
  const ByteView t(tar);
  // The explicit length keeps the zero byte in the expected string; without it the string would
  // stop after the 11 letters and the terminator would go unchecked.
  EXPECT_EQ(text_at(t, 0, 12), std::string("payload.bin\0", 12));
  EXPECT_TRUE(all_zero(t.subspan(12, 112))) << "name rest, mode, owner, group";
  // Eleven octal digits and a zero byte: 45 = 5 * 8 + 5, written 55.
  EXPECT_EQ(text_at(t, 124, 12), std::string("00000000055\0", 12));
  EXPECT_TRUE(all_zero(t.subspan(136, 20))) << "time and checksum stay zero";
  EXPECT_EQ(tar[156], '0');
  EXPECT_TRUE(all_zero(t.subspan(157, 100)));
  EXPECT_EQ(text_at(t, 257, 6), std::string("ustar\0", 6));
  EXPECT_TRUE(all_zero(t.subspan(263, 512 - 263)));
  EXPECT_EQ(text_at(t, 512, 45), MARKER_TEXT);
  EXPECT_TRUE(all_zero(t.subspan(557, 467))) << "padding to the block";
  EXPECT_TRUE(all_zero(t.subspan(1024, 1024))) << "end of archive";
}

TEST(BuildTar, EmptyListIsTheEndBlocksAlone) {
  const Bytes tar = build_tar({});
  ASSERT_EQ(tar.size(), 1024u);
  EXPECT_TRUE(all_zero(tar));
}

TEST(BuildTar, BlockSizedDataGetsNoPaddingAndLongNamesAreCut) {
  const Bytes block(512, 'x');
  const std::string long_name(120, 'n');
  const TarSampleEntry entries[] = {{long_name, block}, {"e", {}}};
  const Bytes tar = build_tar(entries);
  // Header, one full data block, a second header without data, and the end blocks: 2560 bytes.
  // Padding worked out as 512 - size % 512 would wrongly add a whole block after the first entry.
  ASSERT_EQ(tar.size(), 512u + 512u + 512u + 1024u);
  EXPECT_EQ(text_at(tar, 0, 100), long_name.substr(0, 100));
  EXPECT_EQ(tar[100], 0) << "a 100-byte name has no terminator; the mode field follows";
  // 512 is 1000 in octal.
  EXPECT_EQ(text_at(tar, 124, 12), std::string("00000001000\0", 12));
  EXPECT_EQ(Bytes(tar.begin() + 512, tar.begin() + 1024), block);
  // The second header starts at 1024, right after the first entry's header and data.
  EXPECT_EQ(text_at(tar, 1024, 2), std::string("e\0", 2));
  EXPECT_EQ(text_at(tar, 1024 + 124, 12), std::string("00000000000\0", 12));
}

TEST(BuildZip, EmptyListIsTheEndRecordAlone) {
  const Bytes zip = *build_zip({});
  // The signature and 18 zero bytes: disk numbers, entry counts, directory size and offset, and
  // comment length, 22 bytes in all.
  const Bytes expected = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0,
                          0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(zip, expected);
}

TEST(BuildZip, SelftestZipHeadersDirectoryAndEndRecord) {
  const SelftestZip s;
  const ByteView z(s.zip);
  // Local headers at 0 and 45 (30 + 8 + 7).
  EXPECT_EQ(read_u32(z, 0), 0x04034B50u);
  EXPECT_EQ(read_u32(z, 45), 0x04034B50u);
  // The deflated size is the one length not fixed by the inputs, so it is read from the header of
  // bad.bin. Its data starts at 45 + 30 + 7 = 82, and the directory follows at 82 + packed.
  const std::uint32_t packed = *read_u32(z, 45 + 18);
  const std::size_t central_at = 45 + 30 + 7 + packed;
  const std::size_t end_at = central_at + 107;  // 46 + 8 and 46 + 7
  ASSERT_EQ(z.size(), end_at + 22);
  EXPECT_EQ(read_u32(z, end_at), 0x06054B50u);
  // The entry count stands twice, once for this disk and once for the whole archive; both are 2 in
  // a single-part file.
  EXPECT_EQ(read_u16(z, end_at + 8), 2u);
  EXPECT_EQ(read_u16(z, end_at + 10), 2u);
  EXPECT_EQ(read_u32(z, end_at + 12), 107u);
  EXPECT_EQ(read_u32(z, end_at + 16), central_at);
  EXPECT_EQ(read_u16(z, end_at + 20), 0u);

  struct Entry {
    std::string name;
    ByteView data;
    std::uint16_t method;
    std::size_t local;
    std::size_t central;
  };
  // The second directory entry starts 54 bytes after the first, past its 46 fixed bytes and the 8
  // of "safe.txt".
  const Entry entries[] = {{"safe.txt", as_bytes("nothing"), 0, 0, central_at},
                           {"bad.bin", s.bad, 8, 45, central_at + 54}};
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    const std::uint32_t crc = zlib_crc(e.data);
    // Local header.
    EXPECT_EQ(read_u16(z, e.local + 4), 20u);
    // Zero flags mean no data descriptor follows the data, so the CRC and sizes must already be
    // right in the local header.
    EXPECT_EQ(read_u16(z, e.local + 6), 0u);
    EXPECT_EQ(read_u16(z, e.local + 8), e.method);
    EXPECT_EQ(read_u32(z, e.local + 10), 0u) << "time and date";
    EXPECT_EQ(read_u32(z, e.local + 14), crc);
    const std::uint32_t csize = *read_u32(z, e.local + 18);
    EXPECT_EQ(read_u32(z, e.local + 22), e.data.size());
    EXPECT_EQ(read_u16(z, e.local + 26), e.name.size());
    EXPECT_EQ(read_u16(z, e.local + 28), 0u);
    EXPECT_EQ(text_at(z, e.local + 30, e.name.size()), e.name);
    const ByteView stored = z.subspan(e.local + 30 + e.name.size(), csize);
    // The negative window size tells zlib to expect raw DEFLATE, as a ZIP member has no zlib or
    // gzip wrapper of its own.
    const Bytes data =
        e.method == 8 ? inflate_all(stored, -MAX_WBITS) : Bytes(stored.begin(), stored.end());
    EXPECT_EQ(data, Bytes(e.data.begin(), e.data.end()));
    // Central directory entry.
    EXPECT_EQ(read_u32(z, e.central), 0x02014B50u);
    EXPECT_EQ(read_u16(z, e.central + 4), 20u);
    EXPECT_EQ(read_u16(z, e.central + 6), 20u);
    EXPECT_EQ(read_u16(z, e.central + 8), 0u);
    EXPECT_EQ(read_u16(z, e.central + 10), e.method);
    EXPECT_EQ(read_u32(z, e.central + 12), 0u);
    // CRC and sizes are repeated from the local header; readers may go by either copy, so the two
    // must agree.
    EXPECT_EQ(read_u32(z, e.central + 16), crc);
    EXPECT_EQ(read_u32(z, e.central + 20), csize);
    EXPECT_EQ(read_u32(z, e.central + 24), e.data.size());
    EXPECT_EQ(read_u16(z, e.central + 28), e.name.size());
    EXPECT_TRUE(all_zero(z.subspan(e.central + 30, 12))) << "extra, comment, disk, attributes";
    // The directory points back at the local headers: 0 for safe.txt and 45 for bad.bin.
    EXPECT_EQ(read_u32(z, e.central + 42), e.local);
    EXPECT_EQ(text_at(z, e.central + 46, e.name.size()), e.name);
  }
}

TEST(BuildZip, DeflatedMemberIsLevelNineRawDeflate) {
  const SelftestZip s;
  const std::uint32_t csize = *read_u32(s.zip, 45 + 18);
  // What zlib's raw encoder makes at level 9 from the same bytes.
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Ample room for 74 input bytes, so a single deflate call can finish the stream.
  Bytes expected(256);
  z.next_in = const_cast<Bytef*>(s.bad.data());
  z.avail_in = static_cast<uInt>(s.bad.size());
  z.next_out = expected.data();
  z.avail_out = static_cast<uInt>(expected.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  expected.resize(z.total_out);
  deflateEnd(&z);
  // Comparing bytes pins the encoder's settings too; a round trip would not, since inflate accepts
  // the output of any level.
  EXPECT_EQ(Bytes(s.zip.begin() + 45 + 30 + 7, s.zip.begin() + 45 + 30 + 7 + csize), expected);
}

TEST(BuildGzip, HeaderStreamAndTrailer) {
  const struct {
    std::string name;
    Bytes data;
  } cases[] = {
      {"marker", synthetic_marker_sample()}, {"empty", {}}, {"repetitive", Bytes(100000, 'a')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes gz = *build_gzip(c.data);
    // 10 header and 8 trailer bytes. This asserts, because the reads below count from both ends of
    // the buffer.
    ASSERT_GE(gz.size(), 18u);
    const Bytes header(gz.begin(), gz.begin() + 10);
    EXPECT_EQ(header, (Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF}));
    EXPECT_EQ(read_u32(gz, gz.size() - 8), zlib_crc(c.data));
    EXPECT_EQ(read_u32(gz, gz.size() - 4), c.data.size());
    // Adding 16 makes zlib expect the gzip wrapper, so it checks the trailer's CRC and length as
    // well.
    EXPECT_EQ(inflate_all(gz, MAX_WBITS + 16), c.data);
  }
}

TEST(BuildPe, FieldsAtTheirOffsets) {
  const Bytes pe = build_pe();
  // The section's data starts at 0x400 and is 0x200 long: 0x600 is 1536.
  ASSERT_EQ(pe.size(), 1536u);
  struct Field {
    std::size_t at;
    std::size_t width;
    std::uint32_t value;
  };
  const Field fields[] = {
      {0x00, 2, 0x5A4D}, {0x3C, 4, 0x80},        {0x80, 4, 0x00004550}, {0x84, 2, 0x014C},
      {0x86, 2, 1},      {0x88, 4, 0x60000000},  {0x94, 2, 0xE0},       {0x96, 2, 0x0102},
      {0x98, 2, 0x010B}, {0xA8, 4, 0x1000},      {0xF4, 4, 16},         {0x178, 4, 0x7865742E},
      {0x17C, 4, 0x74},  {0x180, 4, 0x200},      {0x184, 4, 0x1000},    {0x188, 4, 0x200},
      {0x18C, 4, 0x400}, {0x19C, 4, 0x60000020},
  };
  // Each field is checked by itself for a clear message and also written into this image, so the
  // final comparison catches a stray byte between fields.
  Bytes expected(1536, 0);
  for (const Field& f : fields) {
    SCOPED_TRACE(f.at);
    const std::uint32_t got = f.width == 2 ? *read_u16(pe, f.at) : *read_u32(pe, f.at);
    EXPECT_EQ(got, f.value);
    for (std::size_t i = 0; i < f.width; ++i) {
      // Little-endian, lowest byte first: 0x5A4D with width 2 puts 0x4D at offset 0 and 0x5A at
      // offset 1.
      expected[f.at + i] = static_cast<std::uint8_t>(f.value >> (8 * i));
    }
  }
  // The section body counts 0 to 255 twice, as the cast drops everything above the low byte.
  for (std::size_t i = 0; i < 512; ++i) expected[0x400 + i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(pe, expected) << "every other byte is zero";
  EXPECT_NE(filetype::sniff(pe) & FileType::Pe, 0u);
}

TEST(TextSamples, MarkerAndEicarAreFreshBuffersOfTheirTexts) {
  Bytes marker = synthetic_marker_sample();
  EXPECT_EQ(text_of(marker), MARKER_TEXT);
  marker[0] = 'X';
  EXPECT_EQ(text_of(synthetic_marker_sample()), MARKER_TEXT) << "a caller's change does not stick";

  Bytes eicar = eicar_sample();
  ASSERT_EQ(eicar.size(), 68u);
  // The text is compared in pieces of 27, 36 and 5 bytes, together the 68 asserted above, so it
  // does not stand whole in this source. The doubled backslash is one byte.
  EXPECT_EQ(text_at(eicar, 0, 27), "X5O!P%@AP[4\\PZX54(P^)7CC)7}");
  EXPECT_EQ(text_at(eicar, 27, 36), "$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!");
  EXPECT_EQ(text_at(eicar, 63, 5), "$H+H*");
  eicar[0] = 0;
  EXPECT_EQ(eicar_sample()[0], 'X');
}

// The mask is its own inverse at every length, the compile-time and the run-time forms
// agree, and no run of four bytes of a text survives in its masked form, whatever the case.
TEST(Mask, RoundTripsAndLeavesNoTextBehind) {
  // constexpr forces the masking to happen while compiling; the loop over lengths further down
  // uses the run-time form.
  constexpr auto MASKED_MARKER = masked("KAVEX-AV-TEST-SYNTHETIC-MARKER-NOT-MALWARE-v1");
  EXPECT_EQ(text_of(unmasked(MASKED_MARKER)), MARKER_TEXT);
  const std::string lower = "kavex-av-test-synthetic-marker-not-malware-v1";
  for (const std::string& text : {MARKER_TEXT, lower}) {
    // The last window starts at 41, so all 42 runs of four bytes in the 45-byte text are tried.
    for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
      const std::string run = text.substr(i, 4);
      const std::string m(MASKED_MARKER.begin(), MASKED_MARKER.end());
      EXPECT_EQ(m.find(run), std::string::npos) << run;
    }
  }
  // Covers empty input, a single byte, and the lengths just below, at and above 8, besides longer
  // ones.
  for (std::size_t len : {0, 1, 7, 8, 9, 64, 1000}) {
    SCOPED_TRACE(len);
    Bytes text(len);
    for (std::size_t i = 0; i < len; ++i) text[i] = static_cast<std::uint8_t>(i * 7);
    Bytes m = text;
    apply_mask(m);
    // An empty buffer has nothing to change, so only longer ones must differ from their text.
    if (len > 0) {
      EXPECT_NE(m, text);
    }
    EXPECT_EQ(unmasked(m), text);
    // Comes after the check of unmasked(m), which needs `m` still masked: unmask turns `m` itself
    // back into the text and returns a view of it.
    const ByteView back = unmask(m);
    EXPECT_EQ(Bytes(back.begin(), back.end()), text);
    EXPECT_EQ(back.data(), m.data()) << "unmasked where it lies";
  }
}

TEST(Crc32, AgreesWithZlib) {
  const Bytes inputs[] = {{}, bytes_of("a"), bytes_of(MARKER_TEXT), Bytes(1000, 0xFF)};
  for (const Bytes& in : inputs) EXPECT_EQ(crc32(in), zlib_crc(in));
  // The published check value of this CRC for the nine digits, independent of the zlib that is
  // linked.
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
}

// The constant samples byte for byte. Their layout is computed when the program is built;
// these pins catch any change to it.
TEST(ConstantSamples, PinnedBytes) {
  const struct {
    std::string name;
    ByteView bytes;
    std::string hex;
  } cases[] = {
      {"7z", view(SAMPLE_7Z),
       "377abcaf271c0004e6c8c92a3100000000000000620000000000000009b8f43701002c4b41564558"
       "2d41562d544553542d53594e5448455449432d4d41524b45522d4e4f542d4d414c574152452d7631"
       "000104060001093100070b010001212101000c2d00080a010bc7bebd00000501190c000000000000"
       "0000000000001117006d00610072006b00650072002e007400780074000000190400000000140a01"
       "00268e0343b13cdd0115060100200000000000"},
      {"cab", view(SAMPLE_CAB),
       "4d534346000000007e000000000000002c0000000000000003010100010000000000000047000000"
       "010001002d000000000000000000245dd18820006d61726b65722e747874002fabed402f002d0043"
       "4bf3760c738dd0750cd30d710d0ed10d8ef40bf1700df174d6f5750cf2760dd2f5f30f01327dc21d"
       "835c75cb0c01"},
      {"rar", view(SAMPLE_RAR),
       "526172211a0701003392b5e50a0105060005010180800096fcbc782602030bad0004ad00200bc7be"
       "bd8000000a6d61726b65722e7478740a0302268e0343b13cdd014b415645582d41562d544553542d"
       "53594e5448455449432d4d41524b45522d4e4f542d4d414c574152452d76311d77565103050400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(c.bytes), c.hex);
  }
  // The parts add up: 32 + 49 + 98 for 7z; 71 + 8 + 47 for the cabinet; 8 + 4 + 11 + 4 + 39 + 45 +
  // 4 + 4 for RAR. The tests below slice at these borders.
  EXPECT_EQ(SAMPLE_7Z.size(), 179u);
  EXPECT_EQ(SAMPLE_CAB.size(), 126u);
  EXPECT_EQ(SAMPLE_RAR.size(), 119u);
}

TEST(ConstantSamples, SevenZipCrcsCoverTheirBytes) {
  const ByteView s = view(SAMPLE_7Z);
  // The CRC at 8 covers the 20 bytes that hold the next header's offset, size and CRC. That CRC,
  // at 28, covers the header itself, so a change there must be carried through both, inner one
  // first.
  EXPECT_EQ(read_u32(s, 8), zlib_crc(s.subspan(12, 20)));
  // The offset counts from the end of the 32-byte start header, so the next header lies at 32 + 49
  // = 81 and its 98 bytes end the file at 179.
  EXPECT_EQ(read_u64(s, 12), 49u);
  EXPECT_EQ(read_u64(s, 20), 98u);
  EXPECT_EQ(read_u32(s, 28), zlib_crc(s.subspan(81, 98)));
  // 0x002c is 44, one less than the 45 bytes that follow. With these 3 bytes and the closing zero
  // at 80, the packed data is 3 + 45 + 1 = 49 bytes.
  EXPECT_EQ(to_hex(s.subspan(32, 3)), "01002c");
  EXPECT_EQ(text_at(s, 35, 45), MARKER_TEXT);
  EXPECT_EQ(s[80], 0);
  // The substreams record carries the member's CRC.
  EXPECT_EQ(to_hex(s.subspan(81 + 20, 3)), "080a01");
  EXPECT_EQ(read_u32(s, 81 + 23), zlib_crc(as_bytes(MARKER_TEXT)));
}

TEST(ConstantSamples, CabinetBlockDecodesToTheMarker) {
  const ByteView s = view(SAMPLE_CAB);
  EXPECT_EQ(read_u32(s, 8), 126u);
  // The folder's data block starts at 71; its sizes come after a 4-byte checksum, at 75 and 77.
  EXPECT_EQ(read_u32(s, 36), 71u);
  // 47 packed bytes are the "CK" and a 45-byte stream. That the marker is also 45 bytes long is
  // chance: the value at 77 is the decoded size, not the stream's.
  EXPECT_EQ(read_u16(s, 75), 47u);
  EXPECT_EQ(read_u16(s, 77), 45u);
  EXPECT_EQ(text_at(s, 79, 2), "CK");
  const ByteView stream = s.subspan(81, 45);
  // Bits are read from the low end: 0x3 is binary 011, where bit 0 marks the final block and the
  // next two, 01, select fixed codes.
  EXPECT_EQ(stream[0] & 0x7, 0x3) << "one final block, fixed Huffman codes";
  EXPECT_EQ(text_of(inflate_all(stream, -MAX_WBITS)), MARKER_TEXT);
}

TEST(ConstantSamples, RarHeaderCrcsCoverTheirBytes) {
  const ByteView s = view(SAMPLE_RAR);
  // Each header's CRC stands just before the bytes it covers: the one at 8 covers 12 to 22, the
  // one at 23 covers 27 to 65, and the one at 111 covers 115 to 118.
  EXPECT_EQ(read_u32(s, 8), zlib_crc(s.subspan(12, 11)));
  EXPECT_EQ(read_u32(s, 23), zlib_crc(s.subspan(27, 39)));
  // This CRC of the member's data lies inside the range covered by the CRC at 23, so a new marker
  // text changes both.
  EXPECT_EQ(read_u32(s, 37), zlib_crc(as_bytes(MARKER_TEXT)));
  EXPECT_EQ(text_at(s, 45, 10), "marker.txt");
  EXPECT_EQ(text_at(s, 66, 45), MARKER_TEXT);
  EXPECT_EQ(read_u32(s, 111), zlib_crc(s.subspan(115, 4)));
}

// Every sample read back through the walkers the scan uses, with the type the sniffer gives.
TEST(ReadBack, EverySampleThroughTheArchiveWalkers) {
  // The cases below hold views into these buffers, so the buffers are named locals that outlive
  // the table.
  const SelftestZip zip;
  const Bytes gzip = *build_gzip(synthetic_marker_sample());
  const Bytes tar = selftest_tar();
  const Bytes empty_tar = build_tar({});
  struct Expected {
    std::string name;
    std::string data;
  };
  const std::string bad = "padding-so-deflate-compresses" + MARKER_TEXT;
  const struct {
    std::string label;
    ByteView sample;
    std::uint32_t type;
    std::vector<Expected> members;
  } cases[] = {
      {"zip", zip.zip, FileType::Zip, {{"safe.txt", "nothing"}, {"bad.bin", bad}}},
      {"gzip", gzip, FileType::Gzip, {{"<gzip>", MARKER_TEXT}}},
      {"tar", tar, FileType::Tar, {{"payload.bin", MARKER_TEXT}}},
      {"7z", view(SAMPLE_7Z), FileType::SevenZip, {{"marker.txt", MARKER_TEXT}}},
      {"cab", view(SAMPLE_CAB), FileType::Cab, {{"marker.txt", MARKER_TEXT}}},
      {"rar", view(SAMPLE_RAR), FileType::Rar, {{"marker.txt", MARKER_TEXT}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The sniffed type, not the expected one, is handed to the walker, so sniffer and walker are
    // tested as a pair.
    const std::uint32_t type = filetype::sniff(c.sample);
    EXPECT_NE(type & c.type, 0u) << "sniffed as " << type;
    const archive::ArchiveLimits limits;
    // A fresh budget for each case, so notes from one sample cannot show up under another.
    archive::ArchiveBudget budget = archive::ArchiveBudget::start(limits);
    const std::vector<archive::Member> members =
        archive::extract_members(c.sample, type, limits, budget);
    // The streamed text is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(budget.notes.empty()) << budget.notes.front();
    // Asserts, since the loop indexes both lists with the same `i`.
    ASSERT_EQ(members.size(), c.members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(members[i].name, c.members[i].name);
      EXPECT_EQ(text_of(members[i].data), c.members[i].data);
      EXPECT_FALSE(members[i].truncated);
    }
  }
  // 29 bytes of padding text and the 45 of the marker.
  EXPECT_EQ(bad.size(), 74u);

  // Read as tar, the empty archive gives no members and no note.
  archive::ArchiveBudget budget = archive::ArchiveBudget::start({});
  // The type is given by hand: 1024 zero bytes hold no "ustar" for a sniffer to find.
  EXPECT_TRUE(archive::extract_members(empty_tar, FileType::Tar, {}, budget).empty());
  EXPECT_TRUE(budget.notes.empty());
}

// The outside tool `name` from the search path, or empty.
std::string find_tool(std::string_view name) {
  const char* path = std::getenv("PATH");
  // Takes one directory at a time: "/usr/bin:/bin" gives "/usr/bin" with the colon at 8, then 9
  // characters are dropped and "/bin" is left, with no colon, as the last round.
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(std::string(rest.substr(0, colon))) / name;
    std::error_code ec;
    // The error_code form makes a directory that is missing or unreadable a plain miss instead of
    // an exception. The full path is returned because run_program does not search PATH.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

// Each constant sample opened by the outside readers of its format: their own test or
// listing, and the member's content extracted to standard output. (This 7-Zip build has no
// RAR support; libarchive's bsdtar reads all three.)
TEST(ConstantSamples, OutsideToolsAcceptThem) {
  // Inside kavex, `testing` names kavex::testing, the helpers, and not gtest's ::testing.
  const testing::TempDir dir;
  const struct {
    std::string file;
    ByteView bytes;
    std::vector<std::vector<std::string>> checks;    // tool and arguments; the file is appended
    std::vector<std::vector<std::string>> extracts;  // print the member on standard output
  } cases[] = {
      {"marker.7z",
       view(SAMPLE_7Z),
       {{"7zz", "t"}, {"bsdtar", "-tvf"}},
       {{"7zz", "e", "-so"}, {"bsdtar", "-xOf"}}},
      {"marker.cab",
       view(SAMPLE_CAB),
       {{"cabextract", "-t"}, {"7zz", "t"}, {"bsdtar", "-tvf"}},
       {{"cabextract", "-p"}, {"7zz", "e", "-so"}, {"bsdtar", "-xOf"}}},
      {"marker.rar", view(SAMPLE_RAR), {{"bsdtar", "-tvf"}}, {{"bsdtar", "-xOf"}}},
  };
  for (const auto& c : cases) {
    const std::filesystem::path file = dir / c.file;
    testing::write_file(file, Bytes(c.bytes.begin(), c.bytes.end()));
    const auto run = [&](const std::vector<std::string>& command) {
      // Reads command[1], so each command in the table needs at least one argument after the tool.
      SCOPED_TRACE(c.file + ": " + command[0] + " " + command[1]);
      const std::string tool = find_tool(command[0]);
      EXPECT_FALSE(tool.empty()) << command[0] << " is not installed (scripts/bootstrap)";
      std::vector<std::string> args(command.begin() + 1, command.end());
      args.push_back(file.string());
      // A missing tool gives a default result with status -1, so the caller's status check fails
      // too and the remaining commands still run.
      return tool.empty() ? testing::RunResult{} : testing::run_program(tool, args);
    };
    for (const auto& command : c.checks) {
      const testing::RunResult r = run(command);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      if (command[0] == "bsdtar") {
        // The size column of the listing; the spaces keep 45 from matching inside a longer number.
        EXPECT_NE(r.out.find(" 45 "), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with(" marker.txt\n")) << r.out;
        EXPECT_EQ(r.err, "");
      } else if (command[0] == "7zz") {
        EXPECT_NE(r.out.find("Everything is Ok"), std::string::npos) << r.out;
        // The tool's own count of unpacked bytes, which must be the marker's length.
        EXPECT_NE(r.out.find("Size:       45\n"), std::string::npos) << r.out;
      } else {
        EXPECT_NE(r.out.find("  marker.txt  OK"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("All done, no errors."), std::string::npos) << r.out;
      }
    }
    for (const auto& command : c.extracts) {
      const testing::RunResult r = run(command);
      EXPECT_EQ(r.status, 0) << r.err;
      // An exact match, so a banner or progress text mixed into standard output would fail as
      // well.
      EXPECT_EQ(r.out, MARKER_TEXT);
    }
  }
}

}  // namespace
}  // namespace kavex::testkit
