// RAR (versions 4 and 5) through libarchive, read from memory: no copy of the container
// is written anywhere. Headers are read one by one; directories are skipped, and a file
// is unpacked only when its declared size passed the per-member limit and the budget, at
// most declared size plus one byte. libarchive hands back a member that continues into
// another volume cut short without an error, so a length that differs from the declared
// size is a failed extraction. Unlike the other formats, a member over the limits does not
// end the walk: a later, smaller one can still be extracted.
#include <string>

#include "archive/formats.hpp"
#include "archive/libarchive_reader.hpp"

namespace kavex::archive {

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
    if (!known || size > max_member_size || size > budget.bytes_left) {
      budget.notes.push_back("rar: member " + detail::quoted(name) +
                             " is too large or over the decompression budget; skipped");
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
    if (got->size() > budget.bytes_left) {
      budget.notes.emplace_back(
          "rar: total decompression budget exhausted; archive only partially scanned");
      break;
    }
    budget.bytes_left -= got->size();
    budget.members_left -= 1;
    members.push_back(Member{std::move(name), std::move(*got), false});
  }
  return members;
}

}  // namespace kavex::archive
