// A ZIP archive written byte by byte, for fixtures no zip tool makes: tens of thousands of
// entries, methods no reader supports, names with control characters. Every entry has its
// local header and data followed by its central record; there is no ZIP64, so at most
// 65,535 entries. Header only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kavex/bytes.hpp"

namespace kavex::testing {

struct HandZipEntry {
  std::string name;
  std::string data;          // stored as it is, whatever the method says
  std::uint16_t method = 0;  // 0 stored; anything else is written as given
};

inline std::uint32_t hand_zip_crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data) {
    crc ^= static_cast<unsigned char>(ch);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string hand_zip(const std::vector<HandZipEntry>& entries) {
  Bytes body;
  Bytes central;
  for (const HandZipEntry& e : entries) {
    const auto offset = static_cast<std::uint32_t>(body.size());
    const auto size = static_cast<std::uint32_t>(e.data.size());
    const auto name_len = static_cast<std::uint16_t>(e.name.size());
    const std::uint32_t crc = hand_zip_crc32(e.data);
    put_u32(body, 0x04034B50);  // local header
    put_u16(body, 20);          // version needed
    put_u16(body, 0);           // flags
    put_u16(body, e.method);
    put_u32(body, 0);  // time and date
    put_u32(body, crc);
    put_u32(body, size);  // compressed
    put_u32(body, size);  // uncompressed
    put_u16(body, name_len);
    put_u16(body, 0);  // extra length
    body.insert(body.end(), e.name.begin(), e.name.end());
    body.insert(body.end(), e.data.begin(), e.data.end());

    put_u32(central, 0x02014B50);  // central record
    put_u16(central, 20);          // version made by
    put_u16(central, 20);          // version needed
    put_u16(central, 0);
    put_u16(central, e.method);
    put_u32(central, 0);
    put_u32(central, crc);
    put_u32(central, size);
    put_u32(central, size);
    put_u16(central, name_len);
    put_u16(central, 0);  // extra length
    put_u16(central, 0);  // comment length
    put_u16(central, 0);  // disk
    put_u16(central, 0);  // internal attributes
    put_u32(central, 0);  // external attributes
    put_u32(central, offset);
    central.insert(central.end(), e.name.begin(), e.name.end());
  }
  const auto central_at = static_cast<std::uint32_t>(body.size());
  const auto count = static_cast<std::uint16_t>(entries.size());
  body.insert(body.end(), central.begin(), central.end());
  put_u32(body, 0x06054B50);  // end record
  put_u16(body, 0);
  put_u16(body, 0);
  put_u16(body, count);
  put_u16(body, count);
  put_u32(body, static_cast<std::uint32_t>(central.size()));
  put_u32(body, central_at);
  put_u16(body, 0);  // comment length
  return std::string(body.begin(), body.end());
}

}  // namespace kavex::testing
