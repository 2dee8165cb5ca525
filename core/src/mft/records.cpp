// The NTFS structures the raw reader decodes: the boot sector, the update sequence of a
// file record, the record's $FILE_NAME and unnamed $DATA attributes, and the mapping pairs
// of a non-resident attribute. Every read goes through the bounds-checked little-endian
// reader, so a hostile record can make a field come out wrong but never makes a read leave
// the bytes given; each loop is bounded by the input's length or a fixed count.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/mft.hpp"

#include "mft/detail.hpp"

namespace kavex::mft {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// The sectors-per-cluster byte 0x80, read as a signed byte.
constexpr std::int8_t SECTORS_PER_CLUSTER_128 = std::numeric_limits<std::int8_t>::min();

// 2 to the power `exponent`; the largest u64 for exponents of 64 and above.
std::uint64_t power_of_two(std::uint64_t exponent) {
  return exponent >= 64 ? U64_MAX : std::uint64_t{1} << exponent;
}

// UTF-16LE to UTF-8. An unpaired surrogate keeps its value in the same three-byte form
// (ED A0 80 for D800) that the NTFS drivers of this platform give it, so a name reads the
// same through the raw table and through a mount; append_utf8 encodes a surrogate so.
std::string utf16le_to_utf8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = static_cast<char32_t>(bytes[2 * i + 2] | (bytes[2 * i + 3] << 8));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
        ++i;
        continue;
      }
    }
    append_utf8(u, out);
  }
  return out;
}

// The low `width` bytes at `off` as an unsigned little-endian number; `width` is 1..8 and
// the bytes have been checked to lie inside `bytes`.
std::uint64_t read_le(ByteView bytes, std::size_t off, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | bytes[off + i];
  return v;
}

// The $FILE_NAME value at `v` of a record of bounds `bytes`, when its fixed part and its
// name fit in the record.
std::optional<FileName> file_name_at(ByteView bytes, std::uint64_t v) {
  const std::uint64_t n = bytes.size();
  FileName fn;
  const std::uint64_t parent = read_u64(bytes, v + layout::FN_PARENT).value_or(0);
  fn.parent = parent & RECORD_NUMBER_MASK;
  fn.parent_sequence = static_cast<std::uint16_t>(parent >> REFERENCE_SEQUENCE_SHIFT);
  if (v + layout::FN_REAL_SIZE + 8 > n) return std::nullopt;
  const std::uint8_t length = read_u8(bytes, v + layout::FN_NAME_LENGTH).value_or(0);
  fn.name_space = read_u8(bytes, v + layout::FN_NAMESPACE).value_or(0);
  const std::optional<ByteView> name =
      subspan(bytes, v + layout::FN_NAME, 2 * std::uint64_t{length});
  if (!name) return std::nullopt;
  fn.allocated_size = *read_u64(bytes, v + layout::FN_ALLOCATED_SIZE);
  fn.real_size = *read_u64(bytes, v + layout::FN_REAL_SIZE);
  fn.name = utf16le_to_utf8(*name);
  return fn;
}

}  // namespace

