// Scan pipeline: turns one object held wholly in memory into a FileReport tree (the object,
// then its archive members, recursively): digests and type, hash lists, content match,
// PE facts, rules, heuristics, the trust question and the verdict policy for every node.
// A Scanner borrows its Database, whose image bytes must outlive it; a FileReport owns
// everything it holds, and the Findings of a report borrow that report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/archive.hpp"
#include "kavex/bytes.hpp"
#include "kavex/db.hpp"
#include "kavex/filetype.hpp"
#include "kavex/sigvm.hpp"
#include "kavex/verdict.hpp"

namespace kavex::scan {

// Objects above this many bytes get their hashes checked only.
inline constexpr std::uint64_t DEFAULT_MAX_SIZE = 536'870'912;  // 512 MiB
// Only this many leading bytes of an object are content-scanned.
inline constexpr std::uint64_t DEFAULT_SCAN_WINDOW = 67'108'864;  // 64 MiB
// The most automaton hits recorded per node, and the most positions per side-list entry.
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
// The digests of an object too large to hold, computed while it streamed past.
struct ObjectDigests {
  Sha256Digest sha256{};
  Md5Digest md5{};
  std::uint64_t size = 0;  // bytes hashed
};

// One node of a report that is not CLEAN or is a suspected false positive. Borrows the
// report it came from.
struct Finding {
  std::string_view path;
  const verdict::Detection& detection;
};

// One node of the result tree: the object itself, or an archive member.
struct FileReport {
  std::string path;  // the caller's text for the root; "{parent}::{member}" for a member
  verdict::Detection detection;      // the verdict policy's outcome for this node alone
  std::vector<std::string> notes;    // in the order they arose; see add_note
  std::vector<FileReport> children;  // one per archive member, in extraction order
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  std::uint64_t scanned_len = 0;  // leading bytes content-scanned; 0 when none were
  std::uint32_t file_type = 0;    // FileType bits
  // Notes past MAX_NODE_NOTES: not kept, only counted in the last entry of `notes`.
  std::uint64_t notes_omitted = 0;

  // Appends a note. The first MAX_NODE_NOTES are kept as they are; every later one only
  // raises the count that the one closing note, "{} further notes not shown", states. A
  // hostile archive that yields a note per entry therefore costs a bounded list.
  void add_note(std::string note);
  // The worst verdict of this node and all its descendants.
  verdict::Verdict worst_verdict() const;
  // Pre-order: the node (when not CLEAN or a suspected false positive), then each child's
  // findings. The Findings borrow this report.
  std::vector<Finding> findings() const&;
  std::vector<Finding> findings() const&& = delete;
};

namespace detail {
struct Scratch;
struct ScratchDeleter {
  void operator()(Scratch* scratch) const;
};
}  // namespace detail

// The scan configuration. Build it from a Database and set the fields; the defaults are
// what the scan command uses without options. A Scanner is used by one thread at a time:
// it keeps reusable working memory (the automaton's dense table, the match state) that
// every scan borrows. The Database's image bytes must outlive the Scanner.
class Scanner {
 public:
  explicit Scanner(const db::Database& database);
  Scanner(Scanner&&) noexcept;
  Scanner& operator=(Scanner&&) noexcept;
  ~Scanner();

  std::unique_ptr<TrustHook> trust_hook;  // asked about unattested, suspicious-looking nodes
  db::Database db;
  std::uint64_t max_size = DEFAULT_MAX_SIZE;
  std::uint64_t scan_window = DEFAULT_SCAN_WINDOW;
  std::uint64_t atom_hit_budget = DEFAULT_ATOM_HIT_BUDGET;
  archive::ArchiveLimits limits;
  bool archives = true;          // look inside archives
  bool heuristics = true;        // run the heuristics
  bool trust_known_good = true;  // an attested node gets no further checks

  // The same Scanner with `hook` installed; a hook installed earlier is released.
  Scanner with_trust_hook(std::unique_ptr<TrustHook> hook) &&;

  // Scans one object under a fresh ArchiveBudget of `limits`; never fails. `data` and
  // `path` are borrowed for the call.
  FileReport scan_bytes(ByteView data, std::string_view path,
                        verdict::Attestation attestation) const;
  // One node at archive depth `depth`, sharing `budget` with the rest of its tree.
  FileReport scan_buffer(ByteView data, std::string_view path, verdict::Attestation attestation,
                         std::uint32_t depth, archive::ArchiveBudget& budget) const;
  // An object over max_size that was not held but hashed as it was read: what scan_bytes
  // does for such an object (known-good list, malware SHA-256 and MD5 lists, the size
  // note), from its digests. `head` is its leading bytes, at least filetype::SNIFF_LEN of
  // them or all of it, and gives the file type; it is borrowed for the call.
  FileReport scan_digests(const ObjectDigests& digests, ByteView head, std::string_view path,
                          verdict::Attestation attestation) const;

 private:
  // The hash steps every node starts with, in order: the known-good list (ending the work
  // for an attested node when trust_known_good is on), the malware SHA-256 list, then the
  // malware MD5 list, whose digest is `given_md5` or else computed from `data`. True when
  // they decided; the node's detection is then set.
  bool decided_by_hashes(FileReport& report, verdict::Signals& signals, verdict::Attestation& a,
                         ByteView data, const Md5Digest* given_md5) const;

  // Working memory reused across scans; rebuilt when `db` changes.
  mutable std::unique_ptr<detail::Scratch, detail::ScratchDeleter> scratch_;
};

// The state of one node's content scan that the automaton callback updates. The views are
// the database's atom-pattern and pattern sections (empty when absent) and must outlive it.
struct ContentScan {
  ByteView atom_patterns;  // section AtomPatterns: u32 pattern index per atom id
  ByteView patterns;       // section Patterns: 24-byte pattern records
  std::uint64_t atom_hit_budget = DEFAULT_ATOM_HIT_BUDGET;
  sigvm::HitState& hits;
  std::uint64_t hit_count = 0;
  bool budget_reached = false;
};

// Records one automaton hit (end offset counted from 1, atom id) as (pattern, atom start).
// A hit whose atom or pattern record is missing, or that would start before the window, is
// ignored and does not count. Returns false, ending the automaton pass, once the count
// reaches the budget.
bool on_atom_hit(ContentScan& state, std::uint64_t end_offset, std::uint32_t atom_id);

}  // namespace kavex::scan
