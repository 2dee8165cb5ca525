// tar: 512-byte headers from offset 0, each followed by its data rounded up to a whole
// block. Every entry whose data tar tools write out becomes a member: regular files (old
// and ustar), contiguous files, GNU sparse files and entries of a type the tools do not
// know, which they extract as regular files. Links, devices, folders and FIFOs carry no
// data and are stepped over by their size field.
//
// The extensions that change what the next entry is are applied: a pax extended header's
// `path=` and `size=` records (and the real name of a pax sparse file), a GNU long name,
// the ustar prefix, and sizes in base-256, which GNU tar writes for files of 8 GiB and more.
// A sparse member is scanned as stored, its data fragments one after another (a pax sparse
// file of format 1.0 with its map in front of them); the holes between them hold nothing.
// A GNU sparse header is followed by extension blocks while its map goes on; the data
// starts after them. No checksum is verified: an entry is read whatever its checksum says.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "archive/formats.hpp"

namespace kavex::archive::detail {
namespace {

inline constexpr std::uint8_t TYPE_OLD_FILE = 0;
inline constexpr int OCTAL_BASE = 8;
inline constexpr int DECIMAL_BASE = 10;
// A size field whose first byte has this bit set holds a big-endian binary number (base
// 256) in the rest of its bits; all bits set in the first byte is a negative number.
inline constexpr std::uint8_t BASE256_FLAG = 0x80;
inline constexpr std::uint8_t BASE256_NEGATIVE = 0xFF;
inline constexpr unsigned BITS_PER_BYTE = 8;
// The ustar magic and the prefix that continues a long name in front of the name field.
inline constexpr std::uint64_t USTAR_MAGIC_AT = 257;
inline constexpr std::string_view USTAR_MAGIC = "ustar";
inline constexpr std::uint64_t USTAR_PREFIX_AT = 345;
inline constexpr std::uint64_t USTAR_PREFIX_LEN = 155;
// Entry types whose meaning the walk needs.
inline constexpr std::uint8_t TYPE_PAX_NEXT = 'x';       // pax records for the next entry
inline constexpr std::uint8_t TYPE_PAX_GLOBAL = 'g';     // pax records for all entries
inline constexpr std::uint8_t TYPE_SOLARIS_PAX = 'X';    // an older spelling of 'x'
inline constexpr std::uint8_t TYPE_GNU_LONG_NAME = 'L';  // the next entry's name
inline constexpr std::uint8_t TYPE_GNU_LONG_LINK = 'K';  // the next entry's link target
inline constexpr std::uint8_t TYPE_GNU_SPARSE = 'S';
// Entries that carry no content of a file: links, devices, folders, FIFOs, volume labels.
inline constexpr std::string_view TYPES_WITHOUT_CONTENT = "123456V";
// An old GNU sparse header says at this offset whether extension blocks follow it; each of
// those says so at its own end.
inline constexpr std::uint64_t GNU_SPARSE_EXTENDED_AT = 482;
inline constexpr std::uint64_t GNU_SPARSE_BLOCK_EXTENDED_AT = 504;
// The pax records the walk applies.
inline constexpr std::string_view PAX_PATH = "path";
inline constexpr std::string_view PAX_SIZE = "size";
inline constexpr std::string_view PAX_SPARSE_NAME = "GNU.sparse.name";

// The size field as an unsigned number: octal digits, or base 256 when the first byte has
// its top bit set. 0 for anything that is not one (and for a negative number); a value
// past 64 bits is the largest one, which no buffer holds.
std::uint64_t parse_size(ByteView field) {
  if ((field[0] & BASE256_FLAG) != 0) {
    if (field[0] == BASE256_NEGATIVE) return 0;
    std::uint64_t v = field[0] & ~BASE256_FLAG;
    for (const std::uint8_t b : field.subspan(1)) {
      if (v > (std::numeric_limits<std::uint64_t>::max() >> BITS_PER_BYTE)) {
        return std::numeric_limits<std::uint64_t>::max();
      }
      v = (v << BITS_PER_BYTE) | b;
    }
    return v;
  }
  std::string_view text = as_text(field);
  if (!is_valid_utf8(text)) return 0;
  const auto is_pad = [](char ch) { return ch == '\0' || ch == ' '; };
  while (!text.empty() && is_pad(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_pad(text.back())) text.remove_suffix(1);
  return parse_unsigned(text, OCTAL_BASE).value_or(0);
}

bool all_zero(ByteView block) {
  return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

// The bytes of `field` before its first NUL.
std::string_view until_nul(ByteView field) {
  const std::string_view text = as_text(field);
  return text.substr(0, text.find('\0'));
}

// The name the header itself gives: the name field, behind the ustar prefix when there is
// one.
std::string header_name(ByteView header) {
  std::string name(until_nul(header.first(TAR_NAME_LEN)));
  if (as_text(header.subspan(USTAR_MAGIC_AT, USTAR_MAGIC.size())) == USTAR_MAGIC) {
    const std::string_view prefix = until_nul(header.subspan(USTAR_PREFIX_AT, USTAR_PREFIX_LEN));
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
  }
  return utf8_lossy(name);
}

// What extension headers say about the entry that follows them.
struct Pending {
  std::optional<std::string> name;         // a pax path or a GNU long name
  std::optional<std::string> sparse_name;  // the real name of a pax sparse file
  std::optional<std::uint64_t> size;
};

// Applies the records "{length} {key}={value}\n" of a pax extended header. Each record
// moves the walk forward by its length, which is at least one; a malformed record ends it.
void apply_pax(std::string_view records, Pending& pending) {
  while (!records.empty()) {
    const std::size_t space = records.find(' ');
    if (space == std::string_view::npos) return;
    const std::optional<std::uint64_t> len = parse_unsigned(records.substr(0, space), DECIMAL_BASE);
    if (!len || *len <= space || *len > records.size()) return;
    std::string_view record = records.substr(space + 1, *len - space - 1);
    records.remove_prefix(*len);
    if (record.empty() || record.back() != '\n') return;
    record.remove_suffix(1);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == PAX_PATH) pending.name = utf8_lossy(value);
    if (key == PAX_SPARSE_NAME) pending.sparse_name = utf8_lossy(value);
    if (key == PAX_SIZE) {
      if (const auto size = parse_unsigned(value, DECIMAL_BASE)) pending.size = *size;
    }
  }
}

// Where the data of the entry at `p` starts: after the header and, for a GNU sparse file,
// after the extension blocks its map continues in. Each block moves the walk forward.
std::uint64_t data_start(ByteView data, std::uint64_t p, std::uint8_t type) {
  std::uint64_t at = p + TAR_BLOCK;
  if (type != TYPE_GNU_SPARSE || data[p + GNU_SPARSE_EXTENDED_AT] == 0) return at;
  while (at <= data.size() && data.size() - at >= TAR_BLOCK) {
    const bool more = data[at + GNU_SPARSE_BLOCK_EXTENDED_AT] != 0;
    at += TAR_BLOCK;
    if (!more) break;
  }
  return at;
}

// The `size` bytes at `at`, as far as the buffer holds them.
ByteView clipped(ByteView data, std::uint64_t at, std::uint64_t size) {
  const std::uint64_t from = std::min<std::uint64_t>(at, data.size());
  const std::uint64_t n = std::min<std::uint64_t>(size, data.size() - from);
  return data.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(n));
}

bool carries_content(std::uint8_t type) {
  return type == TYPE_OLD_FILE ||
         TYPES_WITHOUT_CONTENT.find(static_cast<char>(type)) == std::string_view::npos;
}

bool is_extension(std::uint8_t type) {
  return type == TYPE_PAX_NEXT || type == TYPE_PAX_GLOBAL || type == TYPE_SOLARIS_PAX ||
         type == TYPE_GNU_LONG_NAME || type == TYPE_GNU_LONG_LINK;
}

// How the walk goes on after an entry.
enum class Step : std::uint8_t { Next, Stop };

// Takes the entry's `size` bytes of data at `at` as a member, after the allowance and the
// size checks. Data that runs past the end of the buffer is taken as far as it goes, with
// a note.
Step take_member(ByteView data, std::uint64_t at, std::uint64_t size, std::string name,
                 const ArchiveLimits& limits, ArchiveBudget& budget, std::vector<Member>& members) {
  if (budget.members_left == 0) {
    budget.notes.emplace_back("tar: member limit reached");
    return Step::Stop;
  }
  if (size > limits.max_member_size) {
    budget.notes.push_back("tar: member " + quoted(name) +
                           " exceeds the per-member size limit; skipped");
    return Step::Next;
  }
  const ByteView body = clipped(data, at, size);
  const std::uint64_t held = body.size();
  if (member_cost(held, name) > budget.bytes_left) {
    budget.notes.emplace_back("tar: extraction budget exhausted");
    return Step::Stop;
  }
  if (held < size) {
    budget.notes.push_back("tar: member " + quoted(name) + " is cut short by the end of the " +
                           "archive; only its first " + std::to_string(held) +
                           " bytes were scanned");
  }
  accept_member(budget, members, std::move(name), Bytes(body.begin(), body.end()));
  return Step::Next;
}

}  // namespace

std::vector<Member> extract_tar(ByteView data, const ArchiveLimits& limits, ArchiveBudget& budget) {
  std::vector<Member> members;
  const std::uint64_t len = data.size();
  Pending pending;
  // Each step moves p forward by at least one block, so the walk ends within len / 512.
  for (std::uint64_t p = 0; len >= TAR_BLOCK && p <= len - TAR_BLOCK;) {
    const ByteView header = data.subspan(static_cast<std::size_t>(p), TAR_BLOCK);
    if (all_zero(header)) break;
    const std::uint8_t type = header[TAR_TYPE_AT];
    // Extension headers describe the next entry; their own size field is their length.
    const bool extension = is_extension(type);
    const std::uint64_t field_size = parse_size(header.subspan(TAR_SIZE_AT, TAR_SIZE_LEN));
    const std::uint64_t size = extension ? field_size : pending.size.value_or(field_size);
    const std::uint64_t at = data_start(data, p, type);

    if (extension) {
      const ByteView body = clipped(data, at, size);
      if (type == TYPE_PAX_NEXT || type == TYPE_SOLARIS_PAX) apply_pax(as_text(body), pending);
      if (type == TYPE_GNU_LONG_NAME) pending.name = utf8_lossy(until_nul(body));
    } else {
      if (carries_content(type) && size > 0) {
        std::string name = pending.sparse_name.value_or(pending.name.value_or(header_name(header)));
        if (take_member(data, at, size, std::move(name), limits, budget, members) == Step::Stop) {
          break;
        }
      }
      pending = Pending{};
    }

    const std::uint64_t blocks = size / TAR_BLOCK + (size % TAR_BLOCK != 0 ? 1 : 0);
    if (at > len || blocks > (len - at) / TAR_BLOCK) break;
    const std::uint64_t next = at + blocks * TAR_BLOCK;
    if (len - next < TAR_BLOCK) break;
    p = next;
  }
  return members;
}

}  // namespace kavex::archive::detail
