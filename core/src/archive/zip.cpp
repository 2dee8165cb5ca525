// ZIP: the end-of-central-directory record is searched backwards from the end of the
// buffer, then the central directory is walked entry by entry. Every entry passes the
// member allowance, the declared-ratio, per-member-size and budget checks before any of
// its data is decoded; the local header is only used to find where the data starts.
// Stored members are copied, DEFLATE members are decoded with the output capped at the
// declared size plus one, so a member that inflates past its declaration is caught
// without decoding the rest. There is no ZIP64 support: sizes and offsets are the 16- and
// 32-bit fields.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "archive/formats.hpp"

namespace kavex::archive::detail {
namespace {

inline constexpr std::uint64_t EOCD_SIZE = 22;          // fixed part of the end record
inline constexpr std::uint64_t EOCD_WINDOW = 66000;     // how far back the record is sought
inline constexpr std::uint64_t EOCD_COUNT_AT = 10;      // u16 total number of entries
inline constexpr std::uint64_t EOCD_CD_OFFSET_AT = 16;  // u32 offset of the central directory
inline constexpr std::uint64_t CENTRAL_SIZE = 46;       // fixed part of a central entry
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

// The offset of the end record nearest the end of the buffer, or none.
std::optional<std::uint64_t> find_end_record(ByteView data) {
  if (data.size() < EOCD_SIZE) return std::nullopt;
  const std::uint64_t high = data.size() - EOCD_SIZE;
  const std::uint64_t low = data.size() >= EOCD_WINDOW ? data.size() - EOCD_WINDOW : 0;
  for (std::uint64_t off = high + 1; off-- > low;) {
    if (read_u32(data, off) == ZIP_END_SIG) return off;
  }
  return std::nullopt;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// One central-directory entry, as far as the walk reads it.
struct CentralEntry {
  std::uint16_t method = 0;
  std::uint32_t csize = 0;     // compressed size
  std::uint32_t usize = 0;     // declared uncompressed size
  std::uint64_t local_at = 0;  // offset of the local header
  std::string name;            // empty when the name runs past the buffer
  std::uint64_t next = 0;      // where the next entry starts, whatever becomes of this one
};

// The entry at offset `c`; none when its fixed part does not fit or its signature is wrong,
// which ends the walk. The general-purpose flags are not read, so encryption is never
// recognised as such.
std::optional<CentralEntry> read_central(ByteView data, std::uint64_t c) {
  if (c + CENTRAL_SIZE > data.size() || read_u32(data, c) != ZIP_CENTRAL_SIG) return std::nullopt;
  // The fixed part lies wholly inside the buffer, so these reads cannot fail.
  CentralEntry e;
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

// The entry's compressed bytes, found through its local header; none when the header is
// missing, misplaced or cut off. A member cut off by the end of the buffer is clipped.
std::optional<ByteView> packed_bytes(ByteView data, const CentralEntry& e) {
  const std::uint64_t h = e.local_at;
  const std::uint64_t len = data.size();
  if (read_u32(data, h) != ZIP_LOCAL_SIG || h + LOCAL_SIZE > len) return std::nullopt;
  const std::uint64_t d = h + LOCAL_SIZE + *read_u16(data, h + LOCAL_NAME_LEN_AT) +
                          *read_u16(data, h + LOCAL_EXTRA_LEN_AT);
  if (d > len) return std::nullopt;
  return data.subspan(d, std::min<std::uint64_t>(e.csize, len - d));
}

// The member's content: a stored member copied, a DEFLATE member decoded with the output
// capped at the declared size plus one. None, with its note, when the method is not
// supported, the stream fails or the length differs from the declared size.
std::optional<Bytes> decode_member(const CentralEntry& e, ByteView packed, ArchiveBudget& budget) {
  const auto malformed = [&](std::uint64_t got) {
    budget.notes.push_back("zip: member " + quoted(e.name) + " decompressed to " +
                           std::to_string(got) + " bytes but declared " + std::to_string(e.usize) +
                           "; skipped as malformed");
  };
  if (e.method == ZIP_METHOD_STORED) {
    // A stored member of the wrong length is refused without copying it.
    if (packed.size() != e.usize) {
      malformed(packed.size());
      return std::nullopt;
    }
    return Bytes(packed.begin(), packed.end());
  }
  if (e.method == ZIP_METHOD_DEFLATE) {
    // The declared size has passed the ratio, size and budget checks, so it is a safe
    // reservation; the byte past it catches a member that overruns its declaration.
    const std::uint64_t cap = static_cast<std::uint64_t>(e.usize) + 1;
    InflateOutcome inflated = inflate_capped(packed, Wrapping::Raw, cap, cap);
    const std::uint64_t got = inflated.out.size();
    if (inflated.failed || got != e.usize) {
      // Work spent on a refused member still counts against the budget, so members that
      // share one stream cannot make the walk decode without bound.
      budget.bytes_left = saturating_sub(budget.bytes_left, got);
    }
    if (inflated.failed) {
      budget.notes.push_back("zip: member " + quoted(e.name) + " failed to inflate; skipped");
      return std::nullopt;
    }
    if (got != e.usize) {
      malformed(got);
      return std::nullopt;
    }
    return std::move(inflated.out);
  }
  budget.notes.push_back("zip: member " + quoted(e.name) + " uses unsupported method " +
                         std::to_string(e.method) + "; skipped");
  return std::nullopt;
}

}  // namespace

std::vector<Member> extract_zip(ByteView data, const ArchiveLimits& limits, ArchiveBudget& budget) {
  std::vector<Member> members;
  const std::optional<std::uint64_t> end = find_end_record(data);
  if (!end) {
    budget.notes.emplace_back("zip: no end-of-central-directory record found");
    return members;
  }
  // The record lies wholly inside the buffer, so these reads cannot fail.
  const std::uint16_t count = read_u16(data, *end + EOCD_COUNT_AT).value_or(0);
  std::uint64_t c = read_u32(data, *end + EOCD_CD_OFFSET_AT).value_or(0);

  // At most `count` entries, each read once.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (budget.members_left == 0) {
      budget.notes.emplace_back("zip: member limit reached; archive only partially scanned");
      break;
    }
    std::optional<CentralEntry> entry = read_central(data, c);
    if (!entry) break;
    c = entry->next;
    // A directory uses no allowance.
    if (!entry->name.empty() && entry->name.back() == '/') continue;
    if (!within_declared_limits(*entry, limits, budget)) continue;
    const std::optional<ByteView> packed = packed_bytes(data, *entry);
    if (!packed) continue;
    if (member_cost(entry->usize, entry->name) > budget.bytes_left) {
      budget.notes.push_back("zip: member " + quoted(entry->name) + " (" +
                             std::to_string(entry->usize) +
                             " bytes) does not fit in the remaining decompression budget; "
                             "skipped rather than scanned truncated");
      break;
    }
    std::optional<Bytes> out = decode_member(*entry, *packed, budget);
    if (!out) continue;
    accept_member(budget, members, std::move(entry->name), std::move(*out));
  }
  return members;
}

}  // namespace kavex::archive::detail
