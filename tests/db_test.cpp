// Database image: writer -> reader round trips, the exact layout, the parse and sieve
// errors, and the look-ups' behaviour on absent, short and hostile sections.

#include "kavex/db.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavex::db {
namespace {

using SK = SectionKind;

// Takes the digest straight out of the returned result, so it relies on the hashing call to
// succeed. Distinct texts stand in for distinct files throughout the tests.
Sha256Digest digest_of(std::string_view text) { return *sha256(as_bytes(text)); }

// Widens a 16-byte MD5 to the 32-byte key type: the digest fills bytes 0..15 and bytes 16..31 stay
// zero. MD5 lists can then share the 36-byte record (32 key bytes and a 4-byte name offset) and
// the look-up code of the SHA-256 lists, provided writer and caller pad in the same way.
Sha256Digest md5_key(std::string_view text) {
  const Md5Digest m = *md5(as_bytes(text));
  Sha256Digest key{};
  std::copy(m.begin(), m.end(), key.begin());
  return key;
}

// The Automaton section of an automaton with only the root state: header and one record
// (base 0, check 0, fail 0, output None, dict None).
Bytes root_only_automaton() {
  // The two counts take 8 bytes, and the resize zero-fills the rest of the 272-byte header, class
  // map included, so each byte value falls in class 0. The five 4-byte fields that follow make the
  // 20-byte root record, for 292 bytes in total.
  Bytes out;
  put_u32(out, 1);  // n_states
  put_u32(out, 0);  // n_classes
  out.resize(ac::AUTOMATON_HEADER_SIZE, 0);
  put_i32(out, 0);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, NONE);
  put_u32(out, NONE);
  return out;
}

// An image as the compiler lays out one with nothing in it.
Bytes empty_image(std::uint64_t built = 0, std::uint32_t serial = 0) {
  // Puts each of the 18 kinds, empties included, since a kind that is never put gets no table
  // entry at all. The order of the calls has no effect on the layout, which goes by kind number.
  // An empty StringPool still yields one zero byte, so name offset 0 is the empty text.
  DbWriter w(built, serial);
  w.add_hash_list_sized(SK::BadSha256, SK::BadSha256Sieve, SK::BadSha256Sizes, {});
  w.add_hash_list(SK::GoodSha256, SK::GoodSha256Sieve, {});
  w.add_hash_list_sized(SK::BadMd5, SK::BadMd5Sieve, SK::BadMd5Sizes, {});
  w.put(SK::Automaton, root_only_automaton());
  w.put(SK::AutomatonOutputs, {});
  w.put(SK::PatternBytes, {});
  w.put(SK::Code, {});
  w.put(SK::Names, StringPool().into_bytes());
  w.put(SK::Meta, {});
  w.put(SK::AtomPatterns, {});
  w.put_rules({});
  w.put_patterns({});
  w.put_side_list({});
  return *std::move(w).finish();
}

// A hand-made header (valid magic) and table; the caller appends section bytes.
struct RawEntry {
  std::uint32_t kind;
  std::uint64_t offset;
  std::uint64_t length;
  // Copied into the table as given. The reader does not compare it with the length, so cases that
  // don't look at the count can leave it out.
  std::uint64_t count = 0;
};

Bytes raw_image(const std::vector<RawEntry>& entries, std::uint32_t version = DB_FORMAT_VERSION,
                std::uint64_t total = 0) {
  // Lays out the 8-byte magic, the version and the entry count, then zeros up to 128 bytes, then
  // 32 bytes for each entry. No offset or length is checked here, so a caller can describe
  // sections that overlap or run past the end. The content hash is not filled in: these images are
  // for Database::parse, not for verify_content_hash.
  Bytes out(DB_MAGIC.begin(), DB_MAGIC.end());
  put_u32(out, version);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  out.resize(HEADER_SIZE, 0);
  for (const RawEntry& e : entries) {
    put_u32(out, e.kind);
    put_u32(out, 0);
    put_u64(out, e.offset);
    put_u64(out, e.length);
    put_u64(out, e.count);
  }
  // Grows only. A total below the end of the table leaves the image as it is, so the default of 0
  // means header and table alone.
  if (out.size() < total) out.resize(total, 0);
  return out;
}

// The ASSERT leaves this helper, not the calling test, when parsing unexpectedly succeeds. That
// keeps error() from being called on a result that holds a database, and lets a table-driven
// caller go on to its next case.
void expect_malformed(const Result<Database>& r, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::MalformedDb);
  EXPECT_EQ(r.error().to_string(), "malformed signature database: " + message);
}

