// tar: 512-byte headers from offset 0, each followed by its data rounded up to a whole
// block. Only regular files with data become members; every other entry is stepped over
// by its size field. No checksum is verified and no GNU or pax extension is interpreted.
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/formats.hpp"

namespace kavex::archive::detail {
namespace {

inline constexpr std::uint8_t TYPE_OLD_FILE = 0;
inline constexpr int OCTAL_BASE = 8;

// The size field as an unsigned octal number; 0 for anything that is not one.
std::uint64_t parse_size(ByteView field) {
  std::string_view text = as_text(field);
  if (!is_valid_utf8(text)) return 0;
  const auto is_pad = [](char ch) { return ch == '\0' || ch == ' '; };
  while (!text.empty() && is_pad(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_pad(text.back())) text.remove_suffix(1);
  return parse_unsigned(text, OCTAL_BASE).value_or(0);
}

bool all_zero(ByteView block) {
  for (std::uint8_t b : block) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

std::vector<Member> extract_tar(ByteView data, const ArchiveLimits& limits, ArchiveBudget& budget) {
  std::vector<Member> members;
  const std::uint64_t len = data.size();
  // Each step moves p forward by at least one block, so the walk ends within len / 512.
  for (std::uint64_t p = 0; len >= TAR_BLOCK && p <= len - TAR_BLOCK;) {
    const ByteView header = data.subspan(p, TAR_BLOCK);
    if (all_zero(header)) break;
    const std::uint64_t size = parse_size(header.subspan(TAR_SIZE_AT, TAR_SIZE_LEN));
    const std::uint8_t type = header[TAR_TYPE_AT];

    if ((type == TAR_TYPE_FILE || type == TYPE_OLD_FILE) && size > 0) {
      const ByteView raw_name = header.first(TAR_NAME_LEN);
      std::string_view name_text = as_text(raw_name);
      name_text = name_text.substr(0, name_text.find('\0'));
      std::string name = utf8_lossy(name_text);

      if (budget.members_left == 0) {
        budget.notes.emplace_back("tar: member limit reached");
        break;
      }
      if (size > limits.max_member_size) {
        budget.notes.push_back("tar: member " + quoted(name) +
                               " exceeds the per-member size limit; skipped");
      } else if (auto body = subspan(data, p + TAR_BLOCK, size)) {
        if (member_cost(size, name) > budget.bytes_left) {
          budget.notes.emplace_back("tar: extraction budget exhausted");
          break;
        }
        accept_member(budget, members, std::move(name), Bytes(body->begin(), body->end()));
      }
    }

    // The size field holds at most 12 octal digits, so this cannot overflow.
    const std::uint64_t blocks = (size + TAR_BLOCK - 1) / TAR_BLOCK;
    const std::uint64_t next = p + TAR_BLOCK + blocks * TAR_BLOCK;
    if (next > len || len - next < TAR_BLOCK) break;
    p = next;
  }
  return members;
}

}  // namespace kavex::archive::detail
