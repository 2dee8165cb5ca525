// Heuristics: score a node by structure rather than by signature. A PE image is judged by
// its parsed facts (packers, injectors, loaders), a script by behaviour words and long
// encoded tokens. analyze borrows the node's bytes and PE facts for the call only and never
// reads at or past the scan window; the HeurResult owns its findings.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/pe.hpp"

namespace kavex::heur {

// Points of the PE indicators.
inline constexpr std::uint32_t POINTS_ENTRY_WRITABLE_EXEC = 30;    // entry in a W+X section
inline constexpr std::uint32_t POINTS_ENTRY_LAST_SECTION = 15;     // entry in the last section
inline constexpr std::uint32_t POINTS_ENTRY_UNRESOLVED = 25;       // entry maps to no raw data
inline constexpr std::uint32_t POINTS_HIGH_ENTROPY_CODE = 15;      // packed or encrypted code
inline constexpr std::uint32_t POINTS_PACKER_SECTION = 20;         // a known packer's section
inline constexpr std::uint32_t POINTS_WRITABLE_EXEC_SECTION = 20;  // self-modifying layout
inline constexpr std::uint32_t POINTS_NO_IMPORTS = 25;             // imports resolved at runtime
inline constexpr std::uint32_t POINTS_SMALL_IMPORTS = 15;          // 0 to 4 imported functions
inline constexpr std::uint32_t POINTS_INJECTION = 35;              // process-injection APIs
inline constexpr std::uint32_t POINTS_DYNAMIC_RESOLUTION = 15;     // loader APIs, few imports
inline constexpr std::uint32_t POINTS_ANTI_ANALYSIS = 15;          // debugger checks
inline constexpr std::uint32_t POINTS_TLS = 10;                    // TLS callbacks
inline constexpr std::uint32_t POINTS_ANOMALY = 10;                // per parser anomaly note
inline constexpr std::uint32_t POINTS_HIGH_ENTROPY_OVERLAY = 15;   // large encrypted overlay

// Thresholds of the PE indicators.
inline constexpr double CODE_ENTROPY_LIMIT = 7.2;            // code above this looks packed
inline constexpr double OVERLAY_ENTROPY_LIMIT = 7.0;         // an overlay above this looks packed
inline constexpr std::uint64_t OVERLAY_PERCENT_LIMIT = 40;   // overlays above this are tested
inline constexpr std::uint64_t OVERLAY_PROBE_LEN = 1 << 20;  // overlay bytes whose entropy counts
inline constexpr std::uint64_t SMALL_IMPORT_TABLE_MAX = 4;   // 1 to this many bare names is small
inline constexpr std::uint64_t DYNAMIC_RESOLUTION_MAX_IMPORTS = 12;  // fewer bare names than this
inline constexpr std::size_t API_COMBINATION_MIN = 2;  // names of one group that make a finding

// Points and limits of the script indicators.
inline constexpr std::uint32_t POINTS_PER_CATEGORY = 15;      // per behaviour category matched
inline constexpr std::uint32_t POINTS_DOWNLOAD_EXECUTE = 35;  // download and execution
inline constexpr std::uint32_t POINTS_DECODE_EXECUTE = 20;    // encoding and execution
inline constexpr std::uint32_t POINTS_ENCODED_TOKEN = 25;     // a token over 2,000 bytes
inline constexpr std::uint32_t POINTS_LONG_TOKEN = 10;        // a token over 600 bytes
inline constexpr std::uint64_t SCRIPT_PROBE_LEN = 1 << 20;    // leading bytes searched
inline constexpr std::uint64_t ENCODED_TOKEN_LEN = 2000;
inline constexpr std::uint64_t LONG_TOKEN_LEN = 600;

// The imported-API groups the PE indicators look for.
enum class ApiGroup : std::uint8_t {
  ProcessInjection,
  DynamicResolution,
  AntiAnalysis,
};

// The lower-case API names of a group, in group order.
std::span<const std::string_view> api_names(ApiGroup group);

// The outcome of one analysis: findings in the order the indicators fired, each
// "[+{points}] {message}", and the sum of their points.
struct HeurResult {
  std::vector<std::string> findings;
  std::uint32_t score = 0;

  void add(std::uint32_t points, std::string_view message);
};

// The group's names that occur in pe.imports byte for byte, in group order.
std::vector<std::string> present_api_names(ApiGroup group, const pe::PeInfo& pe);

// Scores one node. `data` is the node's bytes; only its first `window_len` bytes are read
// (fewer when data is shorter). `node_size` is the node's size. With PE facts the PE
// indicators run; else, for a FileType::Script, the script indicators; else nothing.
HeurResult analyze(ByteView data, std::uint64_t window_len, std::uint64_t node_size,
                   std::uint32_t file_type, const pe::PeInfo* pe);

}  // namespace kavex::heur
