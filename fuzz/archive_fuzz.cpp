// Archive extraction over arbitrary bytes: the first byte picks the format (ZIP, gzip, tar,
// 7z, CAB, RAR, or a file of another type that is opened as a ZIP when a ZIP directory lies
// at its end, as the scan does), the rest is the container. Small limits keep each run fast
// while still reaching every limit check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kavex/archive.hpp"
#include "kavex/bytes.hpp"
#include "kavex/filetype.hpp"

namespace {
// 0 stands for a file of no archive type, such as a stub or document with a ZIP behind it.
constexpr std::uint32_t FORMATS[] = {
    kavex::FileType::Zip,
    kavex::FileType::Gzip,
    kavex::FileType::Tar,
    kavex::FileType::SevenZip,
    kavex::FileType::Cab,
    kavex::FileType::Rar,
    0,
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t type = FORMATS[data[0] % (sizeof FORMATS / sizeof FORMATS[0])];
  kavex::archive::ArchiveLimits limits;
  limits.max_members = 64;
  limits.total_budget = 8u << 20;
  limits.max_member_size = 4u << 20;
  kavex::archive::ArchiveBudget budget = kavex::archive::ArchiveBudget::start(limits);
  const kavex::ByteView body(data + 1, size - 1);
  if (type == 0) {
    if (!kavex::archive::holds_zip_directory(body)) return 0;
    type = kavex::FileType::Zip;
  }
  std::uint64_t total = 0;
  for (const kavex::archive::Member& m :
       kavex::archive::extract_members(body, type, limits, budget)) {
    total += m.data.size();
    if (m.data.size() > limits.max_member_size) __builtin_trap();
    // A member's name as paths and notes show it: bounded, and never a cut character.
    const std::string shown = kavex::archive::shown_name(m.name);
    if (shown.size() > kavex::archive::SHOWN_NAME_MAX || !kavex::is_valid_utf8(shown)) {
      __builtin_trap();
    }
  }
  if (total > limits.total_budget) __builtin_trap();
  // Remarks arise at most once per member and once per archive.
  if (budget.remarks.size() > limits.max_members + 1) __builtin_trap();
  return 0;
}
