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
#include <string>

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
  const std::uint64_t len = data.size();

  for (std::uint32_t i = 0; i < count; ++i) {
    if (budget.members_left == 0) {
      budget.notes.emplace_back("zip: member limit reached; archive only partially scanned");
      break;
    }
    if (c + CENTRAL_SIZE > len || read_u32(data, c) != ZIP_CENTRAL_SIG) break;
    const std::uint16_t method = *read_u16(data, c + CENTRAL_METHOD_AT);
    const std::uint32_t csize = *read_u32(data, c + CENTRAL_CSIZE_AT);
    const std::uint32_t usize = *read_u32(data, c + CENTRAL_USIZE_AT);
    const std::uint16_t n = *read_u16(data, c + CENTRAL_NAME_LEN_AT);
    const std::uint16_t m = *read_u16(data, c + CENTRAL_EXTRA_LEN_AT);
    const std::uint16_t k = *read_u16(data, c + CENTRAL_COMMENT_LEN_AT);
    const std::uint64_t h = *read_u32(data, c + CENTRAL_LOCAL_AT);
    const std::uint64_t entry = c;
    c = c + CENTRAL_SIZE + n + m + k;

    std::string name;
    if (auto raw = subspan(data, entry + CENTRAL_SIZE, n)) name = utf8_lossy(as_text(*raw));
    if (!name.empty() && name.back() == '/') continue;

    if (csize != 0) {
      const std::uint32_t ratio = usize / csize;
      if (ratio > limits.max_ratio) {
        budget.notes.push_back("zip: member " + quoted(name) + " declares a " +
                               std::to_string(ratio) +
                               "x compression ratio; refused as a decompression bomb");
        continue;
      }
    }
    if (usize > limits.max_member_size) {
      budget.notes.push_back("zip: member " + quoted(name) +
                             " exceeds the per-member size limit; skipped");
      continue;
    }

    if (read_u32(data, h) != ZIP_LOCAL_SIG || h + LOCAL_SIZE > len) continue;
    const std::uint64_t d = h + LOCAL_SIZE + *read_u16(data, h + LOCAL_NAME_LEN_AT) +
                            *read_u16(data, h + LOCAL_EXTRA_LEN_AT);
    if (d > len) continue;
    const ByteView packed = data.subspan(d, std::min<std::uint64_t>(csize, len - d));

    if (member_cost(usize, name) > budget.bytes_left) {
      budget.notes.push_back("zip: member " + quoted(name) + " (" + std::to_string(usize) +
                             " bytes) does not fit in the remaining decompression budget; "
                             "skipped rather than scanned truncated");
      break;
    }

    Bytes out;
    if (method == ZIP_METHOD_STORED) {
      // A stored member of the wrong length is refused without copying it.
      if (packed.size() == usize)
        out.assign(packed.begin(), packed.end());
      else {
        budget.notes.push_back("zip: member " + quoted(name) + " decompressed to " +
                               std::to_string(packed.size()) + " bytes but declared " +
                               std::to_string(usize) + "; skipped as malformed");
        continue;
      }
    } else if (method == ZIP_METHOD_DEFLATE) {
      // The declared size has passed the ratio, size and budget checks, so it is a safe
      // reservation; the byte past it catches a member that overruns its declaration.
      const std::uint64_t cap = static_cast<std::uint64_t>(usize) + 1;
      InflateOutcome inflated = inflate_capped(packed, Wrapping::Raw, cap, cap);
      const std::uint64_t got = inflated.out.size();
      if (inflated.failed || got != usize) {
        // Work spent on a refused member still counts against the budget, so members that
        // share one stream cannot make the walk decode without bound.
        budget.bytes_left = saturating_sub(budget.bytes_left, got);
      }
      if (inflated.failed) {
        budget.notes.push_back("zip: member " + quoted(name) + " failed to inflate; skipped");
        continue;
      }
      if (got != usize) {
        budget.notes.push_back("zip: member " + quoted(name) + " decompressed to " +
                               std::to_string(got) + " bytes but declared " +
                               std::to_string(usize) + "; skipped as malformed");
        continue;
      }
      out = std::move(inflated.out);
    } else {
      budget.notes.push_back("zip: member " + quoted(name) + " uses unsupported method " +
                             std::to_string(method) + "; skipped");
      continue;
    }

    accept_member(budget, members, std::move(name), std::move(out));
  }
  return members;
}

}  // namespace kavex::archive::detail
