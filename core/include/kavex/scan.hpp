// Scan pipeline: turns one object held in memory into a FileReport tree (the object, then
// its archive members, recursively): digests and type, hash lists, content match, PE facts,
// rules, heuristics, the trust question and the verdict policy for every node. An open file
// is read here too (scan_file): an object whose type needs no more than the window is held
// only that far, its digests taken as the rest streams past; one that is too large is only
// hashed.
// A Scanner borrows its Database, whose image bytes must outlive it; a FileReport owns
// everything it holds, and the Findings of a report borrow that report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/archive.hpp"
#include "kavex/bytes.hpp"
#include "kavex/db.hpp"
#include "kavex/error.hpp"
#include "kavex/files.hpp"
#include "kavex/filetype.hpp"
#include "kavex/verdict.hpp"

namespace kavex::scan {

// Objects above this many bytes get their hashes checked only.
inline constexpr std::uint64_t DEFAULT_MAX_SIZE = 536'870'912;  // 512 MiB
// Files above this many bytes that are also over max_size are not even hashed: hashing is
// the one cost of such a file that grows with its size (a sparse file of a terabyte costs
// no disk space to plant and half an hour to hash), and no hash list names files this large.
inline constexpr std::uint64_t DEFAULT_MAX_HASH_SIZE = 4'294'967'296;  // 4 GiB
// Only this many leading bytes of an object are content-scanned.
inline constexpr std::uint64_t DEFAULT_SCAN_WINDOW = 67'108'864;  // 64 MiB
// The most hits recorded per automaton atom in a node, and the most positions per
// side-list entry.
inline constexpr std::uint64_t DEFAULT_ATOM_HIT_BUDGET = 100'000;
// FileType bits that make a node an archive.
inline constexpr std::uint32_t ARCHIVE_TYPES = FileType::Zip | FileType::Gzip | FileType::Tar |
                                               FileType::Rar | FileType::SevenZip | FileType::Cab;
static_assert(ARCHIVE_TYPES == 0x9E40);
// The heuristic score from which an unattested node is put to the trust hook.
inline constexpr std::uint32_t TRUST_QUESTION_SCORE = verdict::HEURISTIC_THRESHOLD;
// The most notes one node keeps; later ones are only counted, in one closing note.
inline constexpr std::size_t MAX_NODE_NOTES = 100;
// The note of a file that grew while it was read: it was scanned only as far as the read
// went (its size when it was opened, and a little more).
inline constexpr std::string_view NOTE_GREW_WHILE_READ =
    "file grew while it was read; only the part read was scanned";
// The note of a file hashed as too large that shrank below the size limit meanwhile.
inline constexpr std::string_view NOTE_SHRANK_WHILE_HASHED =
    "file shrank while it was read; only its hash was checked";
// The error of a file whose scan ran out of memory.
inline constexpr std::string_view NO_MEMORY_SCAN_TEXT =
    "too large to hold in memory while scanning; not examined";
// The note of a file that ended before its size at the open while it was read: what was
// read of it was scanned, and the rest was not there to be scanned.
inline constexpr std::string_view NOTE_SHRANK_WHILE_READ =
    "file shrank while it was read; only the part read was scanned";
// The note of a streamed object whose size at the open wanted no MD5, so none was computed,
// but whose size when hashed could match an MD5 entry: the MD5 list was not consulted.
inline constexpr std::string_view NOTE_MD5_NOT_CHECKED =
    "file changed size while it was read; its MD5 was not checked";

// Whether the error of opening a path for the scan means it names no file to scan (a pipe, a
// socket, a device, a loop of links) rather than a file that could not be read.
bool names_no_file(const Error& open_error);

// Asks an outside party whether a node is vouched for. Called synchronously, at most once
// per node, with the node's path text (borrowed for the call; a member's path contains
// "::"). Implementations that keep state guard it themselves.
class TrustHook {
 public:
  virtual ~TrustHook() = default;
  virtual verdict::Attestation call(std::string_view path) const = 0;
};

struct FileReport;

// The closing note that stands for `count` notes that were not kept.
std::string further_notes_note(std::uint64_t count);
// One node of a report that is not CLEAN or is a suspected false positive. Borrows the
// report it came from.
struct Finding {
  std::string_view path;
  const verdict::Detection& detection;
};

// One node of the result tree: the object itself, or an archive member.
struct FileReport {
  std::string path;  // the caller's text for the root; "{parent}::{member}" for a member
  verdict::Detection detection;    // the verdict policy's outcome for this node alone
  std::vector<std::string> notes;  // in the order they arose; see add_note
  // Odd facts that cut no work short (a ZIP member whose length is not the declared one,
  // scanned whole), in the order they arose; at most MAX_NODE_NOTES are kept.
  std::vector<std::string> remarks;
  std::vector<FileReport> children;  // one per archive member, in extraction order
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  std::uint64_t scanned_len = 0;  // leading bytes content-scanned; 0 when none were
  // Bytes of the file read from disk for this report (set by scan_file on the root only):
  // all of it when it was read or hashed, its leading bytes when it was too large to hash.
  std::uint64_t bytes_read = 0;
  std::uint32_t file_type = 0;  // FileType bits
  // Notes past MAX_NODE_NOTES: not kept, only counted in the last entry of `notes`.
  std::uint64_t notes_omitted = 0;

