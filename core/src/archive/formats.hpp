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

// Decodes `in` until its end, an error, or `cap` output bytes, whichever comes first. The
// output grows with what is produced, so a stream that fails early costs little memory.
InflateOutcome inflate_capped(ByteView in, Wrapping wrapping, std::uint64_t cap);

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
// than `cap` bytes: reading stops once `cap` bytes arrived.
Result<Bytes> read_capped(EntryReader& reader, std::uint64_t cap);

}  // namespace kavex::archive::detail
