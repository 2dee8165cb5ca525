// How one node is scanned.
//
// scan_buffer runs a fixed sequence and stops at the first step that decides: the empty
// object, the known-good list (which ends the work when attested nodes are trusted), the
// malware SHA-256 list, the malware MD5 list (whose digest is only computed after the
// SHA-256 list missed, and not at all when the database holds no MD5 entries) and the
// size limit. Only then is content looked at, and only the leading scan_window bytes of
// it: the automaton and the side list fill the match state (scan/stages.cpp), the PE facts
// are parsed once for the rules and the heuristics, the rules that own a hit run in the
// VM, the heuristics score the node, the trust hook is asked only about an unattested node
// with a rule hit or a high score, and the verdict policy decides. An archive is then
// opened and each member is scanned as a node of its own, one level deeper, under the
// archive budget shared by the whole tree.
//
// Working memory lives in the Scanner's scratch and is reused from node to node: the
// automaton's dense scanner (built once per database, and only once the scan has read
// enough content to repay building it), the prepared side list, the match state and the
// candidate list. A node is finished with the scratch before its members
// are scanned, so the recursion reuses it too.
#include "kavex/scan.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "kavex/filetype.hpp"
#include "kavex/heur.hpp"
#include "kavex/pe.hpp"

#include "scan/stages.hpp"

namespace kavex::scan {
namespace {

using verdict::Attestation;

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

bool Scanner::decided_by_hashes(FileReport& report, verdict::Signals& signals, Attestation& a,
                                ByteView data, const Md5Digest* given_md5) {
  const auto decide = [&] {
    signals.attestation = a;
    report.detection = verdict::decide(signals);
    return true;
  };
  if (a == Attestation::Unattested &&
      db_.lookup_hash(db::SectionKind::GoodSha256, db::SectionKind::GoodSha256Sieve,
                      report.sha256)) {
    a = Attestation::KnownGoodHash;
  }
  if (trust_known_good && verdict::is_attested(a)) return decide();

  if (!scratch_) scratch_.reset(new detail::Scratch());
  detail::Scratch& s = *scratch_;
  if (!s.prepared) s.prepare(db_);

  const std::uint64_t n = report.size;
  if (const auto name =
          db_.lookup_hash_sized(db::SectionKind::BadSha256, db::SectionKind::BadSha256Sieve,
                                db::SectionKind::BadSha256Sizes, report.sha256, n)) {
    signals.blocklist_hit = std::string(db_.name(*name));
    return decide();
  }
  // Without an MD5 record that can match a file of this size the look-up cannot hit, so
  // the digest is not worth computing.
  if (s.md5_may_match(n)) {
    const Md5Digest digest = given_md5 != nullptr ? *given_md5 : md5(data);
    Sha256Digest key{};
    std::copy_n(digest.begin(), MD5_KEY_LEN, key.begin());
    if (const auto name =
            db_.lookup_hash_sized(db::SectionKind::BadMd5, db::SectionKind::BadMd5Sieve,
                                  db::SectionKind::BadMd5Sizes, key, n)) {
      signals.blocklist_hit = std::string(db_.name(*name));
      return decide();
    }
  }
  return false;
}

FileReport Scanner::scan_digests(const ObjectDigests& digests, ByteView head, std::string_view path,
                                 verdict::Attestation attestation) {
  FileReport report;
  report.path = std::string(path);
  report.size = digests.size;
  report.sha256 = digests.sha256;
  report.file_type = filetype::sniff(head);
  verdict::Signals signals;
  Attestation a = attestation;
  if (digests.size != 0 && decided_by_hashes(report, signals, a, {}, &digests.md5)) {
    return report;
  }
  if (digests.size > max_size) {
    report.add_note(note_over_size(digests.size, max_size));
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
  return scan_buffer(data, path, attestation, 0, budget);
}

FileReport Scanner::scan_buffer(ByteView data, std::string_view path,
                                verdict::Attestation attestation, std::uint32_t depth,
                                archive::ArchiveBudget& budget) {
  FileReport report;
  report.path = std::string(path);
  report.size = data.size();
  report.sha256 = sha256(data);
  report.file_type = filetype::sniff(data);
  const std::uint64_t n = data.size();
  const std::uint32_t t = report.file_type;

  verdict::Signals signals;
  Attestation a = attestation;
  const auto finish = [&]() -> FileReport {
    signals.attestation = a;
    report.detection = verdict::decide(signals);
    return std::move(report);
  };

  if (n == 0) return finish();
  if (decided_by_hashes(report, signals, a, data, nullptr)) return report;
  detail::Scratch& s = *scratch_;

  if (n > max_size) {
    report.add_note(note_over_size(n, max_size));
    return finish();
  }

  const std::uint64_t w = std::min(n, scan_window);
  const ByteView window = data.first(static_cast<std::size_t>(w));
  if (n > scan_window) report.add_note(note_window(w, n));

  const bool budget_reached = detail::automaton_pass(s, window, atom_hit_budget);
  detail::side_list_pass(s, window, atom_hit_budget);
  s.hits.sort_hits();
  if (budget_reached) report.add_note(std::string(NOTE_HIT_BUDGET));

  const std::optional<sigvm::PeInfo> pe = (t & FileType::Pe) != 0 ? pe::parse(data) : std::nullopt;
  const sigvm::PeInfo* pe_facts = pe ? &*pe : nullptr;

  if (!s.hits.hits.empty()) {
    detail::evaluate_rules(db_, s, detail::RuleInput{window, n, pe_facts, t}, signals);
  }
  // The match state is done with; a pathological node gives back its memory.
  if (s.hits.hits.capacity() > detail::RETAINED_HIT_CAPACITY) {
    s.hits.hits = std::vector<sigvm::Hit>();
  }

  if (heuristics) {
    heur::HeurResult h = heur::analyze(data, w, n, t, pe_facts);
    signals.heuristic_findings = std::move(h.findings);
    signals.heuristic_score = h.score;
  }

  if (a == Attestation::Unattested && trust_hook &&
      (!signals.high_hits.empty() || !signals.low_hits.empty() ||
       signals.heuristic_score >= TRUST_QUESTION_SCORE)) {
    a = trust_hook->call(report.path);
  }
  signals.attestation = a;
  report.detection = verdict::decide(signals);
  report.scanned_len = w;

  if ((t & ARCHIVE_TYPES) != 0 && archives) {
    if (depth >= limits.max_depth) {
      report.add_note(note_depth(limits.max_depth));
    } else {
      std::vector<archive::Member> members = archive::extract_members(data, t, limits, budget);
      // The extraction's own notes belong to this archive; they are moved here before any
      // member is opened, so a nested extraction cannot carry them off.
      for (std::string& note : budget.notes) report.add_note(std::move(note));
      budget.notes.clear();
      report.children.reserve(members.size());
      for (archive::Member& member : members) {
        FileReport child = scan_buffer(member.data, report.path + "::" + member.name,
                                       Attestation::Unattested, depth + 1, budget);
        if (member.truncated) child.add_note(std::string(NOTE_TRUNCATED));
        report.children.push_back(std::move(child));
        member.data = Bytes();
      }
    }
  }
  return report;
}

}  // namespace kavex::scan
