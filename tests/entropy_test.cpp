/*
 * Checks shannon_entropy against byte sets whose entropy in bits per byte is known exactly, and
 * checks that entropy_of_counts agrees when given a histogram of the same bytes.
 */
#include "entropy.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace kavex::entropy {
namespace {

TEST(EntropyTest, ShannonEntropyOfKnownDistributions) {
  std::vector<std::uint8_t> all(256 * 3);
  // The cast wraps at 256, so the 768 bytes hold each value three times: log2(256) = 8.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    double want;
  };
  const Case cases[] = {
      {"no bytes", {}, 0.0},
      {"one value", std::vector<std::uint8_t>(1000, 0x41), 0.0},
      {"two values evenly", {1, 2, 1, 2}, 1.0},
      {"four values evenly", {0, 1, 2, 3}, 2.0},
      {"every value three times", all, 8.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_DOUBLE_EQ(shannon_entropy(c.bytes), c.want);
    // Must start zeroed; for the empty case both calls have to give 0, not the NaN of 0/0.
    ByteCounts counts{};
    for (const std::uint8_t b : c.bytes) ++counts[b];
    EXPECT_EQ(entropy_of_counts(counts, c.bytes.size()), shannon_entropy(c.bytes));
  }
  // 3 of one value, 1 of another: 2 - 0.75 log2(3).
  EXPECT_NEAR(shannon_entropy(std::vector<std::uint8_t>{7, 7, 7, 9}), 0.8112781244591328, 1e-15);
}

}  // namespace
}  // namespace kavex::entropy
