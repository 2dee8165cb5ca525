// The scan pipeline's inner steps, private to the library: a node scanned under a shared
// budget, an object known by its digests or by its head alone, and the questions scan_file
// asks before it reads. A Pipeline borrows the Scanner it runs over (its settings, its
// Database and its working memory) for as long as it lives; everything a step takes is
// borrowed for the call. The module's tests and benchmarks reach the steps through
// ScanSteps.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kavex/archive.hpp"
#include "kavex/bytes.hpp"
#include "kavex/files.hpp"
#include "kavex/scan.hpp"
#include "kavex/verdict.hpp"

namespace kavex::scan {

// The digests of an object that was not held whole, computed while it streamed past.
struct ObjectDigests {
  Sha256Digest sha256{};
  std::optional<Md5Digest> md5;  // none when it was not computed (see Pipeline::wants_md5)
  std::uint64_t size = 0;        // bytes hashed
};

namespace detail {

class Pipeline {
 public:
  explicit Pipeline(Scanner& scanner) : scanner_(scanner) {}

  // One node at archive depth `depth`, sharing `budget` with the rest of its tree.
  FileReport scan_buffer(ByteView data, std::string_view path, verdict::Attestation attestation,
                         std::uint32_t depth, archive::ArchiveBudget& budget);
  // An object over max_size that was not held but hashed as it was read: what scan_bytes
  // does for such an object (known-good list, malware SHA-256 and MD5 lists, the size
  // note), from its digests. `head` is its leading bytes, at least filetype::SNIFF_LEN of
  // them or all of it, and gives the file type; it is borrowed for the call.
  FileReport scan_digests(const ObjectDigests& digests, ByteView head, std::string_view path,
                          verdict::Attestation attestation);
  // An object held only as far as the window, its digests taken as the rest streamed past:
  // `head` is its first min(digests.size, scan_window) bytes (all of it when that is its
  // size). When needs_whole_object is false for its type, this is the report scan_bytes
  // gives for the whole object, field by field; a PE image or an archive to open must be
  // scanned whole (given only its head, its PE facts and members are the head's). When the
  // MD5 list could match the hashed size but no MD5 was computed, the node says so
  // (NOTE_MD5_NOT_CHECKED) instead of consulting it. Both views are borrowed for the call.
  FileReport scan_head(ByteView head, const ObjectDigests& digests, std::string_view path,
                       verdict::Attestation attestation);

  // Whether a node of `file_type` needs every byte of the object held, not only the window:
  // a PE image (its facts read whole sections, imports anywhere and the overlay) and, when
  // archives are opened, an archive. The hashes, rules and heuristics read only the window,
  // the size and the digests.
  bool needs_whole_object(std::uint32_t file_type) const;
  // Whether the MD5 of an object of `size` bytes is worth computing as it streams past:
  // false only when no MD5 entry can match that size.
  bool wants_md5(std::uint64_t size);

  // scan_file, which may run out of memory part-way.
  Result<FileReport> read_and_scan(files::RegularFile& file, files::ReadBuffer& content,
                                   std::string_view path);

 private:
  // The hash steps every node starts with, in order: the known-good list (ending the work
  // for an attested node when trust_known_good is on), the malware SHA-256 list, then the
  // malware MD5 list, whose digest is the given one or else computed from `held` when that
  // is the whole object; without either the list is passed over with a note. True when
  // they decided; the node's detection is then set. `report` holds the digest and size.
  bool decided_by_hashes(Scratch& scratch, FileReport& report, verdict::Signals& signals,
                         verdict::Attestation& a, ByteView held,
                         const std::optional<Md5Digest>& given_md5);
  // The root node of `file_type` under a fresh ArchiveBudget, from the bytes held of it and
  // the whole object's digests.
  FileReport scan_root(ByteView held, const ObjectDigests& digests, std::uint32_t file_type,
                       std::string_view path, verdict::Attestation attestation);
  // One node of `file_type` from the bytes held of it (the whole object, or at least its
  // window) and the whole object's digests and size: the steps every node shares.
  FileReport scan_node(ByteView held, const ObjectDigests& digests, std::uint32_t file_type,
                       std::string_view path, verdict::Attestation attestation, std::uint32_t depth,
                       archive::ArchiveBudget& budget);
  // The content steps of a node that the hash lists did not decide: the automaton and side
  // list over the window, the rules, the heuristics and the trust question. Fills `signals`
  // and sets report.scanned_len.
  void scan_content(Scratch& scratch, FileReport& report, ByteView held, verdict::Signals& signals,
                    verdict::Attestation& attestation);
  // The container type a node is opened as: its own archive bits, else ZIP when the whole
  // object is held and a ZIP directory lies at its end; 0 when it is not opened.
  std::uint32_t container_type(ByteView held, const FileReport& report) const;
  // Extracts the members of the node's container and scans each one level deeper; the
  // extraction's notes and remarks go to the node.
  void scan_members(FileReport& report, ByteView held, std::uint32_t container, std::uint32_t depth,
                    archive::ArchiveBudget& budget);
  // The scratch, created and prepared for the database on first use. The only reader of
  // the Scanner's scratch: every step that needs it is handed the prepared one.
  Scratch& prepared_scratch();

  Scanner& scanner_;
};

// The steps the scan module's tests and benchmarks call, each over a Pipeline of `scanner`.
struct ScanSteps {
  static FileReport scan_buffer(Scanner& scanner, ByteView data, std::string_view path,
                                verdict::Attestation attestation, std::uint32_t depth,
                                archive::ArchiveBudget& budget) {
    return Pipeline(scanner).scan_buffer(data, path, attestation, depth, budget);
  }
  static FileReport scan_digests(Scanner& scanner, const ObjectDigests& digests, ByteView head,
                                 std::string_view path, verdict::Attestation attestation) {
    return Pipeline(scanner).scan_digests(digests, head, path, attestation);
  }
  static FileReport scan_head(Scanner& scanner, ByteView head, const ObjectDigests& digests,
                              std::string_view path, verdict::Attestation attestation) {
    return Pipeline(scanner).scan_head(head, digests, path, attestation);
  }
  static bool needs_whole_object(Scanner& scanner, std::uint32_t file_type) {
    return Pipeline(scanner).needs_whole_object(file_type);
  }
  static bool wants_md5(Scanner& scanner, std::uint64_t size) {
    return Pipeline(scanner).wants_md5(size);
  }
};

}  // namespace detail
}  // namespace kavex::scan
