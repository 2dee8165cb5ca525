// RAR (versions 4 and 5) through libarchive, read from memory: no copy of the container
// is written anywhere. Headers are read one by one; directories are skipped, and a file
// is unpacked only when its declared size passed the per-member limit and the budget, at
// most declared size plus one byte. libarchive hands back a member that continues into
// another volume cut short without an error, so a length that differs from the declared
// size is a failed extraction. Unlike the other formats, a member over the limits does not
// end the walk: a later, smaller one can still be extracted, and a member that fails to
// unpack ends only itself unless the library can read no further.
//
// In a solid RAR5 archive libarchive cannot jump over a member: it decodes the member and
// drops the output to keep its window right for the next one. There the walker reads the
// skipped member through itself and charges what was decoded to the budget, as if it had
// been extracted; when the budget runs out the walk ends with the budget-exhausted note.
// Elsewhere (RAR5 not solid, RAR 4, which libarchive does not decode when solid) skipping
// costs no decoding and stays free.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/formats.hpp"
#include "archive/libarchive_reader.hpp"

namespace kavex::archive {
namespace {

inline constexpr std::uint8_t RAR5_SIGNATURE[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
inline constexpr std::uint64_t RAR5_CRC_SIZE = 4;         // before each header's size
inline constexpr std::uint64_t RAR5_VINT_MAX_BYTES = 10;  // 7 bits each, 64-bit values
inline constexpr std::uint64_t RAR5_MAIN_HEADER = 1;      // header type of the main header
inline constexpr std::uint64_t RAR5_HAS_EXTRA = 0x0001;   // header flag: extra area size follows
inline constexpr std::uint64_t RAR5_HAS_DATA = 0x0002;    // header flag: data size follows
inline constexpr std::uint64_t RAR5_SOLID = 0x0004;       // archive flag of the main header
inline constexpr std::uint64_t RAR5_FILE_HEADER = 2;      // header type of a file entry
inline constexpr std::uint64_t RAR5_END_HEADER = 5;       // header type of the end of archive
inline constexpr std::uint64_t RAR5_FILE_DIRECTORY = 0x0001;  // file flag: a directory
inline constexpr std::uint64_t RAR5_FILE_MTIME = 0x0002;      // file flag: u32 time follows
inline constexpr std::uint64_t RAR5_FILE_CRC = 0x0004;        // file flag: u32 CRC-32 follows
inline constexpr std::uint64_t RAR5_U32_SIZE = 4;
// File headers looked at for their directory flag; past this many, libarchive's view of
// an entry's type is taken.
inline constexpr std::size_t RAR5_MAX_LISTED = 1u << 16;

// Where the first RAR5 signature ends, or none (libarchive also finds archives behind a
// self-extractor stub).
std::optional<std::uint64_t> rar5_start(ByteView data) {
  const auto at =
      std::search(data.begin(), data.end(), std::begin(RAR5_SIGNATURE), std::end(RAR5_SIGNATURE));
  if (at == data.end()) return std::nullopt;
  return static_cast<std::uint64_t>(at - data.begin()) + sizeof RAR5_SIGNATURE;
}

std::optional<std::uint64_t> read_vint(Cursor& c);

// One file header of a RAR5 archive as stored: its name and its own directory flag.
struct Rar5File {
  std::string name;
  bool directory = false;
};

// The file headers of the RAR5 archive in `data`, in archive order, read only as far as
// they are intact (no CRC check; an encrypted or damaged header ends the list). libarchive
// takes an entry's type from its attributes alone, so an entry flagged as a directory but
// carrying a Unix file mode is offered as a file it then refuses to unpack; the flag read
// here is what says it is a directory. Each step moves past one whole block, at most
// RAR5_MAX_LISTED file headers are kept.
std::vector<Rar5File> rar5_files(ByteView data) {
  std::vector<Rar5File> files;
  const std::optional<std::uint64_t> start = rar5_start(data);
  if (!start) return files;
  std::uint64_t at = *start;
  while (files.size() < RAR5_MAX_LISTED) {
    Cursor c(data, at);
    if (!c.skip(RAR5_CRC_SIZE)) break;
    const std::optional<std::uint64_t> size = read_vint(c);
    const std::uint64_t header_at = c.pos();
    if (!size || *size == 0 || *size > c.remaining()) break;
    Cursor h(data.subspan(static_cast<std::size_t>(header_at), static_cast<std::size_t>(*size)));
    const std::optional<std::uint64_t> type = read_vint(h);
    const std::optional<std::uint64_t> flags = read_vint(h);
    if (!type || !flags || *type == RAR5_END_HEADER) break;
    if ((*flags & RAR5_HAS_EXTRA) != 0 && !read_vint(h)) break;
    std::uint64_t data_size = 0;
    if ((*flags & RAR5_HAS_DATA) != 0) {
      const std::optional<std::uint64_t> d = read_vint(h);
      if (!d) break;
      data_size = *d;
    }
    if (*type == RAR5_FILE_HEADER) {
      const std::optional<std::uint64_t> file_flags = read_vint(h);
      if (!file_flags || !read_vint(h) || !read_vint(h)) break;  // unpacked size, attributes
      if ((*file_flags & RAR5_FILE_MTIME) != 0 && !h.skip(RAR5_U32_SIZE)) break;
      if ((*file_flags & RAR5_FILE_CRC) != 0 && !h.skip(RAR5_U32_SIZE)) break;
      if (!read_vint(h) || !read_vint(h)) break;  // compression, host
      const std::optional<std::uint64_t> name_len = read_vint(h);
      if (!name_len) break;
      const std::optional<ByteView> name = h.take(*name_len);
      if (!name) break;
      files.push_back(
          Rar5File{utf8_lossy(as_text(*name)), (*file_flags & RAR5_FILE_DIRECTORY) != 0});
    }
    const std::uint64_t block_end = header_at + *size;
    if (data_size > data.size() - block_end) break;
    at = block_end + data_size;
  }
  return files;
}

std::optional<std::uint64_t> read_vint(Cursor& c) {
  std::uint64_t v = 0;
  for (std::uint64_t i = 0; i < RAR5_VINT_MAX_BYTES; ++i) {
    const std::optional<std::uint8_t> b = c.u8();
    if (!b) return std::nullopt;
    v |= static_cast<std::uint64_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// Whether the RAR5 archive in `data` says it is solid, read from the main header after the
// first RAR5 signature (libarchive also finds archives behind a self-extractor stub). A main
// header that cannot be read counts as solid: charging a skip that was free only ends the
// walk early, while not charging one that decodes lets a small file cost minutes.
bool rar5_is_solid(ByteView data) {
  const std::optional<std::uint64_t> start = rar5_start(data);
  if (!start) return true;
  Cursor c(data, *start);
  if (!c.skip(RAR5_CRC_SIZE) || !read_vint(c)) return true;
  const std::optional<std::uint64_t> type = read_vint(c);
  const std::optional<std::uint64_t> flags = read_vint(c);
  if (!type || *type != RAR5_MAIN_HEADER || !flags) return true;
  if ((*flags & RAR5_HAS_EXTRA) != 0 && !read_vint(c)) return true;
  if ((*flags & RAR5_HAS_DATA) != 0 && !read_vint(c)) return true;
  const std::optional<std::uint64_t> archive_flags = read_vint(c);
  return !archive_flags || (*archive_flags & RAR5_SOLID) != 0;
}

// What the walk does after an entry.
enum class Walk : std::uint8_t { Next, Stop };

// The walk over one archive: the library's handle and what is learnt about the archive
// along the way.
struct RarWalk {
  detail::LibArchive& a;
  ByteView data;
  ArchiveBudget& budget;
  // Whether skipping a member makes the library decode it; asked once, at the first skip.
  std::optional<bool> solid;
  // The stored RAR5 file headers, for their directory flags; read once, at the first entry.
  std::optional<std::vector<Rar5File>> stored;
  std::size_t index = 0;  // of the entry at hand, counted over all entries
};

// Whether the entry `e` named `name` is a directory. The entry's own flag says so, when its
// stored header is the one libarchive read (same place, same name); otherwise libarchive's
// type is taken.
bool is_directory(RarWalk& w, ::archive_entry* e, const std::string& name) {
  const detail::LibArchiveApi& la = w.a.api();
  bool directory = la.entry_filetype(e) == AE_IFDIR;
  if (la.format(w.a.get()) == ARCHIVE_FORMAT_RAR_V5) {
    if (!w.stored) w.stored = rar5_files(w.data);
    if (w.index < w.stored->size() && (*w.stored)[w.index].name == name) {
      directory = (*w.stored)[w.index].directory;
    }
  }
  return directory;
}

// Moves past the data of the entry at hand without keeping it; a skip error ends the walk.
Walk skip_data(RarWalk& w) {
  if (w.a.api().read_data_skip(w.a.get()) < ARCHIVE_WARN) {
    w.budget.notes.push_back("rar: skip error: " + w.a.error_text());
    return Walk::Stop;
  }
  return Walk::Next;
}

// Passes over a member that is too large or over the budget, with its note. In a solid
// RAR5 archive the skip decodes the member anyway, so it is read through and what was
// decoded is charged; when the budget runs out the walk ends.
Walk pass_over(RarWalk& w, const std::string& name) {
  w.budget.notes.push_back("rar: member " + detail::quoted(name) +
                           " is too large or over the decompression budget; skipped");
  if (!w.solid) {
    w.solid = w.a.api().format(w.a.get()) == ARCHIVE_FORMAT_RAR_V5 && rar5_is_solid(w.data);
  }
  if (*w.solid) {
    // Read through rather than skipped: the library would decode it either way. A read
    // error leaves the rest to the library's own skip, which then fails the same way.
    detail::MeteredEntryReader reader(w.a, w.budget.bytes_left);
    reader.drain();
    detail::charge(w.budget, reader.delivered());
    if (reader.over_budget()) {
      w.budget.notes.emplace_back(
          "rar: total decompression budget exhausted; archive only partially scanned");
      return Walk::Stop;
    }
  }
  return skip_data(w);
}

// Unpacks the member at hand, declared `size` bytes, at most size plus one byte, and keeps
// it when it is whole and fits the budget. A member that fails ends only itself while the
// library can read on: the next header still shows whether anything follows (a member
// continuing into another volume is the last of this one).
Walk take_member(RarWalk& w, std::string name, std::uint64_t size, std::vector<Member>& members) {
  detail::LibArchiveEntryReader reader(w.a);
  Result<Bytes> got = detail::read_capped(reader, size + 1);
  if (!got) {
    w.budget.notes.push_back("rar: member " + detail::quoted(name) +
                             " failed to extract: " + got.error().to_string());
    return reader.fatal() ? Walk::Stop : Walk::Next;
  }
  if (got->size() != size) {
    w.budget.notes.push_back(
        "rar: member " + detail::quoted(name) + " failed to extract: data is incomplete (" +
        std::to_string(got->size()) + " of " + std::to_string(size) + " declared bytes)");
    return Walk::Next;
  }
  if (detail::member_cost(got->size(), name) > w.budget.bytes_left) {
    w.budget.notes.emplace_back(
        "rar: total decompression budget exhausted; archive only partially scanned");
    return Walk::Stop;
  }
  detail::accept_member(w.budget, members, std::move(name), std::move(*got));
  return Walk::Next;
}

// Handles the entry `e` the library has just read: a directory is skipped, a member within
// the limits is taken, one over them is passed over.
Walk visit_entry(RarWalk& w, ::archive_entry* e, std::uint64_t max_member_size,
                 std::vector<Member>& members) {
  const detail::LibArchiveApi& la = w.a.api();
  std::string name = detail::entry_name(la, e);
  const bool directory = is_directory(w, e, name);
  ++w.index;
  if (directory) return skip_data(w);
  if (w.budget.members_left == 0) {
    w.budget.notes.emplace_back("rar: member limit reached; archive only partially scanned");
    return Walk::Stop;
  }
  // An entry whose size is not recorded cannot pass the size checks.
  const bool known = la.entry_size_is_set(e) != 0 && la.entry_size(e) >= 0;
  const std::uint64_t size = known ? static_cast<std::uint64_t>(la.entry_size(e)) : 0;
  if (!known || size > max_member_size || detail::member_cost(size, name) > w.budget.bytes_left) {
    return pass_over(w, name);
  }
  return take_member(w, std::move(name), size, members);
}

}  // namespace

std::vector<Member> extract_rar(ByteView data, std::uint64_t max_member_size,
                                ArchiveBudget& budget) {
  std::vector<Member> members;
  // Without the library (or a handle from it) the archive cannot be opened: the note says
  // why, so the container counts as not fully examined rather than clean.
  detail::LibArchive a;
  if (a.get() == nullptr || a.api().read_support_format_rar(a.get()) != ARCHIVE_OK ||
      a.api().read_support_format_rar5(a.get()) != ARCHIVE_OK ||
      a.api().read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    budget.notes.push_back("rar: could not open: " + a.error_text());
    return members;
  }
  RarWalk walk{a, data, budget, std::nullopt, std::nullopt, 0};
  // libarchive reads each header once and moves forward only, so the walk ends.
  for (;;) {
    ::archive_entry* e = nullptr;
    const int rc = a.api().read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      budget.notes.push_back("rar: header error: " + a.error_text());
      break;
    }
    if (visit_entry(walk, e, max_member_size, members) == Walk::Stop) break;
  }
  return members;
}

}  // namespace kavex::archive
