// The sample builders: tar, ZIP, gzip and PE laid out field by field, DEFLATE through zlib,
// and the two text samples joined from their pieces.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <zlib.h>

#include "kavex/pe.hpp"
#include "kavex/testkit.hpp"

#include "data/mask.hpp"
#include "testkit/layout.hpp"

namespace kavex::testkit {
namespace {

using data::masked;
using data::unmasked;

// tar header fields.
using archive::TAR_NAME_LEN;
using archive::TAR_SIZE_AT;
using archive::TAR_TYPE_AT;
using archive::TAR_TYPE_FILE;
// The size field's octal digits, with leading zeros; a NUL ends the field.
inline constexpr std::size_t TAR_SIZE_DIGITS = archive::TAR_SIZE_LEN - 1;
inline constexpr std::size_t TAR_MAGIC_AT = 257;
inline constexpr std::string_view TAR_MAGIC = "ustar";

// ZIP: the version written as made by and needed to extract (2.0, for DEFLATE).
using archive::ZIP_CENTRAL_SIG;
using archive::ZIP_END_SIG;
using archive::ZIP_LOCAL_SIG;
inline constexpr std::uint16_t ZIP_VERSION = 20;

// gzip: magic, method 8, no flags, time 0, extra flags 0, operating system 255 (unknown).
inline constexpr std::uint8_t GZIP_HEADER[] = {0x1F, 0x8B, 0x08, 0x00, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0xFF};

// zlib's memory level for the deflate state (its default).
inline constexpr int DEFLATE_MEM_LEVEL = 8;
// The text of a DEFLATE whose state could not be allocated.
inline constexpr std::string_view NO_MEMORY_DEFLATE_TEXT = "not enough memory to deflate a sample";
// zlib counts in uInt; large inputs are fed in steps that fit.
inline constexpr std::size_t ZLIB_STEP = UINT_MAX;

// The PE image: the signature at PE_SIG_AT, the optional header after the COFF header, one
// section header after the optional header; the offsets come from the PE layout.
inline constexpr std::uint32_t PE_SIG_AT = 0x80;
inline constexpr std::uint16_t PE_MACHINE_I386 = 0x014C;
inline constexpr std::uint32_t PE_TIMESTAMP = 0x60000000;
inline constexpr std::uint16_t PE_OPT_SIZE = 0xE0;  // PE32 with 16 data directories
inline constexpr std::uint16_t PE_EXECUTABLE_32BIT = 0x0102;
inline constexpr std::uint32_t PE_DIRECTORY_COUNT = 16;
inline constexpr std::size_t PE_OPT_AT = PE_SIG_AT + pe::OPTIONAL_HEADER;
inline constexpr std::size_t PE_SECTION_AT = PE_OPT_AT + PE_OPT_SIZE;  // the one section header
inline constexpr std::string_view PE_SECTION_NAME = ".text";
inline constexpr std::uint32_t PE_SECTION_RVA = 0x1000;  // also the entry point
inline constexpr std::uint32_t PE_SECTION_LEN = 0x200;   // virtual and raw size
inline constexpr std::uint32_t PE_SECTION_DATA_AT = 0x400;
inline constexpr std::uint32_t PE_SECTION_CODE_EXEC_READ = 0x60000020;
// The section data counts through the byte values this many times.
inline constexpr std::size_t PE_BYTE_RUNS = 2;
inline constexpr std::size_t BYTE_VALUES = 256;

// The EICAR test file, masked while the program is compiled. The source keeps it in three
// pieces: characters 1 to 27, 28 to 63 (from the first '$' up to and including "FILE!"),
// and 64 to 68. Only the masked bytes have a name: a debugging build records the values of
// named constants.
consteval std::array<std::uint8_t, EICAR_LEN> masked_eicar() {
  constexpr std::string_view PIECES[] = {"X5O!P%@AP[4\\PZX54(P^)7CC)7}",
                                         "$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!", "$H+H*"};
  static_assert(PIECES[0].size() + PIECES[1].size() + PIECES[2].size() == EICAR_LEN);
  std::array<std::uint8_t, EICAR_LEN> out{};
  std::size_t at = 0;
  for (std::string_view piece : PIECES) {
    for (char ch : piece) out[at++] = static_cast<std::uint8_t>(ch);
  }
  return masked(out);
}
inline constexpr std::array<std::uint8_t, EICAR_LEN> MASKED_EICAR = masked_eicar();
inline constexpr std::array<std::uint8_t, MARKER_LEN> MASKED_MARKER = masked(detail::join_marker());

void put_text(Bytes& out, std::string_view text) { put_bytes(out, as_bytes(text)); }

void set_u16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void set_u32(Bytes& out, std::size_t at, std::uint32_t v) {
  set_u16(out, at, static_cast<std::uint16_t>(v));
  set_u16(out, at + 2, static_cast<std::uint16_t>(v >> 16));
}

void set_text(Bytes& out, std::size_t at, std::string_view text) {
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// Raw DEFLATE (RFC 1951, no zlib header) of `data` at `level`. zlib fails here only when it
// cannot allocate its state: Error::no_memory(NO_MEMORY_DEFLATE_TEXT).
Result<Bytes> raw_deflate(ByteView data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, DEFLATE_MEM_LEVEL, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Error::no_memory(NO_MEMORY_DEFLATE_TEXT);
  }
  Bytes out(deflateBound(&z, static_cast<uLong>(std::min<std::size_t>(data.size(), ULONG_MAX))));
  std::size_t consumed = 0;
  std::size_t produced = 0;
  // Every turn consumes input or produces output until zlib reports the stream's end; the
  // output grows when it is full, so the loop ends after the input and the final block.
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2 + 64);
    const std::size_t in_step = std::min(data.size() - consumed, ZLIB_STEP);
    const std::size_t out_step = std::min(out.size() - produced, ZLIB_STEP);
    z.next_in = const_cast<Bytef*>(data.data() + consumed);
    z.avail_in = static_cast<uInt>(in_step);
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(out_step);
    const bool last = consumed + in_step == data.size();
    const int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    consumed += in_step - z.avail_in;
    produced += out_step - z.avail_out;
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  out.resize(produced);
  return out;
}

// What the local and the central header of a ZIP member both record about it.
struct ZipMemberFields {
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t packed_len = 0;
  std::uint32_t data_len = 0;
  std::uint16_t name_len = 0;
};

// The fields both headers share, from the version needed to extract to the extra field's
// length.
void put_zip_member_fields(Bytes& out, const ZipMemberFields& f) {
  put_u16(out, ZIP_VERSION);  // needed to extract
  put_u16(out, 0);            // flags
  put_u16(out, f.method);
  put_u16(out, 0);  // time
  put_u16(out, 0);  // date
  put_u32(out, f.crc);
  put_u32(out, f.packed_len);
  put_u32(out, f.data_len);
  put_u16(out, f.name_len);
  put_u16(out, 0);  // extra length
}

}  // namespace

