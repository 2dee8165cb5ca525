// How one node is scanned.
//
// Every node goes through scan_node, which runs a fixed sequence over the bytes held of the
// object and the whole object's digests and size, and stops at the first step that decides:
// the empty object, the known-good list (which ends the work when attested nodes are
// trusted), the malware SHA-256 list, the malware MD5 list (whose digest is only computed
// after the SHA-256 list missed, and not at all when the database holds no MD5 entry for
// the size) and the size limit. Only then is content looked at, and only the leading
// scan_window bytes of it: the automaton and the side list fill the match state
// (scan/stages.cpp), the PE facts are parsed once for the rules and the heuristics, the
// rules that own a hit run in the VM, the heuristics score the node, the trust hook is
// asked only about an unattested node with a rule hit or a high score, and the verdict
// policy decides. An archive is then opened and each member is scanned as a node of its
// own, one level deeper, under the archive budget shared by the whole tree.
//
// scan_buffer holds the whole object and hashes it itself; scan_head holds only the
// window, with digests taken while the rest streamed past (scan_file, in scan/file.cpp,
// decides which of the two a file gets). Every step after the
// hash lists reads only the window, the size and the digests, except the PE facts and the
// archive members, which is why those types are always held whole (needs_whole_object).
// An MD5 that a streaming caller did not compute (its size at the open could not match)
// cannot be made up afterwards; if the size hashed could match, the node says the MD5 list
// was not consulted.
//
// Working memory lives in the Scanner's scratch and is reused from node to node: the
// automaton's dense scanner (built once per database, and only once the scan has read
// enough content to repay building it), the prepared side list, the match state and the
// candidate list. A node is finished with the scratch before its members
// are scanned, so the recursion reuses it too.
#include "kavex/scan.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "kavex/filetype.hpp"
#include "kavex/pe.hpp"

#include "heur.hpp"
#include "scan/stages.hpp"
#include "scan/steps.hpp"

