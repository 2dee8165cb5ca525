/*
 * Tallies bytes by value and sums -p * log2(p) over the tallies, so both functions share one
 * floating-point path.
 */
#include "entropy.hpp"

#include <cmath>
#include <cstdint>

namespace kavex::entropy {

double entropy_of_counts(const ByteCounts& counts, std::uint64_t total) {
  if (total == 0) return 0.0;
  const auto m = static_cast<double>(total);
  double h = 0.0;
  for (const std::uint64_t c : counts) {
    // log2(0) is minus infinity, and multiplying it by zero would turn h into NaN.
    if (c == 0) continue;
    const double p = static_cast<double>(c) / m;
    h -= p * std::log2(p);
  }
  return h;
}

double shannon_entropy(ByteView bytes) {
  ByteCounts counts{};
  for (const std::uint8_t b : bytes) ++counts[b];
  return entropy_of_counts(counts, bytes.size());
}

}  // namespace kavex::entropy
