// Database: the compiled signature image. Database is a read-only view over the image
// bytes: it borrows them and copies nothing, so the bytes must outlive the Database and
// every view it hands out (names, sections, sieves, AcView). DbWriter and StringPool lay
// an image out; they own their buffers and hand the finished image to the caller.
// docs/database-format.md describes the byte layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavex/ac.hpp"
#include "kavex/bytes.hpp"
#include "kavex/error.hpp"

namespace kavex::db {

// The only format version written or accepted.
inline constexpr std::uint32_t DB_FORMAT_VERSION = 1;
// The first eight header bytes: "VIDOROZ" and a zero byte.
inline constexpr std::array<std::uint8_t, 8> DB_MAGIC = {'V', 'I', 'D', 'O', 'R', 'O', 'Z', 0};
// Bytes of the header; the section table follows it.
inline constexpr std::uint64_t HEADER_SIZE = 128;
// Bytes of one section-table entry.
inline constexpr std::uint64_t SECTION_ENTRY_SIZE = 32;
// Every section starts at a multiple of this.
inline constexpr std::uint64_t SECTION_ALIGN = 64;
// Header offsets of the fields the reader and writer touch.
inline constexpr std::uint64_t HEADER_VERSION_OFF = 8;
inline constexpr std::uint64_t HEADER_SECTION_COUNT_OFF = 12;
inline constexpr std::uint64_t HEADER_BUILT_OFF = 16;
inline constexpr std::uint64_t HEADER_SERIAL_OFF = 24;
inline constexpr std::uint64_t HEADER_HASH_OFF = 32;
// Record sizes of the record sections.
inline constexpr std::uint64_t HASH_RECORD_SIZE = 36;      // BadSha256, GoodSha256, BadMd5
inline constexpr std::uint64_t PATTERN_RECORD_SIZE = 24;   // Patterns
inline constexpr std::uint64_t RULE_RECORD_SIZE = 32;      // Rules
inline constexpr std::uint64_t SIDE_LIST_ENTRY_SIZE = 24;  // SideList
inline constexpr std::uint64_t ATOM_PATTERN_SIZE = 4;      // AtomPatterns
inline constexpr std::uint64_t SIZE_RECORD_SIZE = 8;       // BadSha256Sizes, BadMd5Sizes
// Where the fields of a pattern record lie (u32 rule, atom, pool offset; u16 length, atom
// offset, atom length, flags; 4 reserved bytes).
inline constexpr std::uint64_t PATTERN_RULE_OFF = 0;
inline constexpr std::uint64_t PATTERN_ATOM_OFF = 4;
inline constexpr std::uint64_t PATTERN_POOL_OFF = 8;
inline constexpr std::uint64_t PATTERN_LEN_OFF = 12;
inline constexpr std::uint64_t PATTERN_ATOM_START_OFF = 14;
inline constexpr std::uint64_t PATTERN_ATOM_LEN_OFF = 16;
inline constexpr std::uint64_t PATTERN_FLAGS_OFF = 18;
// The side list holds at most this many entries: the compiler fails rather than write
// more, and the scan searches no more than this many of a hostile image.
inline constexpr std::size_t SIDE_LIST_CAP = 512;
// The u32 "no such thing" value of the format.
inline constexpr std::uint32_t NONE = 0xFFFF'FFFF;
// PatternRecord::atom of a pattern that is searched through the side list.
inline constexpr std::uint32_t NO_ATOM = NONE;
// PatternRecord::flags bit: a mask follows the pattern bytes in the pool.
inline constexpr std::uint16_t HAS_MASK = 0x1;
// Sieve widths the writer chooses from (width 12 is a bitmap of 4096 bits).
inline constexpr std::uint8_t SIEVE_MIN_WIDTH = 12;
inline constexpr std::uint8_t SIEVE_MAX_WIDTH = 28;
// Bitmap bits the writer allots per key before rounding up to a power of two.
inline constexpr std::uint64_t SIEVE_BITS_PER_KEY = 8;
// Sieve widths a reader accepts.
inline constexpr std::uint8_t SIEVE_READ_MIN_WIDTH = 8;
inline constexpr std::uint8_t SIEVE_READ_MAX_WIDTH = 32;

// The section kinds. Any u32 may stand in a table; the reader keeps unknown kinds and
// nothing reads them.
enum class SectionKind : std::uint32_t {
  BadSha256 = 1,         // malware SHA-256 HashRecords, sorted
  GoodSha256 = 2,        // known-good SHA-256 HashRecords, sorted
  Automaton = 3,         // automaton header and state records
  AutomatonOutputs = 4,  // automaton output groups (u32 words)
  Patterns = 5,          // PatternRecords
  PatternBytes = 6,      // the pattern byte pool
  Rules = 7,             // RuleRecords
  Code = 8,              // condition bytecode of all rules
  Names = 9,             // the names pool
  SideList = 10,         // SideListEntries
  Meta = 11,             // metadata, one JSON value
  BadSha256Sieve = 12,   // sieve over kind 1
  GoodSha256Sieve = 13,  // sieve over kind 2
  AtomPatterns = 14,     // pattern index per atom id (u32)
  BadMd5 = 15,           // malware MD5 HashRecords (16 digest bytes, 16 zero bytes)
  BadMd5Sieve = 16,      // sieve over kind 15
  BadSha256Sizes = 17,   // u64 file size per record of kind 1 (0 = any)
  BadMd5Sizes = 18,      // u64 file size per record of kind 15 (0 = any)
};
// The highest kind of the format; every image the writer makes holds kinds 1 to this.
inline constexpr std::uint32_t SECTION_KIND_COUNT = 18;

constexpr std::uint32_t kind_number(SectionKind kind) { return static_cast<std::uint32_t>(kind); }

// The table's count field for a section of this kind and length: the number of whole
// records for record sections, the length in bytes for every other kind.
std::uint64_t record_count(SectionKind kind, std::uint64_t length);

// A rule record (kind 7), reserved fields left out.
struct RuleRecord {
  std::uint32_t name_off = 0;
  std::uint8_t confidence = 0;  // 0 low, 1 high
  std::uint8_t severity = 0;
  std::uint32_t filetype = 0;  // FileType mask; 0 = any type
  std::uint32_t code_off = 0;
  std::uint32_t code_len = 0;
  std::uint32_t first_pattern = 0;
  std::uint32_t pattern_count = 0;
  bool operator==(const RuleRecord&) const = default;
};

// A pattern record (kind 5), reserved field left out.
struct PatternRecord {
  std::uint32_t rule = 0;
  std::uint32_t atom = NO_ATOM;  // atom id, or NO_ATOM for a side-list pattern
  std::uint32_t pool_off = 0;    // start of the pattern bytes in kind 6
  std::uint16_t len = 0;
  std::uint16_t atom_off = 0;
  std::uint16_t atom_len = 0;
  std::uint16_t flags = 0;
  bool has_mask() const { return (flags & HAS_MASK) != 0; }
  bool operator==(const PatternRecord&) const = default;
};

// A side-list entry (kind 10).
struct SideListEntry {
  std::uint32_t pattern = 0;
  std::uint32_t atom_pool_off = 0;
  std::uint32_t atom_len = 0;
  std::array<std::uint8_t, 4> anchor{};  // the atom bytes at anchor_off, in atom order
  std::uint32_t anchor_off = 0;
  std::uint32_t no_anchor = 0;  // 1 when the atom is shorter than four bytes
  bool operator==(const SideListEntry&) const = default;
};

// Writer input of an unsized hash list (the known-good list).
struct HashEntry {
  Sha256Digest digest{};
  std::uint32_t name_off = 0;
};

// Writer input of a sized hash list. An MD5 digest is its 16 bytes and 16 zero bytes.
struct SizedHashEntry {
  Sha256Digest digest{};
  std::uint64_t size = 0;  // the exact file size the entry demands; 0 = any size
  std::uint32_t name_off = 0;
};

// A found hash record: its name offset and its index in the list.
struct HashHit {
  std::uint32_t name_off = 0;
  std::uint64_t index = 0;
  bool operator==(const HashHit&) const = default;
};

// Where a section lies, as the table says (absolute offset, byte length, count field).
struct SectionInfo {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t count = 0;
  bool operator==(const SectionInfo&) const = default;
};

// A parsed sieve section: the width and exactly 2^width / 8 borrowed bitmap bytes.
struct Sieve {
  std::uint8_t width = 0;
  ByteView bitmap;
  // False proves the key absent; true proves nothing.
  bool may_contain(const Sha256Digest& key) const;
};

// Parses a sieve section; MalformedDb "empty sieve section", "sieve index width {} out of
// range" or "sieve bitmap truncated". The result borrows `section`.
Result<Sieve> parse_sieve(ByteView section);

// Checks the SHA-256 of bytes 128 to the end against the header's content hash; nothing
// else. MalformedDb "shorter than header" or "content hash mismatch: database is corrupt
// or truncated".
Result<void> verify_content_hash(ByteView image);

// A parsed image. Parse reads only the header and the section table and guarantees every
// section range lies inside the image; the look-ups never fail and answer absent or short
// data with none, 0 or the empty text.
class Database {
 public:
  // MalformedDb on a bad header or a section outside the image. The image must outlive
  // the Database.
  static Result<Database> parse(ByteView image);
  static Result<Database> parse(const Bytes& image) { return parse(ByteView(image)); }
  static Result<Database> parse(Bytes&& image) = delete;