// Pins the whole layout of an image with no content. The table ends at 128 + 18 * 32 = 704, which
// is 11 * 64, so no padding is needed before the first section.
TEST(DbWriter, EmptyImageHoldsAll18KindsAlignedAndHashed) {
  const Bytes image = empty_image(1'700'000'000, 42);
  ASSERT_TRUE(verify_content_hash(image).has_value());
  auto db = Database::parse(image);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(db->built(), 1'700'000'000u);
  EXPECT_EQ(db->serial(), 42u);
  EXPECT_EQ(read_u32(image, HEADER_SECTION_COUNT_OFF), 18u);

  // 18 entries end the table at 704, already aligned: the first section starts there.
  std::uint64_t expected_offset = 704;
  for (std::uint32_t k = 1; k <= SECTION_KIND_COUNT; ++k) {
    SCOPED_TRACE("kind " + std::to_string(k));
    const auto info = db->section_info(static_cast<SK>(k));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->offset % SECTION_ALIGN, 0u);
    EXPECT_EQ(info->offset, expected_offset);
    // Rounds the end of this section up to the next multiple of 64. An empty section does not move
    // the offset, so kinds 1, 2 and 3 all stand at 704. Kind 3 then ends at 704 + 292 = 996, which
    // puts kind 4 at 1024.
    expected_offset = (info->offset + info->length + 63) / 64 * 64;
    std::uint64_t want_len = 0;
    // Kind 3 is the automaton with its root state: 272 header bytes and one 20-byte record. Kind 9
    // is the names pool with its single zero byte. Kinds 12, 13 and 16 are sieves of the smallest
    // width: one width byte and 2^12 / 8 = 512 bitmap bytes.
    if (k == 3) want_len = 292;
    if (k == 9) want_len = 1;
    if (k == 12 || k == 13 || k == 16) want_len = 513;
    EXPECT_EQ(info->length, want_len);
  }
  // Nothing follows the last section; the empty last sections stand at the aligned end.
  const auto last = db->section_info(SK::BadMd5Sizes);
  EXPECT_EQ(image.size(), last->offset);

  for (SK sieve : {SK::BadSha256Sieve, SK::GoodSha256Sieve, SK::BadMd5Sieve}) {
    const auto bytes = db->section(sieve);
    ASSERT_TRUE(bytes.has_value());
    // Byte 0 holds the index width and the rest is the bitmap. With no keys every bit is clear, so
    // the sieve turns away any key before a list is searched.
    EXPECT_EQ((*bytes)[0], 12);
    EXPECT_TRUE(std::all_of(bytes->begin() + 1, bytes->end(), [](auto b) { return b == 0; }));
  }
  EXPECT_EQ(db->name(0), "");
  EXPECT_EQ(db->rule_count(), 0u);
  EXPECT_EQ(db->pattern_count(), 0u);
  EXPECT_EQ(db->side_list_count(), 0u);
  EXPECT_FALSE(db->meta().has_value());  // an empty text is no JSON value
  const auto ac = db->automaton();
  ASSERT_TRUE(ac.has_value());
  EXPECT_EQ(ac->n_states, 1u);
  EXPECT_EQ(ac->states.size(), 20u);
  EXPECT_TRUE(ac->outputs.empty());
}

TEST(DbWriter, RecordsAndListsRoundTrip) {
  StringPool pool;
  // The pool starts with one zero byte and each text adds its length plus a terminator, so these
  // four names stand at offsets 1, 13, 22 and 32. Records store the offsets, not the texts.
  const std::uint32_t rule_name = pool.intern("Trojan.Test");
  const std::uint32_t bad_name = pool.intern("Bad.Hash");
  const std::uint32_t good_name = pool.intern("KnownGood");
  const std::uint32_t md5_name = pool.intern("Bad.Md5");

  const std::vector<RuleRecord> rules = {
      {rule_name, 1, 7, 0x2, 0, 5, 0, 2},
      {0, 0, 255, 0, 5, 3, 2, 1},
  };
  const std::vector<PatternRecord> patterns = {
      {0, 0, 0, 6, 1, 4, HAS_MASK},
      {0, 1, 12, 3, 0, 3, 0},
      {1, NO_ATOM, 15, 5, 0, 2, 0},
  };
  const std::vector<SideListEntry> side = {{2, 20, 2, {0, 0, 0, 0}, 0, 1}};

  DbWriter w(7, 9);
  w.put_rules(rules);
  w.put_patterns(patterns);
  w.put_side_list(side);
  w.add_hash_list_sized(SK::BadSha256, SK::BadSha256Sieve, SK::BadSha256Sizes,
                        {{digest_of("x"), 0, bad_name}, {digest_of("y"), 1234, bad_name}});
  w.add_hash_list(SK::GoodSha256, SK::GoodSha256Sieve, {{digest_of("good"), good_name}});
  w.add_hash_list_sized(SK::BadMd5, SK::BadMd5Sieve, SK::BadMd5Sizes,
                        {{md5_key("m"), 0, md5_name}});
  w.put(SK::Meta, Bytes{'{', '"', 'r', 'u', 'l', 'e', 's', '"', ':', '2', '}'});
  // AtomPatterns has no typed put, so its two little-endian 32-bit values are encoded by hand. The
  // writer still counts them as two records, as the section_count check further down shows.
  w.put(SK::AtomPatterns, [] {
    Bytes b;
    put_u32(b, 0);
    put_u32(b, 1);
    return b;
  }());
  // Has to follow the last intern call, because into_bytes consumes the pool. The records above
  // already hold offsets into it, and those stay valid since the bytes are stored unchanged.
  w.put(SK::Names, std::move(pool).into_bytes());
  // finish consumes the writer, hence the move. The image is kept in a named variable because the
  // database reads from these bytes and must not outlive them.
  const Bytes image = *std::move(w).finish();

  ASSERT_TRUE(verify_content_hash(image).has_value());
  auto db = Database::parse(image);
  ASSERT_TRUE(db.has_value());
  ASSERT_EQ(db->rule_count(), 2u);
  ASSERT_EQ(db->pattern_count(), 3u);
  ASSERT_EQ(db->side_list_count(), 1u);
  // Counts are in records for the kinds made of fixed-size records and in bytes for the others:
  // two 36-byte hash records, two 8-byte sizes, two 4-byte atoms, but one per byte for Names.
  EXPECT_EQ(db->section_count(SK::BadSha256), 2u);
  EXPECT_EQ(db->section_count(SK::BadSha256Sizes), 2u);
  EXPECT_EQ(db->section_count(SK::AtomPatterns), 2u);
  EXPECT_EQ(db->section_count(SK::Names), db->section(SK::Names)->size());
  for (std::uint32_t i = 0; i < rules.size(); ++i) EXPECT_EQ(db->rule(i), rules[i]);
  for (std::uint32_t i = 0; i < patterns.size(); ++i) EXPECT_EQ(db->pattern(i), patterns[i]);
  EXPECT_EQ(db->side_entry(0), side[0]);
  // An index equal to the count is the first one out of range, and it gives nothing instead of
  // reading on into the padding or the next section.
  EXPECT_FALSE(db->rule(2).has_value());
  EXPECT_FALSE(db->pattern(3).has_value());
  EXPECT_FALSE(db->side_entry(1).has_value());
  EXPECT_EQ(db->atom_pattern(1), 1u);
  EXPECT_FALSE(db->atom_pattern(2).has_value());

  EXPECT_EQ(db->name(db->rule(0)->name_off), "Trojan.Test");
  EXPECT_EQ(db->meta(), nlohmann::json({{"rules", 2}}));

  // The entry for "x" was stored with size 0, which matches a file of any length, here 99. The
  // entry for "y" was stored with 1234, so 1234 hits and 1235 misses although the digest is equal.
  EXPECT_EQ(db->lookup_hash_sized(SK::BadSha256, SK::BadSha256Sieve, SK::BadSha256Sizes,
                                  digest_of("x"), 99),
            bad_name);
  EXPECT_EQ(db->lookup_hash_sized(SK::BadSha256, SK::BadSha256Sieve, SK::BadSha256Sizes,
                                  digest_of("y"), 1234),
            bad_name);
  EXPECT_FALSE(db->lookup_hash_sized(SK::BadSha256, SK::BadSha256Sieve, SK::BadSha256Sizes,
                                     digest_of("y"), 1235));
  // The plain look-up gives both the name offset and the record's index in the sorted list. The
  // index is what links a record to its size in the parallel size section.
  EXPECT_EQ(db->lookup_hash(SK::GoodSha256, SK::GoodSha256Sieve, digest_of("good")),
            (HashHit{good_name, 0}));
  EXPECT_FALSE(db->lookup_hash(SK::GoodSha256, SK::GoodSha256Sieve, digest_of("x")));
  EXPECT_EQ(db->lookup_hash_sized(SK::BadMd5, SK::BadMd5Sieve, SK::BadMd5Sizes, md5_key("m"), 5),
            md5_name);
  EXPECT_EQ(db->name(md5_name), "Bad.Md5");
}

// The automaton is put first but has the higher kind number, so its table entry and its bytes must
// come second. The raw reads step through the table: the entries start at 128 and 160, with the
// kind at +0, the offset at +8, the length at +16 and the count at +24.
TEST(DbWriter, LaysOutKindsInAscendingOrderFromTheAlignedTableEnd) {
  DbWriter w(0, 0);
  w.put(SK::Automaton, Bytes(3, 0xAA));
  w.put(SK::BadSha256, Bytes(36, 0xBB));
  const Bytes image = *std::move(w).finish();
  // Two entries end the table at 192, which is aligned.
  ASSERT_EQ(read_u32(image, HEADER_SECTION_COUNT_OFF), 2u);
  EXPECT_EQ(read_u32(image, 128), 1u);
  EXPECT_EQ(read_u64(image, 136), 192u);
  EXPECT_EQ(read_u64(image, 144), 36u);
  EXPECT_EQ(read_u64(image, 152), 1u);  // 36 / 36 records
  EXPECT_EQ(read_u32(image, 160), 3u);
  EXPECT_EQ(read_u64(image, 168), 256u);  // 192 + 36 rounded up to 64
  EXPECT_EQ(read_u64(image, 176), 3u);
  EXPECT_EQ(read_u64(image, 184), 3u);  // byte count for non-record kinds
  EXPECT_EQ(image.size(), 259u);

  DbWriter one(0, 0);
  one.put(SK::Names, Bytes{0});
  const Bytes single = *std::move(one).finish();
  // One entry leaves the table end unaligned, so 32 bytes of padding precede the section: 160
  // rounds up to 192, and the single byte makes 193.
  EXPECT_EQ(read_u64(single, 136), 192u);  // the table ends at 160
  EXPECT_EQ(single.size(), 193u);
}

TEST(DbWriter, EmptySectionsKeepTheirPaddingAtTheEnd) {
  DbWriter w(0, 0);
  w.put(SK::BadSha256, Bytes(1, 1));
  w.put(SK::GoodSha256, {});
  const Bytes image = *std::move(w).finish();
  // Table of 2 ends at 192; kind 1 takes byte 192; the empty kind 2 stands at 256.
  EXPECT_EQ(read_u64(image, 168), 256u);
  // Kind 1 ends at 193, yet the image runs on to 256. Were the padding dropped, the empty section
  // would start beyond the end of the file, and Database::parse refuses that even for length 0.
  EXPECT_EQ(image.size(), 256u);
}

// The second pool differs from the first in both length and content, so neither the old bytes nor
// the old length can pass. Reading from offset 1 must give "bc", not "b".
TEST(DbWriter, PuttingAKindAgainReplacesIt) {
  DbWriter w(0, 0);
  w.put(SK::Names, Bytes{0, 'a', 0});
  w.put(SK::Names, Bytes{0, 'b', 'c', 0});
  const Bytes image = *std::move(w).finish();
  auto db = Database::parse(image);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->section(SK::Names)->size(), 4u);
  EXPECT_EQ(db->name(1), "bc");
}

