// The content sniffer: an object's type from its leading bytes alone. Magic numbers are
// tried in a fixed order and the first match decides, so a self-extracting archive that
// starts with "MZ" is a PE image and not an archive. Anything without a magic number is
// text when nearly all of its first 8 KiB are printable, and a script when its first
// 4 KiB, ASCII-lower-cased, hold one of the script markers. A tar archive without the
// "ustar" magic (the old v7 format) is known by its first header's checksum, tested after
// every magic number.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kavex/filetype.hpp"

namespace kavex::filetype {
namespace {

// At most this many leading bytes decide whether an object is text.
constexpr std::size_t TEXT_PROBE_LEN = SNIFF_LEN;
// At most this many leading bytes are searched for the script markers.
constexpr std::size_t SCRIPT_PROBE_LEN = 4096;
// Text needs at least this percentage of printable bytes (integer percent).
constexpr std::size_t TEXT_MIN_PRINTABLE_PERCENT = 95;
// The lowest and highest printable ASCII byte; every byte from 0x80 up also counts.
constexpr std::uint8_t PRINTABLE_FIRST = 0x20;
constexpr std::uint8_t PRINTABLE_LAST = 0x7E;
constexpr std::uint8_t HIGH_BYTES_FIRST = 0x80;
// The tar magic "ustar" sits at this offset, and is tested only in an object of at least
// TAR_MIN_LEN bytes (one more than the magic needs: the byte after it belongs to the
// header's magic field).
constexpr std::size_t TAR_MAGIC_OFFSET = 257;
constexpr std::size_t TAR_MIN_LEN = 263;
// A tar header block, and where its checksum field lies in it: up to eight octal digits,
// padded with NUL bytes and spaces.
constexpr std::size_t TAR_HEADER_LEN = 512;
constexpr std::size_t TAR_CHECKSUM_AT = 148;
constexpr std::size_t TAR_CHECKSUM_LEN = 8;
constexpr int OCTAL_BASE = 8;
// Everything the sniffer reads lies within the leading SNIFF_LEN bytes.
static_assert(SCRIPT_PROBE_LEN <= SNIFF_LEN && TAR_MIN_LEN <= SNIFF_LEN &&
              TAR_HEADER_LEN <= SNIFF_LEN);

struct Magic {
  std::string_view bytes;  // compared at `offset`
  std::uint32_t type;
  std::size_t offset = 0;
  std::size_t min_len = 0;  // the object needs this many bytes, and at least offset + size
};

using namespace std::string_view_literals;

// Tested in this order; the first match decides.
constexpr std::array<Magic, 21> MAGICS{{
    {"MZ"sv, FileType::Pe},
    {"\x7F"
     "ELF"sv,
     FileType::Elf},
    {"\xCF\xFA\xED\xFE"sv, FileType::Macho},
    {"\xCE\xFA\xED\xFE"sv, FileType::Macho},
    {"\xFE\xED\xFA\xCF"sv, FileType::Macho},
    {"\xFE\xED\xFA\xCE"sv, FileType::Macho},
    {"\xCA\xFE\xBA\xBE"sv, FileType::Macho},
    {"PK\x03\x04"sv, FileType::Zip},
    {"PK\x05\x06"sv, FileType::Zip},
    {"PK\x07\x08"sv, FileType::Zip},
    {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, FileType::Ole},
    {"%PDF"sv, FileType::Pdf},
    {"\x1F\x8B"sv, FileType::Gzip},
    {"Rar!\x1A\x07"sv, FileType::Rar},
    {"7z\xBC\xAF\x27\x1C"sv, FileType::SevenZip},
    {"MSCF"sv, FileType::Cab},
    {"dex\n"sv, FileType::Dex},
    {"\x89PNG"sv, FileType::Image},
    {"\xFF\xD8\xFF"sv, FileType::Image},
    {"GIF8"sv, FileType::Image},
    {"ustar"sv, FileType::Tar, TAR_MAGIC_OFFSET, TAR_MIN_LEN},
}};

// Searched in the ASCII-lower-cased head; the trailing spaces are part of the markers.
constexpr std::array<std::string_view, 15> SCRIPT_MARKERS{
    "#!/",          "<?php",   "<script", "function ", "powershell", "invoke-expression",
    "createobject", "wscript", "cscript", "eval(",     "import ",    "#include",
    "@echo off",    "$env:",   "sub ",
};

bool has_magic(std::string_view head, const Magic& m) {
  if (head.size() < m.min_len) return false;
  if (head.size() < m.offset || head.size() - m.offset < m.bytes.size()) return false;
  return head.substr(m.offset, m.bytes.size()) == m.bytes;
}

// The number in a tar checksum field; none when it holds no octal digits.
std::optional<std::uint64_t> tar_checksum_field(std::string_view field) {
  const auto is_pad = [](char ch) { return ch == '\0' || ch == ' '; };
  while (!field.empty() && is_pad(field.front())) field.remove_prefix(1);
  const std::size_t end = field.find_first_of(std::string_view("\0 ", 2));
  field = field.substr(0, end);
  if (field.empty() || field.front() == '+') return std::nullopt;
  return parse_unsigned(field, OCTAL_BASE);
}

bool is_printable(std::uint8_t b) {
  return b == '\t' || b == '\n' || b == '\r' || (b >= PRINTABLE_FIRST && b <= PRINTABLE_LAST) ||
         b >= HIGH_BYTES_FIRST;
}

}  // namespace

bool is_tar_header(ByteView data) {
  if (data.size() < TAR_HEADER_LEN) return false;
  const std::string_view header = as_text(data.first(TAR_HEADER_LEN));
  const std::optional<std::uint64_t> recorded =
      tar_checksum_field(header.substr(TAR_CHECKSUM_AT, TAR_CHECKSUM_LEN));
  if (!recorded) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < TAR_HEADER_LEN; ++i) {
    const bool in_field = i >= TAR_CHECKSUM_AT && i < TAR_CHECKSUM_AT + TAR_CHECKSUM_LEN;
    const char c = in_field ? ' ' : header[i];
    unsigned_sum += static_cast<std::uint8_t>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *recorded == unsigned_sum || static_cast<std::int64_t>(*recorded) == signed_sum;
}

std::uint32_t sniff(ByteView data) {
  if (data.empty()) return FileType::Unknown;
  const std::string_view text = as_text(data);

  // A one-byte object can match no magic number; it goes straight to the text test.
  if (data.size() >= 2) {
    for (const Magic& m : MAGICS) {
      if (has_magic(text, m)) return m.type;
    }
    if (is_tar_header(data)) return FileType::Tar;
  }

  const std::string_view probe = text.substr(0, TEXT_PROBE_LEN);
  std::size_t printable = 0;
  for (const char c : probe) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b == 0) return FileType::Unknown;
    if (is_printable(b)) ++printable;
  }
  if (printable * 100 / probe.size() < TEXT_MIN_PRINTABLE_PERCENT) return FileType::Unknown;

  const std::string head = ascii_lower(text.substr(0, SCRIPT_PROBE_LEN));
  const bool script = std::any_of(SCRIPT_MARKERS.begin(), SCRIPT_MARKERS.end(),
                                  [&](std::string_view m) { return head.find(m) != head.npos; });
  return script ? (FileType::Text | FileType::Script) : FileType::Text;
}

}  // namespace kavex::filetype
