// The built-in baseline: a complete database image compiled from data/baseline.kavex at
// build time and linked into the executable under the embedded-data mask (mask.hpp), which
// is lifted in memory when the program starts. The bytes live for the whole program, so a Database
// parsed over them may be kept as long as needed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kavex/compile.hpp"
#include "kavex/error.hpp"

namespace kavex::data {

// Compilation settings of the baseline: serial, build time and the extra metadata.
inline constexpr std::uint32_t BASELINE_SERIAL = 1;
inline constexpr std::uint64_t BASELINE_BUILT = 0;
inline constexpr std::string_view BASELINE_NOTE =
    "compiled into the executable; update from the signature channel for full coverage";
inline constexpr std::string_view BASELINE_SOURCE = "baseline";
// How the scan report names the baseline in place of a database path.
inline constexpr std::string_view BASELINE_LABEL = "<built-in baseline>";

// Compiles the baseline's rule text with the baseline's settings. The build runs this on
// data/baseline.kavex to produce BUILTIN_BASELINE_DB; the same text always gives the same
// bytes.
Result<compile::CompileOutput> compile_baseline(ByteView rule_text);

// The compiled baseline image, with a correct content hash; parse it without the
// content-hash check. Unmasked before main: don't read it from a static initializer.
extern const std::span<const std::uint8_t> BUILTIN_BASELINE_DB;

}  // namespace kavex::data
