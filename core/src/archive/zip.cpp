// ZIP: the end-of-central-directory record is searched backwards from the end of the
// buffer, then the central directory is walked entry by entry. Every entry passes the
// member allowance, the declared-ratio, per-member-size and budget checks before any of
// its data is decoded.
//
// An archive may have other bytes in front of it (a self-extractor's stub, a document or
// program it is glued to, another archive). Its directory then ends where the end record
// starts; when the recorded directory offset does not hold a directory but that place does,
// the difference is the length of the prefix and every offset is corrected by it, as
// extracting tools do.
//
// Archives past 4 GiB or 65,535 entries, and those written from a stream or with Info-ZIP's
// -fz, keep their sizes and offsets in ZIP64 records: an end record field that holds all
// ones sends the walk to the ZIP64 end record (found through its locator just before the
// end record), and an entry field that holds all ones is read from the entry's ZIP64 extra
// field. The end record's entry count is not trusted: the directory is walked for as long
// as its entries' signatures go on, and a count that disagrees is remarked on.
//
// The sizes the directory declares are checked before decoding, but they are not trusted
// as the member's length: extracting tools write out whatever the data holds, so a member
// declared shorter or longer than it is would otherwise hide its content from the scan.
// Stored members are copied and DEFLATE members decoded as far as they go, capped at what
// may be taken (the per-member size, the budget left and, for a compressed member, its
// compressed size times the largest ratio); a member that holds more is cut there and
// marked truncated, and one whose length merely differs from its declaration is scanned
// whole with a remark. A DEFLATE stream that breaks off keeps what it decoded, with a note.
//
// Extracting tools differ on whether the local header or the directory entry tells a
// member's name and method. Where the two disagree the member is taken as the directory
// describes it and again as its local header does, so neither reading hides it.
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
inline constexpr std::uint64_t EOCD_COMMENT_LEN_AT = 20;
inline constexpr std::uint64_t ZIP64_LOCATOR_SIZE = 20;      // sits just before the end record
inline constexpr std::uint64_t ZIP64_LOCATOR_RECORD_AT = 8;  // u64 offset of the ZIP64 record
inline constexpr std::uint64_t ZIP64_END_SIZE = 56;          // fixed part of the ZIP64 end record
inline constexpr std::uint64_t ZIP64_END_COUNT_AT = 32;
inline constexpr std::uint64_t ZIP64_END_CD_SIZE_AT = 40;
inline constexpr std::uint64_t ZIP64_END_CD_OFFSET_AT = 48;
inline constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
inline constexpr std::uint64_t EXTRA_HEADER_SIZE = 4;        // id and length of one extra field
inline constexpr std::uint16_t COUNT_IN_ZIP64 = 0xFFFF;      // a 16-bit field that says "see ZIP64"
inline constexpr std::uint32_t VALUE_IN_ZIP64 = 0xFFFFFFFF;  // the same for 32-bit fields
inline constexpr std::uint64_t CENTRAL_SIZE = 46;            // fixed part of a central entry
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
inline constexpr std::uint64_t LOCAL_FLAGS_AT = 6;
inline constexpr std::uint64_t LOCAL_METHOD_AT = 8;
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

// Where the walk finds the central directory: the entry count its end record declares,
// where it starts, where it must end (the end record, or the ZIP64 end record) and by how
// much every recorded offset is to be moved (the length of a prefix the offsets ignore).
struct Directory {
  std::uint64_t count = 0;
  std::uint64_t start = 0;
  std::uint64_t limit = 0;
  std::uint64_t shift = 0;
  std::uint64_t end_record = 0;  // offset of the (32-bit) end record
};

// The ZIP64 end record the locator before the end record at `end` points to: at its
// recorded offset, or just before the locator when bytes in front of the archive moved it.
std::optional<std::uint64_t> find_zip64_record(ByteView data, std::uint64_t end) {
  if (end < ZIP64_LOCATOR_SIZE) return std::nullopt;
  const std::uint64_t locator = end - ZIP64_LOCATOR_SIZE;
  if (read_u32(data, locator) != ZIP64_LOCATOR_SIG) return std::nullopt;
  const std::uint64_t recorded = read_u64(data, locator + ZIP64_LOCATOR_RECORD_AT).value_or(0);
  if (recorded < locator && read_u32(data, recorded) == ZIP64_END_SIG) return recorded;
  if (locator >= ZIP64_END_SIZE && read_u32(data, locator - ZIP64_END_SIZE) == ZIP64_END_SIG) {
    return locator - ZIP64_END_SIZE;
  }
  return std::nullopt;
}

