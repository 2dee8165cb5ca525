// Builders of NTFS structures for the raw reader's tests and fuzzer: file records with
// $FILE_NAME and $DATA attributes and a valid update sequence, mapping pairs, boot sectors
// and whole small volumes laid out as a formatter would. Header only; everything is built
// into owned byte vectors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/mft.hpp"

namespace kavex::mft::test_support {

inline void set_u16(Bytes& b, std::size_t off, std::uint16_t v) {
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void set_u32(Bytes& b, std::size_t off, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void set_u64(Bytes& b, std::size_t off, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline Bytes bytes_of_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A boot sector: OEM id, bytes per sector, the two signed size bytes and the $MFT cluster.
inline Bytes boot_sector(std::uint16_t bytes_per_sector, std::uint8_t sectors_per_cluster,
                         std::uint8_t clusters_per_record, std::uint64_t mft_lcn,
                         std::string_view oem = "NTFS    ") {
  Bytes b(512, 0);
  b[0] = 0xEB;
  b[1] = 0x52;
  b[2] = 0x90;
  std::copy(oem.begin(), oem.end(), b.begin() + 3);
  set_u16(b, 11, bytes_per_sector);
  b[13] = sectors_per_cluster;
  set_u64(b, 40, 131071);
  set_u64(b, 48, mft_lcn);
  set_u64(b, 56, 2);
  b[64] = clusters_per_record;
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// Mapping pairs of absolute runs (lcn 0 is sparse), with the smallest field widths.
inline Bytes encode_runs(const std::vector<DataRun>& runs) {
  Bytes out;
  std::int64_t prev = 0;
  const auto width_unsigned = [](std::uint64_t v) {
    std::size_t w = 1;
    while (w < 8 && (v >> (8 * w)) != 0) ++w;
    return w;
  };
  const auto width_signed = [](std::int64_t v) {
    std::size_t w = 1;
    while (w < 8) {
      const std::int64_t lo = -(std::int64_t{1} << (8 * w - 1));
      const std::int64_t hi = (std::int64_t{1} << (8 * w - 1)) - 1;
      if (v >= lo && v <= hi) break;
      ++w;
    }
    return w;
  };
  for (const DataRun& r : runs) {
    const std::size_t lw = width_unsigned(r.clusters);
    std::size_t fw = 0;
    std::int64_t delta = 0;
    if (r.lcn != 0) {
      delta = static_cast<std::int64_t>(r.lcn) - prev;
      fw = width_signed(delta);
      prev = static_cast<std::int64_t>(r.lcn);
    }
    out.push_back(static_cast<std::uint8_t>((fw << 4) | lw));
    for (std::size_t i = 0; i < lw; ++i)
      out.push_back(static_cast<std::uint8_t>(r.clusters >> (8 * i)));
    for (std::size_t i = 0; i < fw; ++i) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(delta) >> (8 * i)));
    }
  }
  out.push_back(0);
  return out;
}

// Little-endian UTF-16 of ASCII or UTF-8 text of the Basic Multilingual Plane.
inline Bytes utf16(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = static_cast<std::uint8_t>(text[i]);
    std::size_t len = 1;
    if (cp >= 0xE0) {
      cp = ((cp & 0x0F) << 12) | ((static_cast<std::uint8_t>(text[i + 1]) & 0x3F) << 6) |
           (static_cast<std::uint8_t>(text[i + 2]) & 0x3F);
      len = 3;
    } else if (cp >= 0xC0) {
      cp = ((cp & 0x1F) << 6) | (static_cast<std::uint8_t>(text[i + 1]) & 0x3F);
      len = 2;
    }
    out.push_back(static_cast<std::uint8_t>(cp));
    out.push_back(static_cast<std::uint8_t>(cp >> 8));
    i += len;
  }
  return out;
}

// One entry of an attribute list: the attribute's type, its lowest VCN and the record that
// holds it (its number, with the sequence number in the top 16 bits).
struct ListItem {
  std::uint32_t type = ATTR_FILE_NAME;
  std::uint64_t lowest_vcn = 0;
  std::uint64_t reference = 0;
};

// The reference of record `n` as RecordBuilder makes it (sequence number 1).
inline std::uint64_t ref(std::uint64_t n, std::uint64_t sequence = 1) {
  return n | (sequence << 48);
}

// A file record under construction. Attributes are appended in order; bytes() ends the
// list, sets the bytes in use and writes the update sequence for 512-byte strides.
class RecordBuilder {
 public:
  explicit RecordBuilder(std::size_t size = 1024, std::uint16_t flags = RECORD_IN_USE,
                         std::uint64_t base = 0)
      : b_(size, 0) {
    std::copy_n("FILE", 4, b_.begin());
    usa_count_ = static_cast<std::uint16_t>(size / 512 + 1);
    set_u16(b_, 4, 48);
    set_u16(b_, 6, usa_count_);
    set_u16(b_, 16, 1);  // sequence number
    set_u16(b_, 18, 1);  // link count
    attr_ = (48 + 2u * usa_count_ + 7) / 8 * 8;
    set_u16(b_, 20, static_cast<std::uint16_t>(attr_));
    set_u16(b_, 22, flags);
    set_u32(b_, 28, static_cast<std::uint32_t>(size));
    set_u64(b_, 32, base);
  }