  // The section's bytes; none when the table has no entry for the kind (the later entry
  // counts when a kind occurs twice).
  std::optional<ByteView> section(SectionKind kind) const;
  std::optional<SectionInfo> section_info(SectionKind kind) const;
  // The count field as written, 0 when the kind is absent.
  std::uint64_t section_count(SectionKind kind) const;
  std::uint64_t rule_count() const { return section_count(SectionKind::Rules); }
  std::uint64_t pattern_count() const { return section_count(SectionKind::Patterns); }
  std::uint64_t side_list_count() const { return section_count(SectionKind::SideList); }

  // Record i of its section; none when the section is absent or too short to hold it.
  std::optional<RuleRecord> rule(std::uint64_t index) const;
  std::optional<PatternRecord> pattern(std::uint64_t index) const;
  std::optional<SideListEntry> side_entry(std::uint64_t index) const;
  // The pattern index of an atom id (kind 14); none when out of range.
  std::optional<std::uint32_t> atom_pattern(std::uint32_t atom_id) const;

  // The zero-terminated string at `offset` of the names pool (to the section end when
  // the zero is missing); the empty text when the offset lies outside the pool or the
  // bytes are not valid UTF-8.
  std::string_view name(std::uint32_t offset) const;
  // The metadata section as one JSON value; none when absent or unparsable.
  std::optional<nlohmann::json> meta() const;