Result<BootSector> parse_boot_sector(ByteView bytes) {
  if (bytes.size() < BOOT_SECTOR_SIZE) return Error::other("boot sector short read");
  if (as_text(bytes.subspan(layout::BOOT_OEM, layout::OEM_ID.size())) != layout::OEM_ID) {
    return Error::other("not an NTFS volume (OEM id mismatch)");
  }
  BootSector boot;
  boot.bytes_per_sector = *read_u16(bytes, layout::BOOT_BYTES_PER_SECTOR);
  const auto spc = static_cast<std::int8_t>(*read_u8(bytes, layout::BOOT_SECTORS_PER_CLUSTER));
  const auto cpr = static_cast<std::int8_t>(*read_u8(bytes, layout::BOOT_CLUSTERS_PER_RECORD));
  boot.total_sectors = *read_u64(bytes, layout::BOOT_TOTAL_SECTORS);
  boot.mft_lcn = *read_u64(bytes, layout::BOOT_MFT_LCN);
  const std::uint64_t bps = boot.bytes_per_sector;
  if (bps == 0 || (bps & (bps - 1)) != 0) {
    return Error::other("implausible bytes-per-sector " + std::to_string(bps));
  }
  std::uint64_t cluster = 0;
  if (spc == SECTORS_PER_CLUSTER_128) {
    // 0x80 would be an exponent of 128; formatters write it for 128 sectors (64 KiB
    // clusters with 512-byte sectors), the one count that does not fit a signed byte.
    boot.sectors_per_cluster = 128;
    cluster = bps * boot.sectors_per_cluster;
  } else if (spc >= 0) {
    boot.sectors_per_cluster = static_cast<std::uint64_t>(spc);
    cluster = bps * boot.sectors_per_cluster;
  } else {
    // A negative count is an exponent: the cluster is 2 to the power -s sectors (0xF8
    // gives 256 sectors, 128 KiB clusters on 512-byte sectors).
    boot.sectors_per_cluster = power_of_two(static_cast<std::uint64_t>(-static_cast<int>(spc)));
    cluster = boot.sectors_per_cluster > U64_MAX / bps ? U64_MAX : bps * boot.sectors_per_cluster;
  }
  // A cluster of no bytes would never advance the walk, and every read of the walk holds
  // one whole cluster: both ends are refused before anything is read.
  if (cluster == 0 || cluster > MAX_CLUSTER_SIZE) {
    return Error::other("implausible cluster size " + std::to_string(cluster));
  }
  const std::uint64_t record =
      cpr >= 0 ? cluster * static_cast<std::uint64_t>(cpr)
               : power_of_two(static_cast<std::uint64_t>(-static_cast<int>(cpr)));
  if (record < 1 || record > MAX_RECORD_SIZE) {
    return Error::other("implausible MFT record size " + std::to_string(record));
  }
  boot.record_size = record;
  return boot;
}

Result<void> detail::apply_fixups(std::span<std::uint8_t> record, std::uint64_t sector_size) {
  const std::uint64_t n = record.size();
  if (n < MIN_RECORD_BYTES) return Error::other("MFT record too small");
  const std::uint64_t offset = *read_u16(record, layout::RECORD_USA_OFFSET);
  const std::uint64_t count = *read_u16(record, layout::RECORD_USA_COUNT);
  if (count == 0 || offset + 2 * count > n) {
    return Error::other("bad update sequence array bounds");
  }
  const std::uint8_t usn0 = record[offset];
  const std::uint8_t usn1 = record[offset + 1];
  // At most count - 1 sectors, each ending inside the record.
  for (std::uint64_t i = 1; i < count; ++i) {
    if (sector_size != 0 && i > n / sector_size) break;
    const std::uint64_t h = i * sector_size;
    if (h < 2 || h > n) break;
    if (record[h - 2] != usn0 || record[h - 1] != usn1) {
      return Error::other("update sequence mismatch in sector " + std::to_string(i) +
                          "; the record is torn or misparsed");
    }
    record[h - 2] = record[offset + 2 * i];
    record[h - 1] = record[offset + 2 * i + 1];
  }
  return {};
}

std::optional<FileRecord> detail::parse_file_record(ByteView bytes, std::uint64_t record_number) {
  std::optional<detail::ParsedRecord> parsed =
      detail::parse_record(bytes, record_number, detail::ParseOptions{});
  if (!parsed) return std::nullopt;
  return std::move(parsed->rec);
}