TEST(DbWriter, HashListsAreSortedAndDeduplicatedByDigest) {
  DbWriter w(0, 0);
  const Sha256Digest same = digest_of("same");
  w.add_hash_list(SK::GoodSha256, SK::GoodSha256Sieve, {{same, 1}, {same, 2}, {same, 3}});
  // Four entries hold three distinct digests, given out of order. The two for `same` differ in
  // size and name, so a merge that took the size from one and the name from the other would show.
  w.add_hash_list_sized(
      SK::BadSha256, SK::BadSha256Sieve, SK::BadSha256Sizes,
      {{digest_of("b"), 0, 5}, {same, 100, 7}, {digest_of("a"), 0, 6}, {same, 0, 8}});
  const Bytes image = *std::move(w).finish();
  auto db = Database::parse(image);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->section(SK::GoodSha256)->size(), 36u);

  const ByteView list = *db->section(SK::BadSha256);
  ASSERT_EQ(list.size(), 3 * 36u);
  EXPECT_EQ(db->section(SK::BadSha256Sizes)->size(), 3 * 8u);
  // Compares the 32 digest bytes of neighbouring 36-byte records and leaves out the name offset. A
  // strict "less than" proves ascending order and the absence of duplicates at once; the binary
  // search needs the order.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(std::lexicographical_compare(list.begin() + (i - 1) * 36,
                                             list.begin() + (i - 1) * 36 + 32,
                                             list.begin() + i * 36, list.begin() + i * 36 + 32));
  }
  // The entry of `same` given first survives, its name and size together.
  const auto hit = db->lookup_hash(SK::BadSha256, SK::BadSha256Sieve, same);
  ASSERT_TRUE(hit.has_value());
  // Sizes are kept in list order, 8 bytes each, so the size of record i is at i * 8. Sorting or
  // deduplicating the list without its sizes would pair digests with the wrong sizes.
  const auto size = read_u64(*db->section(SK::BadSha256Sizes), hit->index * 8);
  EXPECT_EQ(hit->name_off, 7u);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(db->lookup_hash(SK::GoodSha256, SK::GoodSha256Sieve, same)->name_off, 1u);
}

TEST(DbWriter, RepeatedDigestKeepsItsFirstEntryInALargeList) {
  // Large enough that an unstable sort would reorder equal keys.
  std::vector<HashEntry> entries;
  const Sha256Digest same = digest_of("same");
  for (std::uint32_t i = 0; i < 2000; ++i) {
    entries.push_back({digest_of(std::to_string(i)), 1000 + i});
    // Adds `same` at i = 7, 57, 107 and so on up to 1957, 40 times in all, each with its own name
    // offset. The other entries are named 1000 and up, so the expected 7 can come only from the
    // first copy.
    if (i % 50 == 7) entries.push_back({same, i});
  }
  DbWriter w(0, 0);
  w.add_hash_list(SK::GoodSha256, SK::GoodSha256Sieve, std::move(entries));
  const Bytes image = *std::move(w).finish();
  auto db = Database::parse(image);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->lookup_hash(SK::GoodSha256, SK::GoodSha256Sieve, same)->name_off, 7u);
}

// An offset is the pool's length when the text is first added: "" is the zero byte at 0, "a" takes
// bytes 1 and 2, "b" starts at 3. Interning a text again returns the old offset and adds no bytes.
TEST(StringPool, InternsOnceInOrderOfFirstAddition) {
  StringPool pool;
  EXPECT_EQ(pool.intern(""), 0u);
  EXPECT_EQ(pool.intern("a"), 1u);
  EXPECT_EQ(pool.intern("b"), 3u);
  EXPECT_EQ(pool.intern("a"), 1u);
  EXPECT_EQ(pool.intern(""), 0u);
  EXPECT_EQ(std::move(pool).into_bytes(), (Bytes{0, 'a', 0, 'b', 0}));
}

TEST(ContentHash, CoversEverythingAfterTheHeaderAndNothingBefore) {
  const Bytes image = empty_image(5, 6);
  ASSERT_TRUE(verify_content_hash(image).has_value());

  // Flips one bit in the first table byte, in the first section byte and in the last byte of the
  // image. The last one is padding behind the final sieve, so padding is hashed too.
  for (std::uint64_t off : {std::uint64_t{128}, std::uint64_t{704}, image.size() - 1}) {
    SCOPED_TRACE(off);
    Bytes changed = image;
    changed[off] ^= 0x01;
    const auto r = verify_content_hash(changed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "malformed signature database: content hash mismatch: database is corrupt or "
              "truncated");
  }
  Bytes header_changed = image;
  // XOR with a non-zero value is certain to change the byte. The build time and the serial lie in
  // the header, outside the hashed range, so a passing hash says nothing about those two fields.
  header_changed[HEADER_BUILT_OFF] ^= 0x99;
  header_changed[HEADER_SERIAL_OFF] ^= 0x77;
  EXPECT_TRUE(verify_content_hash(header_changed).has_value());

  Bytes truncated(image.begin(), image.end() - 1);
  EXPECT_FALSE(verify_content_hash(truncated).has_value());
  // 127 bytes is one short of the header. The length has to be checked before the stored hash is
  // read, and it has a message of its own.
  const auto short_r = verify_content_hash(ByteView(image).first(127));
  ASSERT_FALSE(short_r.has_value());
  EXPECT_EQ(short_r.error().to_string(), "malformed signature database: shorter than header");
}

