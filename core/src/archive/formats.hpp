// The per-format walkers behind archive::extract_members, and the DEFLATE helper they
// share. Each walker borrows the container bytes for the call only and reports every
// problem as a note in the budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/archive.hpp"
#include "kavex/bytes.hpp"

namespace kavex::archive::detail {

std::vector<Member> extract_zip(ByteView data, const ArchiveLimits& limits,
                                ArchiveBudget& budget);
std::vector<Member> extract_gzip(ByteView data, const ArchiveLimits& limits,
                                 ArchiveBudget& budget);
std::vector<Member> extract_tar(ByteView data, const ArchiveLimits& limits,
                                ArchiveBudget& budget);
std::vector<Member> extract_cab(ByteView data, const ArchiveLimits& limits,
                                ArchiveBudget& budget);
std::vector<Member> extract_7z(ByteView data, const ArchiveLimits& limits,
                               ArchiveBudget& budget);

// Which stream a DEFLATE decode expects.
enum class Wrapping : std::uint8_t {
  Raw,   // RFC 1951 without header, one stream (ZIP members)
  Gzip,  // RFC 1952, consecutive members decoded into one output
};

struct InflateOutcome {
  Bytes out;           // everything produced, at most the cap
  bool failed = false; // a decoding error, or the input ended inside a stream
};

// Decodes `in` until its end, an error, or `cap` output bytes, whichever comes first.
// `size_hint` is the output size the container declares, already checked against the
// limits, or 0 when none is known; room for it is reserved up front. Memory is touched only
// as output is produced, so a stream that fails early costs little.
InflateOutcome inflate_capped(ByteView in, Wrapping wrapping, std::uint64_t cap,
                              std::uint64_t size_hint);

// "'name'" for a note.
inline std::string quoted(std::string_view name) {
  std::string s;
  s.reserve(name.size() + 2);
  s += '\'';
  s += name;
  s += '\'';
  return s;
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