std::uint32_t crc32(ByteView bytes) { return detail::crc32_of(bytes.data(), bytes.size()); }

Bytes build_tar(std::span<const TarSampleEntry> entries) {
  Bytes out;
  for (const TarSampleEntry& entry : entries) {
    const std::size_t at = out.size();
    out.resize(at + TAR_BLOCK, 0);
    set_text(out, at, entry.name.substr(0, TAR_NAME_LEN));
    // Eleven octal digits, most significant first, then the NUL the zero fill left.
    std::uint64_t size = entry.data.size();
    for (std::size_t i = TAR_SIZE_DIGITS; i-- > 0;) {
      out[at + TAR_SIZE_AT + i] = static_cast<std::uint8_t>('0' + (size & 7));
      size >>= 3;
    }
    out[at + TAR_TYPE_AT] = TAR_TYPE_FILE;
    set_text(out, at + TAR_MAGIC_AT, TAR_MAGIC);
    put_bytes(out, entry.data);
    out.resize((out.size() + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK, 0);
  }
  out.resize(out.size() + TAR_END_LEN, 0);
  return out;
}

Result<Bytes> build_zip(std::span<const ZipSampleEntry> entries) {
  Bytes out;
  Bytes central;
  for (const ZipSampleEntry& entry : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    Bytes packed(entry.data.begin(), entry.data.end());
    if (entry.deflate) {
      KAVEX_TRY_ASSIGN(packed, raw_deflate(entry.data, ZIP_DEFLATE_LEVEL));
    }
    const ZipMemberFields fields{
        entry.deflate ? archive::ZIP_METHOD_DEFLATE : archive::ZIP_METHOD_STORED, crc32(entry.data),
        static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(entry.data.size()),
        static_cast<std::uint16_t>(entry.name.size())};

    put_u32(out, ZIP_LOCAL_SIG);
    put_zip_member_fields(out, fields);
    put_text(out, entry.name);
    put_bytes(out, packed);

    put_u32(central, ZIP_CENTRAL_SIG);
    put_u16(central, ZIP_VERSION);  // made by
    put_zip_member_fields(central, fields);
    put_u16(central, 0);  // comment length
    put_u16(central, 0);  // disk number
    put_u16(central, 0);  // internal attributes
    put_u32(central, 0);  // external attributes
    put_u32(central, offset);
    put_text(central, entry.name);
  }
  const auto central_at = static_cast<std::uint32_t>(out.size());
  const auto count = static_cast<std::uint16_t>(entries.size());
  put_bytes(out, central);
  put_u32(out, ZIP_END_SIG);
  put_u16(out, 0);  // this disk
  put_u16(out, 0);  // disk of the central directory
  put_u16(out, count);
  put_u16(out, count);
  put_u32(out, static_cast<std::uint32_t>(central.size()));
  put_u32(out, central_at);
  put_u16(out, 0);  // comment length
  return out;
}

Result<Bytes> build_gzip(ByteView data) {
  Bytes out(std::begin(GZIP_HEADER), std::end(GZIP_HEADER));
  KAVEX_TRY_ASSIGN(const Bytes packed, raw_deflate(data, GZIP_DEFLATE_LEVEL));
  put_bytes(out, packed);
  put_u32(out, crc32(data));
  put_u32(out, static_cast<std::uint32_t>(data.size()));  // the length modulo 2^32
  return out;
}

Bytes build_pe() {
  Bytes out(PE_IMAGE_LEN, 0);
  set_u16(out, 0, pe::DOS_SIGNATURE);
  set_u32(out, pe::E_LFANEW_OFFSET, PE_SIG_AT);
  set_u32(out, PE_SIG_AT, pe::PE_SIGNATURE);
  set_u16(out, PE_SIG_AT + pe::COFF_MACHINE, PE_MACHINE_I386);
  set_u16(out, PE_SIG_AT + pe::COFF_SECTION_COUNT, 1);
  set_u32(out, PE_SIG_AT + pe::COFF_TIMESTAMP, PE_TIMESTAMP);
  set_u16(out, PE_SIG_AT + pe::COFF_OPTIONAL_SIZE, PE_OPT_SIZE);
  set_u16(out, PE_SIG_AT + pe::COFF_CHARACTERISTICS, PE_EXECUTABLE_32BIT);
  set_u16(out, PE_OPT_AT, pe::MAGIC_PE32);
  set_u32(out, PE_OPT_AT + pe::OPT_ENTRY_POINT, PE_SECTION_RVA);
  set_u32(out, PE_OPT_AT + pe::OPT_DIRECTORIES_PE32 - pe::DIRECTORY_COUNT_BEFORE,
          PE_DIRECTORY_COUNT);
  set_text(out, PE_SECTION_AT, PE_SECTION_NAME);
  set_u32(out, PE_SECTION_AT + pe::SEC_VIRTUAL_SIZE, PE_SECTION_LEN);
  set_u32(out, PE_SECTION_AT + pe::SEC_VIRTUAL_ADDRESS, PE_SECTION_RVA);
  set_u32(out, PE_SECTION_AT + pe::SEC_RAW_SIZE, PE_SECTION_LEN);
  set_u32(out, PE_SECTION_AT + pe::SEC_RAW_OFFSET, PE_SECTION_DATA_AT);
  set_u32(out, PE_SECTION_AT + pe::SEC_CHARACTERISTICS, PE_SECTION_CODE_EXEC_READ);
  for (std::size_t i = 0; i < PE_BYTE_RUNS * BYTE_VALUES; ++i) {
    out[PE_SECTION_DATA_AT + i] = static_cast<std::uint8_t>(i % BYTE_VALUES);
  }
  return out;
}

Bytes synthetic_marker_sample() { return unmasked(MASKED_MARKER); }

Bytes eicar_sample() { return unmasked(MASKED_EICAR); }

}  // namespace kavex::testkit