  // A raw attribute: the bytes are placed as given (their length field included). The
  // attribute and the end marker must fit in the record.
  RecordBuilder& raw(const Bytes& attribute) {
    if (attr_ + attribute.size() + 8 > b_.size()) std::abort();
    std::copy(attribute.begin(), attribute.end(), b_.begin() + static_cast<std::ptrdiff_t>(attr_));
    attr_ += attribute.size();
    return *this;
  }

  RecordBuilder& file_name(std::string_view name, std::uint64_t parent,
                           std::uint8_t name_space = NAMESPACE_WIN32_AND_DOS,
                           std::uint64_t real_size = 0) {
    const Bytes units = utf16(name);
    const std::size_t value_len = 66 + units.size();
    const std::size_t len = (24 + value_len + 7) / 8 * 8;
    Bytes a(len, 0);
    set_u32(a, 0, ATTR_FILE_NAME);
    set_u32(a, 4, static_cast<std::uint32_t>(len));
    set_u16(a, 10, 24);
    set_u32(a, 16, static_cast<std::uint32_t>(value_len));
    set_u16(a, 20, 24);
    set_u64(a, 24, parent | (std::uint64_t{1} << 48));
    set_u64(a, 24 + 40, real_size);
    set_u64(a, 24 + 48, real_size);
    a[24 + 64] = static_cast<std::uint8_t>(units.size() / 2);
    a[24 + 65] = name_space;
    std::copy(units.begin(), units.end(), a.begin() + 24 + 66);
    return raw(a);
  }

  RecordBuilder& resident_data(const Bytes& value, std::string_view stream = {}) {
    const Bytes name = utf16(stream);
    const std::size_t value_off = (24 + name.size() + 7) / 8 * 8;
    const std::size_t len = (value_off + value.size() + 7) / 8 * 8;
    Bytes a(len, 0);
    set_u32(a, 0, ATTR_DATA);
    set_u32(a, 4, static_cast<std::uint32_t>(len));
    a[9] = static_cast<std::uint8_t>(name.size() / 2);
    set_u16(a, 10, 24);
    set_u32(a, 16, static_cast<std::uint32_t>(value.size()));
    set_u16(a, 20, static_cast<std::uint16_t>(value_off));
    std::copy(name.begin(), name.end(), a.begin() + 24);
    std::copy(value.begin(), value.end(), a.begin() + static_cast<std::ptrdiff_t>(value_off));
    return raw(a);
  }

  RecordBuilder& nonresident_data(const std::vector<DataRun>& runs, std::uint64_t data_size,
                                  std::string_view stream = {}) {
    return nonresident_pairs(encode_runs(runs), data_size, stream);
  }

  RecordBuilder& nonresident_pairs(const Bytes& pairs, std::uint64_t data_size,
                                   std::string_view stream = {},
                                   std::optional<std::uint16_t> pairs_offset = {}) {
    const Bytes name = utf16(stream);
    const std::size_t pairs_off = (64 + name.size() + 7) / 8 * 8;
    const std::size_t len = (pairs_off + pairs.size() + 7) / 8 * 8;
    Bytes a(len, 0);
    set_u32(a, 0, ATTR_DATA);
    set_u32(a, 4, static_cast<std::uint32_t>(len));
    a[8] = 1;
    a[9] = static_cast<std::uint8_t>(name.size() / 2);
    set_u16(a, 10, 64);
    set_u16(a, 32, pairs_offset.value_or(static_cast<std::uint16_t>(pairs_off)));
    set_u64(a, 40, data_size);
    set_u64(a, 48, data_size);
    set_u64(a, 56, data_size);
    std::copy(name.begin(), name.end(), a.begin() + 64);
    std::copy(pairs.begin(), pairs.end(), a.begin() + static_cast<std::ptrdiff_t>(pairs_off));
    return raw(a);
  }

  // An extent of the unnamed $DATA that starts at `lowest_vcn` (0 for the first), as an
  // extension record holds it: the sizes are 0 after the first extent.
  RecordBuilder& extent(const std::vector<DataRun>& runs, std::uint64_t lowest_vcn,
                        std::uint64_t data_size = 0) {
    const std::size_t at = attr_;
    nonresident_data(runs, data_size);
    std::uint64_t clusters = 0;
    for (const DataRun& r : runs) clusters += r.clusters;
    set_u64(b_, at + 16, lowest_vcn);
    set_u64(b_, at + 24, lowest_vcn + clusters - 1);
    return *this;
  }

