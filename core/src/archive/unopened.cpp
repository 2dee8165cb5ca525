// Compressed formats the scan has no decoder for. Their content is not looked at, so a
// file of one of them is never clean without a word: it gets a note saying so.
//
// xz, bzip2 and zstd streams start with magic numbers. The legacy .lzma format has none:
// its 13-byte header is a properties byte (below 9 * 5 * 5), a dictionary size and the
// uncompressed size (all ones when unknown). The header is taken as one only when it looks
// the way the lzma tools write it, a dictionary of 2^n or 2^n + 2^(n-1) bytes and a size
// they accept, so arbitrary data is rarely mistaken for it.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/formats.hpp"

namespace kavex::archive {
namespace {

using namespace std::string_view_literals;

struct Magic {
  std::string_view bytes;
  std::string_view word;  // the format word that starts the note
};
constexpr std::array<Magic, 2> MAGICS{{
    {"\xFD"
     "7zXZ\0"sv,
     "xz"},
    {"\x28\xB5\x2F\xFD"sv, "zstd"},
}};

// bzip2: "BZh", a block size digit, then the magic of a block or of the stream's end.
constexpr std::string_view BZIP2_HEAD = "BZh";
constexpr char BZIP2_LEVEL_FIRST = '1';
constexpr char BZIP2_LEVEL_LAST = '9';
constexpr std::array<std::string_view, 2> BZIP2_BLOCKS = {"\x31\x41\x59\x26\x53\x59"sv,
                                                          "\x17\x72\x45\x38\x50\x90"sv};
// zstd skippable frames: a little-endian magic from 0x184D2A50 to 0x184D2A5F.
constexpr std::uint32_t ZSTD_SKIPPABLE_FIRST = 0x184D2A50;
constexpr std::uint32_t ZSTD_SKIPPABLE_LAST = 0x184D2A5F;
// The legacy lzma header.
constexpr std::uint64_t LZMA_HEADER_LEN = 13;
constexpr std::uint8_t LZMA_PROPS_LIMIT = 9 * 5 * 5;  // lc < 9, lp < 5, pb < 5
constexpr std::uint64_t LZMA_DICT_AT = 1;
constexpr std::uint64_t LZMA_SIZE_AT = 5;
constexpr std::uint32_t LZMA_DICT_MIN = 4096;
constexpr std::uint64_t LZMA_SIZE_UNKNOWN = ~std::uint64_t{0};
constexpr std::uint64_t LZMA_SIZE_LIMIT = std::uint64_t{1} << 38;  // what the decoders accept

bool is_bzip2(std::string_view head) {
  if (head.size() < BZIP2_HEAD.size() + 1 + BZIP2_BLOCKS[0].size()) return false;
  if (head.substr(0, BZIP2_HEAD.size()) != BZIP2_HEAD) return false;
  const char level = head[BZIP2_HEAD.size()];
  if (level < BZIP2_LEVEL_FIRST || level > BZIP2_LEVEL_LAST) return false;
  const std::string_view block = head.substr(BZIP2_HEAD.size() + 1, BZIP2_BLOCKS[0].size());
  return std::find(BZIP2_BLOCKS.begin(), BZIP2_BLOCKS.end(), block) != BZIP2_BLOCKS.end();
}

bool is_zstd_skippable(ByteView head) {
  const std::optional<std::uint32_t> magic = read_u32(head, 0);
  return magic && *magic >= ZSTD_SKIPPABLE_FIRST && *magic <= ZSTD_SKIPPABLE_LAST;
}

bool is_lzma_alone(ByteView head) {
  if (head.size() < LZMA_HEADER_LEN || head[0] >= LZMA_PROPS_LIMIT) return false;
  const std::uint32_t dict = *read_u32(head, LZMA_DICT_AT);
  const std::uint64_t size = *read_u64(head, LZMA_SIZE_AT);
  // 2^n, or 2^n + 2^(n-1): the bits below the top one are at most its half.
  const std::uint32_t top = std::bit_floor(dict);
  const bool usual_dict = dict >= LZMA_DICT_MIN && (dict == top || dict == top + top / 2);
  return usual_dict && (size == LZMA_SIZE_UNKNOWN || size < LZMA_SIZE_LIMIT);
}

}  // namespace

std::optional<std::string> unopened_compression_note(ByteView head) {
  const std::string_view text = as_text(head);
  std::optional<std::string_view> word;
  for (const Magic& m : MAGICS) {
    if (text.substr(0, m.bytes.size()) == m.bytes) word = m.word;
  }
  if (!word && is_zstd_skippable(head)) word = "zstd";
  if (!word && is_bzip2(text)) word = "bzip2";
  if (!word && is_lzma_alone(head)) word = "lzma";
  if (!word) return std::nullopt;
  return std::string(*word) + ": compressed data in a format that is not opened; its content " +
         "was not examined";
}

}  // namespace kavex::archive
