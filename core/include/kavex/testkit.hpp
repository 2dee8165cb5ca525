// Self-test samples: builders that lay out a tar, ZIP, gzip and PE image from given contents,
// the synthetic marker and EICAR texts, three archives (7z, CAB, RAR) kept as constant bytes,
// and the mask under which the executable stores every sample, rule text and image it
// embeds. Builders borrow their inputs for the call and return owned buffers; they only
// allocate and never fail. Nothing here reads or writes a file.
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

// The executable must scan clean with its own rules, so no text that a rule of the baseline
// or of the self-test pack looks for may stand in it: every embedded sample, rule text and
// database image is stored XORed with a fixed key stream and unmasked in memory when the
// program starts or the sample is made. The stream comes from a SplitMix64 generator (eight
// key bytes per step, little-endian), so masked text keeps no trace of its letters, their
// case included; it hides, and protects nothing.
inline constexpr std::uint64_t MASK_SEED = 0x6B61766578A5C3E1;
inline constexpr std::uint64_t MASK_STEP = 0x9E3779B97F4A7C15;
inline constexpr std::uint64_t MASK_MIX_A = 0xBF58476D1CE4E5B9;
inline constexpr std::uint64_t MASK_MIX_B = 0x94D049BB133111EB;

// XORs `bytes` with the key stream from its first byte on; applied twice it gives the bytes
// back. Used while the program is compiled and by the build's generators; at run time call
// unmask, which the compiler cannot fold back into a constant.
constexpr void apply_mask(std::span<std::uint8_t> bytes) {
  std::uint64_t state = MASK_SEED;
  for (std::size_t at = 0; at < bytes.size(); at += 8) {
    state += MASK_STEP;
    std::uint64_t key = state;
    key = (key ^ (key >> 30)) * MASK_MIX_A;
    key = (key ^ (key >> 27)) * MASK_MIX_B;
    key ^= key >> 31;
    const std::size_t end = bytes.size() - at < 8 ? bytes.size() : at + 8;
    for (std::size_t i = at; i < end; ++i, key >>= 8) bytes[i] ^= static_cast<std::uint8_t>(key);
  }
}

// The masked form of a text, made while the program is compiled: the text itself never
// reaches the executable. No terminator is kept.
template <std::size_t N>
consteval std::array<std::uint8_t, N - 1> masked(const char (&text)[N]) {
  std::array<std::uint8_t, N - 1> out{};
  for (std::size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
  apply_mask(out);
  return out;
}
template <std::size_t N>
consteval std::array<std::uint8_t, N> masked(std::array<std::uint8_t, N> bytes) {
  apply_mask(bytes);
  return bytes;
}

// apply_mask, compiled out of line: the unmasked bytes exist only in memory at run time.
// Unmasks `bytes` where they lie and returns them.
ByteView unmask(std::span<std::uint8_t> bytes);
// A fresh buffer holding the unmasked bytes of `masked_bytes`.
Bytes unmasked(ByteView masked_bytes);
// The same for a constant array kept under the mask.
template <std::size_t N>
std::array<std::uint8_t, N> unmasked_array(const std::array<std::uint8_t, N>& masked_bytes) {
  std::array<std::uint8_t, N> out = masked_bytes;
  unmask(out);
  return out;
}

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
Bytes build_zip(std::span<const ZipSampleEntry> entries);
// One gzip member of `data` (no name, time 0, system 255) at GZIP_DEFLATE_LEVEL.
Bytes build_gzip(ByteView data);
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