// The directory announced by the end record; none without an end record. A field holding
// all ones is taken from the ZIP64 end record when there is one. The recorded offset is
// taken when it holds a directory entry; otherwise the place where a directory of the
// recorded length would end at the record is tried, whatever lies in front of the archive.
// When neither holds one, the recorded offset stands and the walk ends there at once.
std::optional<Directory> locate_directory(ByteView data) {
  const std::optional<std::uint64_t> end = find_end_record(data);
  if (!end) return std::nullopt;
  // The record lies wholly inside the buffer, so these reads cannot fail.
  Directory dir;
  dir.end_record = *end;
  dir.limit = *end;
  dir.count = read_u16(data, *end + EOCD_COUNT_AT).value_or(0);
  dir.start = read_u32(data, *end + EOCD_CD_OFFSET_AT).value_or(0);
  std::uint64_t length = read_u32(data, *end + EOCD_CD_SIZE_AT).value_or(0);
  if (dir.count == COUNT_IN_ZIP64 || dir.start == VALUE_IN_ZIP64 || length == VALUE_IN_ZIP64) {
    if (const std::optional<std::uint64_t> z = find_zip64_record(data, *end)) {
      // The record's fixed part lies before the locator, so these reads cannot fail.
      dir.limit = *z;
      dir.count = read_u64(data, *z + ZIP64_END_COUNT_AT).value_or(0);
      length = read_u64(data, *z + ZIP64_END_CD_SIZE_AT).value_or(0);
      dir.start = read_u64(data, *z + ZIP64_END_CD_OFFSET_AT).value_or(0);
    }
  }
  if (read_u32(data, dir.start) == ZIP_CENTRAL_SIG) return dir;
  if (length <= dir.limit && dir.start < dir.limit - length &&
      read_u32(data, dir.limit - length) == ZIP_CENTRAL_SIG) {
    dir.shift = dir.limit - length - dir.start;
    dir.start = dir.limit - length;
  }
  return dir;
}

// One central-directory entry, as far as the walk reads it, with the ZIP64 values in place.
struct CentralEntry {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t csize = 0;     // compressed size
  std::uint64_t usize = 0;     // declared uncompressed size
  std::uint64_t local_at = 0;  // offset of the local header
  std::string name;            // empty when the name runs past the buffer
  std::uint64_t next = 0;      // where the next entry starts, whatever becomes of this one
};

// Replaces the entry's fields that hold all ones by the values of its ZIP64 extra field,
// which lists them in this order and only those. The walk over the extra fields moves by
// at least their header each turn and stays inside `extra`.
void apply_zip64_extra(ByteView extra, std::uint32_t raw_usize, std::uint32_t raw_csize,
                       std::uint32_t raw_local, CentralEntry& e) {
  for (std::uint64_t at = 0; at + EXTRA_HEADER_SIZE <= extra.size();) {
    const std::uint16_t id = *read_u16(extra, at);
    const std::uint16_t len = *read_u16(extra, at + 2);
    const std::optional<ByteView> body = subspan(extra, at + EXTRA_HEADER_SIZE, len);
    if (!body) return;
    if (id == ZIP64_EXTRA_ID) {
      std::uint64_t field = 0;
      const auto take = [&](std::uint32_t raw, std::uint64_t& out) {
        if (raw != VALUE_IN_ZIP64) return;
        if (const auto v = read_u64(*body, field)) out = *v;
        field += sizeof(std::uint64_t);
      };
      take(raw_usize, e.usize);
      take(raw_csize, e.csize);
      take(raw_local, e.local_at);
      return;
    }
    at += EXTRA_HEADER_SIZE + len;
  }
}

// The entry at offset `c`; none when its fixed part does not fit or its signature is wrong,
// which ends the walk. Of the general-purpose flags only encryption is acted on.
std::optional<CentralEntry> read_central(ByteView data, std::uint64_t c) {
  if (c + CENTRAL_SIZE > data.size() || read_u32(data, c) != ZIP_CENTRAL_SIG) return std::nullopt;
  // The fixed part lies wholly inside the buffer, so these reads cannot fail.
  CentralEntry e;
  e.flags = *read_u16(data, c + CENTRAL_FLAGS_AT);
  e.method = *read_u16(data, c + CENTRAL_METHOD_AT);
  const std::uint32_t csize = *read_u32(data, c + CENTRAL_CSIZE_AT);
  const std::uint32_t usize = *read_u32(data, c + CENTRAL_USIZE_AT);
  const std::uint16_t n = *read_u16(data, c + CENTRAL_NAME_LEN_AT);
  const std::uint16_t m = *read_u16(data, c + CENTRAL_EXTRA_LEN_AT);
  const std::uint16_t k = *read_u16(data, c + CENTRAL_COMMENT_LEN_AT);
  const std::uint32_t local = *read_u32(data, c + CENTRAL_LOCAL_AT);
  e.csize = csize;
  e.usize = usize;
  e.local_at = local;
  e.next = c + CENTRAL_SIZE + n + m + k;
  if (auto raw = subspan(data, c + CENTRAL_SIZE, n)) e.name = utf8_lossy(as_text(*raw));
  if (csize == VALUE_IN_ZIP64 || usize == VALUE_IN_ZIP64 || local == VALUE_IN_ZIP64) {
    if (auto extra = subspan(data, c + CENTRAL_SIZE + n, m)) {
      apply_zip64_extra(*extra, usize, csize, local, e);
    }
  }
  return e;
}

