// RAR (versions 4 and 5) through libarchive, read from memory: no copy of the container
// is written anywhere. Headers are read one by one; directories are skipped, and a file
// is unpacked only when its declared size passed the per-member limit and the budget, at
// most declared size plus one byte. libarchive hands back a member that continues into
// another volume cut short without an error, so a length that differs from the declared
// size is a failed extraction. Unlike the other formats, a member over the limits does not
// end the walk: a later, smaller one can still be extracted.
//
// In a solid RAR5 archive libarchive cannot jump over a member: it decodes the member and
// drops the output to keep its window right for the next one. There the walker reads the
// skipped member through itself and charges what was decoded to the budget, as if it had
// been extracted; when the budget runs out the walk ends with the budget-exhausted note.
// Elsewhere (RAR5 not solid, RAR 4, which libarchive does not decode when solid) skipping
// costs no decoding and stays free.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "archive/formats.hpp"
#include "archive/libarchive_reader.hpp"

namespace kavex::archive {
namespace {

inline constexpr std::uint8_t RAR5_SIGNATURE[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
inline constexpr std::uint64_t RAR5_CRC_SIZE = 4;          // before each header's size
inline constexpr std::uint64_t RAR5_VINT_MAX_BYTES = 10;   // 7 bits each, 64-bit values
inline constexpr std::uint64_t RAR5_MAIN_HEADER = 1;       // header type of the main header
inline constexpr std::uint64_t RAR5_HAS_EXTRA = 0x0001;    // header flag: extra area size follows
inline constexpr std::uint64_t RAR5_HAS_DATA = 0x0002;     // header flag: data size follows
inline constexpr std::uint64_t RAR5_SOLID = 0x0004;        // archive flag of the main header

std::optional<std::uint64_t> read_vint(Cursor& c) {
  std::uint64_t v = 0;
  for (std::uint64_t i = 0; i < RAR5_VINT_MAX_BYTES; ++i) {
    const std::optional<std::uint8_t> b = c.u8();
    if (!b) return std::nullopt;
    v |= static_cast<std::uint64_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// Whether the RAR5 archive in `data` says it is solid, read from the main header after the
// first RAR5 signature (libarchive also finds archives behind a self-extractor stub). A main
// header that cannot be read counts as solid: charging a skip that was free only ends the
// walk early, while not charging one that decodes lets a small file cost minutes.
bool rar5_is_solid(ByteView data) {
  const auto at = std::search(data.begin(), data.end(), std::begin(RAR5_SIGNATURE),
                              std::end(RAR5_SIGNATURE));
  if (at == data.end()) return true;
  Cursor c(data, static_cast<std::uint64_t>(at - data.begin()) + sizeof RAR5_SIGNATURE);
  if (!c.skip(RAR5_CRC_SIZE) || !read_vint(c)) return true;
  const std::optional<std::uint64_t> type = read_vint(c);
  const std::optional<std::uint64_t> flags = read_vint(c);
  if (!type || *type != RAR5_MAIN_HEADER || !flags) return true;
  if ((*flags & RAR5_HAS_EXTRA) != 0 && !read_vint(c)) return true;
  if ((*flags & RAR5_HAS_DATA) != 0 && !read_vint(c)) return true;
  const std::optional<std::uint64_t> archive_flags = read_vint(c);
  return !archive_flags || (*archive_flags & RAR5_SOLID) != 0;
}

}  // namespace

std::vector<Member> extract_rar(ByteView data, std::uint64_t max_member_size,
                                ArchiveBudget& budget) {
  std::vector<Member> members;
  detail::LibArchive a;
  if (a.get() == nullptr || archive_read_support_format_rar(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_rar5(a.get()) != ARCHIVE_OK ||
      archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    budget.notes.push_back("rar: could not open: " + a.error_text());
    return members;
  }
  // Whether skipping a member makes the library decode it; asked once, at the first skip.
  std::optional<bool> solid;
  // libarchive reads each header once and moves forward only, so the walk ends.
  for (;;) {
    ::archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      budget.notes.push_back("rar: header error: " + a.error_text());
      break;
    }
    if (archive_entry_filetype(e) == AE_IFDIR) {
      if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) {
        budget.notes.push_back("rar: skip error: " + a.error_text());
        break;
      }
      continue;
    }
    std::string name = detail::entry_name(e);
    if (budget.members_left == 0) {
      budget.notes.emplace_back("rar: member limit reached; archive only partially scanned");
      break;
    }
    // An entry whose size is not recorded cannot pass the size checks.
    const bool known = archive_entry_size_is_set(e) != 0 && archive_entry_size(e) >= 0;
    const std::uint64_t size = known ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
    if (!known || size > max_member_size || detail::member_cost(size, name) > budget.bytes_left) {
      budget.notes.push_back("rar: member " + detail::quoted(name) +
                             " is too large or over the decompression budget; skipped");
      if (!solid) solid = archive_format(a.get()) == ARCHIVE_FORMAT_RAR_V5 && rar5_is_solid(data);
      if (*solid) {
        // Read through rather than skipped: the library would decode it either way. A read
        // error leaves the rest to the library's own skip, which then fails the same way.
        detail::MeteredEntryReader reader(a, budget.bytes_left);
        reader.drain();
        detail::charge(budget, reader.delivered());
        if (reader.over_budget()) {
          budget.notes.emplace_back(
              "rar: total decompression budget exhausted; archive only partially scanned");
          break;
        }
      }
      if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) {
        budget.notes.push_back("rar: skip error: " + a.error_text());
        break;
      }
      continue;
    }
    detail::LibArchiveEntryReader reader(a);
    Result<Bytes> got = detail::read_capped(reader, size + 1);
    if (!got) {
      budget.notes.push_back("rar: member " + detail::quoted(name) +
                             " failed to extract: " + got.error().to_string());
      break;
    }
    if (got->size() != size) {
      budget.notes.push_back("rar: member " + detail::quoted(name) +
                             " failed to extract: data is incomplete (" +
                             std::to_string(got->size()) + " of " + std::to_string(size) +
                             " declared bytes)");
      break;
    }
    if (detail::member_cost(got->size(), name) > budget.bytes_left) {
      budget.notes.emplace_back(
          "rar: total decompression budget exhausted; archive only partially scanned");
      break;
    }
    detail::accept_member(budget, members, std::move(name), std::move(*got));
  }
  return members;
}

}  // namespace kavex::archive
