// 7z through libarchive, read from memory with no passphrase. Every entry goes through
// visit_7z_entry, which applies the limits and the budget and reads at most the declared
// size plus one byte; an entry that yields a different number of bytes than it declares is
// treated as a decoding failure. Encrypted headers make the open (or the first header
// read) fail; encrypted data fails when the entry is read.
//
// Skipping is not free. libarchive decodes its folders front to back, and once it has begun
// decoding, passing over an entry means decoding all of it and dropping the output: in a
// solid folder a small member may sit behind gigabytes of a skipped one. So the walker never
// lets the library skip data unseen. Whatever the visitor leaves unread of an entry (the
// rest of an oversized member, a directory that claims data) is read here and dropped, and
// every decoded byte that no member kept is charged to the budget as if it had been
// extracted; when the budget runs out the walk ends with the budget-exhausted note.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "archive/formats.hpp"
#include "archive/libarchive_reader.hpp"

namespace kavex::archive {
namespace {

inline constexpr std::size_t DISCARD_STEP = 8 * 1024;  // read size when skipping data
inline constexpr std::uint8_t SIGNATURE[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr std::uint64_t START_HEADER_SIZE = 32;
inline constexpr std::uint64_t NEXT_OFFSET_AT = 12;  // u64, counted from the start header's end
inline constexpr std::uint64_t NEXT_SIZE_AT = 20;    // u64

// Why the start header cannot lead to a readable archive, or none. libarchive sizes its
// read-ahead buffer from the next-header fields before it finds out that the bytes are not
// there, so a forged size would make it allocate terabytes; the header must lie in the buffer.
std::optional<std::string> start_header_problem(ByteView data) {
  const std::optional<ByteView> sig = subspan(data, 0, sizeof SIGNATURE);
  if (!sig || !std::equal(sig->begin(), sig->end(), std::begin(SIGNATURE))) {
    return "not a 7z archive";
  }
  const std::optional<std::uint64_t> off = read_u64(data, NEXT_OFFSET_AT);
  const std::optional<std::uint64_t> size = read_u64(data, NEXT_SIZE_AT);
  if (!off || !size || data.size() < START_HEADER_SIZE ||
      *off > data.size() - START_HEADER_SIZE ||
      *size > data.size() - START_HEADER_SIZE - *off) {
    return "the archive header lies outside the data";
  }
  return std::nullopt;
}

// Reads and drops at most `limit` bytes of the entry, ignoring errors: moves a solid stream
// toward the next entry without holding the skipped data. What remains of the entry is the
// reader owner's concern; the libarchive walker reads it through and charges it.
void discard(EntryReader& reader, std::uint64_t limit) {
  std::uint8_t scratch[DISCARD_STEP];
  std::uint64_t done = 0;
  while (done < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(DISCARD_STEP, limit - done));
    Result<std::size_t> got = reader.read(std::span<std::uint8_t>(scratch, want));
    if (!got || *got == 0) return;
    done += *got;
  }
}

}  // namespace

bool visit_7z_entry(SevenZipVisit& state, const SevenZipEntry& entry, EntryReader& reader) {
  ArchiveBudget& budget = state.budget;
  if (state.stopped) return false;
  if (entry.is_directory || !entry.has_data) return true;
  if (budget.members_left == 0) {
    budget.notes.emplace_back("7z: member limit reached; archive only partially scanned");
    state.stopped = true;
    return false;
  }
  const std::string name = detail::quoted(entry.name);
  if (entry.size > state.limits.max_member_size) {
    budget.notes.push_back("7z: member " + name + " exceeds the per-member size limit; skipped");
    discard(reader, state.limits.max_member_size);
    return true;
  }
  if (detail::member_cost(entry.size, entry.name) > budget.bytes_left) {
    budget.notes.push_back("7z: member " + name +
                           " does not fit in the remaining decompression budget; stopping");
    state.stopped = true;
    return false;
  }
  Result<Bytes> data = detail::read_capped(reader, entry.size + 1);
  if (!data || data->size() != entry.size) {
    budget.notes.push_back("7z: member " + name + " failed to decompress; skipped");
    return true;
  }
  if (detail::member_cost(data->size(), entry.name) > budget.bytes_left) {
    budget.notes.emplace_back(
        "7z: total decompression budget exhausted; archive only partially scanned");
    state.stopped = true;
    return false;
  }
  detail::accept_member(budget, state.members, entry.name, std::move(*data));
  return true;
}

namespace detail {

std::vector<Member> extract_7z(ByteView data, const ArchiveLimits& limits,
                               ArchiveBudget& budget) {
  if (std::optional<std::string> problem = start_header_problem(data)) {
    budget.notes.push_back("7z: could not open: " + *problem);
    return {};
  }
  LibArchive a;
  if (a.get() == nullptr || archive_read_support_format_7zip(a.get()) != ARCHIVE_OK ||
      archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    budget.notes.push_back("7z: could not open: " + a.error_text());
    return {};
  }
  SevenZipVisit state(limits, budget);
  bool first = true;
  // libarchive reads each header once and moves forward only, so the walk ends.
  for (;;) {
    ::archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      if (first) {
        budget.notes.push_back("7z: could not open: " + a.error_text());
      } else {
        budget.notes.push_back("7z: read error after " + std::to_string(state.members.size()) +
                               " member(s): " + a.error_text());
      }
      break;
    }
    first = false;
    SevenZipEntry entry;
    entry.name = entry_name(e);
    const la_int64_t size = archive_entry_size(e);
    entry.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    entry.is_directory = archive_entry_filetype(e) == AE_IFDIR;
    entry.has_data = entry.size > 0;
    MeteredEntryReader reader(a, budget.bytes_left);
    const std::size_t kept_before = state.members.size();
    if (!visit_7z_entry(state, entry, reader)) break;
    // An entry with data that was not read to its end: the library would decode the rest
    // anyway to reach the next entry, so it is decoded here where it is counted.
    if (size > 0 && reader.open()) reader.drain();
    const std::uint64_t kept =
        state.members.size() > kept_before ? state.members.back().data.size() : 0;
    charge(budget, reader.delivered() - kept);
    if (reader.over_budget()) {
      budget.notes.emplace_back(
          "7z: total decompression budget exhausted; archive only partially scanned");
      state.stopped = true;
      break;
    }
  }
  return std::move(state.members);
}

}  // namespace detail
}  // namespace kavex::archive
