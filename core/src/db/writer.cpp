// The database writer: the names pool, sieves, record serialisation and the final layout
// (header, section table in ascending kind order, every section at a multiple of 64, the
// SHA-256 of everything after the header written into the header last).

#include <algorithm>
#include <limits>

#include "kavex/db.hpp"

namespace kavex::db {
namespace {

constexpr std::uint64_t BITS_PER_BYTE = 8;
// Header bytes left zero after the serial (reserved u32) and after the content hash.
constexpr std::uint64_t RESERVED_AFTER_SERIAL = 4;
constexpr std::uint64_t RESERVED_TAIL = 64;
constexpr std::size_t DIGEST_SIZE = 32;

std::uint64_t align_up(std::uint64_t v) {
  return (v + SECTION_ALIGN - 1) / SECTION_ALIGN * SECTION_ALIGN;
}

void put_zeros(Bytes& out, std::uint64_t n) { out.insert(out.end(), n, std::uint8_t{0}); }

// Sorts by digest alone and keeps, of each run of equal digests, the entry given first: the
// sort is stable, so a repeated digest keeps the name and size of its first occurrence
// whatever the input's size.
template <class Entry>
void sort_unique_by_digest(std::vector<Entry>& entries) {
  if (entries.size() <= 1) return;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
  const auto end = std::unique(entries.begin(), entries.end(),
                               [](const Entry& a, const Entry& b) { return a.digest == b.digest; });
  entries.erase(end, entries.end());
}

// The sections of one hash list: its records in digest order, their digests (the sieve's
// keys) and, for a sized list, the size of each record.
struct HashSections {
  Bytes records;
  std::vector<Sha256Digest> keys;
  Bytes sizes;
};

template <class Entry>
HashSections hash_sections(std::vector<Entry> entries) {
  constexpr bool sized = requires(const Entry& e) { e.size; };
  sort_unique_by_digest(entries);
  HashSections out;
  out.records.reserve(entries.size() * HASH_RECORD_SIZE);
  out.keys.reserve(entries.size());
  if constexpr (sized) out.sizes.reserve(entries.size() * SIZE_RECORD_SIZE);
  for (const Entry& e : entries) {
    put_bytes(out.records, e.digest);
    put_u32(out.records, e.name_off);
    if constexpr (sized) put_u64(out.sizes, e.size);
    out.keys.push_back(e.digest);
  }
  return out;
}

}  // namespace

StringPool::StringPool() : bytes_{0} { index_.emplace(std::string{}, 0); }

std::uint32_t StringPool::intern(std::string_view text) {
  if (const auto it = index_.find(std::string(text)); it != index_.end()) return it->second;
  // A pool past 4 GiB cannot be addressed by the format's u32 offsets; no compilation the
  // program accepts comes near it.
  const auto offset = static_cast<std::uint32_t>(bytes_.size());
  put_bytes(bytes_, as_bytes(text));
  bytes_.push_back(0);
  index_.emplace(std::string(text), offset);
  return offset;
}

Bytes StringPool::into_bytes() && {
  index_.clear();
  return std::move(bytes_);
}

std::uint8_t sieve_width(std::uint64_t key_count) {
  const std::uint64_t keys = std::max<std::uint64_t>(key_count, 1);
  std::uint8_t width = SIEVE_MIN_WIDTH;
  // Compared as keys per bitmap rather than bits wanted, so no key count can overflow.
  while (width < SIEVE_MAX_WIDTH && (std::uint64_t{1} << width) / SIEVE_BITS_PER_KEY < keys) {
    ++width;
  }
  return width;
}

Bytes build_sieve(const std::vector<Sha256Digest>& keys) {
  const std::uint8_t width = sieve_width(keys.size());
  Bytes out(1 + (std::uint64_t{1} << width) / BITS_PER_BYTE, 0);
  out[0] = width;
  for (const Sha256Digest& key : keys) {
    const std::uint32_t v = read_u32_be(key, 0).value_or(0);
    const std::uint64_t i = static_cast<std::uint64_t>(v) >> (SIEVE_READ_MAX_WIDTH - width);
    out[1 + i / BITS_PER_BYTE] |= static_cast<std::uint8_t>(1U << (i % BITS_PER_BYTE));
  }
  return out;
}

void DbWriter::put(SectionKind kind, Bytes bytes) {
  sections_[kind_number(kind)] = std::move(bytes);
}

void DbWriter::add_hash_list(SectionKind list, SectionKind sieve, std::vector<HashEntry> entries) {
  HashSections sections = hash_sections(std::move(entries));
  put(list, std::move(sections.records));
  put(sieve, build_sieve(sections.keys));
}

void DbWriter::add_hash_list_sized(SectionKind list, SectionKind sieve, SectionKind sizes,
                                   std::vector<SizedHashEntry> entries) {
  HashSections sections = hash_sections(std::move(entries));
  put(list, std::move(sections.records));
  put(sieve, build_sieve(sections.keys));
  put(sizes, std::move(sections.sizes));
}

void DbWriter::put_rules(const std::vector<RuleRecord>& rules) {
  Bytes out;
  out.reserve(rules.size() * RULE_RECORD_SIZE);
  for (const RuleRecord& r : rules) {
    put_u32(out, r.name_off);
    out.push_back(r.confidence);
    out.push_back(r.severity);
    put_u16(out, 0);
    put_u32(out, r.filetype);
    put_u32(out, r.code_off);
    put_u32(out, r.code_len);
    put_u32(out, r.first_pattern);
    put_u32(out, r.pattern_count);
    put_u32(out, 0);
  }
  put(SectionKind::Rules, std::move(out));
}

void DbWriter::put_patterns(const std::vector<PatternRecord>& patterns) {
  Bytes out;
  out.reserve(patterns.size() * PATTERN_RECORD_SIZE);
  for (const PatternRecord& p : patterns) {
    put_u32(out, p.rule);
    put_u32(out, p.atom);
    put_u32(out, p.pool_off);
    put_u16(out, p.len);
    put_u16(out, p.atom_off);
    put_u16(out, p.atom_len);
    put_u16(out, p.flags);
    put_u32(out, 0);
  }
  put(SectionKind::Patterns, std::move(out));
}

void DbWriter::put_side_list(const std::vector<SideListEntry>& entries) {
  Bytes out;
  out.reserve(entries.size() * SIDE_LIST_ENTRY_SIZE);
  for (const SideListEntry& s : entries) {
    put_u32(out, s.pattern);
    put_u32(out, s.atom_pool_off);
    put_u32(out, s.atom_len);
    put_bytes(out, s.anchor);
    put_u32(out, s.anchor_off);
    put_u32(out, s.no_anchor);
  }
  put(SectionKind::SideList, std::move(out));
}

Result<Bytes> DbWriter::finish() && {
  const std::uint64_t n = sections_.size();
  const std::uint64_t table_end = HEADER_SIZE + SECTION_ENTRY_SIZE * n;
  std::uint64_t total = align_up(table_end);
  for (const auto& [kind, bytes] : sections_) total = align_up(total) + bytes.size();

  Bytes image;
  image.reserve(total);
  put_bytes(image, DB_MAGIC);
  put_u32(image, DB_FORMAT_VERSION);
  put_u32(image, static_cast<std::uint32_t>(n));
  put_u64(image, built_);
  put_u32(image, serial_);
  put_zeros(image, RESERVED_AFTER_SERIAL);
  put_zeros(image, DIGEST_SIZE);  // the content hash, filled in below
  put_zeros(image, RESERVED_TAIL);

  std::uint64_t d = align_up(table_end);
  for (const auto& [kind, bytes] : sections_) {
    const std::uint64_t start = align_up(d);
    put_u32(image, kind);
    put_u32(image, 0);
    put_u64(image, start);
    put_u64(image, bytes.size());
    put_u64(image, record_count(static_cast<SectionKind>(kind), bytes.size()));
    d = start + bytes.size();
  }
  put_zeros(image, align_up(table_end) - table_end);
  for (auto& [kind, bytes] : sections_) {
    put_zeros(image, align_up(image.size()) - image.size());
    put_bytes(image, bytes);
    Bytes().swap(bytes);
  }
  sections_.clear();

  KAVEX_TRY_ASSIGN(const Sha256Digest hash, sha256(ByteView(image).subspan(HEADER_SIZE)));
  std::copy(hash.begin(), hash.end(), image.begin() + HEADER_HASH_OFF);
  return image;
}

}  // namespace kavex::db
