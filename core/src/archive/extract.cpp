// The entry point: picks the walker from the first archive bit of the file type.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "kavex/archive.hpp"
#include "kavex/filetype.hpp"

#include "archive/formats.hpp"

namespace kavex::archive {

namespace {

// The archive bits whose walkers leave a ZIP behind their archive unread.
constexpr std::uint32_t OTHER_ARCHIVES =
    FileType::Gzip | FileType::Tar | FileType::SevenZip | FileType::Cab | FileType::Rar;

// The members of `data` as the first archive bit of `file_type` describes it.
std::vector<Member> extract_first(ByteView data, std::uint32_t file_type,
                                  const ArchiveLimits& limits, ArchiveBudget& budget) {
  if (file_type & FileType::Zip) return detail::extract_zip(data, limits, budget);
  if (file_type & FileType::Gzip) return detail::extract_gzip(data, limits, budget);
  if (file_type & FileType::Tar) return detail::extract_tar(data, limits, budget);
  if (file_type & FileType::SevenZip) return detail::extract_7z(data, limits, budget);
  if (file_type & FileType::Cab) return detail::extract_cab(data, limits, budget);
  if (file_type & FileType::Rar) return extract_rar(data, limits.max_member_size, budget);
  return {};
}

}  // namespace

std::vector<Member> extract_members(ByteView data, std::uint32_t file_type,
                                    const ArchiveLimits& limits, ArchiveBudget& budget) {
  std::vector<Member> members = extract_first(data, file_type, limits, budget);
  // The walkers of the other formats stop where their own archive ends and never look at
  // what follows it; a ZIP there is found from the end of the buffer.
  if ((file_type & FileType::Zip) == 0 && (file_type & OTHER_ARCHIVES) != 0 &&
      detail::zip_ends_buffer(data)) {
    std::vector<Member> more = detail::extract_zip(data, limits, budget);
    members.insert(members.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
  }
  return members;
}

std::string shown_name(std::string_view name) {
  if (name.size() <= SHOWN_NAME_MAX) return std::string(name);
  // A UTF-8 continuation byte (10xxxxxx) never starts a character: the head ends and the
  // tail starts on a byte that does. In valid text each loop moves at most three bytes.
  const auto continues = [&name](std::size_t i) {
    return (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80;
  };
  std::size_t head = SHOWN_NAME_END;
  while (head > 0 && continues(head)) --head;
  std::size_t tail = name.size() - SHOWN_NAME_END;
  while (tail < name.size() && continues(tail)) ++tail;
  // Without memory for the digest the name is still shown shortened, only without the
  // digits that tell apart long names sharing both ends.
  std::string tag = std::to_string(name.size()) + "-byte name";
  if (const Result<Sha256Digest> digest = sha256(as_bytes(name))) {
    tag += ", sha256 " + to_hex(*digest).substr(0, SHOWN_NAME_DIGEST_DIGITS);
  }
  return std::string(name.substr(0, head)) + "..." + std::string(name.substr(tail)) + " [" + tag +
         "]";
}

}  // namespace kavex::archive

namespace kavex::archive::detail {
namespace {
inline constexpr std::uint64_t FIRST_RESERVE = 64 * 1024;  // smallest reservation made
// The largest reservation made from a declared size alone: one member at the default limit
// and the byte that catches an overrun.
inline constexpr std::uint64_t RESERVE_CEILING = DEFAULT_MAX_MEMBER_SIZE + 1;
// How far the written size moves ahead of the output at once: small enough for the zeros
// to stay in cache until the decoder overwrites them, large enough that the decoder's own
// per-call cost vanishes.
inline constexpr std::uint64_t GROW_STEP = 1024 * 1024;
}  // namespace

void reserve_declared(Bytes& out, std::uint64_t n) {
  out.reserve(static_cast<std::size_t>(std::min(n, RESERVE_CEILING)));
}

void grow_output(Bytes& out, std::uint64_t cap) {
  if (out.size() == out.capacity()) {
    const std::uint64_t doubled = std::max<std::uint64_t>(out.capacity() * 2, FIRST_RESERVE);
    out.reserve(static_cast<std::size_t>(std::min(cap, doubled)));
  }
  const std::uint64_t next = std::min<std::uint64_t>(
      {cap, out.capacity(), static_cast<std::uint64_t>(out.size()) + GROW_STEP});
  out.resize(static_cast<std::size_t>(next));
}

Result<Bytes> read_capped(EntryReader& reader, std::uint64_t cap) {
  Bytes out;
  reserve_declared(out, cap);
  std::uint64_t have = 0;
  // Each turn either adds bytes, ends at the reader's end, or fails; `have` never passes cap.
  while (have < cap) {
    if (have == out.size()) grow_output(out, cap);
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