TEST(DatabaseParse, RefusesEachBadHeaderOrTableWithItsMessage) {
  Bytes bad_magic = raw_image({});
  bad_magic[6] = 'X';
  Bytes bad_magic_and_version = raw_image({}, 9);
  bad_magic_and_version[7] = 'Z';
  // The end wraps: 0xFFFFFFFFFFFFFFF0 + 0x20 is 0x10 in 64 bits, which a plain comparison with the
  // 200-byte file would accept. The addition therefore has to be checked before the range.
  Bytes overflow = raw_image({{1, 0xFFFF'FFFF'FFFF'FFF0ULL, 0x20}}, 1, 200);
  Bytes table_short = raw_image({{1, 0, 0}});
  // One entry needs 128 + 32 = 160 bytes, so 159 is the longest image that cuts the table short.
  table_short.resize(159);

  struct Case {
    const char* what;
    Bytes image;
    std::string message;
  } cases[] = {
      {"127 bytes", Bytes(127, 0), "shorter than header"},
      {"empty", Bytes{}, "shorter than header"},
      {"bad magic", bad_magic, "bad magic; not a kavex database"},
      {"magic is checked before version", bad_magic_and_version, "bad magic; not a kavex database"},
      {"version 2", raw_image({}, 2), "format version 2 unsupported (this build understands 1)"},
      {"version 0", raw_image({}, 0), "format version 0 unsupported (this build understands 1)"},
      {"table past the end", table_short, "section table truncated"},
      {"offset plus length overflows", overflow, "section offset overflow"},
      {"one byte past the end", raw_image({{9, 160, 41}}, 1, 200),
       "section 9 spans 160..201 but file is 200 bytes"},
      {"later entry bad", raw_image({{9, 160, 40}, {77, 300, 0}}, 1, 200),
       "section 77 spans 300..300 but file is 200 bytes"},
  };
  // The cases follow the order of the checks: length, magic, version, table, then each entry's
  // range. In the last case the first entry ends exactly at 200 and passes, while the second is
  // refused although its kind is unknown and its length is 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_malformed(Database::parse(c.image), c.message);
  }
  // A huge section count against a short image is refused without walking the table.
  Bytes huge_count = raw_image({});
  // Sets the top byte of the little-endian count, which makes it 0xFF000000, over four thousand
  // million entries. The size of the table must be compared with the image before any entry is
  // read.
  huge_count[HEADER_SECTION_COUNT_OFF + 3] = 0xFF;
  expect_malformed(Database::parse(huge_count), "section table truncated");
}

TEST(DatabaseParse, AcceptsWhatTheReaderDoesNotCheck) {
  // Exactly at the end, unknown kinds, unaligned and overlapping sections, a bad count.
  const Bytes image = raw_image({{9, 224, 76, 12345}, {99, 225, 75}, {0, 230, 0}}, 1, 300);
  // Three entries end the table at 224, so the sections start right behind it. 224 + 76 and 225 +
  // 75 both reach exactly 300, the largest end the range check allows.
  auto db = Database::parse(image);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(db->section_count(SK::Names), 12345u);
  EXPECT_EQ(db->section(static_cast<SK>(99))->size(), 75u);
  EXPECT_EQ(db->section(static_cast<SK>(0))->size(), 0u);
  EXPECT_FALSE(verify_content_hash(image).has_value());  // a separate check
}

TEST(DatabaseParse, HeaderOnlyImageAnswersEveryLookUpWithNothing) {
  const Bytes image = raw_image({});
  ASSERT_EQ(image.size(), 128u);
  auto db = Database::parse(image);
  ASSERT_TRUE(db.has_value());
  // Runs from 0 to 19, one beyond the known kinds on either side. A kind outside 1..18 must be
  // handled as absent, not used as an index.
  for (std::uint32_t k = 0; k <= SECTION_KIND_COUNT + 1; ++k) {
    EXPECT_FALSE(db->section(static_cast<SK>(k)).has_value());
    EXPECT_EQ(db->section_count(static_cast<SK>(k)), 0u);
  }
  EXPECT_EQ(db->rule_count() + db->pattern_count() + db->side_list_count(), 0u);
  EXPECT_FALSE(db->rule(0));
  EXPECT_FALSE(db->pattern(0));
  EXPECT_FALSE(db->side_entry(0));
  EXPECT_FALSE(db->atom_pattern(0));
  EXPECT_EQ(db->name(0), "");
  EXPECT_FALSE(db->meta());
  EXPECT_FALSE(db->automaton());
  EXPECT_FALSE(db->lookup_hash(SK::GoodSha256, SK::GoodSha256Sieve, Sha256Digest{}));
  EXPECT_FALSE(db->lookup_hash_sized(SK::BadSha256, SK::BadSha256Sieve, SK::BadSha256Sizes,
                                     Sha256Digest{}, 0));
}

TEST(DatabaseParse, LaterEntryOfTheSameKindWins) {
  // The first entry covers bytes 192..194 and the second 195..196. Byte 192 is zero, so had the
  // first entry won, name(0) would be empty instead of "nw". The winning section has no
  // terminator, so the name also ends with the section.
  Bytes image = raw_image({{9, 192, 3}, {9, 195, 2}}, 1, 197);
  image[193] = 'o';
  image[194] = 'l';
  image[195] = 'n';
  image[196] = 'w';
  auto db = Database::parse(image);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->section_info(SK::Names), (SectionInfo{195, 2, 0}));
  EXPECT_EQ(db->name(0), "nw");
}

// Tests at compile time whether parse takes an argument of this kind. T&& together with forward
// keeps the value category: ParsesFrom<Bytes> tries a temporary, ParsesFrom<Bytes&> a named image.
template <class T>
concept ParsesFrom = requires(T&& image) {
  Database::parse(std::forward<T>(image));
};
// A parsed database refers to the bytes of the image, so one made from a temporary would dangle at
// the end of the statement. A temporary ByteView is accepted because it owns nothing: the caller
// keeps the bytes alive elsewhere.
static_assert(!ParsesFrom<Bytes>, "a temporary image must not bind");
static_assert(ParsesFrom<const Bytes&>);
static_assert(ParsesFrom<Bytes&>);
static_assert(ParsesFrom<ByteView>);

// Builds an image whose names pool is exactly `pool`.
Bytes image_with_names(Bytes pool) {
  DbWriter w(0, 0);
  w.put(SK::Names, std::move(pool));
  return *std::move(w).finish();
}

TEST(DatabaseName, ReadsToTheZeroOrTheSectionEnd) {
  // The terminators are at offsets 0, 3 and 6, and the section ends at 11 without one. An offset
  // may point into the middle of a text, as 2 does to give "b". 0xC3 opens a two-byte UTF-8
  // sequence that 0x28 cannot continue, so offset 4 gives the empty text.
  const Bytes image = image_with_names(Bytes{0, 'a', 'b', 0, 0xC3, 0x28, 0, 'l', 'a', 's', 't'});
  auto db = Database::parse(image);
  ASSERT_TRUE(db.has_value());
  struct Case {
    std::uint32_t off;
    std::string_view want;
  } cases[] = {
      {0, ""},     {1, "ab"}, {2, "b"},          {4, ""},  // invalid UTF-8 gives the empty text
      {7, "last"},                                         // unterminated last string
      {10, "t"},   {11, ""},  {0xFFFF'FFFF, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    EXPECT_EQ(db->name(c.off), c.want);
  }
}

// Blanks around the value are allowed, but a second value after it is not. Incomplete JSON, a byte
// that is not UTF-8 and an empty section all give nothing rather than an error, so a database with
// unreadable meta still parses.
TEST(DatabaseMeta, OneJsonValueOrNothing) {
  struct Case {
    std::string text;
    std::optional<nlohmann::json> want;
  } cases[] = {
      {R"({"atoms":3,"note":"x"})", nlohmann::json{{"atoms", 3}, {"note", "x"}}},
      {" [1,2] \n", nlohmann::json{1, 2}},
      {"{} {}", std::nullopt},
      {"{\"a\":", std::nullopt},
      {"\"\xFF\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DbWriter w(0, 0);
    w.put(SK::Meta, Bytes(c.text.begin(), c.text.end()));
    const Bytes image = *std::move(w).finish();
    auto db = Database::parse(image);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(db->meta(), c.want);
  }
}

// A view needs the whole 272-byte header and n_states * 20 bytes after it. The cuts sit on the
// limits: 291 bytes is one short of a state, and 271 is one short of the header, which fails even
// with no states announced. A missing outputs section is no failure; it reads as an empty list.
TEST(DatabaseAutomaton, NeedsTheHeaderAndEveryAnnouncedState) {
  Bytes outputs;
  put_u32(outputs, 1);
  put_u32(outputs, 0);
  struct Case {
    const char* what;
    std::size_t cut;  // bytes dropped from the root-only section
    std::uint32_t n_states;
    bool with_outputs;
    bool want;
  } cases[] = {
      {"292 bytes, one state", 0, 1, true, true},
      {"no outputs section", 0, 1, false, true},
      {"272 bytes, one state", 20, 1, true, false},
      {"one byte short of the state", 1, 1, true, false},
      {"271 bytes, no states", 21, 0, true, false},
      {"more states than bytes", 0, 2, true, false},
      {"n_states near 2^32", 0, 0xFFFF'FFFF, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sec = root_only_automaton();
    sec.resize(sec.size() - c.cut);
    if (sec.size() >= 4) {
      // Overwrites the first four bytes with the announced state count and leaves the section's
      // length alone, so the two can disagree.
      Bytes n;
      put_u32(n, c.n_states);
      std::copy(n.begin(), n.end(), sec.begin());
    }
    // The class map starts at byte 8, behind the two counts, and is indexed by byte value, which
    // puts the letter h at byte 112. That lies inside even the shortest section used here.
    sec[8 + 'h'] = 1;  // a class for the letter h
    DbWriter w(0, 0);
    w.put(SK::Automaton, sec);
    if (c.with_outputs) w.put(SK::AutomatonOutputs, outputs);
    const Bytes image = *std::move(w).finish();
    auto db = Database::parse(image);
    ASSERT_TRUE(db.has_value());
    const auto view = db->automaton();
    ASSERT_EQ(view.has_value(), c.want);
    if (!view) continue;
    EXPECT_EQ(view->n_states, c.n_states);
    EXPECT_EQ(view->states.size(), 20u);
    EXPECT_EQ(view->outputs.size(), c.with_outputs ? 8u : 0u);
    EXPECT_EQ(view->class_map['h'], 1);
    EXPECT_EQ(view->class_map['i'], 0);
  }
}

// The width is the smallest one that gives at least 8 bits per key, held between 12 and 28. 512
// keys need 4096 = 2^12 bits, and 513 already need width 13. 1,000,000 keys need 8,000,000 bits,
// which fit in 2^23 = 8,388,608. From 2^25 keys on, the width stays at 28 and the sieve gets
// denser.
TEST(Sieve, WidthGrowsWithTheKeyCountWithinTwelveToTwentyEight) {
  const std::pair<std::uint64_t, int> cases[] = {
      {0, 12},
      {1, 12},
      {512, 12},
      {513, 13},
      {1024, 13},
      {1025, 14},
      {1'000'000, 23},
      {std::uint64_t{1} << 25, 28},
      {(std::uint64_t{1} << 25) + 1, 28},
      {std::uint64_t{1} << 40, 28},
      {UINT64_MAX, 28},
  };
  for (const auto& [n, width] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(sieve_width(n), width);
  }
  // These vectors repeat the all-zero digest, so the size follows the number of keys passed in,
  // not the number of distinct ones: 1 + 4096 / 8 = 513 and 1 + 8192 / 8 = 1025.
  EXPECT_EQ(build_sieve(std::vector<Sha256Digest>(512)).size(), 513u);
  EXPECT_EQ(build_sieve(std::vector<Sha256Digest>(513)).size(), 1025u);
  EXPECT_EQ(build_sieve({}), Bytes([] {
              Bytes b(513, 0);
              b[0] = 12;
              return b;
            }()));
}

TEST(Sieve, IndexesByTheTopBitsOfTheBigEndianPrefix) {
  // 0x80 0x10 ... at width 12: index 0x801 = 2049, bit 1 of bitmap byte 256.
  Sha256Digest key{};
  key[0] = 0x80;
  key[1] = 0x10;
  key[2] = 0xFF;  // below the top 12 bits
  const Bytes sieve = build_sieve({key});
  for (std::size_t i = 1; i < sieve.size(); ++i) {
    EXPECT_EQ(sieve[i], i == 1 + 256 ? 0x02 : 0x00) << i;
  }
  auto parsed = parse_sieve(sieve);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->may_contain(key));
  Sha256Digest other = key;
  // Moves the index to 0x802 = 2050, which is bit 2 of the same bitmap byte 256. A test of the
  // whole byte instead of the single bit would wrongly let this key through.
  other[1] = 0x20;
  EXPECT_FALSE(parsed->may_contain(other));
}

TEST(Sieve, ParseChecksWidthThenLength) {
  // Fills the bitmap with ones and sets its length apart from the width, so the two can disagree.
  const auto sieve_of = [](std::uint8_t width, std::size_t bitmap_len) {
    Bytes b(1 + bitmap_len, 0xFF);
    b[0] = width;
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::string> error;
  } cases[] = {
      {"empty", {}, "empty sieve section"},
      {"width 7", sieve_of(7, 16), "sieve index width 7 out of range"},
      {"width 33", sieve_of(33, 16), "sieve index width 33 out of range"},
      {"width 255", sieve_of(255, 0), "sieve index width 255 out of range"},
      {"width 8 short", sieve_of(8, 31), "sieve bitmap truncated"},
      {"width 32 short", sieve_of(32, 64), "sieve bitmap truncated"},
      {"width 8 exact", sieve_of(8, 32), std::nullopt},
      {"width 8 with extra bytes", sieve_of(8, 40), std::nullopt},
  };
  // Widths 8 to 32 are accepted, a wider range than the 12 to 28 that sieve_width produces. Width
  // 8 needs 2^8 / 8 = 32 bitmap bytes: 31 is refused, and with 40 the view is cut to 32. Widths 33
  // and 255 come with bitmaps that are also too short, so their messages show that the width is
  // checked first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = parse_sieve(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Error::Kind::MalformedDb);
      EXPECT_EQ(r.error().to_string(), "malformed signature database: " + *c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->width, 8);
      EXPECT_EQ(r->bitmap.size(), 32u);
    }
  }
}

// An image with one listed key, `sieve` as its sieve section (or none), and `sizes` as the
// size section (or none).
Bytes one_key_image(const Sha256Digest& key, std::optional<Bytes> sieve,
                    std::optional<Bytes> sizes = std::nullopt) {
  // Builds the record by hand, the 32 digest bytes and name offset 11, so the list does not bring
  // its own matching sieve along as add_hash_list would.
  Bytes list(key.begin(), key.end());
  put_u32(list, 11);
  DbWriter w(0, 0);
  w.put(SK::BadSha256, list);
  if (sieve) w.put(SK::BadSha256Sieve, *sieve);
  if (sizes) w.put(SK::BadSha256Sizes, *sizes);
  return *std::move(w).finish();
}

// A clear bit in a well-formed sieve is final: the key is reported absent although the list holds
// it, so a writer must never leave out a listed key's bit. The malformed sieves here are all zeros
// behind the width byte. Finding the key shows that they were not consulted and that the search
// ran without them.
TEST(LookupHash, ClearSieveBitWinsAndAMalformedSieveIsSkipped) {
  const Sha256Digest key = digest_of("listed");
  Bytes clear(513, 0);
  clear[0] = 12;
  Bytes width7 = clear;
  width7[0] = 7;
  Bytes width33 = clear;
  width33[0] = 33;
  Bytes truncated(clear.begin(), clear.end() - 1);
  struct Case {
    const char* what;
    std::optional<Bytes> sieve;
    bool found;
  } cases[] = {
      {"built sieve", build_sieve({key}), true},
      {"no sieve section", std::nullopt, true},
      {"clear bit", clear, false},
      {"width 7", width7, true},
      {"width 33", width33, true},
      {"truncated bitmap", truncated, true},
      {"empty sieve section", Bytes{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes image = one_key_image(key, c.sieve);
    auto db = Database::parse(image);
    ASSERT_TRUE(db.has_value());
    const auto hit = db->lookup_hash(SK::BadSha256, SK::BadSha256Sieve, key);
    EXPECT_EQ(hit.has_value(), c.found);
    if (hit) {
      EXPECT_EQ(*hit, (HashHit{11, 0}));
    }
  }
}

// 1000 keys need 8000 bits, so the width is 13 and the sieve is 1 + 8192 / 8 = 1025 bytes. At most
// 1000 of the 8192 bits are set, so most missing keys stop at the sieve, while any that share a
// set bit must be turned away by the search.
TEST(LookupHash, BinarySearchFindsEveryKeyAndNoOther) {
  std::vector<SizedHashEntry> entries;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    entries.push_back({digest_of("key" + std::to_string(i)), 0, i});
  }
  DbWriter w(0, 0);
  w.add_hash_list_sized(SK::BadSha256, SK::BadSha256Sieve, SK::BadSha256Sizes, entries);
  const Bytes image = *std::move(w).finish();
  auto db = Database::parse(image);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->section(SK::BadSha256Sieve)->size(), 1025u);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(db->lookup_hash_sized(SK::BadSha256, SK::BadSha256Sieve, SK::BadSha256Sizes,
                                    digest_of("key" + std::to_string(i)), 1),
              i);
    EXPECT_FALSE(db->lookup_hash_sized(SK::BadSha256, SK::BadSha256Sieve, SK::BadSha256Sizes,
                                       digest_of("miss" + std::to_string(i)), 1));
  }
}

