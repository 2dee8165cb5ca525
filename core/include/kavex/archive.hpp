// Archive extraction: turns a container held in memory (ZIP, gzip, tar, CAB, 7z, RAR) into
// a list of owned in-memory members under a member allowance and a decompressed-byte budget
// shared by every nested extraction of one scanned file. The container bytes are borrowed
// for the duration of a call only; members own copies. Extraction never fails as a whole:
// whatever went wrong or was cut short is a note in the budget, starting with the format word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"

namespace kavex::archive {

// The limits the scan and self-test commands set.
inline constexpr std::uint64_t DEFAULT_MAX_MEMBERS = 4096;
inline constexpr std::uint64_t DEFAULT_TOTAL_BUDGET = 536870912;     // 512 MiB
inline constexpr std::uint64_t DEFAULT_MAX_MEMBER_SIZE = 134217728;  // 128 MiB
inline constexpr std::uint64_t DEFAULT_MAX_RATIO = 1200;
inline constexpr std::uint32_t DEFAULT_MAX_DEPTH = 4;

// The tar layout: a 512-byte header block per entry, then its data padded to whole blocks.
// The header fields the walker reads and the self-test's builder writes.
inline constexpr std::uint64_t TAR_BLOCK = 512;
inline constexpr std::uint64_t TAR_NAME_LEN = 100;  // the name, NUL-padded
inline constexpr std::uint64_t TAR_SIZE_AT = 124;   // the size: octal digits, then NUL
inline constexpr std::uint64_t TAR_SIZE_LEN = 12;
inline constexpr std::uint64_t TAR_TYPE_AT = 156;  // the entry type byte
inline constexpr std::uint8_t TAR_TYPE_FILE = '0';

// The ZIP records: signatures of a local header, a central-directory entry and the end
// record, and the two methods the walker decodes. The walker reads them and the self-test's
// builder writes them.
inline constexpr std::uint32_t ZIP_LOCAL_SIG = 0x04034B50;
inline constexpr std::uint32_t ZIP_CENTRAL_SIG = 0x02014B50;
inline constexpr std::uint32_t ZIP_END_SIG = 0x06054B50;
// The ZIP64 end record and the locator that points to it, just before the end record.
inline constexpr std::uint32_t ZIP64_END_SIG = 0x06064B50;
inline constexpr std::uint32_t ZIP64_LOCATOR_SIG = 0x07064B50;
inline constexpr std::uint16_t ZIP_METHOD_STORED = 0;
inline constexpr std::uint16_t ZIP_METHOD_DEFLATE = 8;

// The fixed name of the one member a gzip stream yields.
inline constexpr std::string_view GZIP_MEMBER_NAME = "<gzip>";

// Member names up to this many bytes are shown whole in member paths and notes.
inline constexpr std::size_t SHOWN_NAME_MAX = 256;
// Bytes kept from each end of a longer name when it is shown (fewer when a character
// would be cut).
inline constexpr std::size_t SHOWN_NAME_END = 96;
// Hexadecimal digits of the name's SHA-256 that a shortened name carries.
inline constexpr std::size_t SHOWN_NAME_DIGEST_DIGITS = 16;

// Read-only limits of the extraction. max_depth is only checked by the caller.
struct ArchiveLimits {
  std::uint64_t max_members = DEFAULT_MAX_MEMBERS;          // starting member allowance
  std::uint64_t total_budget = DEFAULT_TOTAL_BUDGET;        // starting decompressed-byte budget
  std::uint64_t max_member_size = DEFAULT_MAX_MEMBER_SIZE;  // largest member extracted
  std::uint64_t max_ratio = DEFAULT_MAX_RATIO;              // largest declared ZIP ratio
  std::uint32_t max_depth = DEFAULT_MAX_DEPTH;              // nesting limit
};

// One per scanned top-level file, shared by every extraction in its tree. bytes_left and
// members_left only ever decrease; notes and remarks keep the order in which they arose.
// A note tells of work cut short (a member refused, skipped or cut); a remark tells of
// something odd that cut nothing short (a member whose length is not the declared one,
// scanned whole).
struct ArchiveBudget {
  std::vector<std::string> notes;
  std::uint64_t bytes_left = 0;
  std::uint64_t members_left = 0;
  std::vector<std::string> remarks{};

  static ArchiveBudget start(const ArchiveLimits& limits) {
    return ArchiveBudget{{}, limits.total_budget, limits.max_members};
  }
};

// One extracted member. truncated is set for a gzip or ZIP member cut at its limits.
struct Member {
  std::string name;
  Bytes data;
  bool truncated = false;
};

// How a member's name is shown in its path and in notes: whole up to SHOWN_NAME_MAX bytes;
// a longer one as its first and last SHOWN_NAME_END bytes around "...", then its length
// and the first digits of its SHA-256, "{head}...{tail} [{n}-byte name, sha256 {digits}]",
// which is no longer than SHOWN_NAME_MAX bytes either.
// A name is repeated in the path of everything nested below it and on every line about
// it, so a 64 KiB name would multiply the report by its length; shown this way it still
// names one member. `name` is valid UTF-8 and so is the result: no character is cut.
std::string shown_name(std::string_view name);

// Whether `data` holds a ZIP central directory reached through an end record, wherever the
// archive starts in it: a file of another type with a ZIP at its end (a self-extractor, a
// polyglot) is opened as a ZIP as well, keeping its own type.
bool holds_zip_directory(ByteView data);

// The note of an object that holds data compressed in a format no walker opens (xz,
// bzip2, zstd, legacy lzma; a .tar.xz among them), recognised by its leading bytes `head`;
// none for anything else. The note starts with the format word and says the content was
// not examined.
std::optional<std::string> unopened_compression_note(ByteView head);

// The members of the container `data` of type `file_type` (FileType bits), in archive
// order. The first archive bit decides the format: Zip, Gzip, Tar, SevenZip, Cab, Rar;
// a type without one gives no members. An archive of another format that a ZIP follows to
// the end of the buffer (`cat a.7z b.zip`) gives the ZIP's members too, after its own,
// since extracting tools open such a file as either. Never fails; problems become notes in
// `budget`.
std::vector<Member> extract_members(ByteView data, std::uint32_t file_type,
                                    const ArchiveLimits& limits, ArchiveBudget& budget);

}  // namespace kavex::archive
