// The ClamAV-line reader splits its fields in place and reads digests through the fast
// hex path; this test holds it to the reference reader in support/hashlist_reference.hpp,
// written from the format, on random and hostile text.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/compile.hpp"

#include "db_commands.hpp"
#include "support/hashlist_reference.hpp"

namespace kavex::cli {
namespace {

template <class Entry, class Digest>
void expect_same(const std::vector<Entry>& fast, const std::vector<reference::ClamavEntry>& plain,
                 Digest Entry::*digest) {
  ASSERT_EQ(fast.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& d = fast[i].*digest;
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()), plain[i].digest);
    EXPECT_EQ(fast[i].size, plain[i].size);
    EXPECT_EQ(fast[i].name, plain[i].name);
  }
}

TEST(DbClamavLines, ReaderAgreesWithThePlainReaderOnRandomText) {
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = reference::random_hash_text(rng, 1 + rng() % 60);
    SCOPED_TRACE(testing::PrintToString(text));
    std::vector<compile::BadMd5> md5s;
    std::vector<compile::BadHash> shas;
    const ClamavCounts counts = parse_clamav_hash_lines(text, md5s, shas);
    const reference::Clamav plain = reference::read_clamav(text, CLAMAV_UNKNOWN_NAME);
    ASSERT_EQ(counts.skipped, plain.skipped);
    ASSERT_EQ(counts.md5, plain.md5.size());
    ASSERT_EQ(counts.sha256, plain.sha256.size());
    ASSERT_NO_FATAL_FAILURE(expect_same(md5s, plain.md5, &compile::BadMd5::md5));
    ASSERT_NO_FATAL_FAILURE(expect_same(shas, plain.sha256, &compile::BadHash::sha256));
  }
}

}  // namespace
}  // namespace kavex::cli