namespace {

// One attribute of a record being parsed: where it lies, and the part of the record it
// may be read from.
struct Attribute {
  ByteView bytes;  // the whole record
  std::uint64_t off = 0;
  std::uint64_t end = 0;
  std::uint64_t limit = 0;  // the record's bytes in use
  bool resident = false;
  bool unnamed = false;
};

// A resident $FILE_NAME: its name is kept unless it is a repeat (with `dedupe`) or over
// the options' count, which is counted instead.
void take_file_name(const Attribute& a, const detail::ParseOptions& options,
                    detail::ParsedRecord& parsed) {
  // The value belongs to its attribute: a name reaching past the attribute's end is not
  // read, so attributes cannot share one value.
  const std::uint64_t v = a.off + *read_u16(a.bytes, a.off + layout::ATTR_VALUE_OFFSET);
  std::optional<FileName> fn = file_name_at(a.bytes.first(static_cast<std::size_t>(a.end)), v);
  std::vector<FileName>& names = parsed.rec.names;
  if (!fn) return;
  if (options.dedupe && std::find(names.begin(), names.end(), *fn) != names.end()) return;
  if (names.size() >= options.max_names) {
    ++parsed.names_left_out;
    return;
  }
  names.push_back(std::move(*fn));
}

void take_resident_data(const Attribute& a, const detail::ParseOptions& options,
                        detail::ParsedRecord& parsed) {
  const std::uint64_t value_length = *read_u32(a.bytes, a.off + layout::ATTR_VALUE_LENGTH);
  const std::uint64_t value_start = a.off + *read_u16(a.bytes, a.off + layout::ATTR_VALUE_OFFSET);
  parsed.rec.data_size = value_length;
  parsed.has_data = true;
  const std::optional<ByteView> value = subspan(a.bytes, value_start, value_length);
  if (value && options.keep_resident) parsed.rec.resident = Bytes(value->begin(), value->end());
}

// The runs of a non-resident attribute, read only from inside the attribute: mapping pairs
// that would start past its end give none.
std::vector<DataRun> runs_of(const Attribute& a) {
  const std::uint64_t pairs = read_u16(a.bytes, a.off + layout::ATTR_MAPPING_PAIRS).value_or(0);
  if (a.off + pairs >= a.limit || pairs >= a.end - a.off) return {};
  return detail::decode_runs(a.bytes.subspan(a.off + pairs, a.end - a.off - pairs));
}

void take_non_resident_data(const Attribute& a, const detail::ParseOptions& options,
                            detail::ParsedRecord& parsed) {
  const std::uint64_t lowest_vcn = read_u64(a.bytes, a.off + layout::ATTR_LOWEST_VCN).value_or(0);
  std::vector<DataRun> runs = runs_of(a);
  // Only the first extent says the sizes; a later extent (in an extension record, or after
  // the first) continues the runs.
  if (lowest_vcn == 0) {
    parsed.rec.data_size = read_u64(a.bytes, a.off + layout::ATTR_DATA_SIZE).value_or(0);
    parsed.allocated_size = read_u64(a.bytes, a.off + layout::ATTR_ALLOCATED_SIZE).value_or(0);
    parsed.has_data = true;
    parsed.rec.runs = runs;
  }
  if (options.keep_extents) parsed.extents.push_back(detail::Extent{lowest_vcn, std::move(runs)});
}

void take_attribute_list(const Attribute& a, detail::ParsedRecord& parsed) {
  detail::AttributeListPlace place;
  if (a.resident) {
    const std::uint64_t value_length = *read_u32(a.bytes, a.off + layout::ATTR_VALUE_LENGTH);
    const std::uint64_t value_start = a.off + *read_u16(a.bytes, a.off + layout::ATTR_VALUE_OFFSET);
    if (value_start <= a.end && value_length <= a.end - value_start) {
      const ByteView value = a.bytes.subspan(value_start, value_length);
      place.value.assign(value.begin(), value.end());
      place.size = value_length;
    }
  } else {
    place.resident = false;
    place.size = read_u64(a.bytes, a.off + layout::ATTR_DATA_SIZE).value_or(0);
    const std::uint64_t pairs = read_u16(a.bytes, a.off + layout::ATTR_MAPPING_PAIRS).value_or(0);
    if (pairs < a.end - a.off) {
      place.runs = detail::decode_runs(a.bytes.subspan(a.off + pairs, a.end - a.off - pairs));
    }
  }
  parsed.attribute_list = std::move(place);
}

// The attributes from `off` on, at most MAX_ATTRIBUTES, each handed to its taker; the walk
// stops at the end marker or at the first attribute that does not fit the bytes in use.
void walk_attributes(ByteView bytes, std::uint64_t off, std::uint64_t limit,
                     const detail::ParseOptions& options, detail::ParsedRecord& parsed) {
  for (std::uint32_t examined = 0; examined < MAX_ATTRIBUTES; ++examined) {
    const std::optional<std::uint32_t> type = read_u32(bytes, off + layout::ATTR_TYPE);
    const std::optional<std::uint32_t> length = read_u32(bytes, off + layout::ATTR_LENGTH);
    if (!type || !length || *type == ATTR_END) break;
    if (*length < layout::ATTR_MIN_LENGTH || off + *length > limit) break;
    // The header's fixed 24 bytes lie inside the attribute from here on.
    const Attribute a{bytes,
                      off,
                      off + *length,
                      limit,
                      bytes[off + layout::ATTR_NON_RESIDENT] == 0,
                      bytes[off + layout::ATTR_NAME_LENGTH] == 0};
    if (*type == ATTR_FILE_NAME && a.resident) {
      take_file_name(a, options, parsed);
    } else if (*type == ATTR_DATA && a.unnamed && a.resident) {
      take_resident_data(a, options, parsed);
    } else if (*type == ATTR_DATA && a.unnamed) {
      take_non_resident_data(a, options, parsed);
    } else if (*type == ATTR_ATTRIBUTE_LIST && !parsed.attribute_list) {
      take_attribute_list(a, parsed);
    }
    if (limit - a.end < 4) break;
    off = a.end;
  }
}

}  // namespace

