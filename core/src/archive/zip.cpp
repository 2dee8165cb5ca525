// ZIP: the end-of-central-directory record is searched backwards from the end of the
// buffer, then the central directory is walked entry by entry. Every entry passes the
// member allowance, the declared-ratio, per-member-size and budget checks before any of
// its data is decoded; the local header is only used to find where the data starts.
//
// An archive may have other bytes in front of it (a self-extractor's stub, a document or
// program it is glued to). Its directory then ends where the end record starts; when the
// recorded directory offset does not hold a directory but that place does, the difference
// is the length of the prefix and every offset is corrected by it, as extracting tools do.
//
// The sizes the directory declares are checked before decoding, but they are not trusted
// as the member's length: extracting tools write out whatever the data holds, so a member
// declared shorter or longer than it is would otherwise hide its content from the scan.
// Stored members are copied and DEFLATE members decoded as far as they go, capped at what
// may be taken (the per-member size, the budget left and, for a compressed member, its
// compressed size times the largest ratio); a member that holds more is cut there and
// marked truncated, and one whose length merely differs from its declaration is scanned
// whole with a remark. There is no ZIP64 support: sizes and offsets are the 16- and
// 32-bit fields.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "archive/formats.hpp"

namespace kavex::archive::detail {
namespace {

inline constexpr std::uint64_t EOCD_SIZE = 22;          // fixed part of the end record
inline constexpr std::uint64_t EOCD_WINDOW = 66000;     // how far back the record is sought
inline constexpr std::uint64_t EOCD_COUNT_AT = 10;      // u16 total number of entries
inline constexpr std::uint64_t EOCD_CD_SIZE_AT = 12;    // u32 length of the central directory
inline constexpr std::uint64_t EOCD_CD_OFFSET_AT = 16;  // u32 offset of the central directory
inline constexpr std::uint64_t CENTRAL_SIZE = 46;       // fixed part of a central entry
inline constexpr std::uint64_t CENTRAL_FLAGS_AT = 8;
inline constexpr std::uint16_t FLAG_ENCRYPTED = 0x1;  // general-purpose flag bit 0
inline constexpr std::uint64_t CENTRAL_METHOD_AT = 10;
inline constexpr std::uint64_t CENTRAL_CSIZE_AT = 20;
inline constexpr std::uint64_t CENTRAL_USIZE_AT = 24;
inline constexpr std::uint64_t CENTRAL_NAME_LEN_AT = 28;
inline constexpr std::uint64_t CENTRAL_EXTRA_LEN_AT = 30;
inline constexpr std::uint64_t CENTRAL_COMMENT_LEN_AT = 32;
inline constexpr std::uint64_t CENTRAL_LOCAL_AT = 42;
inline constexpr std::uint64_t LOCAL_SIZE = 30;  // fixed part of a local header
inline constexpr std::uint64_t LOCAL_NAME_LEN_AT = 26;
inline constexpr std::uint64_t LOCAL_EXTRA_LEN_AT = 28;

// The offset of the end record nearest the end of the buffer, or none. Every file the scan
// holds whole is searched (a ZIP may sit at the end of any file), so the window is scanned
// for the signature's bytes with a library search rather than a read at every offset.
std::optional<std::uint64_t> find_end_record(ByteView data) {
  if (data.size() < EOCD_SIZE) return std::nullopt;
  const std::uint64_t high = data.size() - EOCD_SIZE;
  const std::uint64_t low = data.size() >= EOCD_WINDOW ? data.size() - EOCD_WINDOW : 0;
  constexpr std::array<std::uint8_t, sizeof(ZIP_END_SIG)> SIG = {
      ZIP_END_SIG & 0xFF, (ZIP_END_SIG >> 8) & 0xFF, (ZIP_END_SIG >> 16) & 0xFF, ZIP_END_SIG >> 24};
  // A record starts at an offset from low to high; its signature ends by high + 4.
  const ByteView window = data.subspan(static_cast<std::size_t>(low),
                                       static_cast<std::size_t>(high - low + SIG.size()));
  const auto at = std::find_end(window.begin(), window.end(), SIG.begin(), SIG.end());
  if (at == window.end()) return std::nullopt;
  return low + static_cast<std::uint64_t>(at - window.begin());
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}

// Where the walk finds the central directory: its entry count, where it starts and by how
// much every recorded offset is to be moved (the length of a prefix the offsets ignore).
struct Directory {
  std::uint16_t count = 0;
  std::uint64_t start = 0;
  std::uint64_t shift = 0;
};

// The directory announced by the end record; none without an end record. The recorded
// offset is taken when it holds a directory entry (or the archive is empty); otherwise the
// place just before the end record is tried, where a directory ends whatever lies in front
// of the archive. When neither holds one, the recorded offset stands and the walk ends
// there at once.
std::optional<Directory> locate_directory(ByteView data) {
  const std::optional<std::uint64_t> end = find_end_record(data);
  if (!end) return std::nullopt;
  // The record lies wholly inside the buffer, so these reads cannot fail.
  Directory dir;
  dir.count = read_u16(data, *end + EOCD_COUNT_AT).value_or(0);
  dir.start = read_u32(data, *end + EOCD_CD_OFFSET_AT).value_or(0);
  const std::uint64_t length = read_u32(data, *end + EOCD_CD_SIZE_AT).value_or(0);
  if (dir.count == 0 || read_u32(data, dir.start) == ZIP_CENTRAL_SIG) return dir;
  if (length <= *end && dir.start < *end - length &&
      read_u32(data, *end - length) == ZIP_CENTRAL_SIG) {
    dir.shift = *end - length - dir.start;
    dir.start = *end - length;
  }
  return dir;
}

// One central-directory entry, as far as the walk reads it.
struct CentralEntry {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t csize = 0;     // compressed size
  std::uint32_t usize = 0;     // declared uncompressed size
  std::uint64_t local_at = 0;  // offset of the local header
  std::string name;            // empty when the name runs past the buffer
  std::uint64_t next = 0;      // where the next entry starts, whatever becomes of this one
};

// The entry at offset `c`; none when its fixed part does not fit or its signature is wrong,
// which ends the walk. Of the general-purpose flags only encryption is acted on.
std::optional<CentralEntry> read_central(ByteView data, std::uint64_t c) {
  if (c + CENTRAL_SIZE > data.size() || read_u32(data, c) != ZIP_CENTRAL_SIG) return std::nullopt;
  // The fixed part lies wholly inside the buffer, so these reads cannot fail.
  CentralEntry e;
  e.flags = *read_u16(data, c + CENTRAL_FLAGS_AT);
  e.method = *read_u16(data, c + CENTRAL_METHOD_AT);
  e.csize = *read_u32(data, c + CENTRAL_CSIZE_AT);
  e.usize = *read_u32(data, c + CENTRAL_USIZE_AT);
  const std::uint16_t n = *read_u16(data, c + CENTRAL_NAME_LEN_AT);
  const std::uint16_t m = *read_u16(data, c + CENTRAL_EXTRA_LEN_AT);
  const std::uint16_t k = *read_u16(data, c + CENTRAL_COMMENT_LEN_AT);
  e.local_at = *read_u32(data, c + CENTRAL_LOCAL_AT);
  e.next = c + CENTRAL_SIZE + n + m + k;
  if (auto raw = subspan(data, c + CENTRAL_SIZE, n)) e.name = utf8_lossy(as_text(*raw));
  return e;
}

// Whether the entry's declared sizes pass the ratio and per-member size checks; a refusal
// leaves its note. A compressed size of 0 is never refused by the ratio test.
bool within_declared_limits(const CentralEntry& e, const ArchiveLimits& limits,
                            ArchiveBudget& budget) {
  if (e.csize != 0) {
    const std::uint32_t ratio = e.usize / e.csize;
    if (ratio > limits.max_ratio) {
      budget.notes.push_back("zip: member " + quoted(e.name) + " declares a " +
                             std::to_string(ratio) +
                             "x compression ratio; refused as a decompression bomb");
      return false;
    }
  }
  if (e.usize > limits.max_member_size) {
    budget.notes.push_back("zip: member " + quoted(e.name) +
                           " exceeds the per-member size limit; skipped");
    return false;
  }
  return true;
}

// The entry's compressed bytes, found through its local header at the recorded offset
// moved by `shift`; none when the header is missing, misplaced or cut off. A member cut off
// by the end of the buffer is clipped.
std::optional<ByteView> packed_bytes(ByteView data, const CentralEntry& e, std::uint64_t shift) {
  const std::uint64_t h = e.local_at + shift;
  const std::uint64_t len = data.size();
  if (read_u32(data, h) != ZIP_LOCAL_SIG || h + LOCAL_SIZE > len) return std::nullopt;
  const std::uint64_t d = h + LOCAL_SIZE + *read_u16(data, h + LOCAL_NAME_LEN_AT) +
                          *read_u16(data, h + LOCAL_EXTRA_LEN_AT);
  if (d > len) return std::nullopt;
  return data.subspan(d, std::min<std::uint64_t>(e.csize, len - d));
}

// The most bytes of the member that may be taken: the per-member size limit, the budget
// left once its name is paid for and, for a compressed member, the most its compressed size
// may inflate to under the largest ratio, so a member that understates its size is held to
// the same bounds as one that declares it. A member whose declared size is true passed the
// same checks and is never cut.
std::uint64_t member_room(const CentralEntry& e, const ArchiveLimits& limits,
                          const ArchiveBudget& budget) {
  std::uint64_t room =
      std::min(limits.max_member_size, saturating_sub(budget.bytes_left, member_cost(0, e.name)));
  if (e.method != ZIP_METHOD_STORED && e.csize != 0) {
    // The largest size whose ratio, rounded down as the declared one is, passes the check.
    const std::uint64_t ratio_room =
        saturating_mul(e.csize, saturating_add(limits.max_ratio, 1)) - 1;
    room = std::min(room, ratio_room);
  }
  return room;
}

// What decoding a member gave: its content, cut at the room when it held more.
struct Decoded {
  Bytes data;
  bool cut = false;
};

// The member's content: a stored member copied, a DEFLATE member decoded, either one as far
// as `room` bytes and one byte past them, which tells a member that holds more. None, with
// its note, when the method is not supported or the stream fails.
std::optional<Decoded> decode_member(const CentralEntry& e, ByteView packed, std::uint64_t room,
                                     ArchiveBudget& budget) {
  Decoded decoded;
  if (e.method == ZIP_METHOD_STORED) {
    decoded.cut = packed.size() > room;
    const ByteView taken =
        packed.first(static_cast<std::size_t>(std::min<std::uint64_t>(packed.size(), room)));
    decoded.data.assign(taken.begin(), taken.end());
    return decoded;
  }
  if (e.method == ZIP_METHOD_DEFLATE) {
    // The room is at most the per-member size limit, so it is a bounded cap; the declared
    // size passed the same checks and only sizes the first reservation.
    const std::uint64_t cap = room == std::numeric_limits<std::uint64_t>::max() ? room : room + 1;
    InflateOutcome inflated =
        inflate_capped(packed, Wrapping::Raw, cap, std::min<std::uint64_t>(e.usize, room));
    if (inflated.failed) {
      // Work spent on a refused member still counts against the budget, so members that
      // share one stream cannot make the walk decode without bound.
      budget.bytes_left = saturating_sub(budget.bytes_left, inflated.out.size());
      budget.notes.push_back("zip: member " + quoted(e.name) + " failed to inflate; skipped");
      return std::nullopt;
    }
    decoded.cut = inflated.out.size() > room;
    if (decoded.cut) inflated.out.resize(static_cast<std::size_t>(room));
    decoded.data = std::move(inflated.out);
    return decoded;
  }
  budget.notes.push_back("zip: member " + quoted(e.name) + " uses unsupported method " +
                         std::to_string(e.method) + "; skipped");
  return std::nullopt;
}

// The note or remark of a member whose length is not the one its entry declares: cut at
// its limits (a note: part of it was not scanned), or whole (a remark: all of it was).
void tell_size_disagreement(const CentralEntry& e, const Decoded& decoded, ArchiveBudget& budget) {
  const std::string head = "zip: member " + quoted(e.name) + " declares " +
                           std::to_string(e.usize) + " bytes but holds ";
  if (decoded.cut) {
    budget.notes.push_back(head + "more; only the first " + std::to_string(decoded.data.size()) +
                           " bytes were scanned");
  } else if (decoded.data.size() != e.usize) {
    budget.remarks.push_back(head + std::to_string(decoded.data.size()) + "; scanned as it is");
  }
}

// Whether the entry is one the walk passes over or refuses before finding its data: a
// directory silently, an encrypted member or one over the declared limits with its note.
bool passed_over(const CentralEntry& e, const ArchiveLimits& limits, ArchiveBudget& budget) {
  // A directory uses no allowance.
  if (!e.name.empty() && e.name.back() == '/') return true;
  if ((e.flags & FLAG_ENCRYPTED) != 0) {
    budget.notes.push_back("zip: member " + quoted(e.name) + " is encrypted; skipped");
    return true;
  }
  return !within_declared_limits(e, limits, budget);
}

}  // namespace

std::vector<Member> extract_zip(ByteView data, const ArchiveLimits& limits, ArchiveBudget& budget) {
  std::vector<Member> members;
  const std::optional<Directory> dir = locate_directory(data);
  if (!dir) {
    budget.notes.emplace_back("zip: no end-of-central-directory record found");
    return members;
  }
  if (dir->shift != 0) {
    budget.remarks.push_back("zip: archive begins after " + std::to_string(dir->shift) +
                             " bytes of other data; its offsets were corrected");
  }
  std::uint64_t c = dir->start;
  // At most `count` entries, each read once.
  for (std::uint32_t i = 0; i < dir->count; ++i) {
    if (budget.members_left == 0) {
      budget.notes.emplace_back("zip: member limit reached; archive only partially scanned");
      break;
    }
    std::optional<CentralEntry> entry = read_central(data, c);
    if (!entry) break;
    c = entry->next;
    if (passed_over(*entry, limits, budget)) continue;
    const std::optional<ByteView> packed = packed_bytes(data, *entry, dir->shift);
    if (!packed) continue;
    if (member_cost(entry->usize, entry->name) > budget.bytes_left) {
      budget.notes.push_back("zip: member " + quoted(entry->name) + " (" +
                             std::to_string(entry->usize) +
                             " bytes) does not fit in the remaining decompression budget; "
                             "skipped rather than scanned truncated");
      break;
    }
    std::optional<Decoded> out =
        decode_member(*entry, *packed, member_room(*entry, limits, budget), budget);
    if (!out) continue;
    tell_size_disagreement(*entry, *out, budget);
    accept_member(budget, members, std::move(entry->name), std::move(out->data), out->cut);
  }
  return members;
}

}  // namespace kavex::archive::detail

namespace kavex::archive {

bool holds_zip_directory(ByteView data) {
  const std::optional<detail::Directory> dir = detail::locate_directory(data);
  return dir && dir->count != 0 && read_u32(data, dir->start) == ZIP_CENTRAL_SIG;
}

}  // namespace kavex::archive
