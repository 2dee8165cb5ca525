// The per-format walkers behind archive::extract_members, and the DEFLATE helper they
// share. Each walker borrows the container bytes for the call only and reports every
// problem as a note in the budget.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/archive.hpp"
#include "kavex/bytes.hpp"

namespace kavex::archive {

// RAR, read from memory. Used by extract_members; checks members against
// `max_member_size` and the budget.
std::vector<Member> extract_rar(ByteView data, std::uint64_t max_member_size,
                                ArchiveBudget& budget);

// One entry as the 7z reader presents it to the visitor.
struct SevenZipEntry {
  std::string name;
  std::uint64_t size = 0;  // the declared (unpacked) size
  bool is_directory = false;
  bool has_data = false;  // false for empty files, which have no data stream
};

// Delivers the decoded bytes of the current 7z entry: up to out.size() bytes per call,
// 0 at the entry's end, an error when the data cannot be decoded.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// The state of the 7z visitor over one container. `stopped` turns true once (member limit,
// budget) and never back; every later visit then answers stop at once. The budget and the
// limits must outlive the state.
struct SevenZipVisit {
  SevenZipVisit(const ArchiveLimits& l, ArchiveBudget& b) : limits(l), budget(b) {}
  const ArchiveLimits& limits;
  ArchiveBudget& budget;
  bool stopped = false;
  std::vector<Member> members;
};

// Checks one 7z entry against the limits and the budget and, when it passes, reads it into
// a member. Answers true to go on with the next entry, false to stop the walk.
bool visit_7z_entry(SevenZipVisit& state, const SevenZipEntry& entry, EntryReader& reader);

}  // namespace kavex::archive

namespace kavex::archive::detail {

std::vector<Member> extract_zip(ByteView data, const ArchiveLimits& limits, ArchiveBudget& budget);
std::vector<Member> extract_gzip(ByteView data, const ArchiveLimits& limits, ArchiveBudget& budget);
std::vector<Member> extract_tar(ByteView data, const ArchiveLimits& limits, ArchiveBudget& budget);
std::vector<Member> extract_cab(ByteView data, const ArchiveLimits& limits, ArchiveBudget& budget);
std::vector<Member> extract_7z(ByteView data, const ArchiveLimits& limits, ArchiveBudget& budget);

// Whether a ZIP's end record (with its comment) ends `data` and leads to a central
// directory, wherever the ZIP starts.
bool zip_ends_buffer(ByteView data);

// Which stream a DEFLATE decode expects.
enum class Wrapping : std::uint8_t {
  Raw,   // RFC 1951 without header, one stream (ZIP members)
  Gzip,  // RFC 1952, consecutive members decoded into one output
};

struct InflateOutcome {
  Bytes out;                        // everything produced, at most the cap
  bool failed = false;              // a decoding error, or the input ended inside a stream
  std::uint64_t streams_ended = 0;  // streams (gzip members) decoded to their proper end
};

// Decodes `in` until its end, an error, or `cap` output bytes, whichever comes first.
// `size_hint` is the output size the container declares, already checked against the
// limits, or 0 when none is known; room for it is reserved up front. Memory is touched only
// as output is produced, so a stream that fails early costs little.
InflateOutcome inflate_capped(ByteView in, Wrapping wrapping, std::uint64_t cap,
                              std::uint64_t size_hint);

// "'name'" for a note, the name shown as in member paths (shown_name).
inline std::string quoted(std::string_view name) { return "'" + shown_name(name) + "'"; }

// What a member costs the budget: its data and its name. A name is held as long as the
// data and is repeated in the path of everything nested below it, so a container of long
// names is paid for like one of long contents. Saturates instead of wrapping.
inline std::uint64_t member_cost(std::uint64_t data_size, std::string_view name) {
  const std::uint64_t n = name.size();
  return data_size > std::numeric_limits<std::uint64_t>::max() - n
             ? std::numeric_limits<std::uint64_t>::max()
             : data_size + n;
}

// The one way every walker takes a member: its cost (checked against bytes_left by the
// caller, with the format's own note when it does not fit) is charged, one is taken from
// the allowance and the member is appended.
inline void accept_member(ArchiveBudget& budget, std::vector<Member>& members, std::string name,
                          Bytes data, bool truncated = false) {
  budget.bytes_left -= std::min(budget.bytes_left, member_cost(data.size(), name));
  budget.members_left -= 1;
  members.push_back(Member{std::move(name), std::move(data), truncated});
}

}  // namespace kavex::archive::detail

namespace kavex::archive::detail {

// Reads `reader` to its end into a buffer that grows with the data, but never holds more
// than `cap` bytes: reading stops once `cap` bytes arrived. `cap` is the declared size plus
// one, already checked against the limits, and is reserved up front.
Result<Bytes> read_capped(EntryReader& reader, std::uint64_t cap);

// Reserves room for `n` bytes in the empty `out`, but never more than RESERVE_CEILING: a
// declared size is trusted for a reservation only as far as the default limits would
// allow, since callers may lift the limits and an address-space request of gigabytes can
// fail outright. Past the ceiling, grow_output doubles as the data really arrives.
void reserve_declared(Bytes& out, std::uint64_t n);

// Makes room after the last written byte of `out` for more output, never past `cap` bytes;
// the caller has checked out.size() < cap. Within the reserved capacity the size grows by
// one step, so only those pages are touched (a fresh page costs far more on first touch
// than zeroing it) and the new zeros are still in cache when the decoder overwrites them.
// Past the capacity, twice as much is reserved, so growth copies each byte at most once
// on average.
void grow_output(Bytes& out, std::uint64_t cap);

}  // namespace kavex::archive::detail