std::optional<detail::ParsedRecord> detail::parse_record(ByteView bytes,
                                                         std::uint64_t record_number,
                                                         const ParseOptions& options) {
  const std::uint64_t n = bytes.size();
  if (n < MIN_RECORD_BYTES) return std::nullopt;
  if (as_text(bytes.first(layout::RECORD_SIGNATURE.size())) != layout::RECORD_SIGNATURE) {
    return std::nullopt;
  }
  ParsedRecord parsed;
  FileRecord& rec = parsed.rec;
  rec.record = record_number;
  rec.sequence = *read_u16(bytes, layout::RECORD_SEQUENCE);
  const std::uint16_t flags = *read_u16(bytes, layout::RECORD_FLAGS);
  rec.in_use = (flags & RECORD_IN_USE) != 0;
  rec.is_dir = (flags & RECORD_DIRECTORY) != 0;
  parsed.base_reference = *read_u64(bytes, layout::RECORD_BASE_REFERENCE);
  rec.base_record = parsed.base_reference & RECORD_NUMBER_MASK;
  const std::uint64_t limit =
      std::min<std::uint64_t>(n, *read_u32(bytes, layout::RECORD_BYTES_IN_USE));
  const std::uint64_t off = *read_u16(bytes, layout::RECORD_FIRST_ATTRIBUTE);
  if (off + 4 <= limit) walk_attributes(bytes, off, limit, options, parsed);
  return parsed;
}

std::vector<detail::ListEntry> detail::parse_attribute_list(ByteView bytes) {
  std::vector<ListEntry> out;
  std::uint64_t off = 0;
  // Each entry is at least LIST_MIN_LENGTH bytes long, so the list's length bounds the loop.
  while (off + layout::LIST_MIN_LENGTH <= bytes.size()) {
    const std::uint64_t length = *read_u16(bytes, off + layout::LIST_LENGTH);
    if (length < layout::LIST_MIN_LENGTH || length > bytes.size() - off) break;
    ListEntry e;
    e.type = *read_u32(bytes, off + layout::LIST_TYPE);
    e.unnamed = *read_u8(bytes, off + layout::LIST_NAME_LENGTH) == 0;
    e.lowest_vcn = *read_u64(bytes, off + layout::LIST_LOWEST_VCN);
    e.reference = *read_u64(bytes, off + layout::LIST_REFERENCE);
    out.push_back(e);
    off += length;
  }
  return out;
}

std::vector<DataRun> detail::decode_runs(ByteView bytes) {
  std::vector<DataRun> runs;
  std::uint64_t lcn = 0;
  std::size_t i = 0;
  // Each run consumes at least two bytes.
  while (i < bytes.size()) {
    const std::uint8_t header = bytes[i];
    const std::size_t count_width = header & 0x0F;
    const std::size_t offset_width = header >> 4;
    if (header == 0 || offset_width > 8 || count_width < 1 || count_width > 8) break;
    if (bytes.size() - i - 1 < count_width + offset_width) break;
    DataRun run;
    run.clusters = read_le(bytes, i + 1, count_width);
    if (offset_width > 0) {
      std::uint64_t delta = read_le(bytes, i + 1 + count_width, offset_width);
      // Sign-extend a field narrower than 8 bytes whose top bit is set.
      if (offset_width < 8 && (delta >> (8 * offset_width - 1)) != 0) {
        delta |= U64_MAX << (8 * offset_width);
      }
      lcn += delta;  // wraps, as a signed addition would
      run.lcn = lcn;
    }
    runs.push_back(run);
    i += 1 + count_width + offset_width;
  }
  return runs;
}

}  // namespace kavex::mft