  // An attribute list kept outside the record, in `runs`, of `size` bytes.
  RecordBuilder& nonresident_attribute_list(const std::vector<DataRun>& runs, std::uint64_t size) {
    const std::size_t at = attr_;
    nonresident_data(runs, size);
    set_u32(b_, at, ATTR_ATTRIBUTE_LIST);
    return *this;
  }

  // A resident attribute list of `items`.
  RecordBuilder& attribute_list(const std::vector<ListItem>& items) {
    Bytes value;
    for (const ListItem& item : items) {
      Bytes e(32, 0);
      set_u32(e, 0, item.type);
      set_u16(e, 4, 32);
      e[7] = 26;
      set_u64(e, 8, item.lowest_vcn);
      set_u64(e, 16, item.reference);
      value.insert(value.end(), e.begin(), e.end());
    }
    const std::size_t len = 24 + value.size();
    Bytes a(len, 0);
    set_u32(a, 0, ATTR_ATTRIBUTE_LIST);
    set_u32(a, 4, static_cast<std::uint32_t>(len));
    set_u32(a, 16, static_cast<std::uint32_t>(value.size()));
    set_u16(a, 20, 24);
    std::copy(value.begin(), value.end(), a.begin() + 24);
    return raw(a);
  }

  std::size_t attributes_end() const { return attr_; }

  // The finished record: end marker, bytes in use, and the update sequence applied.
  Bytes bytes(std::uint16_t usn = 0x0102) const {
    Bytes b = b_;
    set_u32(b, attr_, ATTR_END);
    set_u32(b, 24, static_cast<std::uint32_t>(attr_ + 8));
    set_u16(b, 48, usn);
    for (std::size_t i = 1; i < usa_count_ && i * 512 <= b.size(); ++i) {
      const std::size_t h = i * 512;
      b[48 + 2 * i] = b[h - 2];
      b[48 + 2 * i + 1] = b[h - 1];
      set_u16(b, h - 2, usn);
    }
    return b;
  }

 private:
  Bytes b_;
  std::uint16_t usa_count_ = 0;
  std::size_t attr_ = 0;
};

// A small volume: boot sector, then the $MFT at cluster `mft_lcn`, holding record 0 (with a
// run over the whole table), the root (record 5) and `records` by number. Numbers without
// a record are left zero. The volume is `clusters` clusters long.
struct VolumeLayout {
  std::uint64_t bytes_per_sector = 512;
  std::uint8_t sectors_per_cluster = 8;
  std::uint64_t record_size = 1024;
  std::uint64_t mft_lcn = 4;
  std::uint64_t clusters = 64;
};

inline std::uint8_t record_size_byte(std::uint64_t record_size) {
  std::uint8_t k = 0;
  while ((std::uint64_t{1} << k) < record_size) ++k;
  return static_cast<std::uint8_t>(-static_cast<int>(k));
}

inline Bytes build_volume(const std::vector<std::pair<std::uint64_t, Bytes>>& records,
                          const VolumeLayout& layout = {}) {
  const std::uint64_t cluster = layout.bytes_per_sector * layout.sectors_per_cluster;
  std::uint64_t count = 16;
  for (const auto& [n, r] : records) count = std::max(count, n + 1);
  const std::uint64_t mft_clusters = (count * layout.record_size + cluster - 1) / cluster;
  Bytes vol(layout.clusters * cluster, 0);
  const Bytes boot =
      boot_sector(static_cast<std::uint16_t>(layout.bytes_per_sector), layout.sectors_per_cluster,
                  record_size_byte(layout.record_size), layout.mft_lcn);
  std::copy(boot.begin(), boot.end(), vol.begin());
  const auto place = [&](std::uint64_t n, const Bytes& r) {
    std::copy(r.begin(), r.end(),
              vol.begin() +
                  static_cast<std::ptrdiff_t>(layout.mft_lcn * cluster + n * layout.record_size));
  };
  place(0, RecordBuilder(layout.record_size)
               .file_name("$MFT", ROOT_RECORD, NAMESPACE_WIN32_AND_DOS)
               .nonresident_data({{layout.mft_lcn, mft_clusters}}, mft_clusters * cluster)
               .bytes());
  place(ROOT_RECORD, RecordBuilder(layout.record_size, RECORD_IN_USE | RECORD_DIRECTORY)
                         .file_name(".", ROOT_RECORD)
                         .bytes());
  for (const auto& [n, r] : records) place(n, r);
  return vol;
}

}  // namespace kavex::mft::test_support
