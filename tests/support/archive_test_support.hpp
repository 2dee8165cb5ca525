// Helpers shared by the archive test suites: fixture loading, the member texts the real
// fixture archives hold, and one extraction run whose members and budget are kept together.
// Header only: the including test links the archive module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/archive.hpp"
#include "kavex/bytes.hpp"

#include "support/test_support.hpp"

namespace kavex::archive::test_support {

using Notes = std::vector<std::string>;

// The 45-byte member most fixture archives hold as m45.txt.
inline const std::string M45_TEXT = "X5O-kavex-archive-fixture-member-45-bytes!!\r\n";

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A committed fixture from tests/fixtures/archives.
inline Bytes load(std::string_view name) {
  return bytes_of(kavex::testing::read_file(
      kavex::testing::fixture(std::string("archives/") + std::string(name))));
}

// What one extraction gave: its members and the budget after it.
struct Outcome {
  std::vector<Member> members;
  ArchiveBudget budget;
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const Member& m : members) v.push_back(m.name);
    return v;
  }
};

// Extracts `data` as `type` under `limits`, starting from `budget` when given and from a
// fresh budget for the limits otherwise.
inline Outcome extract(ByteView data, std::uint32_t type, const ArchiveLimits& limits = {},
                       std::optional<ArchiveBudget> budget = {}) {
  Outcome o{{}, budget.value_or(ArchiveBudget::start(limits))};
  o.members = extract_members(data, type, limits, o.budget);
  return o;
}

}  // namespace kavex::archive::test_support
