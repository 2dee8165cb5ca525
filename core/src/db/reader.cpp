// The database reader. Parse checks the header and walks the section table once, keeping
// (offset, length, count) per kind and proving every range lies inside the image; after
// that each look-up decodes only the bytes it needs, through the bounds-checked reader, so
// a short or missing section reads as absent rather than as an error.
//
// Hash look-ups go sieve first: a sieve is a bitmap indexed by the top bits of the
// digest, so most keys that are not listed are turned away by one byte read. The keys the
// sieve lets through are found by interpolation over the sorted 36-byte records (see
// find_record), which answers as a binary search would in far fewer memory reads.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "kavex/db.hpp"

namespace kavex::db {
namespace {

// Field offsets inside the records.
constexpr std::uint64_t ENTRY_KIND_OFF = 0;
constexpr std::uint64_t ENTRY_OFFSET_OFF = 8;
constexpr std::uint64_t ENTRY_LENGTH_OFF = 16;
constexpr std::uint64_t ENTRY_COUNT_OFF = 24;
constexpr std::uint64_t DIGEST_SIZE = 32;
constexpr std::uint64_t HASH_NAME_OFF = 32;
constexpr std::uint64_t BITS_PER_BYTE = 8;
// Rounds of interpolation before the hash search falls back to halving.
constexpr std::uint32_t INTERPOLATION_ROUNDS = 24;
// Open ranges of at most this many records are scanned rather than probed.
constexpr std::uint64_t SCAN_RECORDS = 8;
// An interpolated round reads a window of consecutive records when the window that likely
// holds the key is shorter than this (12 records are 432 bytes, 7 cache lines fetched side
// by side); longer windows are sampled by STRIDE_PROBES spaced probes instead.
constexpr std::uint64_t WINDOW_RECORDS = 12;
constexpr std::int64_t STRIDE_PROBES = 7;
// How far either way of its guess a round looks for the key, in units of sqrt(range):
// one sigma, sigma being at most sqrt(range) / 2. Wider windows with sparser probes
// measured slower: each extra cache line costs more than the rare extra round saves.
constexpr double REACH = 0.5;

// The first eight bytes of a record's digest as a big-endian number, which orders records
// as the whole digest does, up to ties. `records` must hold record `index` whole.
std::uint64_t prefix_at(ByteView records, std::uint64_t index) {
  std::uint64_t v = 0;
  std::memcpy(&v, records.subspan(index * HASH_RECORD_SIZE, sizeof(v)).data(), sizeof(v));
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

std::uint64_t key_prefix_of(const Sha256Digest& key) {
  std::uint64_t v = 0;
  std::memcpy(&v, key.data(), sizeof(v));
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// The order of record `index` against the key, <0, 0 or >0 as memcmp; `key_prefix` is
// key_prefix_of(key), which settles almost every comparison without a memcmp. `records`
// must hold record `index` whole.
int compare_record(ByteView records, std::uint64_t index, const Sha256Digest& key,
                   std::uint64_t key_prefix) {
  const std::uint64_t prefix = prefix_at(records, index);
  if (prefix != key_prefix) return prefix < key_prefix ? -1 : 1;
  return std::memcmp(records.subspan(index * HASH_RECORD_SIZE, DIGEST_SIZE).data(), key.data(),
                     DIGEST_SIZE);
}

// Asks for the size-list entry of record `index` while the record itself is compared, so a
// hit that goes on to check the demanded size finds it in cache. A hint only.
void prefetch_size(ByteView sizes, std::uint64_t index) {
  if (index < sizes.size() / SIZE_RECORD_SIZE) {
    __builtin_prefetch(sizes.subspan(index * SIZE_RECORD_SIZE, SIZE_RECORD_SIZE).data());
  }
}

// The index of the record whose digest equals `key` in the sorted records, or none.
//
// Each read of a record is a likely cache miss, so the search is built around few rounds
// of them, with the reads of one round independent of each other so that memory serves
// them side by side. It keeps an open range (lo, hi) whose bound records are known to sort
// below and above the key. Digests are uniformly spread, so the key's 64-bit prefix
// interpolated between the prefixes of the bounds guesses its place to within about
// sigma = sqrt(range) / 2 records. A round then compares the records around the guess,
// one sigma either way: a whole window of consecutive records when that is short
// (WINDOW_RECORDS), else STRIDE_PROBES records spaced evenly across it, all prefetched
// before the first comparison. On a million records the first round most often leaves a
// bracket of about 170 records, the second one of two or three, and the last records share
// cache lines with the second round's probes: two or three rounds of memory reads where
// halving would take twenty dependent ones.
//
// Every comparison only moves a bound to a record strictly inside the range on the side
// the key lies, so on a sorted list of distinct digests (all the writer makes) the answer
// is that of a plain binary search. When the key's prefix is not strictly between the
// bound prefixes (bunched digests), or after INTERPOLATION_ROUNDS, a round is one probe
// halving the range. Each round shrinks the range by at least one record and every index
// stays inside it, so an unsorted list gives some answer, never a read outside the records.
class RecordSearch {
 public:
  RecordSearch(ByteView records, const Sha256Digest& key, ByteView sizes)
      : records_(records), sizes_(sizes), key_(key), key_prefix_(key_prefix_of(key)) {}

  std::optional<std::uint64_t> run() {
    const std::uint64_t n = records_.size() / HASH_RECORD_SIZE;
    if (n == 0) return std::nullopt;
    lo_ = 0;
    hi_ = n - 1;
    const int first = compare_record(records_, lo_, key_, key_prefix_);
    if (first >= 0) return first == 0 ? std::optional<std::uint64_t>(lo_) : std::nullopt;
    const int last = compare_record(records_, hi_, key_, key_prefix_);
    if (last <= 0) return last == 0 ? std::optional<std::uint64_t>(hi_) : std::nullopt;
    // From here record lo sorts below the key and record hi above it.
    for (std::uint32_t round = 0; hi_ - lo_ > SCAN_RECORDS + 1; ++round) {
      const std::uint64_t lo_prefix = prefix_at(records_, lo_);
      const std::uint64_t hi_prefix = prefix_at(records_, hi_);
      const bool interpolate =
          round < INTERPOLATION_ROUNDS && key_prefix_ > lo_prefix && key_prefix_ < hi_prefix;
      const std::optional<std::uint64_t> found =
          interpolate ? interpolation_round(lo_prefix, hi_prefix) : halving_round();
      if (found) return found;
    }
    return scan_between();
  }

 private:
  // Compares record i, which must lie strictly inside the range, and moves the bound on
  // its side to it. A round's comparisons go upwards from the first record past lo and
  // stop at the first that sorts above the key, so each lies inside the range at its turn.
  int step(std::uint64_t i) {
    const int cmp = compare_record(records_, i, key_, key_prefix_);
    if (cmp < 0) lo_ = i;
    if (cmp > 0) hi_ = i;
    return cmp;
  }

  // A hit at record i, with its size entry asked for.
  std::uint64_t hit(std::uint64_t i) const {
    prefetch_size(sizes_, i);
    return i;
  }

  // One probe in the middle of the range.
  std::optional<std::uint64_t> halving_round() {
    const std::uint64_t mid = lo_ + 1 + (hi_ - lo_ - 1) / 2;
    prefetch_size(sizes_, mid);
    if (step(mid) == 0) return mid;
    return std::nullopt;
  }

  // The records around the interpolated guess, one reach either way.
  std::optional<std::uint64_t> interpolation_round(std::uint64_t lo_prefix,
                                                   std::uint64_t hi_prefix) {
    const std::uint64_t inner = hi_ - lo_ - 1;  // records strictly inside, > SCAN_RECORDS
    // A guess needs no exact arithmetic; the clamp keeps it strictly inside the range.
    const double fraction =
        static_cast<double>(key_prefix_ - lo_prefix) / static_cast<double>(hi_prefix - lo_prefix);
    const double width = static_cast<double>(hi_ - lo_);
    const std::uint64_t guess =
        lo_ + std::clamp<std::uint64_t>(static_cast<std::uint64_t>(fraction * width), 1, inner);
    // At least half a scan either way.
    const auto reach = std::max<std::uint64_t>(
        SCAN_RECORDS / 2,
        static_cast<std::uint64_t>(REACH * std::sqrt(static_cast<double>(inner))));
    const std::uint64_t from = guess - std::min(reach, guess - lo_ - 1);
    const std::uint64_t to = guess + std::min(reach, hi_ - 1 - guess);  // inclusive
    return to - from < WINDOW_RECORDS ? window_round(from, to) : stride_round(from, to);
  }

  // Every record of [from, to], all prefetched first.
  std::optional<std::uint64_t> window_round(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i <= to; ++i) {
      __builtin_prefetch(records_.subspan(i * HASH_RECORD_SIZE, DIGEST_SIZE).data());
    }
    for (std::uint64_t i = from; i <= to; ++i) {
      const int cmp = step(i);
      if (cmp == 0) return hit(i);
      if (cmp > 0) break;
    }
    return std::nullopt;
  }

  // STRIDE_PROBES records spaced evenly across [from, to], all prefetched first.
  std::optional<std::uint64_t> stride_round(std::uint64_t from, std::uint64_t to) {
    const std::uint64_t stride = (to - from) / (STRIDE_PROBES - 1);
    for (std::int64_t k = 0; k < STRIDE_PROBES; ++k) {
      __builtin_prefetch(
          records_
              .subspan((from + static_cast<std::uint64_t>(k) * stride) * HASH_RECORD_SIZE,
                       DIGEST_SIZE)
              .data());
    }
    for (std::int64_t k = 0; k < STRIDE_PROBES; ++k) {
      const std::uint64_t i = from + static_cast<std::uint64_t>(k) * stride;
      const int cmp = step(i);
      if (cmp == 0) return hit(i);
      if (cmp > 0) break;
    }
    return std::nullopt;
  }

  // The few records left strictly inside the range, in order.
  std::optional<std::uint64_t> scan_between() const {
    for (std::uint64_t i = lo_ + 1; i < hi_; ++i) {
      const int cmp = compare_record(records_, i, key_, key_prefix_);
      if (cmp == 0) return hit(i);
      if (cmp > 0) break;
    }
    return std::nullopt;
  }

  ByteView records_;
  ByteView sizes_;
  const Sha256Digest& key_;
  std::uint64_t key_prefix_;
  std::uint64_t lo_ = 0;  // the open range (lo, hi) that holds the key, if any record does
  std::uint64_t hi_ = 0;
};

std::optional<std::uint64_t> find_record(ByteView records, const Sha256Digest& key,
                                         ByteView sizes) {
  return RecordSearch(records, key, sizes).run();
}

Error malformed(std::string message) { return Error::malformed_db(std::move(message)); }

}  // namespace

std::uint64_t record_count(SectionKind kind, std::uint64_t length) {
  switch (kind) {
    case SectionKind::BadSha256:
    case SectionKind::GoodSha256:
    case SectionKind::BadMd5:
      return length / HASH_RECORD_SIZE;
    case SectionKind::Patterns:
      return length / PATTERN_RECORD_SIZE;
    case SectionKind::SideList:
      return length / SIDE_LIST_ENTRY_SIZE;
    case SectionKind::Rules:
      return length / RULE_RECORD_SIZE;
    case SectionKind::AtomPatterns:
      return length / ATOM_PATTERN_SIZE;
    case SectionKind::BadSha256Sizes:
    case SectionKind::BadMd5Sizes:
      return length / SIZE_RECORD_SIZE;
    default:
      return length;
  }
}

bool Sieve::may_contain(const Sha256Digest& key) const {
  const auto v = read_u32_be(key, 0);
  if (!v) return true;
  const std::uint64_t i = static_cast<std::uint64_t>(*v) >> (SIEVE_READ_MAX_WIDTH - width);
  const auto byte = read_u8(bitmap, i / BITS_PER_BYTE);
  // parse_sieve sized the bitmap for every index of this width; a missing byte cannot
  // happen, and "maybe" is the answer that never hides a listed key.
  if (!byte) return true;
  return ((*byte >> (i % BITS_PER_BYTE)) & 1U) != 0;
}

Result<Sieve> parse_sieve(ByteView section) {
  const auto width = read_u8(section, 0);
  if (!width) return malformed("empty sieve section");
  if (*width < SIEVE_READ_MIN_WIDTH || *width > SIEVE_READ_MAX_WIDTH) {
    return malformed("sieve index width " + std::to_string(*width) + " out of range");
  }
  const std::uint64_t bitmap_len = (std::uint64_t{1} << *width) / BITS_PER_BYTE;
  const auto bitmap = subspan(section, 1, bitmap_len);
  if (!bitmap) return malformed("sieve bitmap truncated");
  return Sieve{*width, *bitmap};
}

Result<void> verify_content_hash(ByteView image) {
  if (image.size() < HEADER_SIZE) return malformed("shorter than header");
  const ByteView stored = image.subspan(HEADER_HASH_OFF, DIGEST_SIZE);
  KAVEX_TRY_ASSIGN(const Sha256Digest actual, sha256(image.subspan(HEADER_SIZE)));
  if (!std::equal(actual.begin(), actual.end(), stored.begin(), stored.end())) {
    return malformed("content hash mismatch: database is corrupt or truncated");
  }
  return {};
}

Result<Database> Database::parse(ByteView image) {
  if (image.size() < HEADER_SIZE) return malformed("shorter than header");
  const auto magic = subspan(image, 0, DB_MAGIC.size());
  if (!magic || !std::equal(magic->begin(), magic->end(), DB_MAGIC.begin(), DB_MAGIC.end())) {
    return malformed("bad magic; not a kavex database");
  }
  const std::uint32_t version = read_u32(image, HEADER_VERSION_OFF).value_or(0);
  if (version != DB_FORMAT_VERSION) {
    return malformed("format version " + std::to_string(version) +
                     " unsupported (this build understands " + std::to_string(DB_FORMAT_VERSION) +
                     ")");
  }
  const std::uint64_t n_entries = read_u32(image, HEADER_SECTION_COUNT_OFF).value_or(0);
  // A u32 count times 32 cannot overflow 64 bits.
  if (HEADER_SIZE + SECTION_ENTRY_SIZE * n_entries > image.size()) {
    return malformed("section table truncated");
  }

  Database db;
  db.image_ = image;
  for (std::uint64_t e = 0; e < n_entries; ++e) {
    const std::uint64_t at = HEADER_SIZE + SECTION_ENTRY_SIZE * e;
    const auto kind = read_u32(image, at + ENTRY_KIND_OFF);
    const auto offset = read_u64(image, at + ENTRY_OFFSET_OFF);
    const auto length = read_u64(image, at + ENTRY_LENGTH_OFF);
    const auto count = read_u64(image, at + ENTRY_COUNT_OFF);
    if (!kind || !offset || !length || !count) return malformed("section table truncated");
    if (*length > std::numeric_limits<std::uint64_t>::max() - *offset) {
      return malformed("section offset overflow");
    }
    const std::uint64_t end = *offset + *length;
    if (end > image.size()) {
      return malformed("section " + std::to_string(*kind) + " spans " + std::to_string(*offset) +
                       ".." + std::to_string(end) + " but file is " + std::to_string(image.size()) +
                       " bytes");
    }
    const SectionInfo info{*offset, *length, *count};
    if (*kind >= 1 && *kind <= SECTION_KIND_COUNT) {
      db.known_[*kind] = info;
    } else {
      db.others_[*kind] = info;
    }
  }
  db.built_ = read_u64(image, HEADER_BUILT_OFF).value_or(0);
  db.serial_ = read_u32(image, HEADER_SERIAL_OFF).value_or(0);
  return db;
}

const SectionInfo* Database::find(SectionKind kind) const {
  const std::uint32_t k = kind_number(kind);
  if (k >= 1 && k <= SECTION_KIND_COUNT) {
    const auto& slot = known_[k];
    return slot ? &*slot : nullptr;
  }
  const auto it = others_.find(k);
  return it == others_.end() ? nullptr : &it->second;
}

std::optional<SectionInfo> Database::section_info(SectionKind kind) const {
  const SectionInfo* info = find(kind);
  if (!info) return std::nullopt;
  return *info;
}

std::optional<ByteView> Database::section(SectionKind kind) const {
  const SectionInfo* info = find(kind);
  if (!info) return std::nullopt;
  return subspan(image_, info->offset, info->length);
}

std::uint64_t Database::section_count(SectionKind kind) const {
  const SectionInfo* info = find(kind);
  return info ? info->count : 0;
}

std::optional<RuleRecord> Database::rule(std::uint64_t index) const {
  const auto sec = section(SectionKind::Rules);
  if (!sec || index >= sec->size() / RULE_RECORD_SIZE) return std::nullopt;
  Cursor c(*sec, index * RULE_RECORD_SIZE);
  RuleRecord r;
  r.name_off = c.u32().value_or(0);
  r.confidence = c.u8().value_or(0);
  r.severity = c.u8().value_or(0);
  c.skip(2);
  r.filetype = c.u32().value_or(0);
  r.code_off = c.u32().value_or(0);
  r.code_len = c.u32().value_or(0);
  r.first_pattern = c.u32().value_or(0);
  r.pattern_count = c.u32().value_or(0);
  return r;
}

std::optional<PatternRecord> Database::pattern(std::uint64_t index) const {
  const auto sec = section(SectionKind::Patterns);
  if (!sec || index >= sec->size() / PATTERN_RECORD_SIZE) return std::nullopt;
  const std::uint64_t rec = index * PATTERN_RECORD_SIZE;
  PatternRecord p;
  p.rule = read_u32(*sec, rec + PATTERN_RULE_OFF).value_or(0);
  p.atom = read_u32(*sec, rec + PATTERN_ATOM_OFF).value_or(NO_ATOM);
  p.pool_off = read_u32(*sec, rec + PATTERN_POOL_OFF).value_or(0);
  p.len = read_u16(*sec, rec + PATTERN_LEN_OFF).value_or(0);
  p.atom_off = read_u16(*sec, rec + PATTERN_ATOM_START_OFF).value_or(0);
  p.atom_len = read_u16(*sec, rec + PATTERN_ATOM_LEN_OFF).value_or(0);
  p.flags = read_u16(*sec, rec + PATTERN_FLAGS_OFF).value_or(0);
  return p;
}

std::optional<SideListEntry> Database::side_entry(std::uint64_t index) const {
  const auto sec = section(SectionKind::SideList);
  if (!sec || index >= sec->size() / SIDE_LIST_ENTRY_SIZE) return std::nullopt;
  Cursor c(*sec, index * SIDE_LIST_ENTRY_SIZE);
  SideListEntry s;
  s.pattern = c.u32().value_or(0);
  s.atom_pool_off = c.u32().value_or(0);
  s.atom_len = c.u32().value_or(0);
  for (auto& b : s.anchor) b = c.u8().value_or(0);
  s.anchor_off = c.u32().value_or(0);
  s.no_anchor = c.u32().value_or(0);
  return s;
}

std::optional<std::uint32_t> Database::atom_pattern(std::uint32_t atom_id) const {
  const auto sec = section(SectionKind::AtomPatterns);
  if (!sec) return std::nullopt;
  return read_u32(*sec, ATOM_PATTERN_SIZE * atom_id);
}

std::string_view Database::name(std::uint32_t offset) const {
  const auto sec = section(SectionKind::Names);
  if (!sec || offset >= sec->size()) return {};
  const ByteView rest = sec->subspan(offset);
  const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  const std::string_view text = as_text(rest.first(static_cast<std::size_t>(zero - rest.begin())));
  return is_valid_utf8(text) ? text : std::string_view{};
}

std::optional<nlohmann::json> Database::meta() const {
  const auto sec = section(SectionKind::Meta);
  if (!sec) return std::nullopt;
  try {
    const std::string_view text = as_text(*sec);
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                                 /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    // Only an allocation failure can get here; the metadata is then simply absent.
    return std::nullopt;
  }
}

std::optional<HashHit> Database::lookup_hash(SectionKind list, SectionKind sieve,
                                             const Sha256Digest& key) const {
  return lookup_hash_in(list, sieve, key, ByteView{});
}

std::optional<HashHit> Database::lookup_hash_in(SectionKind list, SectionKind sieve,
                                                const Sha256Digest& key, ByteView sizes) const {
  const auto records = section(list);
  if (!records) return std::nullopt;
  if (const auto sieve_bytes = section(sieve); sieve_bytes && !sieve_bytes->empty()) {
    // parse_sieve and may_contain, without building a Result on every look-up: a sieve
    // whose width is out of range or whose bitmap is short is skipped.
    const std::uint8_t width = (*sieve_bytes)[0];
    if (width >= SIEVE_READ_MIN_WIDTH && width <= SIEVE_READ_MAX_WIDTH &&
        sieve_bytes->size() - 1 >= (std::uint64_t{1} << width) / BITS_PER_BYTE) {
      const std::uint64_t i = key_prefix_of(key) >> (sizeof(std::uint64_t) * BITS_PER_BYTE - width);
      const std::uint8_t byte = (*sieve_bytes)[1 + i / BITS_PER_BYTE];
      if (((byte >> (i % BITS_PER_BYTE)) & 1U) == 0) return std::nullopt;
    }
  }
  const auto index = find_record(*records, key, sizes);
  if (!index) return std::nullopt;
  const auto name_off = read_u32(*records, *index * HASH_RECORD_SIZE + HASH_NAME_OFF);
  return HashHit{name_off.value_or(0), *index};
}

std::optional<std::uint32_t> Database::lookup_hash_sized(SectionKind list, SectionKind sieve,
                                                         SectionKind sizes, const Sha256Digest& key,
                                                         std::uint64_t file_size) const {
  const SectionInfo* size_info = find(sizes);
  const ByteView size_bytes =
      size_info ? image_.subspan(size_info->offset, size_info->length) : ByteView{};
  const auto hit = lookup_hash_in(list, sieve, key, size_bytes);
  if (!hit) return std::nullopt;
  const std::uint64_t demanded = read_u64(size_bytes, SIZE_RECORD_SIZE * hit->index).value_or(0);
  if (demanded != 0 && demanded != file_size) return std::nullopt;
  return hit->name_off;
}

std::optional<ac::AcView> Database::automaton() const {
  const auto sec = section(SectionKind::Automaton);
  if (!sec || sec->size() < ac::AUTOMATON_HEADER_SIZE) return std::nullopt;
  const std::uint64_t n_states = read_u32(*sec, 0).value_or(0);
  const ByteView states = sec->subspan(ac::AUTOMATON_HEADER_SIZE);
  if (states.size() < ac::STATE_RECORD_SIZE * n_states) return std::nullopt;
  const auto class_map = subspan(*sec, ac::CLASS_MAP_OFFSET, ac::CLASS_MAP_SIZE);
  if (!class_map) return std::nullopt;
  const ByteView outputs = section(SectionKind::AutomatonOutputs).value_or(ByteView{});
  return ac::AcView{states, outputs, std::span<const std::uint8_t, ac::CLASS_MAP_SIZE>(*class_map),
                    static_cast<std::uint32_t>(n_states)};
}

}  // namespace kavex::db