  // Appends a note. The first MAX_NODE_NOTES are kept as they are; every later one only
  // raises the count that the one closing note, "{} further notes not shown", states. A
  // hostile archive that yields a note per entry therefore costs a bounded list.
  void add_note(std::string note);
  // Appends a remark while fewer than MAX_NODE_NOTES are kept; later ones are dropped, since
  // a remark tells of nothing left unexamined.
  void add_remark(std::string remark);
  // The worst verdict of this node and all its descendants.
  verdict::Verdict worst_verdict() const;
  // Pre-order: the node (when not CLEAN or a suspected false positive), then each child's
  // findings. The Findings borrow this report.
  std::vector<Finding> findings() const&;
  std::vector<Finding> findings() const&& = delete;
};

namespace detail {
class Pipeline;
struct Scratch;
struct ScratchDeleter {
  void operator()(Scratch* scratch) const;
};
}  // namespace detail

// The scan configuration and the working memory of one scanning thread. Build it from a
// Database, which it keeps for its whole life, and set the fields; the defaults are what
// the scan command uses without options. The scan functions are not const: each run
// reuses the memory the Scanner owns (the automaton's dense table, the match state), so
// one Scanner serves one thread at a time. The Database's image bytes must outlive it.
class Scanner {
 public:
  explicit Scanner(const db::Database& database);
  Scanner(Scanner&&) noexcept;
  Scanner& operator=(Scanner&&) noexcept;
  ~Scanner();

  std::unique_ptr<TrustHook> trust_hook;  // asked about unattested, suspicious-looking nodes
  std::uint64_t max_size = DEFAULT_MAX_SIZE;
  std::uint64_t max_hash_size = DEFAULT_MAX_HASH_SIZE;  // see DEFAULT_MAX_HASH_SIZE
  std::uint64_t scan_window = DEFAULT_SCAN_WINDOW;
  std::uint64_t atom_hit_budget = DEFAULT_ATOM_HIT_BUDGET;
  archive::ArchiveLimits limits;
  bool archives = true;          // look inside archives
  bool heuristics = true;        // run the heuristics
  bool trust_known_good = true;  // an attested node gets no further checks

  // The same Scanner with `hook` installed; a hook installed earlier is released.
  Scanner with_trust_hook(std::unique_ptr<TrustHook> hook) &&;

  // Reads the open file and scans it, the whole tree under one ArchiveBudget. A file over
  // max_size is only hashed, and one over max_hash_size too is not even hashed: only its
  // type is read, and its report says it was not examined. One that fits the scan window is read
  // whole into `content`, which is reused from file to file. A larger one is read only as far as
  // the window: a type that needs the whole object reads on to its end, any other has the rest
  // hashed as it streams past, and its report is the one a whole read would give. No byte is read
  // twice, and none past the size at the open plus the probe: a file that grew beyond that
  // is examined as far as it was read, and its report says so (NOTE_GREW_WHILE_READ), as
  // does that of a file that ended before its size at the open (NOTE_SHRANK_WHILE_READ). A read
  // error is Error::Io; running out of memory is Error::Io NO_MEMORY_SCAN_TEXT. The report
  // owns all it holds; `content` holds the file's leading bytes until the next call, whose
  // first step gives back what it holds past the window.
  Result<FileReport> scan_file(files::RegularFile& file, files::ReadBuffer& content,
                               std::string_view path);
  // Scans one object under a fresh ArchiveBudget of `limits`; never fails. `data` and
  // `path` are borrowed for the call.
  FileReport scan_bytes(ByteView data, std::string_view path, verdict::Attestation attestation);
  // The database every scan of this Scanner looks things up in.
  const db::Database& database() const { return db_; }

 private:
  // The pipeline's steps, private to the library, run over this Scanner's settings, its
  // Database and its working memory.
  friend class detail::Pipeline;

  db::Database db_;
  // Working memory reused across scans, prepared for db_ on first use.
  std::unique_ptr<detail::Scratch, detail::ScratchDeleter> scratch_;
};

}  // namespace kavex::scan