// What a local header says of its member: the fields extracting tools may take from it
// instead of the directory, and where the member's data starts.
struct LocalHeader {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::string name;
  std::uint64_t data_at = 0;
};

// The local header at `h`; none when it is missing, misplaced or cut off, or its data would
// start past the end of the buffer.
std::optional<LocalHeader> read_local(ByteView data, std::uint64_t h) {
  if (read_u32(data, h) != ZIP_LOCAL_SIG || h + LOCAL_SIZE > data.size()) return std::nullopt;
  // The fixed part lies wholly inside the buffer, so these reads cannot fail.
  LocalHeader l;
  l.flags = *read_u16(data, h + LOCAL_FLAGS_AT);
  l.method = *read_u16(data, h + LOCAL_METHOD_AT);
  const std::uint16_t n = *read_u16(data, h + LOCAL_NAME_LEN_AT);
  l.data_at = h + LOCAL_SIZE + n + *read_u16(data, h + LOCAL_EXTRA_LEN_AT);
  if (l.data_at > data.size()) return std::nullopt;
  l.name = utf8_lossy(as_text(data.subspan(static_cast<std::size_t>(h + LOCAL_SIZE), n)));
  return l;
}

// Whether the entry's declared sizes pass the ratio and per-member size checks; a refusal
// leaves its note. A compressed size of 0 is never refused by the ratio test.
bool within_declared_limits(const CentralEntry& e, const ArchiveLimits& limits,
                            ArchiveBudget& budget) {
  if (e.csize != 0) {
    const std::uint64_t ratio = e.usize / e.csize;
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

// The entry's compressed bytes from where its local header says they start. A member cut
// off by the end of the buffer is clipped.
ByteView packed_bytes(ByteView data, const CentralEntry& e, const LocalHeader& local) {
  const std::uint64_t d = local.data_at;
  return data.subspan(static_cast<std::size_t>(d),
                      static_cast<std::size_t>(std::min<std::uint64_t>(e.csize, data.size() - d)));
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

// What decoding a member gave: its content, cut at the room when it held more, or broken
// off where its DEFLATE stream failed.
struct Decoded {
  Bytes data;
  bool cut = false;
  bool broken = false;
};

// The member's content: a stored member copied, a DEFLATE member decoded, either one as far
// as `room` bytes and one byte past them, which tells a member that holds more. None, with
// its note, when the method is not supported or the stream fails before its first byte.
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
    if (inflated.failed && inflated.out.empty()) {
      budget.notes.push_back("zip: member " + quoted(e.name) + " failed to inflate; skipped");
      return std::nullopt;
    }
    decoded.broken = inflated.failed;
    decoded.cut = inflated.out.size() > room;
    if (decoded.cut) inflated.out.resize(static_cast<std::size_t>(room));
    decoded.data = std::move(inflated.out);
    return decoded;
  }
  budget.notes.push_back("zip: member " + quoted(e.name) + " uses unsupported method " +
                         std::to_string(e.method) + "; skipped");
  return std::nullopt;
}

// The note or remark of a member whose length is not the one its entry declares: broken off
// or cut at its limits (a note: part of it was not scanned), or whole (a remark: all of it
// was).
void tell_size_disagreement(const CentralEntry& e, const Decoded& decoded, ArchiveBudget& budget) {
  if (decoded.broken) {
    budget.notes.push_back("zip: member " + quoted(e.name) + " failed to inflate after " +
                           std::to_string(decoded.data.size()) +
                           " bytes; only the part decoded was scanned");
    return;
  }
  const std::string head = "zip: member " + quoted(e.name) + " declares " +
                           std::to_string(e.usize) + " bytes but holds ";
  if (decoded.cut) {
    budget.notes.push_back(head + "more; only the first " + std::to_string(decoded.data.size()) +
                           " bytes were scanned");
  } else if (decoded.data.size() != e.usize) {
    budget.remarks.push_back(head + std::to_string(decoded.data.size()) + "; scanned as it is");
  }
}

bool is_directory_name(const std::string& name) { return !name.empty() && name.back() == '/'; }

// Whether the entry is one the walk passes over or refuses before finding its data: a
// directory silently, an encrypted member or one over the declared limits with its note.
bool passed_over(const CentralEntry& e, const ArchiveLimits& limits, ArchiveBudget& budget) {
  // A directory uses no allowance.
  if (is_directory_name(e.name)) return true;
  if ((e.flags & FLAG_ENCRYPTED) != 0) {
    budget.notes.push_back("zip: member " + quoted(e.name) + " is encrypted; skipped");
    return true;
  }
  return !within_declared_limits(e, limits, budget);
}

// How the walk goes on after an entry.
enum class Step : std::uint8_t { Next, Stop };

// Takes one member as `e` describes it, its data where `local` says: the checks, the
// decoding and the member. Stop when the budget cannot hold it.
Step take_member(ByteView data, const CentralEntry& e, const LocalHeader& local,
                 const ArchiveLimits& limits, ArchiveBudget& budget, std::vector<Member>& members) {
  if (passed_over(e, limits, budget)) return Step::Next;
  if (member_cost(e.usize, e.name) > budget.bytes_left) {
    budget.notes.push_back("zip: member " + quoted(e.name) + " (" + std::to_string(e.usize) +
                           " bytes) does not fit in the remaining decompression budget; "
                           "skipped rather than scanned truncated");
    return Step::Stop;
  }
  std::optional<Decoded> out =
      decode_member(e, packed_bytes(data, e, local), member_room(e, limits, budget), budget);
  if (!out) return Step::Next;
  tell_size_disagreement(e, *out, budget);
  accept_member(budget, members, e.name, std::move(out->data), out->cut);
  return Step::Next;
}

// The entry as its local header describes it, when that reading gives content the
// directory's did not: the header disagrees on the method, or names a file where the
// directory names a folder. Any disagreement on the name or the method is remarked on; a
// name alone changes no byte that was scanned, and a folder has none to scan.
std::optional<CentralEntry> as_local_header_says(const CentralEntry& e, const LocalHeader& local,
                                                 ArchiveBudget& budget) {
  if (local.name == e.name && local.method == e.method) return std::nullopt;
  budget.remarks.push_back("zip: member " + quoted(e.name) + " (method " +
                           std::to_string(e.method) + ") has a local header naming " +
                           quoted(local.name) + " (method " + std::to_string(local.method) +
                           "); scanned as both describe it");
  if (is_directory_name(local.name)) return std::nullopt;
  if (local.method == e.method && !is_directory_name(e.name)) return std::nullopt;
  CentralEntry other = e;
  other.name = local.name;
  other.method = local.method;
  other.flags = local.flags;
  return other;
}

// The remark of an end record whose entry count is not the number of entries the walk
// found in the directory.
void tell_count_disagreement(const Directory& dir, std::uint64_t walked, ArchiveBudget& budget) {
  if (walked == dir.count) return;
  budget.remarks.push_back("zip: end record counts " + std::to_string(dir.count) +
                           " entries but the central directory holds " + std::to_string(walked) +
                           "; all of them were read");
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
  std::uint64_t walked = 0;
  bool whole = true;
  // Entries are read while their signatures go on, up to where the end records start; each
  // is at least CENTRAL_SIZE bytes, so the walk ends within the buffer's length.
  for (std::uint64_t c = dir->start; c < dir->limit;) {
    const std::optional<CentralEntry> entry = read_central(data, c);
    if (!entry) break;
    c = entry->next;
    if (budget.members_left == 0) {
      budget.notes.emplace_back("zip: member limit reached; archive only partially scanned");
      whole = false;
      break;
    }
    ++walked;
    const std::optional<LocalHeader> local = read_local(data, entry->local_at + dir->shift);
    if (!local) continue;
    if (take_member(data, *entry, *local, limits, budget, members) == Step::Stop) {
      whole = false;
      break;
    }
    const std::optional<CentralEntry> other = as_local_header_says(*entry, *local, budget);
    if (!other) continue;
    if (budget.members_left == 0) {
      budget.notes.emplace_back("zip: member limit reached; archive only partially scanned");
      whole = false;
      break;
    }
    if (take_member(data, *other, *local, limits, budget, members) == Step::Stop) {
      whole = false;
      break;
    }
  }
  if (whole) tell_count_disagreement(*dir, walked, budget);
  return members;
}

bool zip_ends_buffer(ByteView data) {
  const std::optional<Directory> dir = locate_directory(data);
  if (!dir || read_u32(data, dir->start) != ZIP_CENTRAL_SIG) return false;
  const std::uint64_t comment = read_u16(data, dir->end_record + EOCD_COMMENT_LEN_AT).value_or(0);
  return dir->end_record + EOCD_SIZE + comment == data.size();
}

}  // namespace kavex::archive::detail

namespace kavex::archive {

bool holds_zip_directory(ByteView data) {
  const std::optional<detail::Directory> dir = detail::locate_directory(data);
  return dir && read_u32(data, dir->start) == ZIP_CENTRAL_SIG;
}

}  // namespace kavex::archive
