// 7z through libarchive, read from memory with no passphrase. Every entry goes through
// visit_7z_entry, which applies the limits and the budget and reads at most the declared
// size plus one byte; an entry that yields a different number of bytes than it declares is
// treated as a decoding failure. Encrypted headers make the open (or the first header
// read) fail; encrypted data fails when the entry is read.
//
// Skipping is free only in one case. Until an entry's data is first read, libarchive
// passes over entries without decoding anything, noting how much of each folder was passed
// over; when an entry is then read, it starts at that entry's own folder and decodes (and
// drops) what was passed over in that same folder first. Once a folder is open it decodes
// front to back: passing over an entry then means decoding all of it, and in a solid folder
// a small member may sit behind gigabytes of a skipped one. (The release in use can also
// fail the read of an entry behind a passed-over run of its own folder.)
//
// So an entry the visitor leaves unread is passed over for free only while no folder is
// open and when it is the last entry of its folder that holds data, so nothing read later
// makes the library decode it. Which folder an entry lies in is not shown by libarchive; it
// is learned from throw-away handles over the same bytes that pass over every entry before
// the one asked about and record where the library then seeks to start decoding (a
// folder's first packed stream), failing that seek so nothing is decoded. Every other
// unread entry is read here and dropped, and every decoded byte that no member kept is
// charged to the budget as if it had been extracted; when the budget runs out the walk
// ends with the budget-exhausted note.
//
// A folder whose coders cannot be set up (an unsupported method, encrypted data) fails the
// read of its first entry in a way that leaves the handle unusable: that member's note is
// the only one, and the walk ends.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>

#include "archive/formats.hpp"
#include "archive/libarchive_reader.hpp"