namespace kavex::scan {
namespace {

using verdict::Attestation;

// A digest of bytes the scan holds. Every allocation of a file's scan, down to its deepest
// member, fails the same way and is caught once, by scan_file, which ends that file's scan;
// a digest whose context cannot be allocated is that failure too.
template <class Digest>
Digest held_or_out_of_memory(Result<Digest> digest) {
  if (!digest) throw std::bad_alloc();
  return *digest;
}

// Bytes of an MD5 digest inside a 32-byte hash-list key.
constexpr std::size_t MD5_KEY_LEN = 16;

std::string note_over_size(std::uint64_t n, std::uint64_t max_size) {
  return "file is " + std::to_string(n) + " bytes, over the " + std::to_string(max_size) +
         " byte content-scan limit; only its hash was checked";
}

std::string note_window(std::uint64_t w, std::uint64_t n) {
  return "content scan limited to the first " + std::to_string(w) + " of " + std::to_string(n) +
         " bytes";
}

std::string note_depth(std::uint32_t max_depth) {
  return "nesting depth " + std::to_string(max_depth) +
         " reached; contents of this archive were not scanned";
}

constexpr std::string_view NOTE_IMPORTS_CUT =
    "pe: the import table was read up to the parser's limits; imports past them were not "
    "examined";
constexpr std::string_view NOTE_HIT_BUDGET =
    "per-file atom-hit budget reached; rule evaluation may be incomplete";
constexpr std::string_view NOTE_TRUNCATED =
    "this member was truncated during extraction; a clean result here is not conclusive";

}  // namespace

std::string further_notes_note(std::uint64_t count) {
  return std::to_string(count) + " further notes not shown";
}

void FileReport::add_note(std::string note) {
  if (notes.size() < MAX_NODE_NOTES) {
    notes.push_back(std::move(note));
    return;
  }
  ++notes_omitted;
  if (notes.size() == MAX_NODE_NOTES) {
    notes.push_back(further_notes_note(notes_omitted));
  } else {
    notes.back() = further_notes_note(notes_omitted);
  }
}

void FileReport::add_remark(std::string remark) {
  if (remarks.size() < MAX_NODE_NOTES) remarks.push_back(std::move(remark));
}

verdict::Verdict FileReport::worst_verdict() const {
  verdict::Verdict worst = detection.verdict;
  for (const FileReport& child : children) worst = std::max(worst, child.worst_verdict());
  return worst;
}

namespace {
void collect_findings(const FileReport& node, std::vector<Finding>& out) {
  if (node.detection.verdict != verdict::Verdict::Clean ||
      node.detection.suspected_false_positive) {
    out.push_back(Finding{node.path, node.detection});
  }
  for (const FileReport& child : node.children) collect_findings(child, out);
}
}  // namespace

std::vector<Finding> FileReport::findings() const& {
  std::vector<Finding> out;
  collect_findings(*this, out);
  return out;
}

Scanner::Scanner(const db::Database& database) : db_(database) {}
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;
Scanner::~Scanner() = default;

Scanner Scanner::with_trust_hook(std::unique_ptr<TrustHook> hook) && {
  trust_hook = std::move(hook);
  return std::move(*this);
}

detail::Scratch& detail::Pipeline::prepared_scratch() {
  if (!scanner_.scratch_) scanner_.scratch_.reset(new detail::Scratch());
  detail::Scratch& s = *scanner_.scratch_;
  if (!s.prepared) s.prepare(scanner_.db_);
  return s;
}

bool detail::Pipeline::needs_whole_object(std::uint32_t file_type) const {
  return (file_type & FileType::Pe) != 0 || (scanner_.archives && (file_type & ARCHIVE_TYPES) != 0);
}

bool detail::Pipeline::wants_md5(std::uint64_t size) {
  return prepared_scratch().md5_may_match(size);
}

bool detail::Pipeline::decided_by_hashes(detail::Scratch& s, FileReport& report,
                                         verdict::Signals& signals, Attestation& a, ByteView held,
                                         const std::optional<Md5Digest>& given_md5) {
  const auto decide = [&] {
    signals.attestation = a;
    report.detection = verdict::decide(signals);
    return true;
  };
  if (a == Attestation::Unattested &&
      scanner_.db_.lookup_hash(db::SectionKind::GoodSha256, db::SectionKind::GoodSha256Sieve,
                               report.sha256)) {
    a = Attestation::KnownGoodHash;
  }
  if (scanner_.trust_known_good && verdict::is_attested(a)) return decide();

  const std::uint64_t n = report.size;
  if (const auto name = scanner_.db_.lookup_hash_sized(
          db::SectionKind::BadSha256, db::SectionKind::BadSha256Sieve,
          db::SectionKind::BadSha256Sizes, report.sha256, n)) {
    signals.blocklist_hit = std::string(scanner_.db_.name(*name));
    return decide();
  }
  // Without an MD5 record that can match a file of this size the look-up cannot hit, so
  // the digest is not worth computing.
  if (!s.md5_may_match(n)) return false;
  std::optional<Md5Digest> digest = given_md5;
  if (!digest && held.size() == n) digest = held_or_out_of_memory(md5(held));
  if (!digest) {
    report.add_note(std::string(NOTE_MD5_NOT_CHECKED));
    return false;
  }
  Sha256Digest key{};
  std::copy_n(digest->begin(), MD5_KEY_LEN, key.begin());
  if (const auto name =
          scanner_.db_.lookup_hash_sized(db::SectionKind::BadMd5, db::SectionKind::BadMd5Sieve,
                                         db::SectionKind::BadMd5Sizes, key, n)) {
    signals.blocklist_hit = std::string(scanner_.db_.name(*name));
    return decide();
  }
  return false;
}

FileReport detail::Pipeline::scan_digests(const ObjectDigests& digests, ByteView head,
                                          std::string_view path, verdict::Attestation attestation) {
  FileReport report;
  report.path = std::string(path);
  report.size = digests.size;
  report.sha256 = digests.sha256;
  report.file_type = filetype::sniff(head);
  verdict::Signals signals;
  Attestation a = attestation;
  if (digests.size != 0 &&
      decided_by_hashes(prepared_scratch(), report, signals, a, head, digests.md5)) {
    return report;
  }
  if (digests.size > scanner_.max_size) {
    report.add_note(note_over_size(digests.size, scanner_.max_size));
  } else if (digests.size != 0) {
    report.add_note(std::string(NOTE_SHRANK_WHILE_HASHED));
  }
  signals.attestation = a;
  report.detection = verdict::decide(signals);
  return report;
}

FileReport Scanner::scan_bytes(ByteView data, std::string_view path,
                               verdict::Attestation attestation) {
  archive::ArchiveBudget budget = archive::ArchiveBudget::start(limits);
  return detail::Pipeline(*this).scan_buffer(data, path, attestation, 0, budget);
}

FileReport detail::Pipeline::scan_head(ByteView head, const ObjectDigests& digests,
                                       std::string_view path, verdict::Attestation attestation) {
  return scan_root(head, digests, filetype::sniff(head), path, attestation);
}

FileReport detail::Pipeline::scan_root(ByteView held, const ObjectDigests& digests,
                                       std::uint32_t file_type, std::string_view path,
                                       verdict::Attestation attestation) {
  archive::ArchiveBudget budget = archive::ArchiveBudget::start(scanner_.limits);
  return scan_node(held, digests, file_type, path, attestation, 0, budget);
}

FileReport detail::Pipeline::scan_buffer(ByteView data, std::string_view path,
                                         verdict::Attestation attestation, std::uint32_t depth,
                                         archive::ArchiveBudget& budget) {
  // The MD5 is left to the hash steps, which compute it from the data only when it can hit.
  return scan_node(data,
                   ObjectDigests{held_or_out_of_memory(sha256(data)), std::nullopt, data.size()},
                   filetype::sniff(data), path, attestation, depth, budget);
}

FileReport detail::Pipeline::scan_node(ByteView held, const ObjectDigests& digests,
                                       std::uint32_t file_type, std::string_view path,
                                       verdict::Attestation attestation, std::uint32_t depth,
                                       archive::ArchiveBudget& budget) {
  FileReport report;
  report.path = std::string(path);
  report.size = digests.size;
  report.sha256 = digests.sha256;
  report.file_type = file_type;

  verdict::Signals signals;
  Attestation a = attestation;
  const auto finish = [&]() -> FileReport {
    signals.attestation = a;
    report.detection = verdict::decide(signals);
    return std::move(report);
  };

  if (report.size == 0) return finish();
  detail::Scratch& scratch = prepared_scratch();
  if (decided_by_hashes(scratch, report, signals, a, held, digests.md5)) return report;
  if (report.size > scanner_.max_size) {
    report.add_note(note_over_size(report.size, scanner_.max_size));
    return finish();
  }
  scan_content(scratch, report, held, signals, a);
  signals.attestation = a;
  report.detection = verdict::decide(signals);

  if (const std::uint32_t container = container_type(held, report); container != 0) {
    if (depth >= scanner_.limits.max_depth) {
      report.add_note(note_depth(scanner_.limits.max_depth));
    } else {
      scan_members(report, held, container, depth, budget);
    }
  } else if (scanner_.archives) {
    // Compressed data no walker opens is not examined; the node says so.
    if (std::optional<std::string> note = archive::unopened_compression_note(held)) {
      report.add_note(std::move(*note));
    }
  }
  return report;
}

void detail::Pipeline::scan_content(detail::Scratch& s, FileReport& report, ByteView held,
                                    verdict::Signals& signals, Attestation& attestation) {
  const std::uint64_t size = report.size;
  const std::uint32_t type = report.file_type;
  // Only the held bytes can be scanned: a caller that holds less than the window (which
  // none should) gets a scan of what it holds, and the notes say how far that went.
  const std::uint64_t w = std::min({size, scanner_.scan_window, std::uint64_t{held.size()}});
  const ByteView window = held.first(static_cast<std::size_t>(w));
  if (size > w) report.add_note(note_window(w, size));

  const bool atoms_capped = detail::automaton_pass(s, window, scanner_.atom_hit_budget);
  const bool side_capped = detail::side_list_pass(s, window, scanner_.atom_hit_budget);
  const bool budget_reached = atoms_capped || side_capped;
  s.hits.sort_hits();
  if (budget_reached) report.add_note(std::string(NOTE_HIT_BUDGET));

  const std::optional<pe::PeInfo> pe = (type & FileType::Pe) != 0 ? pe::parse(held) : std::nullopt;
  const pe::PeInfo* pe_facts = pe ? &*pe : nullptr;
  if (pe && pe->imports_cut) report.add_note(std::string(NOTE_IMPORTS_CUT));

  if (!s.hits.hits.empty()) {
    detail::evaluate_rules(scanner_.db_, s, detail::RuleInput{window, size, pe_facts, type},
                           signals);
  }
  // The match state is done with; a pathological node gives back its memory.
  if (s.hits.hits.capacity() > detail::RETAINED_HIT_CAPACITY) {
    s.hits.hits = std::vector<sigvm::Hit>();
  }

  if (scanner_.heuristics) {
    heur::HeurResult h = heur::analyze(window, w, size, type, pe_facts);
    signals.heuristic_findings = std::move(h.findings);
    signals.heuristic_score = h.score;
  }

  if (attestation == Attestation::Unattested && scanner_.trust_hook &&
      (!signals.high_hits.empty() || !signals.low_hits.empty() ||
       signals.heuristic_score >= TRUST_QUESTION_SCORE)) {
    attestation = scanner_.trust_hook->call(report.path);
  }
  report.scanned_len = w;
}

std::uint32_t detail::Pipeline::container_type(ByteView held, const FileReport& report) const {
  if (!scanner_.archives) return 0;
  if ((report.file_type & ARCHIVE_TYPES) != 0) return report.file_type;
  // A ZIP glued to the end of another file is found through its end record, which only
  // the whole object shows.
  if (held.size() != report.size) return 0;
  if (archive::holds_zip_directory(held)) return FileType::Zip;
  // A tar whose first name starts like another type's magic number ("MZ...") is still
  // opened by tar tools, which know it by its header checksum.
  if (filetype::is_tar_header(held)) return FileType::Tar;
  return 0;
}

void detail::Pipeline::scan_members(FileReport& report, ByteView held, std::uint32_t container,
                                    std::uint32_t depth, archive::ArchiveBudget& budget) {
  std::vector<archive::Member> members =
      archive::extract_members(held, container, scanner_.limits, budget);
  // The extraction's own notes belong to this archive; they are moved here before any
  // member is opened, so a nested extraction cannot carry them off.
  for (std::string& note : budget.notes) report.add_note(std::move(note));
  budget.notes.clear();
  for (std::string& remark : budget.remarks) report.add_remark(std::move(remark));
  budget.remarks.clear();
  report.children.reserve(members.size());
  for (archive::Member& member : members) {
    // A long name is shown shortened: it would be repeated in every path below it.
    FileReport child = scan_buffer(
        member.data, report.path + std::string(MEMBER_SEPARATOR) + archive::shown_name(member.name),
        Attestation::Unattested, depth + 1, budget);
    if (member.truncated) child.add_note(std::string(NOTE_TRUNCATED));
    report.children.push_back(std::move(child));
    member.data = Bytes();
  }
}

}  // namespace kavex::scan
