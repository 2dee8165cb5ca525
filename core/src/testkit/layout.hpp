// Pieces the sample builders share: the CRC-32 table, a fixed-size little-endian writer
// usable at compile time (the constant samples are laid out with it while the program is
// compiled), and the marker's three pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "kavex/testkit.hpp"

namespace kavex::testkit::detail {

// The reflected CRC-32 polynomial of ZIP, gzip, 7z and RAR.
inline constexpr std::uint32_t CRC32_POLY = 0xEDB88320;

inline constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? (c >> 1) ^ CRC32_POLY : c >> 1;
    table[i] = c;
  }
  return table;
}

inline constexpr std::array<std::uint32_t, 256> CRC32_TABLE = make_crc32_table();

// CRC-32 of `len` bytes at `data`, initial value and final complement 0xFFFFFFFF.
inline constexpr std::uint32_t crc32_of(const std::uint8_t* data, std::size_t len) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::size_t i = 0; i < len; ++i) c = CRC32_TABLE[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFF;
}

// The marker, joined from three pieces. Only ever evaluated while the program is compiled,
// and kept in no named constant: a debugging build records the values of named constants,
// and the executable must not hold the marker (see testkit::apply_mask).
consteval std::array<std::uint8_t, MARKER_LEN> join_marker() {
  constexpr std::string_view PIECES[] = {"KAVEX-AV-TEST-", "SYNTHETIC-MARKER-", "NOT-MALWARE-v1"};
  std::array<std::uint8_t, MARKER_LEN> marker{};
  std::size_t at = 0;
  for (std::string_view piece : PIECES) {
    for (char ch : piece) marker[at++] = static_cast<std::uint8_t>(ch);
  }
  return marker;
}

// A buffer of exactly N bytes filled front to back; positions already written can be
// patched (CRCs and checksums are written once the bytes they cover are in place). Used in
// constant expressions only, where a write past the end does not compile.
template <std::size_t N>
class FixedWriter {
 public:
  constexpr std::size_t pos() const { return pos_; }
  constexpr void u8(std::uint8_t v) { bytes_[pos_++] = v; }
  constexpr void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  constexpr void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  constexpr void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  template <std::size_t M>
  constexpr void put(const std::array<std::uint8_t, M>& v) {
    for (std::uint8_t b : v) u8(b);
  }
  constexpr void put(std::initializer_list<std::uint8_t> v) {
    for (std::uint8_t b : v) u8(b);
  }
  constexpr void text(std::string_view v) {
    for (char ch : v) u8(static_cast<std::uint8_t>(ch));
  }
  // Overwrites the four bytes at `at` with `v`, little-endian.
  constexpr void patch_u32(std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) bytes_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // CRC-32 of the `len` bytes written at `at`.
  constexpr std::uint32_t crc32(std::size_t at, std::size_t len) const {
    return crc32_of(bytes_.data() + at, len);
  }
  // Whether every byte has been written: the layouts check this with a static_assert.
  constexpr bool full() const { return pos_ == N; }
  constexpr const std::array<std::uint8_t, N>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
  std::size_t pos_ = 0;
};

}  // namespace kavex::testkit::detail
