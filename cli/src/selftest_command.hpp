// Pieces of the selftest command that the tests reach directly: the corpus of checks and a
// run of the whole command with the scanners adjusted before the checks, which lets a test
// see how the report reads when part of the engine is switched off.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/scan.hpp"
#include "kavex/verdict.hpp"

#include "cli.hpp"

namespace kavex::cli {

// Serial of both self-test packs.
inline constexpr std::uint32_t SELFTEST_SERIAL = 1;
// The fifteen corpus checks and the hash-blocklist check.
inline constexpr std::size_t SELFTEST_CHECKS = 16;
// Width of the name column and of the expected-verdict column of a check line.
inline constexpr std::size_t SELFTEST_NAME_WIDTH = 42;
inline constexpr std::size_t SELFTEST_VERDICT_WIDTH = 11;
// The hash-blocklist check: its sample, the path it is scanned under, the name its line
// shows and the name of the blocklist entry.
inline constexpr std::string_view HASH_CHECK_TEXT =
    "a file whose only distinguishing feature is its hash";
inline constexpr std::string_view HASH_CHECK_PATH = "hash-blocklist";
inline constexpr std::string_view HASH_CHECK_LABEL = "hash blocklist";
inline constexpr std::string_view HASH_CHECK_ENTRY = "Kavex.Selftest.HashBlocklist";

// One check of the corpus. The sample is scanned with `name` as its path; the check passes
// when the whole tree's worst verdict is `expected` and the findings hold what is asked.
struct SelftestCase {
  std::string name;
  Bytes data;
  // A detection name that some finding must carry; none when any detection will do.
  std::optional<std::string> expected_rule;
  // For an archive sample, the member in which the detection must be found, with the
  // expected verdict: a marker that shows through the container's own bytes (a stored tar,
  // 7z or RAR member) does not prove that the archive was opened.
  std::optional<std::string> expected_member;
  verdict::Verdict expected = verdict::Verdict::Clean;
};

// The fifteen corpus checks, in the order they run; fails only when a sample cannot be
// deflated for want of memory.
Result<std::vector<SelftestCase>> selftest_corpus();

// Why the findings of a scan of `check` fall short of what the check asks beyond its
// verdict, one sentence per shortfall (the expected rule missing, the expected member
// without the expected verdict); empty when they hold.
std::vector<std::string> findings_shortfalls(const SelftestCase& check,
                                             const std::vector<scan::Finding>& findings);

// Changes a scanner after it is set up and before any check runs.
using ScannerAdjustment = std::function<void(scan::Scanner&)>;

// The selftest command with `adjust` applied to both of its scanners; cmd_selftest runs it
// with no adjustment.
CommandResult run_selftest(const ScannerAdjustment& adjust);

}  // namespace kavex::cli
