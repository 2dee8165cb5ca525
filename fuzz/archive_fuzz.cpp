// Archive extraction over arbitrary bytes: the first byte picks the format (ZIP, gzip, tar,
// 7z, CAB, RAR, a file of another type that is opened as a ZIP when a ZIP directory lies
// at its end or as a tar when it starts with a tar header, as the scan does, or the type the
// sniffer gives), the rest is the container. Every archive bit but ZIP's also reaches a ZIP
// that ends the buffer. Small limits keep each run fast while still reaching every limit
// check. Every note and remark starts with its format word.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
    kavex::FileType::Unknown,  // stands for the sniffer's answer
};

// The format words notes and remarks start with.
constexpr std::string_view WORDS[] = {
    "zip: ", "gzip: ", "tar: ", "7z: ", "cab: ", "rar: ", "xz: ", "zstd: ", "bzip2: ", "lzma: "};

bool starts_with_a_word(const std::string& text) {
  for (const std::string_view w : WORDS) {
    if (text.starts_with(w)) return true;
  }
  return false;
}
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
  if (const auto note = kavex::archive::unopened_compression_note(body)) {
    if (!starts_with_a_word(*note)) __builtin_trap();
  }
  if (type == kavex::FileType::Unknown) type = kavex::filetype::sniff(body);
  if (type == 0) {
    if (kavex::archive::holds_zip_directory(body)) {
      type = kavex::FileType::Zip;
    } else if (kavex::filetype::is_tar_header(body)) {
      type = kavex::FileType::Tar;
    } else {
      return 0;
    }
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
  // Remarks arise at most three times per ZIP directory entry, each at least 46 bytes long
  // (the size of each of its two readings and a local header that disagrees), and twice per
  // archive (a prefix, the count), for each of the two archives one buffer may hold.
  if (budget.remarks.size() > 3 * (body.size() / 46) + 4) __builtin_trap();
  for (const std::string& n : budget.notes) {
    if (!starts_with_a_word(n)) __builtin_trap();
  }
  for (const std::string& r : budget.remarks) {
    if (!starts_with_a_word(r)) __builtin_trap();
  }
  return 0;
}
