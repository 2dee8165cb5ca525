// The file-type vocabulary of the rule language: keyword to FileType bit.
#include "kavex/filetype.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavex::filetype {
namespace {

struct Keyword {
  // Views a string literal, so the table needs no owner for its text.
  std::string_view word;
  std::uint32_t bits;
};
constexpr Keyword KEYWORDS[] = {
    {"any", FileType::Any},   {"unknown", FileType::Unknown}, {"pe", FileType::Pe},
    {"elf", FileType::Elf},   {"macho", FileType::Macho},     {"script", FileType::Script},
    {"ole", FileType::Ole},   {"zip", FileType::Zip},         {"pdf", FileType::Pdf},
    {"text", FileType::Text}, {"gzip", FileType::Gzip},       {"tar", FileType::Tar},
    {"rar", FileType::Rar},   {"7z", FileType::SevenZip},     {"image", FileType::Image},
    {"dex", FileType::Dex},   {"cab", FileType::Cab},
};

}  // namespace

// Compares whole words byte for byte, so "pe" gives FileType::Pe while "PE" or an empty word gives
// nullopt. The word "unknown" is a keyword too, so it gives FileType::Unknown and not nullopt.
std::optional<std::uint32_t> from_keyword(std::string_view word) {
  for (const auto& k : KEYWORDS) {
    if (k.word == word) return k.bits;
  }
  return std::nullopt;
}

}  // namespace kavex::filetype
