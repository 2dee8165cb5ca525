// Pieces of the mft command that the tests reach directly.
#pragma once

#include <string_view>
#include <vector>

#include "kavex/mft.hpp"

namespace kavex::cli {

// The raw entries whose path, lower-cased with the full Unicode mapping, begins with
// `lowered_dir` (lower-cased the same way by the caller), in their order. Whole names are
// compared: C:/docs keeps C:/docs/a but not C:/docs2/a.
std::vector<mft::InventoryEntry> keep_under_dir(std::vector<mft::InventoryEntry> raw,
                                                std::string_view lowered_dir);

}  // namespace kavex::cli
