// A file's MD5 is computed only when an MD5 record can match its size. These tests hold
// that decision to the plain look-up (every file hashed and looked up): whenever the plain
// path would name a file, the decision must have computed its digest, and whole scans
// give the same answers, for compiled lists and for images no compiler would write.
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/db.hpp"
#include "kavex/scan.hpp"

#include "scan/stages.hpp"

namespace kavex::scan {
namespace {

using verdict::Attestation;

Sha256Digest md5_key(ByteView data) {
  const Md5Digest d = *md5(data);
  Sha256Digest key{};
  std::copy(d.begin(), d.end(), key.begin());
  return key;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

enum class Sizes { Compiled, Absent, Short };

// An image whose MD5 list holds `entries`; the sizes section as a compiler writes it,
// absent, or holding one size fewer than there are records.
Bytes image_of(std::vector<db::SizedHashEntry> entries, Sizes sizes, db::StringPool& names) {
  db::DbWriter w(0, 0);
  if (sizes == Sizes::Compiled) {
    w.add_hash_list_sized(db::SectionKind::BadMd5, db::SectionKind::BadMd5Sieve,
                          db::SectionKind::BadMd5Sizes, std::move(entries));
  } else {
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.digest < b.digest; });
    std::vector<db::HashEntry> plain;
    Bytes size_bytes;
    for (const auto& e : entries) {
      plain.push_back(db::HashEntry{e.digest, e.name_off});
      if (sizes == Sizes::Short && &e != &entries.back()) put_u64(size_bytes, e.size);
    }
    w.add_hash_list(db::SectionKind::BadMd5, db::SectionKind::BadMd5Sieve, std::move(plain));
    if (sizes == Sizes::Short) w.put(db::SectionKind::BadMd5Sizes, std::move(size_bytes));
  }
  w.put(db::SectionKind::Names, std::move(names).into_bytes());
  return *std::move(w).finish();
}

TEST(ScanMd5Sizes, DigestIsSkippedOnlyWhereThePlainLookUpCannotHit) {
  struct Case {
    std::string_view name;
    Sizes sizes;
    int fillers;          // records of random digests and sizes besides the listed files
    bool any_size_entry;  // one listed file demands no size
    bool expect_any;      // every size must be hashed
  };
  const std::vector<Case> cases = {
      {"sized list, sparse filter", Sizes::Compiled, 20, false, false},
      {"sized list, crowded filter", Sizes::Compiled, 5000, false, false},
      {"one entry of any size", Sizes::Compiled, 500, true, true},
      {"no sizes section", Sizes::Absent, 50, false, true},
      {"sizes section one short", Sizes::Short, 50, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(99);
    db::StringPool names;
    std::vector<Bytes> files;
    std::vector<db::SizedHashEntry> entries;
    for (int i = 0; i < 300; ++i) {
      files.push_back(random_bytes(rng, 1 + rng() % 200));
      const std::uint64_t n = files.back().size();
      // Listed at its own size, at a neighbouring size, or not at all.
      const int how = static_cast<int>(rng() % 3);
      if (how == 2) continue;
      const std::uint64_t size = c.any_size_entry && i == 7 ? 0 : how == 0 ? n : n + 1;
      entries.push_back({md5_key(files.back()), size, names.intern("File." + std::to_string(i))});
    }
    for (int i = 0; i < c.fillers; ++i) {
      Sha256Digest key{};
      for (std::size_t k = 0; k < 16; ++k) key[k] = static_cast<std::uint8_t>(rng());
      entries.push_back({key, 1 + rng() % 100000, names.intern("Filler")});
    }
    const Bytes image = image_of(std::move(entries), c.sizes, names);
    auto parsed = db::Database::parse(image);
    ASSERT_TRUE(parsed.has_value());
    const db::Database& database = *parsed;
    detail::Scratch s;
    s.prepare(database);
    ASSERT_TRUE(s.has_md5_list);
    EXPECT_EQ(s.md5_any_size, c.expect_any);

    Scanner scanner(database);
    scanner.heuristics = false;
    int skipped = 0;
    int named = 0;
    for (const Bytes& f : files) {
      const std::uint64_t n = f.size();
      const auto plain =
          database.lookup_hash_sized(db::SectionKind::BadMd5, db::SectionKind::BadMd5Sieve,
                                     db::SectionKind::BadMd5Sizes, md5_key(f), n);
      const bool hashed = s.md5_may_match(n);
      if (!hashed) ++skipped;
      if (plain) ++named;
      ASSERT_TRUE(hashed || !plain) << "size " << n;
      const FileReport r = scanner.scan_bytes(f, "f", Attestation::Unattested);
      EXPECT_EQ(r.detection.name, plain ? std::string(database.name(*plain)) : std::string());
    }
    // Every size up to the largest filler is asked too: a size some record demands is
    // always hashed.
    EXPECT_GT(named, 50);
    if (!c.expect_any && c.fillers < 1000) {
      EXPECT_GT(skipped, 50);
    }
    if (c.expect_any) {
      EXPECT_EQ(skipped, 0);
      for (std::uint64_t n = 0; n < 2000; ++n) ASSERT_TRUE(s.md5_may_match(n));
    }
  }
}

TEST(ScanMd5Sizes, EveryDemandedSizeIsHashed) {
  std::mt19937_64 rng(5);
  db::StringPool names;
  std::vector<db::SizedHashEntry> entries;
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < 20000; ++i) {
    Sha256Digest key{};
    for (std::size_t k = 0; k < 16; ++k) key[k] = static_cast<std::uint8_t>(rng());
    sizes.push_back(i % 2 ? 1 + rng() % 1000000 : rng() | 1);
    entries.push_back({key, sizes.back(), names.intern("E")});
  }
  const Bytes image = image_of(std::move(entries), Sizes::Compiled, names);
  auto parsed = db::Database::parse(image);
  ASSERT_TRUE(parsed.has_value());
  detail::Scratch s;
  s.prepare(*parsed);
  ASSERT_FALSE(s.md5_any_size);
  for (const std::uint64_t n : sizes) ASSERT_TRUE(s.md5_may_match(n)) << n;
  // Most other sizes are passed over.
  int passed_over = 0;
  for (std::uint64_t n = 2000000; n < 2010000; ++n) passed_over += s.md5_may_match(n) ? 0 : 1;
  EXPECT_GT(passed_over, 8000);
}

// The first questions are answered by a pass over the sizes, which is exact; the question
// after the last of them builds the filter, which must still hash every demanded size.
TEST(ScanMd5Sizes, PassBeforeTheFilterIsExactAndTheFilterTakesOverAfterIt) {
  db::StringPool names;
  std::vector<db::SizedHashEntry> entries;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    Sha256Digest key{};
    key[0] = static_cast<std::uint8_t>(i);
    key[1] = static_cast<std::uint8_t>(i >> 8);
    entries.push_back({key, 1000 + 2 * i, names.intern("E")});
  }
  const Bytes image = image_of(std::move(entries), Sizes::Compiled, names);
  auto parsed = db::Database::parse(image);
  ASSERT_TRUE(parsed.has_value());
  detail::Scratch s;
  s.prepare(*parsed);
  for (std::uint32_t q = 0; q < detail::MD5_SIZE_QUESTIONS_BEFORE_FILTER; ++q) {
    SCOPED_TRACE(q);
    // Odd sizes between the demanded ones: the pass never takes one for a demanded size.
    const std::uint64_t absent = 1001 + 2 * q;
    EXPECT_EQ(s.md5_may_match(q % 2 == 0 ? absent : absent - 1), q % 2 != 0);
    EXPECT_TRUE(s.md5_size_filter.empty());
  }
  EXPECT_TRUE(s.md5_may_match(1000 + 2 * 4999));
  EXPECT_FALSE(s.md5_size_filter.empty());
  for (std::uint64_t i = 0; i < 5000; ++i) ASSERT_TRUE(s.md5_may_match(1000 + 2 * i)) << i;
}

}  // namespace
}  // namespace kavex::scan
