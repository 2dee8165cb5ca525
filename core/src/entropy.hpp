// Entropy: the Shannon entropy of bytes, in bits per byte, from the bytes or from counts
// of their values. The PE parser measures sections with it, the heuristics an overlay and
// the scan pipeline the scan window. Borrows the bytes for the call only.
#pragma once

#include <array>
#include <cstdint>

#include "kavex/bytes.hpp"

namespace kavex::entropy {

// Counts of the 256 byte values.
using ByteCounts = std::array<std::uint64_t, 256>;

// Shannon entropy in bits per byte (0 to 8); 0.0 for no bytes.
double shannon_entropy(ByteView bytes);
// The same from byte counts that sum to `total` (0.0 when total is 0). Gives exactly the
// value shannon_entropy gives for bytes with those counts.
double entropy_of_counts(const ByteCounts& counts, std::uint64_t total);

}  // namespace kavex::entropy
