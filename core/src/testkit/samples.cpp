// The three constant archive samples. Each is laid out field by field while the program is
// compiled, so the bytes are fixed, yet every CRC and checksum in them is computed from the
// bytes it covers rather than copied in by hand. Each holds the marker as the one member
// SAMPLE_MEMBER_NAME; the 7z and RAR samples store it as it is, so the executable keeps the
// samples masked and unmasks them when the program starts.
#include <array>
#include <cstddef>
#include <cstdint>

#include "kavex/testkit.hpp"

#include "data/mask.hpp"
#include "testkit/layout.hpp"

namespace kavex::testkit {
namespace {

using data::masked;
using data::unmasked_array;

using detail::FixedWriter;

consteval std::uint32_t marker_crc() {
  const std::array<std::uint8_t, MARKER_LEN> marker = detail::join_marker();
  return detail::crc32_of(marker.data(), marker.size());
}
inline constexpr std::uint32_t MARKER_CRC = marker_crc();
// Modification time of the member, as a Windows FILETIME (100 ns steps since 1601).
inline constexpr std::uint64_t MEMBER_FILETIME = 0x01DD3CB143038E26;

// 7z: signature header, one packed stream, then the header describing it.
inline constexpr std::size_t SZ_START_HEADER_CRC_AT = 8;
inline constexpr std::size_t SZ_START_HEADER_AT = 12;  // next-header offset, size and CRC
inline constexpr std::size_t SZ_START_HEADER_LEN = 20;
inline constexpr std::size_t SZ_PACKED_AT = 32;  // where next-header offsets count from
inline constexpr std::uint8_t SZ_LZMA2_UNCOMPRESSED_RESET = 0x01;
inline constexpr std::uint8_t SZ_LZMA2_END = 0x00;
inline constexpr std::size_t SZ_PACKED_LEN = 3 + MARKER_LEN + 1;  // chunk head, data, end
inline constexpr std::size_t SZ_HEADER_LEN = 98;
// Header property ids.
inline constexpr std::uint8_t SZ_END = 0x00;
inline constexpr std::uint8_t SZ_HEADER = 0x01;
inline constexpr std::uint8_t SZ_MAIN_STREAMS = 0x04;
inline constexpr std::uint8_t SZ_FILES_INFO = 0x05;
inline constexpr std::uint8_t SZ_PACK_INFO = 0x06;
inline constexpr std::uint8_t SZ_UNPACK_INFO = 0x07;
inline constexpr std::uint8_t SZ_SUBSTREAMS = 0x08;
inline constexpr std::uint8_t SZ_SIZE = 0x09;
inline constexpr std::uint8_t SZ_CRC = 0x0A;
inline constexpr std::uint8_t SZ_FOLDER = 0x0B;
inline constexpr std::uint8_t SZ_UNPACK_SIZE = 0x0C;
inline constexpr std::uint8_t SZ_NAMES = 0x11;
inline constexpr std::uint8_t SZ_MTIME = 0x14;
inline constexpr std::uint8_t SZ_ATTRIBUTES = 0x15;
inline constexpr std::uint8_t SZ_DUMMY = 0x19;  // padding record
inline constexpr std::uint8_t SZ_CODER_ID_1_WITH_PROPS = 0x21;
inline constexpr std::uint8_t SZ_CODER_LZMA2 = 0x21;
inline constexpr std::uint8_t SZ_LZMA2_DICT_4K = 0x00;
// Sizes of the two padding records and of the time and attribute records.
inline constexpr std::uint8_t SZ_FIRST_PAD_LEN = 12;
inline constexpr std::uint8_t SZ_SECOND_PAD_LEN = 4;
inline constexpr std::uint8_t SZ_MTIME_LEN = 10;      // defined, external, one FILETIME
inline constexpr std::uint8_t SZ_ATTRIBUTES_LEN = 6;  // defined, external, one u32
inline constexpr std::uint8_t ATTRIBUTE_ARCHIVE = 0x20;

consteval FixedWriter<SAMPLE_7Z_LEN> layout_7z() {
  FixedWriter<SAMPLE_7Z_LEN> w;
  w.put({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C});  // signature
  w.put({0x00, 0x04});                          // format version 0.4
  w.u32(0);                                     // start-header CRC, patched below
  w.u64(SZ_PACKED_LEN);                         // next header follows the packed stream
  w.u64(SZ_HEADER_LEN);
  w.u32(0);  // next-header CRC, patched below

  // The packed stream: one uncompressed LZMA2 chunk (size minus one, big-endian), the end.
  w.u8(SZ_LZMA2_UNCOMPRESSED_RESET);
  w.u8(static_cast<std::uint8_t>((MARKER_LEN - 1) >> 8));
  w.u8(static_cast<std::uint8_t>(MARKER_LEN - 1));
  w.put(detail::join_marker());
  w.u8(SZ_LZMA2_END);

  const std::size_t header_at = w.pos();
  w.u8(SZ_HEADER);
  w.u8(SZ_MAIN_STREAMS);
  // Pack info: position 0, one stream of SZ_PACKED_LEN bytes.
  w.put({SZ_PACK_INFO, 0x00, 0x01, SZ_SIZE, static_cast<std::uint8_t>(SZ_PACKED_LEN), SZ_END});
  // Unpack info: one folder, not external, one coder (LZMA2, one property byte); 45 bytes.
  w.put({SZ_UNPACK_INFO, SZ_FOLDER, 0x01, 0x00, 0x01, SZ_CODER_ID_1_WITH_PROPS, SZ_CODER_LZMA2,
         0x01, SZ_LZMA2_DICT_4K, SZ_UNPACK_SIZE, static_cast<std::uint8_t>(MARKER_LEN), SZ_END});
  // Substreams info: every CRC defined, the member's CRC.
  w.put({SZ_SUBSTREAMS, SZ_CRC, 0x01});
  w.u32(MARKER_CRC);
  w.u8(SZ_END);
  w.u8(SZ_END);  // end of streams info

  w.put({SZ_FILES_INFO, 0x01});
  w.put({SZ_DUMMY, SZ_FIRST_PAD_LEN});
  for (int i = 0; i < SZ_FIRST_PAD_LEN; ++i) w.u8(0);
  // Names: not external, UTF-16LE with a terminating NUL.
  w.put({SZ_NAMES, static_cast<std::uint8_t>(1 + 2 * (SAMPLE_MEMBER_NAME.size() + 1)), 0x00});
  for (char ch : SAMPLE_MEMBER_NAME) w.u16(static_cast<std::uint16_t>(ch));
  w.u16(0);
  w.put({SZ_DUMMY, SZ_SECOND_PAD_LEN});
  for (int i = 0; i < SZ_SECOND_PAD_LEN; ++i) w.u8(0);
  w.put({SZ_MTIME, SZ_MTIME_LEN, 0x01, 0x00});  // all defined, not external
  w.u64(MEMBER_FILETIME);
  w.put({SZ_ATTRIBUTES, SZ_ATTRIBUTES_LEN, 0x01, 0x00});  // all defined, not external
  w.u32(ATTRIBUTE_ARCHIVE);
  w.u8(SZ_END);  // end of files info
  w.u8(SZ_END);  // end of header

  w.patch_u32(SZ_PACKED_AT - 4, w.crc32(header_at, SZ_HEADER_LEN));
  w.patch_u32(SZ_START_HEADER_CRC_AT, w.crc32(SZ_START_HEADER_AT, SZ_START_HEADER_LEN));
  return w;
}

// Cabinet: header, one folder entry, one file entry, one MSZIP data block.
inline constexpr std::size_t CAB_HEADER_LEN = 36;
inline constexpr std::size_t CAB_FOLDER_LEN = 8;
inline constexpr std::size_t CAB_FILE_AT = CAB_HEADER_LEN + CAB_FOLDER_LEN;
inline constexpr std::size_t CAB_FILE_FIXED_LEN = 16;
inline constexpr std::size_t CAB_DATA_AT =
    CAB_FILE_AT + CAB_FILE_FIXED_LEN + SAMPLE_MEMBER_NAME.size() + 1;
inline constexpr std::size_t CAB_DATA_HEADER_LEN = 8;  // checksum, two sizes
inline constexpr std::uint16_t CAB_MSZIP = 1;
inline constexpr std::uint16_t CAB_DATE = 0x5D24;
inline constexpr std::uint16_t CAB_TIME = 0x88D1;
// The MSZIP block starts with these two bytes before its DEFLATE data.
inline constexpr std::array<std::uint8_t, 2> MSZIP_SIGNATURE = {'C', 'K'};
// The marker as one final fixed-Huffman DEFLATE block: 42 literals, one back-reference
// ("-MA", 3 bytes from 11 back) and the end code, 360 bits. zlib produces this stream at
// every level with the fixed-Huffman strategy; the tests check that it decodes to the marker.
inline constexpr std::array<std::uint8_t, 45> MARKER_FIXED_DEFLATE = {
    0xF3, 0x76, 0x0C, 0x73, 0x8D, 0xD0, 0x75, 0x0C, 0xD3, 0x0D, 0x71, 0x0D, 0x0E, 0xD1, 0x0D,
    0x8E, 0xF4, 0x0B, 0xF1, 0x70, 0x0D, 0xF1, 0x74, 0xD6, 0xF5, 0x75, 0x0C, 0xF2, 0x76, 0x0D,
    0xD2, 0xF5, 0xF3, 0x0F, 0x01, 0x32, 0x7D, 0xC2, 0x1D, 0x83, 0x5C, 0x75, 0xCB, 0x0C, 0x01};
inline constexpr std::size_t CAB_BLOCK_LEN = MSZIP_SIGNATURE.size() + MARKER_FIXED_DEFLATE.size();

// The cabinet checksum: the bytes as little-endian 32-bit words XORed into the seed; the one
// to three bytes left over form a last word with the first of them most significant.
constexpr std::uint32_t cab_checksum(const std::uint8_t* data, std::size_t len,
                                     std::uint32_t seed) {
  std::uint32_t sum = seed;
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    sum ^= static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
           static_cast<std::uint32_t>(data[i + 2]) << 16 |
           static_cast<std::uint32_t>(data[i + 3]) << 24;
  }
  std::uint32_t last = 0;
  for (; i < len; ++i) last = last << 8 | data[i];
  return sum ^ last;
}

consteval FixedWriter<SAMPLE_CAB_LEN> layout_cab() {
  FixedWriter<SAMPLE_CAB_LEN> w;
  w.text("MSCF");
  w.u32(0);
  w.u32(static_cast<std::uint32_t>(SAMPLE_CAB_LEN));
  w.u32(0);
  w.u32(static_cast<std::uint32_t>(CAB_FILE_AT));
  w.u32(0);
  w.u8(3);   // minor version
  w.u8(1);   // major version
  w.u16(1);  // folders
  w.u16(1);  // files
  w.u16(0);  // flags
  w.u16(0);  // set id
  w.u16(0);  // cabinet number in the set
  // The folder: its first data block, one block, MSZIP.
  w.u32(static_cast<std::uint32_t>(CAB_DATA_AT));
  w.u16(1);
  w.u16(CAB_MSZIP);
  // The file.
  w.u32(static_cast<std::uint32_t>(MARKER_LEN));
  w.u32(0);  // offset in the folder
  w.u16(0);  // folder index
  w.u16(CAB_DATE);
  w.u16(CAB_TIME);
  w.u16(ATTRIBUTE_ARCHIVE);
  w.text(SAMPLE_MEMBER_NAME);
  w.u8(0);
  // The data block; its checksum covers the compressed bytes, then the two size fields.
  const std::size_t block_at = w.pos();
  w.u32(0);
  w.u16(static_cast<std::uint16_t>(CAB_BLOCK_LEN));
  w.u16(static_cast<std::uint16_t>(MARKER_LEN));
  w.put(MSZIP_SIGNATURE);
  w.put(MARKER_FIXED_DEFLATE);
  const std::uint8_t* block = w.bytes().data() + block_at;
  const std::uint32_t data_sum = cab_checksum(block + CAB_DATA_HEADER_LEN, CAB_BLOCK_LEN, 0);
  w.patch_u32(block_at, cab_checksum(block + 4, 4, data_sum));
  return w;
}

// RAR 5.0: signature, main header, one file header with its data, end of archive. Some
// numbers are written as longer variable-length integers than they need (a 0x80 byte adds
// seven zero bits); readers accept that.
inline constexpr std::size_t RAR_MAIN_CRC_AT = 8;
inline constexpr std::size_t RAR_MAIN_LEN = 11;  // after the CRC: size byte and 10 bytes
inline constexpr std::size_t RAR_FILE_CRC_AT = RAR_MAIN_CRC_AT + 4 + RAR_MAIN_LEN;
inline constexpr std::size_t RAR_FILE_LEN = 39;  // after the CRC: size byte and 38 bytes
inline constexpr std::size_t RAR_END_LEN = 4;    // after the CRC: size byte and 3 bytes
inline constexpr std::uint8_t RAR_TYPE_MAIN = 1;
inline constexpr std::uint8_t RAR_TYPE_FILE = 2;
inline constexpr std::uint8_t RAR_TYPE_END = 5;
inline constexpr std::uint8_t RAR_FLAG_EXTRA = 0x01;
inline constexpr std::uint8_t RAR_FLAG_DATA = 0x02;
inline constexpr std::uint8_t RAR_FLAG_SKIP_IF_UNKNOWN = 0x04;
inline constexpr std::uint8_t RAR_FILE_HAS_CRC = 0x04;
inline constexpr std::uint8_t RAR_EXTRA_LOCATOR = 1;
inline constexpr std::uint8_t RAR_EXTRA_FILE_TIME = 3;
inline constexpr std::uint8_t RAR_TIME_MTIME_WINDOWS = 0x02;
inline constexpr std::uint8_t VINT_MORE = 0x80;

consteval FixedWriter<SAMPLE_RAR_LEN> layout_rar() {
  FixedWriter<SAMPLE_RAR_LEN> w;
  w.put({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00});  // signature

  w.u32(0);  // main header CRC, patched below
  w.put({10, RAR_TYPE_MAIN, RAR_FLAG_EXTRA | RAR_FLAG_SKIP_IF_UNKNOWN, 6, 0x00});
  // Locator record: size 5, quick-open offset present and 0 (three bytes).
  w.put({5, RAR_EXTRA_LOCATOR, 0x01, VINT_MORE, VINT_MORE, 0x00});

  w.u32(0);  // file header CRC, patched below
  w.put({38, RAR_TYPE_FILE, RAR_FLAG_EXTRA | RAR_FLAG_DATA, 11});
  w.put({static_cast<std::uint8_t>(VINT_MORE | MARKER_LEN), 0x00});  // data size
  w.u8(RAR_FILE_HAS_CRC);
  w.put({static_cast<std::uint8_t>(VINT_MORE | MARKER_LEN), 0x00});  // unpacked size
  w.u8(ATTRIBUTE_ARCHIVE);
  w.u32(MARKER_CRC);
  w.put({VINT_MORE, 0x00});  // compression: version 0, not solid, stored
  w.u8(0);                   // host system Windows
  w.u8(static_cast<std::uint8_t>(SAMPLE_MEMBER_NAME.size()));
  w.text(SAMPLE_MEMBER_NAME);
  w.put({10, RAR_EXTRA_FILE_TIME, RAR_TIME_MTIME_WINDOWS});
  w.u64(MEMBER_FILETIME);
  w.put(detail::join_marker());

  const std::size_t end_crc_at = w.pos();
  w.u32(0);  // end header CRC, patched below
  w.put({3, RAR_TYPE_END, RAR_FLAG_SKIP_IF_UNKNOWN, 0x00});

  w.patch_u32(RAR_MAIN_CRC_AT, w.crc32(RAR_MAIN_CRC_AT + 4, RAR_MAIN_LEN));
  w.patch_u32(RAR_FILE_CRC_AT, w.crc32(RAR_FILE_CRC_AT + 4, RAR_FILE_LEN));
  w.patch_u32(end_crc_at, w.crc32(end_crc_at + 4, RAR_END_LEN));
  return w;
}

// The layouts are evaluated only here, and only their masked bytes are kept: a debugging
// build records the values of named constants, so no constant holds a plain sample.
static_assert(layout_7z().full() && layout_cab().full() && layout_rar().full(),
              "a sample layout does not fill its declared length");
static_assert(MARKER_LEN < VINT_MORE, "the one-byte size fields hold the marker's length");

inline constexpr std::array<std::uint8_t, SAMPLE_7Z_LEN> MASKED_7Z = masked(layout_7z().bytes());
inline constexpr std::array<std::uint8_t, SAMPLE_CAB_LEN> MASKED_CAB = masked(layout_cab().bytes());
inline constexpr std::array<std::uint8_t, SAMPLE_RAR_LEN> MASKED_RAR = masked(layout_rar().bytes());

}  // namespace

const std::array<std::uint8_t, SAMPLE_7Z_LEN> SAMPLE_7Z = unmasked_array(MASKED_7Z);
const std::array<std::uint8_t, SAMPLE_CAB_LEN> SAMPLE_CAB = unmasked_array(MASKED_CAB);
const std::array<std::uint8_t, SAMPLE_RAR_LEN> SAMPLE_RAR = unmasked_array(MASKED_RAR);

}  // namespace kavex::testkit
