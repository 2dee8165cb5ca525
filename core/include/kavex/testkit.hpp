// Self-test samples: builders that lay out a tar, ZIP, gzip and PE image from given contents,
// the synthetic marker and EICAR texts and three archives (7z, CAB, RAR) kept as constant
// bytes; the texts and archives are stored under the mask of data/mask.hpp. Builders borrow their
// inputs for the call and return owned buffers; they only allocate and never fail. Nothing here
// reads or writes a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kavex/archive.hpp"
#include "kavex/bytes.hpp"

namespace kavex::testkit {

// Tar headers and data are laid out in blocks of this many bytes.
inline constexpr std::size_t TAR_BLOCK = archive::TAR_BLOCK;
// A tar archive ends with this many zero bytes (two empty blocks).
inline constexpr std::size_t TAR_END_LEN = 1024;
// DEFLATE level of a compressed ZIP member.
inline constexpr int ZIP_DEFLATE_LEVEL = 9;
// DEFLATE level of a gzip member (zlib's default).
inline constexpr int GZIP_DEFLATE_LEVEL = 6;
// Size of the image build_pe makes.
inline constexpr std::size_t PE_IMAGE_LEN = 0x600;
// Length of the synthetic marker and of the EICAR test file.
inline constexpr std::size_t MARKER_LEN = 45;
inline constexpr std::size_t EICAR_LEN = 68;
// Lengths of the constant archive samples.
inline constexpr std::size_t SAMPLE_7Z_LEN = 179;
inline constexpr std::size_t SAMPLE_CAB_LEN = 126;
inline constexpr std::size_t SAMPLE_RAR_LEN = 119;
// The one member each constant archive sample holds; its content is the marker.
inline constexpr std::string_view SAMPLE_MEMBER_NAME = "marker.txt";

// One tar entry; both fields are borrowed for the call.
struct TarSampleEntry {
  std::string_view name;
  ByteView data;
};

// One ZIP entry; `deflate` compresses the member, otherwise it is stored.
struct ZipSampleEntry {
  std::string_view name;
  ByteView data;
  bool deflate = false;
};

// A ustar-tagged tar: per entry a 512-byte header (name, octal size, type '0'; no header
// checksum), the data padded to a whole block; then 1,024 zero bytes. Names longer than
// 100 bytes are cut to 100.
Bytes build_tar(std::span<const TarSampleEntry> entries);
// A ZIP with a local header and data per entry, then the central directory and the end
// record. Compressed members are raw DEFLATE at ZIP_DEFLATE_LEVEL; every CRC-32 is computed.
// The builders that deflate fail only when zlib cannot allocate its state (Error::no_memory).
Result<Bytes> build_zip(std::span<const ZipSampleEntry> entries);
// One gzip member of `data` (no name, time 0, system 255) at GZIP_DEFLATE_LEVEL.
Result<Bytes> build_gzip(ByteView data);
// A minimal 32-bit executable of PE_IMAGE_LEN bytes with one code section ".text" whose
// raw data (file offset 0x400, where the entry point lies) counts 0 to 255 twice.
Bytes build_pe();
// The 45-byte synthetic marker "KAVEX-AV-TEST-SYNTHETIC-MARKER-NOT-MALWARE-v1", a fresh
// buffer on every call. The executable holds it only masked.
Bytes synthetic_marker_sample();
// The 68-byte EICAR standard anti-virus test file, a fresh buffer on every call. The
// executable holds it only masked.
Bytes eicar_sample();

// CRC-32 of ZIP and gzip (reflected polynomial 0xEDB88320).
std::uint32_t crc32(ByteView bytes);

// The constant samples are stored masked and unmasked when the program starts, before main;
// don't read them from another object's static initializer.
// A 7z archive (format 0.4): one LZMA2 folder of one uncompressed chunk holding the marker,
// the member SAMPLE_MEMBER_NAME.
extern const std::array<std::uint8_t, SAMPLE_7Z_LEN> SAMPLE_7Z;
// A cabinet (format 1.3): one MSZIP folder of one data block whose single fixed-Huffman
// DEFLATE block decodes to the marker, the file SAMPLE_MEMBER_NAME.
extern const std::array<std::uint8_t, SAMPLE_CAB_LEN> SAMPLE_CAB;
// A RAR 5.0 archive: the marker stored as the file SAMPLE_MEMBER_NAME.
extern const std::array<std::uint8_t, SAMPLE_RAR_LEN> SAMPLE_RAR;

}  // namespace kavex::testkit