namespace kavex::archive {
namespace {

inline constexpr std::size_t DISCARD_STEP = 8 * 1024;  // read size when skipping data
// Entries per container that may be checked for a free pass; past this many, an unread
// entry is read through and charged, as once a folder is open.
inline constexpr std::uint64_t MAX_PROBED_PASSES = 16;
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
  if (!off || !size || data.size() < START_HEADER_SIZE || *off > data.size() - START_HEADER_SIZE ||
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

// Where the library seeks to start decoding an entry (its folder's first packed stream),
// learned from a fresh handle that passes over every earlier entry without decoding. The
// seek is refused once recorded, so nothing of the folder is decoded. Each question opens
// the headers once more; MAX_PROBED_PASSES bounds how often that happens per container.
class FolderProbe {
 public:
  explicit FolderProbe(ByteView data) : data_(data) {}

  struct Answer {
    bool found = false;                // an entry of the kind asked for exists
    std::optional<std::int64_t> seek;  // where its decoding starts; none when it cannot
  };

  // The entry at `index`.
  Answer entry(std::uint64_t index) { return ask(index, false); }
  // The first entry after `index` that holds data.
  Answer next_with_data(std::uint64_t index) { return ask(index, true); }

 private:
  Answer ask(std::uint64_t index, bool next) {
    Answer answer;
    pos_ = 0;
    armed_ = false;
    seen_.reset();
    detail::LibArchive a;
    if (a.get() == nullptr) return answer;
    const detail::LibArchiveApi& la = a.api();
    if (la.read_support_format_7zip(a.get()) != ARCHIVE_OK ||
        la.read_set_read_callback(a.get(), &FolderProbe::read) != ARCHIVE_OK ||
        la.read_set_seek_callback(a.get(), &FolderProbe::seek) != ARCHIVE_OK ||
        la.read_set_callback_data(a.get(), this) != ARCHIVE_OK ||
        la.read_open1(a.get()) != ARCHIVE_OK) {
      return answer;
    }
    // Each turn reads one header, and the library moves forward only; entries before the
    // one asked about are passed over unread. The main walk read these same headers.
    for (std::uint64_t i = 0;; ++i) {
      ::archive_entry* e = nullptr;
      if (la.read_next_header(a.get(), &e) != ARCHIVE_OK) return answer;
      if (i < index || (next && (i == index || la.entry_size(e) <= 0))) continue;
      break;
    }
    answer.found = true;
    armed_ = true;
    std::uint8_t byte = 0;
    (void)la.read_data(a.get(), &byte, 1);
    answer.seek = seen_;
    return answer;
  }

  static la_ssize_t read(::archive*, void* self, const void** buffer) {
    auto* p = static_cast<FolderProbe*>(self);
    const std::uint64_t at = std::min<std::uint64_t>(p->pos_, p->data_.size());
    *buffer = p->data_.data() + at;
    p->pos_ = p->data_.size();
    return static_cast<la_ssize_t>(p->data_.size() - at);
  }

  static la_int64_t seek(::archive*, void* self, la_int64_t offset, int whence) {
    auto* p = static_cast<FolderProbe*>(self);
    const auto size = static_cast<la_int64_t>(p->data_.size());
    la_int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<la_int64_t>(p->pos_);
    if (whence == SEEK_END) base = size;
    if ((offset < 0 && offset < -base) || (offset > 0 && offset > size - base)) {
      return ARCHIVE_FATAL;
    }
    // The library asks for the end first to learn the size; the seek to the start of the
    // packed data is the one that counts.
    if (p->armed_ && whence == SEEK_SET) {
      p->seen_ = base + offset;
      return ARCHIVE_FATAL;
    }
    p->pos_ = static_cast<std::uint64_t>(base + offset);
    return base + offset;
  }

  ByteView data_;
  std::uint64_t pos_ = 0;
  bool armed_ = false;
  std::optional<std::int64_t> seen_;
};

// Whether the library can pass over the entry at `index` without ever decoding it, no
// folder being open yet: no later entry with data shares its folder. A folder that cannot
// be set up is never decoded, so an entry whose decoding start is unknown does not count
// as sharing.
bool last_of_its_folder(ByteView data, std::uint64_t index) {
  FolderProbe probe(data);
  const FolderProbe::Answer next = probe.next_with_data(index);
  if (!next.found || !next.seek) return true;
  const FolderProbe::Answer own = probe.entry(index);
  return !own.seek || *own.seek != *next.seek;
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

std::vector<Member> extract_7z(ByteView data, const ArchiveLimits& limits, ArchiveBudget& budget) {
  if (std::optional<std::string> problem = start_header_problem(data)) {
    budget.notes.push_back("7z: could not open: " + *problem);
    return {};
  }
  // Without the library (or a handle from it) the archive cannot be opened: the note says
  // why, so the container counts as not fully examined rather than clean.
  LibArchive a;
  if (a.get() == nullptr || a.api().read_support_format_7zip(a.get()) != ARCHIVE_OK ||
      a.api().read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    budget.notes.push_back("7z: could not open: " + a.error_text());
    return {};
  }
  const LibArchiveApi& la = a.api();
  SevenZipVisit state(limits, budget);
  bool first = true;
  // Whether any entry's data has been read: until then passing over an entry can be free.
  bool opened = false;
  std::uint64_t probed_passes = 0;
  std::uint64_t index = 0;
  // libarchive reads each header once and moves forward only, so the walk ends.
  for (;;) {
    ::archive_entry* e = nullptr;
    const int rc = la.read_next_header(a.get(), &e);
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
    const std::uint64_t at = index++;
    SevenZipEntry entry;
    entry.name = entry_name(la, e);
    const la_int64_t size = la.entry_size(e);
    entry.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    entry.is_directory = la.entry_filetype(e) == AE_IFDIR;
    entry.has_data = entry.size > 0;
    // Whether the visitor goes on to read the entry's data, as its own checks decide; an
    // entry with data it leaves unread is passed over.
    const bool will_read = !state.stopped && !entry.is_directory && entry.has_data &&
                           budget.members_left > 0 && entry.size <= limits.max_member_size;
    bool free_pass = false;
    if (!opened && !will_read && size > 0 && !state.stopped && budget.members_left > 0 &&
        probed_passes < MAX_PROBED_PASSES) {
      ++probed_passes;
      free_pass = last_of_its_folder(data, at);
    }
    MeteredEntryReader reader(a, budget.bytes_left);
    NoDataReader nothing;
    const std::size_t kept_before = state.members.size();
    EntryReader& given = free_pass ? static_cast<EntryReader&>(nothing) : reader;
    if (!visit_7z_entry(state, entry, given)) break;
    if (free_pass) continue;  // the library passes over it without decoding
    // An entry with data that was not read to its end: the library would decode the rest
    // anyway to reach the next entry, so it is decoded here where it is counted.
    if (size > 0 && reader.open()) reader.drain();
    if (reader.touched()) opened = true;
    const std::uint64_t kept =
        state.members.size() > kept_before ? state.members.back().data.size() : 0;
    charge(budget, reader.delivered() - kept);
    if (reader.over_budget()) {
      budget.notes.emplace_back(
          "7z: total decompression budget exhausted; archive only partially scanned");
      state.stopped = true;
      break;
    }
    // The folder could not be set up or its data broke the handle: nothing after it can be
    // read, and the member's own note says what failed.
    if (reader.fatal()) break;
  }
  return std::move(state.members);
}

}  // namespace detail
}  // namespace kavex::archive
