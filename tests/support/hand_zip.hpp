// A ZIP archive written byte by byte, for fixtures no zip tool makes: tens of thousands of
// entries, methods no reader supports, names with control characters. Every entry has its
// local header and data followed by its central record; there is no ZIP64, so at most
// 65,535 entries. The recorded sizes, the local header's signature and the end record's
// count can be made to lie. The one ZIP writer of the tests; header only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavex/bytes.hpp"

namespace kavex::testing {

struct HandZipEntry {
  std::string name;
  std::string data;                    // stored as it is, whatever the method says
  std::uint16_t method = 0;            // 0 stored; anything else is written as given
  std::optional<std::uint32_t> csize;  // the sizes recorded; the data's length when unset
  std::optional<std::uint32_t> usize;
  bool local_header = true;  // false: the entry points at bytes that are no local header
};

inline std::uint32_t hand_zip_crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data) {
    crc ^= static_cast<unsigned char>(ch);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The fields both headers share, from the flags to the extra length.
inline void put_hand_zip_common(Bytes& out, const HandZipEntry& e) {
  const auto size = static_cast<std::uint32_t>(e.data.size());
  put_u16(out, 0);  // flags
  put_u16(out, e.method);
  put_u32(out, 0);  // time and date
  put_u32(out, hand_zip_crc32(e.data));
  put_u32(out, e.csize.value_or(size));
  put_u32(out, e.usize.value_or(size));
  put_u16(out, static_cast<std::uint16_t>(e.name.size()));
  put_u16(out, 0);  // extra length
}

// The archive's bytes; the end record counts `count` entries when it is set.
inline Bytes hand_zip_bytes(const std::vector<HandZipEntry>& entries,
                            std::optional<std::uint16_t> count = {}) {
  Bytes body;
  Bytes central;
  for (const HandZipEntry& e : entries) {
    const auto offset = static_cast<std::uint32_t>(body.size());
    put_u32(body, e.local_header ? 0x04034B50 : 0x12345678);  // local header
    put_u16(body, 20);                                        // version needed
    put_hand_zip_common(body, e);
    body.insert(body.end(), e.name.begin(), e.name.end());
    body.insert(body.end(), e.data.begin(), e.data.end());

    put_u32(central, 0x02014B50);  // central record
    put_u16(central, 20);          // version made by
    put_u16(central, 20);          // version needed
    put_hand_zip_common(central, e);
    put_u16(central, 0);  // comment length
    put_u16(central, 0);  // disk
    put_u16(central, 0);  // internal attributes
    put_u32(central, 0);  // external attributes
    put_u32(central, offset);
    central.insert(central.end(), e.name.begin(), e.name.end());
  }
  const auto central_at = static_cast<std::uint32_t>(body.size());
  const auto n = count.value_or(static_cast<std::uint16_t>(entries.size()));
  body.insert(body.end(), central.begin(), central.end());
  put_u32(body, 0x06054B50);  // end record
  put_u16(body, 0);
  put_u16(body, 0);
  put_u16(body, n);
  put_u16(body, n);
  put_u32(body, static_cast<std::uint32_t>(central.size()));
  put_u32(body, central_at);
  put_u16(body, 0);  // comment length
  return body;
}

inline std::string hand_zip(const std::vector<HandZipEntry>& entries) {
  const Bytes body = hand_zip_bytes(entries);
  return std::string(body.begin(), body.end());
}

}  // namespace kavex::testing
