// The mask of embedded data: every sample, rule text and database image that the executable
// carries is stored XORed with a fixed key stream and unmasked in memory when the program
// starts or the sample is made, so the executable scans clean with its own rules. The
// build's generators, the self-test samples and the tests all use this one definition.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kavex/bytes.hpp"

namespace kavex::data {

// The key stream comes from a SplitMix64 generator (eight key bytes per step,
// little-endian), so masked text keeps no trace of its letters, their case included; it
// hides, and protects nothing.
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

}  // namespace kavex::data
