// gzip: the whole buffer is one multi-member stream decoded into one member, cut at the
// smaller of the remaining budget and the per-member limit. A decoding error keeps what
// was produced before it; only a stream that yields nothing at all is reported, unless it
// was a complete member that holds nothing (the 20 bytes `gzip` makes of an empty file).
#include <algorithm>
#include <string>

#include "archive/formats.hpp"

namespace kavex::archive::detail {

std::vector<Member> extract_gzip(ByteView data, const ArchiveLimits& limits,
                                 ArchiveBudget& budget) {
  std::vector<Member> members;
  const std::uint64_t limit = std::min(budget.bytes_left, limits.max_member_size);
  InflateOutcome inflated = inflate_capped(data, Wrapping::Gzip, limit, 0);
  if (inflated.out.empty() && inflated.streams_ended == 0) {
    budget.notes.emplace_back("gzip: stream failed to decompress");
    return members;
  }
  const bool truncated = inflated.out.size() >= limit;
  if (truncated) {
    budget.notes.emplace_back(
        "gzip: output truncated at the size limit; scan of this member is partial");
  }
  if (budget.members_left == 0) {
    budget.bytes_left -= inflated.out.size();
    return members;
  }
  // The fixed name is charged as far as the budget goes: the output already took its room.
  accept_member(budget, members, std::string(GZIP_MEMBER_NAME), std::move(inflated.out), truncated);
  return members;
}

}  // namespace kavex::archive::detail