  // Looks a 32-byte key up in a sorted hash list, consulting the sieve first (a missing or
  // malformed sieve is skipped). An MD5 key is its 16 bytes and 16 zero bytes.
  std::optional<HashHit> lookup_hash(SectionKind list, SectionKind sieve,
                                     const Sha256Digest& key) const;
  // lookup_hash, then the record's demanded size: the name offset when that size is 0
  // (or not stored) or equals `file_size`, none otherwise.
  std::optional<std::uint32_t> lookup_hash_sized(SectionKind list, SectionKind sieve,
                                                 SectionKind sizes, const Sha256Digest& key,
                                                 std::uint64_t file_size) const;

  // The automaton over sections 3 and 4; none when section 3 is absent or too short for
  // its header and the n_states records it announces.
  std::optional<ac::AcView> automaton() const;

  std::uint64_t built() const { return built_; }
  std::uint32_t serial() const { return serial_; }
  ByteView bytes() const { return image_; }

 private:
  Database() = default;
  const SectionInfo* find(SectionKind kind) const;
  // lookup_hash that also prefetches the size-list entry of the record it finds, from
  // `sizes` (empty for none).
  std::optional<HashHit> lookup_hash_in(SectionKind list, SectionKind sieve,
                                        const Sha256Digest& key, ByteView sizes) const;

  ByteView image_;
  // Kinds 1..SECTION_KIND_COUNT by number (slot 0 unused); other kinds in `others_`.
  std::array<std::optional<SectionInfo>, SECTION_KIND_COUNT + 1> known_{};
  std::map<std::uint32_t, SectionInfo> others_;
  std::uint64_t built_ = 0;
  std::uint32_t serial_ = 0;
};

// The names pool under construction. Offsets are stable: each distinct string is stored
// once, where it was first added; the empty string is offset 0.
class StringPool {
 public:
  StringPool();
  std::uint32_t intern(std::string_view text);
  const Bytes& bytes() const { return bytes_; }
  // The pool bytes (the Names section); the pool is left empty.
  Bytes into_bytes() &&;

 private:
  Bytes bytes_;
  std::unordered_map<std::string, std::uint32_t> index_;
};

// The index width the writer gives a sieve over `key_count` keys: the bitmap has at least
// 8 bits per key and at least 4096 bits, rounded up to a power of two, width 12 to 28.
std::uint8_t sieve_width(std::uint64_t key_count);

// The bytes of one sieve section over 32-byte keys (only the first four bytes of each
// key matter).
Bytes build_sieve(const std::vector<Sha256Digest>& keys);

// Collects sections by kind and lays out the image. Putting a kind again replaces it.
class DbWriter {
 public:
  DbWriter(std::uint64_t built, std::uint32_t serial) : built_(built), serial_(serial) {}

  void put(SectionKind kind, Bytes bytes);
  // Sorts the entries by digest, keeps one of each digest, and puts the list and its
  // sieve (and, sized, the size list).
  void add_hash_list(SectionKind list, SectionKind sieve, std::vector<HashEntry> entries);
  void add_hash_list_sized(SectionKind list, SectionKind sieve, SectionKind sizes,
                           std::vector<SizedHashEntry> entries);
  void put_rules(const std::vector<RuleRecord>& rules);
  void put_patterns(const std::vector<PatternRecord>& patterns);
  void put_side_list(const std::vector<SideListEntry>& entries);
  // The image: header, table, aligned sections and content hash. The writer is consumed.
  // Fails only when the content hash cannot be had (Error::no_memory).
  Result<Bytes> finish() &&;

 private:
  std::map<std::uint32_t, Bytes> sections_;
  std::uint64_t built_;
  std::uint32_t serial_;
};

}  // namespace kavex::db