// Lists whose digests are not evenly spread, so the search cannot guess positions from
// the digest values and has to fall back to halving.
TEST(LookupHash, FindsEveryKeyWhateverTheSpreadOfDigests) {
  // Writes the prefix big-endian into bytes 0..7 and the tail big-endian into bytes 28..31, with
  // zeros between. Byte order then agrees with numeric order, first by prefix and then by tail, so
  // each case controls exactly how its list sorts.
  const auto make = [](std::uint64_t prefix, std::uint32_t tail) {
    Sha256Digest d{};
    for (int b = 0; b < 8; ++b) d[b] = static_cast<std::uint8_t>(prefix >> (56 - 8 * b));
    for (int b = 0; b < 4; ++b) d[28 + b] = static_cast<std::uint8_t>(tail >> (24 - 8 * b));
    return d;
  };
  struct Case {
    const char* what;
    std::function<Sha256Digest(std::uint32_t)> key;
  } cases[] = {
      {"one shared prefix", [&](std::uint32_t i) { return make(0x1234, 2 * i + 2); }},
      {"prefixes crowded at the top",
       [&](std::uint32_t i) { return make(UINT64_MAX - 3 * std::uint64_t{i}, 1); }},
      {"doubling prefixes", [&](std::uint32_t i) { return make(std::uint64_t{1} << (i % 64), i); }},
      {"small then huge", [&](std::uint32_t i) { return make(i < 500 ? i : UINT64_MAX - i, 7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HashEntry> entries;
    for (std::uint32_t i = 0; i < 2000; ++i) entries.push_back({c.key(i), i});
    DbWriter w(0, 0);
    w.add_hash_list(SK::GoodSha256, SK::GoodSha256Sieve, entries);
    const Bytes image = *std::move(w).finish();
    auto db = Database::parse(image);
    ASSERT_TRUE(db.has_value());
    for (const HashEntry& e : entries) {
      const auto hit = db->lookup_hash(SK::GoodSha256, SK::GoodSha256Sieve, e.digest);
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(hit->name_off, e.name_off);
      Sha256Digest near = e.digest;
      near[31] ^= 0x01;  // no case lists two digests that differ in this bit alone
      EXPECT_FALSE(db->lookup_hash(SK::GoodSha256, SK::GoodSha256Sieve, near));
    }
  }
}

// A GoodSha256 list of the given digests in the given order, record i named i, with no
// sieve, so every key reaches the search; `tail` bytes of a partial record follow.
Bytes raw_list_image(const std::vector<Sha256Digest>& digests, std::size_t tail = 0) {
  // Goes around add_hash_list on purpose, since that would sort, deduplicate and add a sieve.
  // Naming record i by its own position lets a test check from the name offset alone which record
  // was hit.
  Bytes list;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    list.insert(list.end(), digests[i].begin(), digests[i].end());
    put_u32(list, static_cast<std::uint32_t>(i));
  }
  list.insert(list.end(), tail, 0xAB);
  DbWriter w(0, 0);
  w.put(SK::GoodSha256, list);
  return *std::move(w).finish();
}

Sha256Digest digest_with_prefix(std::uint64_t prefix, std::mt19937_64& rng) {
  Sha256Digest d{};
  // The random fill comes first and the prefix then overwrites bytes 0..7. Digests with an equal
  // prefix still differ in their other 24 bytes, so the equal-prefix lists hold distinct keys.
  for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  for (int b = 0; b < 8; ++b) d[b] = static_cast<std::uint8_t>(prefix >> (56 - 8 * b));
  return d;
}

// The search guesses positions from digest values; whatever the values, it must answer as
// a plain binary search does, for listed keys, their neighbours and random keys.
TEST(LookupHash, AnswersAsABinarySearchOnSortedListsOfEveryShape) {
  std::mt19937_64 rng(99);
  struct Case {
    const char* what;
    std::size_t count;
    std::function<std::uint64_t(std::size_t)> prefix;  // prefix of record i before sorting
    std::size_t tail;
  } cases[] = {
      {"uniform", 200'000, [&](std::size_t) { return rng(); }, 0},
      {"uniform with a short tail", 5'000, [&](std::size_t) { return rng(); }, 35},
      {"bunched in a few clusters", 20'000,
       [&](std::size_t i) { return (std::uint64_t{i % 5} << 60) + rng() % 4096; }, 0},
      {"skewed towards zero", 20'000,
       [&](std::size_t) {
         const std::uint64_t v = rng() >> 32;
         return (v * v * v) >> 32;  // cubes: most prefixes small, a few huge
       },
       0},
      {"dense block and a far outlier", 3'000,
       [&](std::size_t i) { return i == 0 ? UINT64_MAX - 1 : std::uint64_t{1000} + i; }, 0},
      {"equal prefixes", 3'000, [&](std::size_t) { return std::uint64_t{42}; }, 0},
      {"empty", 0, [&](std::size_t) { return rng(); }, 0},
      {"empty with a tail", 0, [&](std::size_t) { return rng(); }, 20},
      {"one", 1, [&](std::size_t) { return rng(); }, 0},
      {"two", 2, [&](std::size_t) { return rng(); }, 3},
      {"nine", 9, [&](std::size_t) { return rng(); }, 0},
      {"ten", 10, [&](std::size_t) { return rng(); }, 0},
      {"thirty", 30, [&](std::size_t) { return rng(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Sha256Digest> digests;
    for (std::size_t i = 0; i < c.count; ++i)
      digests.push_back(digest_with_prefix(c.prefix(i), rng));
    std::sort(digests.begin(), digests.end());
    // With duplicates, several indexes would be right for one key, while lower_bound names just
    // the first. Unique digests leave a single correct answer to compare.
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    const Bytes image = raw_list_image(digests, c.tail);
    auto db = Database::parse(image);
    ASSERT_TRUE(db.has_value());

    std::vector<Sha256Digest> keys;
    // Samples about 2000 records of a large list, every 100th of 200,000. The lower bound of 1
    // keeps short lists complete and stops the loop from standing still at a stride of 0.
    const std::size_t stride = std::max<std::size_t>(1, digests.size() / 2'000);
    for (std::size_t i = 0; i < digests.size(); i += stride) {
      keys.push_back(digests[i]);
      Sha256Digest below = digests[i];
      // The last byte may wrap, 0x00 to 0xFF or the reverse for `above`, which puts the key on the
      // other side of its record. That does no harm, because the expected answer is worked out
      // separately for each key.
      below[31] = static_cast<std::uint8_t>(below[31] - 1);
      Sha256Digest above = digests[i];
      above[31] = static_cast<std::uint8_t>(above[31] + 1);
      keys.push_back(below);
      keys.push_back(above);
    }
    // The stride can step over the last record, which is an edge the search has to reach. The
    // all-zero and all-0xFF keys added below cover the positions before the first record and after
    // the last.
    if (!digests.empty()) keys.push_back(digests.back());
    for (int k = 0; k < 500; ++k) keys.push_back(digest_with_prefix(c.prefix(0), rng));
    keys.push_back(Sha256Digest{});
    Sha256Digest top;
    top.fill(0xFF);
    keys.push_back(top);

    for (const Sha256Digest& key : keys) {
      // The reference answer comes from the digest vector, not from the image. lower_bound gives
      // the first digest not less than the key, so equality has to be tested separately. Name and
      // index are both the position, as raw_list_image wrote them.
      const auto it = std::lower_bound(digests.begin(), digests.end(), key);
      std::optional<HashHit> want;
      if (it != digests.end() && *it == key) {
        const auto index = static_cast<std::uint64_t>(it - digests.begin());
        want = HashHit{static_cast<std::uint32_t>(index), index};
      }
      const auto got = db->lookup_hash(SK::GoodSha256, SK::GoodSha256Sieve, key);
      ASSERT_EQ(got, want) << to_hex(key);
    }
  }
}

// An unsorted list has no right answer, but a look-up must still end, read nothing outside
// the records (the sanitizer build checks) and report only a record that holds the key.
TEST(LookupHash, UnsortedListsGiveOnlyTrueHitsAndStayInBounds) {
  std::mt19937_64 rng(5);
  const auto random_prefix = [&](std::size_t) { return rng(); };
  struct Case {
    const char* what;
    std::size_t count;
    std::function<std::uint64_t(std::size_t)> prefix;
    std::function<void(std::vector<Sha256Digest>&)> disorder;
  } cases[] = {
      {"shuffled", 5'000, random_prefix,
       [&](std::vector<Sha256Digest>& d) { std::shuffle(d.begin(), d.end(), rng); }},
      {"descending", 5'000, random_prefix,
       [&](std::vector<Sha256Digest>& d) {
         std::sort(d.begin(), d.end());
         std::reverse(d.begin(), d.end());
       }},
      {"sorted with swapped ends", 5'000, random_prefix,
       [&](std::vector<Sha256Digest>& d) {
         std::sort(d.begin(), d.end());
         std::swap(d.front(), d.back());
       }},
      {"sorted with a hostile middle", 5'000, random_prefix,
       [&](std::vector<Sha256Digest>& d) {
         std::sort(d.begin(), d.end());
         // Puts 100 records of one repeated byte into the sorted list. The cast keeps the low 8
         // bits, so the bytes run from 208 (2000) up to 255 (2047), then from 0 (2048) to 51
         // (2099). The block is out of place against its surroundings and drops sharply inside
         // itself.
         for (std::size_t i = 2'000; i < 2'100; ++i) d[i].fill(static_cast<std::uint8_t>(i));
       }},
      {"all equal", 1'000, [&](std::size_t) { return std::uint64_t{7}; },
       [&](std::vector<Sha256Digest>& d) { std::fill(d.begin(), d.end(), d.front()); }},
      {"saw tooth", 6'000, [&](std::size_t i) { return std::uint64_t{i % 300} << 50; },
       [&](std::vector<Sha256Digest>&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Sha256Digest> digests;
    for (std::size_t i = 0; i < c.count; ++i)
      digests.push_back(digest_with_prefix(c.prefix(i), rng));
    c.disorder(digests);
    const Bytes image = raw_list_image(digests, 17);
    auto db = Database::parse(image);
    ASSERT_TRUE(db.has_value());
    // The first 300 records exist in each case, as the shortest list has 1000. They are keys that
    // the list does hold, although the disorder may keep the search from reaching them.
    std::vector<Sha256Digest> keys(digests.begin(), digests.begin() + 300);
    for (int k = 0; k < 300; ++k) keys.push_back(digest_with_prefix(rng(), rng));
    for (const Sha256Digest& key : keys) {
      const auto hit = db->lookup_hash(SK::GoodSha256, SK::GoodSha256Sieve, key);
      // A miss is accepted even for a listed key. What is asserted concerns hits: the index must
      // lie within the whole records, not in the 17 trailing bytes, and the record there must hold
      // the key.
      if (!hit) continue;
      ASSERT_LT(hit->index, digests.size());
      EXPECT_EQ(digests[hit->index], key);
      EXPECT_EQ(hit->name_off, hit->index);
    }
  }
}

TEST(LookupHashSized, SizeZeroOrAMissingSizeMatchesAnyFile) {
  Sha256Digest low{};  // sorts first
  Sha256Digest high{};
  high.fill(0xEE);
  // Written in digest order, so `low` is record 0 with name 1 and `high` is record 1 with name 2.
  // The size sections below go by these indexes.
  Bytes list(low.begin(), low.end());
  put_u32(list, 1);
  list.insert(list.end(), high.begin(), high.end());
  put_u32(list, 2);
  list.push_back(0xFF);  // a partial record the search ignores

  Bytes both;
  put_u64(both, 0);
  put_u64(both, 100);
  Bytes only_first;
  put_u64(only_first, 100);
  Bytes short_first = Bytes(7, 0);
  struct Case {
    const char* what;
    std::optional<Bytes> sizes;
    Sha256Digest key;
    std::uint64_t file_size;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"size 0 matches any", both, low, 12345, 1},
      {"exact size", both, high, 100, 2},
      {"other size", both, high, 101, std::nullopt},
      {"zero-length file against size", both, high, 0, std::nullopt},
      {"record beyond a short size section", only_first, high, 7, 2},
      {"record inside it", only_first, low, 7, std::nullopt},
      {"partial u64", short_first, low, 7, 1},
      {"no size section", std::nullopt, high, 7, 2},
  };
  // Only a recorded size of 0 works as a wildcard; a file of length 0 does not match a recorded
  // 100. A size that is missing, or cut short like the 7-byte one, is handled like a recorded 0,
  // so a short size section widens what matches instead of hiding entries.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DbWriter w(0, 0);
    w.put(SK::BadMd5, list);
    if (c.sizes) w.put(SK::BadMd5Sizes, *c.sizes);
    const Bytes image = *std::move(w).finish();
    auto db = Database::parse(image);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(
        db->lookup_hash_sized(SK::BadMd5, SK::BadMd5Sieve, SK::BadMd5Sizes, c.key, c.file_size),
        c.want);
  }
}

TEST(DatabaseRecords, ShortSectionsReadAsAbsent) {
  DbWriter w(0, 0);
  w.put(SK::Rules, Bytes(63, 1));         // one whole rule and 31 bytes
  w.put(SK::Patterns, Bytes(23, 1));      // no whole pattern
  w.put(SK::SideList, Bytes(24 * 2, 2));  // two entries
  w.put(SK::AtomPatterns, Bytes(7, 3));   // one atom
  const Bytes image = *std::move(w).finish();
  auto db = Database::parse(image);
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(db->rule(0).has_value());
  EXPECT_FALSE(db->rule(1).has_value());
  // These indexes overflow when multiplied by the record size. (UINT64_MAX / 24 + 1) * 24 is 2^64
  // + 8 and wraps to 8, which would look like a place inside the 48-byte side list. The index must
  // be checked against the number of records, not the wrapped byte offset.
  EXPECT_FALSE(db->rule(UINT64_MAX).has_value());
  EXPECT_FALSE(db->pattern(0).has_value());
  EXPECT_TRUE(db->side_entry(1).has_value());
  EXPECT_FALSE(db->side_entry(2).has_value());
  EXPECT_FALSE(db->side_entry(UINT64_MAX / 24 + 1).has_value());
  EXPECT_EQ(db->atom_pattern(0), 0x03030303u);
  EXPECT_FALSE(db->atom_pattern(1).has_value());
  EXPECT_FALSE(db->atom_pattern(0xFFFF'FFFF).has_value());
}

// Runs every look-up over a parsed image; under the sanitizers any read outside the image
// fails the test.
void exercise(const Database& db, std::mt19937_64& rng) {
  // The same random key goes to each hash look-up. It will hardly ever be a listed one; what
  // counts here is which bytes the sieve and the search touch on the way to an answer.
  Sha256Digest key{};
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  for (std::uint32_t k = 0; k <= SECTION_KIND_COUNT + 1; ++k) {
    if (const auto s = db.section(static_cast<SK>(k))) {
      // The volatile store makes the compiler carry out the read of the section's last byte. A
      // view that reached past the image would otherwise go unnoticed, since taking its size
      // touches no memory.
      volatile std::uint8_t sink = s->empty() ? 0 : (*s)[s->size() - 1];
      (void)sink;
    }
    (void)db.section_count(static_cast<SK>(k));
  }
  for (std::uint64_t i = 0; i < 4; ++i) {
    (void)db.rule(i);
    (void)db.pattern(i);
    (void)db.side_entry(i);
    (void)db.atom_pattern(static_cast<std::uint32_t>(i));
    (void)db.name(static_cast<std::uint32_t>(rng() % 64));
  }
  (void)db.meta();
  // Anyone walking the automaton relies on this rule, so it is asserted for damaged images as
  // well: a view that is handed out holds at least the states it announces.
  if (const auto ac = db.automaton()) {
    EXPECT_GE(ac->states.size(), ac->n_states * ac::STATE_RECORD_SIZE);
  }
  for (const auto& [list, sieve, sizes] :
       {std::tuple{SK::BadSha256, SK::BadSha256Sieve, SK::BadSha256Sizes},
        std::tuple{SK::BadMd5, SK::BadMd5Sieve, SK::BadMd5Sizes}}) {
    (void)db.lookup_hash_sized(list, sieve, sizes, key, rng() % 256);
  }
  (void)db.lookup_hash(SK::GoodSha256, SK::GoodSha256Sieve, key);
  if (const auto s = db.section(SK::BadSha256Sieve)) (void)parse_sieve(*s);
}

TEST(DatabaseRobustness, RandomAndMutatedImagesNeverReadOutside) {
  // The fixed seed makes each run build the same images, so a failing round can be repeated. The
  // valid image fills most kinds with little data, which gives the edits real records, sieves and
  // texts to damage.
  std::mt19937_64 rng(20240601);
  StringPool pool;
  std::vector<SizedHashEntry> bad;
  for (std::uint32_t i = 0; i < 40; ++i) {
    bad.push_back({digest_of(std::to_string(i)), i % 3, pool.intern("n" + std::to_string(i))});
  }
  DbWriter w(1, 2);
  w.add_hash_list_sized(SK::BadSha256, SK::BadSha256Sieve, SK::BadSha256Sizes, bad);
  w.add_hash_list(SK::GoodSha256, SK::GoodSha256Sieve, {{digest_of("g"), 0}});
  w.add_hash_list_sized(SK::BadMd5, SK::BadMd5Sieve, SK::BadMd5Sizes, {});
  w.put(SK::Automaton, root_only_automaton());
  w.put(SK::Meta, Bytes{'{', '}'});
  w.put_rules({{1, 1, 1, 0, 0, 1, 0, 1}});
  w.put_patterns({{0, 0, 0, 1, 0, 1, 0}});
  w.put_side_list({{0, 0, 1, {}, 0, 1}});
  w.put(SK::Names, std::move(pool).into_bytes());
  const Bytes valid = *std::move(w).finish();

  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes image;
    if (round % 4 == 0) {
      image.resize(rng() % 1024);
      for (auto& b : image) b = static_cast<std::uint8_t>(rng());
      // Plain noise would nearly always stop at the magic. About half of these images therefore
      // get the right magic, version 1 and 0 to 7 sections, so the table checks are reached with
      // random entries.
      if (image.size() >= 16 && rng() % 2) {
        std::copy(DB_MAGIC.begin(), DB_MAGIC.end(), image.begin());
        image[8] = 1, image[9] = image[10] = image[11] = 0;
        image[12] = static_cast<std::uint8_t>(rng() % 8), image[13] = image[14] = image[15] = 0;
      }
    } else {
      image = valid;
      const int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        // Aim half of the edits at the header and table, where they matter most.
        const std::size_t limit = rng() % 2 ? 128 + 32 * 18 : image.size();
        image[rng() % limit] = static_cast<std::uint8_t>(rng());
      }
      // Cuts about one in eight of the edited images to a random shorter length, which leaves
      // table entries pointing beyond the new end.
      if (rng() % 8 == 0) image.resize(rng() % image.size());
    }
    (void)verify_content_hash(image);
    // Parsing goes ahead whatever the hash check says, because nearly every edited image fails
    // that check. The look-ups have to stay within bounds on their own.
    auto db = Database::parse(image);
    if (!db) continue;
    ++parsed;
    exercise(*db, rng);
  }
  // Guards the test against becoming empty. If almost every image were refused by parse, the
  // look-ups would hardly run and the loop would pass without showing anything.
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace kavex::db
