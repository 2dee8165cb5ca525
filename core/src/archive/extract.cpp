// The entry point: picks the walker from the first archive bit of the file type.
#include <algorithm>

#include "kavex/archive.hpp"
#include "kavex/filetype.hpp"

#include "archive/formats.hpp"

namespace kavex::archive {

std::vector<Member> extract_members(ByteView data, std::uint32_t file_type,
                                    const ArchiveLimits& limits, ArchiveBudget& budget) {
  if (file_type & FileType::Zip) return detail::extract_zip(data, limits, budget);
  if (file_type & FileType::Gzip) return detail::extract_gzip(data, limits, budget);
  if (file_type & FileType::Tar) return detail::extract_tar(data, limits, budget);
  if (file_type & FileType::SevenZip) return detail::extract_7z(data, limits, budget);
  if (file_type & FileType::Cab) return detail::extract_cab(data, limits, budget);
  if (file_type & FileType::Rar) return extract_rar(data, limits.max_member_size, budget);
  return {};
}

}  // namespace kavex::archive

namespace kavex::archive::detail {
namespace {
inline constexpr std::uint64_t READ_STEP = 64 * 1024;  // first allocation and read size
}  // namespace

Result<Bytes> read_capped(EntryReader& reader, std::uint64_t cap) {
  Bytes out;
  std::uint64_t have = 0;
  // Each turn either adds bytes, ends at the reader's end, or fails; `have` never passes cap.
  while (have < cap) {
    if (have == out.size()) {
      const std::uint64_t grown = std::min(cap, std::max(have * 2, READ_STEP));
      out.resize(static_cast<std::size_t>(grown));
    }
    const std::span<std::uint8_t> room(out.data() + have, out.size() - have);
    Result<std::size_t> got = reader.read(room);
    if (!got) return got.error();
    if (*got == 0) break;
    have += std::min<std::uint64_t>(*got, room.size());
  }
  out.resize(static_cast<std::size_t>(have));
  return out;
}

}  // namespace kavex::archive::detail
