// How one node is scanned.
//
// scan_buffer runs a fixed sequence and stops at the first step that decides: the empty
// object, the known-good list (which ends the work when attested nodes are trusted), the
// malware SHA-256 list, the malware MD5 list (whose digest is only computed after the
// SHA-256 list missed, and not at all when the database holds no MD5 entries) and the
// size limit. Only then is content looked at, and only the leading scan_window bytes of it.
//
// The content scan fills a match state: one bit per pattern and a list of (pattern, atom
// start) hits. The automaton reports (end offset, atom id); on_atom_hit maps an atom to
// its pattern through the AtomPatterns section and records where the atom starts, until
// the per-node hit budget is reached. Patterns too short or too common for the automaton
// sit in the side list; each is searched directly in the window, by its four-byte anchor
// when it has one, at most atom_hit_budget positions each. The hit list is then sorted by
// (pattern, start) and de-duplicated, which is the order the VM's string tests expect.
//
// Rules are evaluated only when they own a pattern that was hit: the sorted hit list
// yields the distinct patterns, each pattern record names its rule, and those rules (in
// ascending index, each once) run in the VM over one shared context, so a masked pattern
// verified for one rule is not verified again for the next. The heuristics, the trust
// question (asked only of an unattested node with a rule hit or a high score) and the
// verdict policy follow; an archive is then opened and each member is scanned as a node
// of its own, one level deeper, under the archive budget shared by the whole tree.
//
// Working memory lives in the Scanner's scratch and is reused from node to node: the
// automaton's dense scanner (built once per database), the prepared side list, the match
// state and the candidate list. A node is finished with the scratch before its members
// are scanned, so the recursion can reuse it too.
#include "kavex/scan.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "kavex/ac.hpp"
#include "kavex/filetype.hpp"
#include "kavex/heur.hpp"
#include "kavex/pe.hpp"

namespace kavex::scan {
namespace {

using verdict::Attestation;

// Where the fields of a pattern record lie.
constexpr std::uint64_t PATTERN_RULE_OFF = 0;
constexpr std::uint64_t PATTERN_ATOM_LEN_OFF = 16;
// Bytes of a side-list anchor.
constexpr std::uint64_t ANCHOR_LEN = 4;
// Bytes of an MD5 digest inside a 32-byte hash-list key.
constexpr std::size_t MD5_KEY_LEN = 16;
// Hits the scratch keeps room for between nodes; a pathological node that needed more
// gives its memory back once it is done.
constexpr std::size_t RETAINED_HIT_CAPACITY = std::size_t{1} << 20;
// Byte histograms counted side by side, so runs of one byte value do not serialise on a
// single counter.
constexpr std::size_t HISTOGRAM_LANES = 4;

// A side-list entry whose atom lies inside the pattern-byte pool; the atom borrows the
// database image.
struct SideAtom {
  std::uint32_t pattern = 0;
  ByteView atom;
  std::array<std::uint8_t, ANCHOR_LEN> anchor{};
  std::uint64_t anchor_off = 0;
  bool anchored = false;
};

std::string note_over_size(std::uint64_t n, std::uint64_t max_size) {
  return "file is " + std::to_string(n) + " bytes, over the " + std::to_string(max_size) +
         " byte content-scan limit; only its hash was checked";
}

std::string note_window(std::uint64_t w, std::uint64_t n) {
  return "content scan limited to the first " + std::to_string(w) + " of " +
         std::to_string(n) + " bytes";
}

std::string note_depth(std::uint32_t max_depth) {
  return "nesting depth " + std::to_string(max_depth) +
         " reached; contents of this archive were not scanned";
}

constexpr std::string_view NOTE_HIT_BUDGET =
    "per-file atom-hit budget reached; rule evaluation may be incomplete";
constexpr std::string_view NOTE_TRUNCATED =
    "this member was truncated during extraction; a clean result here is not conclusive";

// The records of a section that really lie inside it, never more than its count field
// says: a count that promises more than the bytes hold would only name absent records.
std::uint64_t present_records(const db::Database& db, db::SectionKind kind,
                              std::uint64_t record_size) {
  const auto bytes = db.section(kind);
  const std::uint64_t fit = bytes ? bytes->size() / record_size : 0;
  return std::min(db.section_count(kind), fit);
}

// The first occurrence of `needle` in `hay` at or after `from`; none when there is none.
std::optional<std::size_t> find_from(ByteView hay, std::size_t from, ByteView needle) {
  const std::size_t at = as_text(hay).find(as_text(needle), from);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

bool equal_at(ByteView hay, std::uint64_t at, ByteView needle) {
  const auto piece = subspan(hay, at, needle.size());
  return piece && std::equal(piece->begin(), piece->end(), needle.begin());
}

// Shannon entropy of the window in thousandths, from one pass of byte counting.
std::uint64_t window_entropy_milli(ByteView window) {
  if (window.empty()) return 0;
  std::array<heur::ByteCounts, HISTOGRAM_LANES> lanes{};
  const std::size_t whole = window.size() - window.size() % HISTOGRAM_LANES;
  for (std::size_t i = 0; i < whole; i += HISTOGRAM_LANES) {
    ++lanes[0][window[i]];
    ++lanes[1][window[i + 1]];
    ++lanes[2][window[i + 2]];
    ++lanes[3][window[i + 3]];
  }
  for (std::size_t i = whole; i < window.size(); ++i) ++lanes[0][window[i]];
  heur::ByteCounts counts{};
  for (std::size_t v = 0; v < counts.size(); ++v) {
    for (const auto& lane : lanes) counts[v] += lane[v];
  }
  return sigvm::entropy_to_milli(heur::entropy_of_counts(counts, window.size()));
}

}  // namespace

namespace detail {

// Per-database preparation and per-node working memory; see the essay above.
struct Scratch {
  // The image the preparation was made for.
  const std::uint8_t* image_data = nullptr;
  std::size_t image_size = 0;

  std::optional<ac::AcScanner> automaton;
  ByteView atom_patterns;
  ByteView patterns;
  ByteView code;
  std::uint32_t pattern_count = 0;
  bool has_md5_list = false;
  std::vector<SideAtom> side;

  sigvm::HitState hits;
  std::vector<std::uint32_t> rules;

  bool prepared_for(const db::Database& db) const {
    return image_data == db.bytes().data() && image_size == db.bytes().size();
  }
  void prepare(const db::Database& db);
};

void Scratch::prepare(const db::Database& db) {
  image_data = db.bytes().data();
  image_size = db.bytes().size();

  automaton.reset();
  if (const auto view = db.automaton()) automaton.emplace(*view);
  atom_patterns = db.section(db::SectionKind::AtomPatterns).value_or(ByteView{});
  patterns = db.section(db::SectionKind::Patterns).value_or(ByteView{});
  code = db.section(db::SectionKind::Code).value_or(ByteView{});
  // The match state covers the patterns the count announces, but only those with a record:
  // a pattern without one can never match, and a hostile count must not size the memory.
  pattern_count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(present_records(db, db::SectionKind::Patterns,
                                              db::PATTERN_RECORD_SIZE),
                              std::numeric_limits<std::uint32_t>::max()));
  has_md5_list = db.section(db::SectionKind::BadMd5).value_or(ByteView{}).size() >=
                 db::HASH_RECORD_SIZE;

  side.clear();
  const auto pool = db.section(db::SectionKind::PatternBytes);
  const std::uint64_t entries =
      present_records(db, db::SectionKind::SideList, db::SIDE_LIST_ENTRY_SIZE);
  for (std::uint64_t k = 0; pool && k < entries; ++k) {
    const auto entry = db.side_entry(k);
    if (!entry || entry->atom_len == 0) continue;
    const auto atom = subspan(*pool, entry->atom_pool_off, entry->atom_len);
    if (!atom) continue;
    side.push_back(SideAtom{entry->pattern, *atom, entry->anchor, entry->anchor_off,
                            entry->no_anchor == 0 && entry->atom_len >= ANCHOR_LEN});
  }
}

void ScratchDeleter::operator()(Scratch* scratch) const { delete scratch; }

}  // namespace detail

namespace {

// The positions of one side-list atom in the window, ascending, at most `budget` of them
// (the first is always taken): a start z is taken when the atom lies wholly inside the
// window at z and, for an anchored entry, the anchor lies inside the window at
// z + anchor_off and equals the window bytes there.
void search_side_atom(const SideAtom& side, ByteView window, std::uint64_t budget,
                      sigvm::HitState& state) {
  const std::uint64_t w = window.size();
  if (side.atom.size() > w) return;
  std::uint64_t taken = 0;
  const auto take = [&](std::uint64_t z) {
    state.set_bit(side.pattern);
    state.hits.push_back(sigvm::Hit{side.pattern, z});
    ++taken;
    return taken < budget;
  };

  if (side.anchored) {
    if (side.anchor_off + ANCHOR_LEN > w) return;
    const ByteView anchor(side.anchor);
    // Every anchor occurrence at q >= anchor_off stands for the start q - anchor_off; the
    // whole atom is compared only there.
    auto q = find_from(window, static_cast<std::size_t>(side.anchor_off), anchor);
    while (q) {
      const std::uint64_t z = *q - side.anchor_off;
      if (z + side.atom.size() <= w && equal_at(window, z, side.atom) && !take(z)) return;
      q = find_from(window, *q + 1, anchor);
    }
    return;
  }
  auto z = find_from(window, 0, side.atom);
  while (z) {
    if (!take(*z)) return;
    z = find_from(window, *z + 1, side.atom);
  }
}

// The distinct rules that own a hit pattern, ascending. `hits` is sorted by pattern.
void candidate_rules(const sigvm::HitState& state, ByteView patterns,
                     std::vector<std::uint32_t>& rules) {
  rules.clear();
  std::optional<std::uint32_t> last;
  for (const sigvm::Hit& hit : state.hits) {
    if (last == hit.pattern) continue;
    last = hit.pattern;
    const std::uint64_t rec = std::uint64_t{hit.pattern} * db::PATTERN_RECORD_SIZE;
    if (rec + db::PATTERN_RECORD_SIZE > patterns.size()) continue;
    if (const auto rule = read_u32(patterns, rec + PATTERN_RULE_OFF)) rules.push_back(*rule);
  }
  std::sort(rules.begin(), rules.end());
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
}

}  // namespace

bool on_atom_hit(ContentScan& state, std::uint64_t end_offset, std::uint32_t atom_id) {
  const auto pattern = read_u32(state.atom_patterns, std::uint64_t{atom_id} * 4);
  if (!pattern) return true;
  const std::uint64_t rec = std::uint64_t{*pattern} * db::PATTERN_RECORD_SIZE;
  if (rec + db::PATTERN_RECORD_SIZE > state.patterns.size()) return true;
  const auto atom_len = read_u16(state.patterns, rec + PATTERN_ATOM_LEN_OFF);
  if (!atom_len || end_offset < *atom_len) return true;

  state.hits.set_bit(*pattern);
  state.hits.hits.push_back(sigvm::Hit{*pattern, end_offset - *atom_len});
  ++state.hit_count;
  if (state.hit_count >= state.atom_hit_budget) {
    state.budget_reached = true;
    return false;
  }
  return true;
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

Scanner::Scanner(const db::Database& database) : db(database) {}
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;
Scanner::~Scanner() = default;

Scanner Scanner::with_trust_hook(std::unique_ptr<TrustHook> hook) && {
  trust_hook = std::move(hook);
  return std::move(*this);
}

FileReport Scanner::scan_bytes(ByteView data, std::string_view path,
                               verdict::Attestation attestation) const {
  archive::ArchiveBudget budget = archive::ArchiveBudget::start(limits);
  return scan_buffer(data, path, attestation, 0, budget);
}

FileReport Scanner::scan_buffer(ByteView data, std::string_view path,
                                verdict::Attestation attestation, std::uint32_t depth,
                                archive::ArchiveBudget& budget) const {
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

  if (a == Attestation::Unattested &&
      db.lookup_hash(db::SectionKind::GoodSha256, db::SectionKind::GoodSha256Sieve,
                     report.sha256)) {
    a = Attestation::KnownGoodHash;
  }
  if (trust_known_good && verdict::is_attested(a)) return finish();

  if (!scratch_) scratch_.reset(new detail::Scratch());
  detail::Scratch& s = *scratch_;
  if (!s.prepared_for(db)) s.prepare(db);

  if (const auto name =
          db.lookup_hash_sized(db::SectionKind::BadSha256, db::SectionKind::BadSha256Sieve,
                               db::SectionKind::BadSha256Sizes, report.sha256, n)) {
    signals.blocklist_hit = std::string(db.name(*name));
    return finish();
  }
  // Without MD5 records the look-up cannot hit, so the digest is not worth computing.
  if (s.has_md5_list) {
    const Md5Digest digest = md5(data);
    Sha256Digest key{};
    std::copy_n(digest.begin(), MD5_KEY_LEN, key.begin());
    if (const auto name = db.lookup_hash_sized(db::SectionKind::BadMd5,
                                               db::SectionKind::BadMd5Sieve,
                                               db::SectionKind::BadMd5Sizes, key, n)) {
      signals.blocklist_hit = std::string(db.name(*name));
      return finish();
    }
  }

  if (n > max_size) {
    report.notes.push_back(note_over_size(n, max_size));
    return finish();
  }

  const std::uint64_t w = std::min(n, scan_window);
  const ByteView window = data.first(static_cast<std::size_t>(w));
  if (n > scan_window) report.notes.push_back(note_window(w, n));

  // Content scan into the match state.
  s.hits.reset(s.pattern_count);
  ContentScan content{s.atom_patterns, s.patterns, atom_hit_budget, s.hits};
  if (s.automaton) {
    s.automaton->scan(window, [&content](std::uint64_t end, std::uint32_t id) {
      return on_atom_hit(content, end, id);
    });
  }
  for (const SideAtom& side : s.side) search_side_atom(side, window, atom_hit_budget, s.hits);
  s.hits.sort_hits();
  if (content.budget_reached) report.notes.emplace_back(NOTE_HIT_BUDGET);

  const std::optional<sigvm::PeInfo> pe =
      (t & FileType::Pe) != 0 ? pe::parse(data) : std::nullopt;
  const sigvm::PeInfo* pe_facts = pe ? &*pe : nullptr;

  if (!s.hits.hits.empty()) {
    // Only the rules read the window's entropy, so a node without hits skips the count.
    const sigvm::EvalCtx ctx{window, s.hits, db, n, window_entropy_milli(window), pe_facts, t};
    candidate_rules(s.hits, s.patterns, s.rules);
    for (const std::uint32_t r : s.rules) {
      const auto rule = db.rule(r);
      if (!rule) continue;
      if (rule->filetype != 0 && (rule->filetype & t) == 0) continue;
      const auto program = subspan(s.code, rule->code_off, rule->code_len);
      if (!program) continue;
      if (!sigvm::run(*program, ctx)) continue;
      auto& list = rule->confidence == 1 ? signals.high_hits : signals.low_hits;
      list.emplace_back(db.name(rule->name_off));
    }
  }
  // The match state is done with; a pathological node gives back its memory.
  if (s.hits.hits.capacity() > RETAINED_HIT_CAPACITY) {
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
      report.notes.push_back(note_depth(limits.max_depth));
    } else {
      std::vector<archive::Member> members = archive::extract_members(data, t, limits, budget);
      // The extraction's own notes belong to this archive; they are moved here before any
      // member is opened, so a nested extraction cannot carry them off.
      for (std::string& note : budget.notes) report.notes.push_back(std::move(note));
      budget.notes.clear();
      report.children.reserve(members.size());
      for (archive::Member& member : members) {
        FileReport child = scan_buffer(member.data, report.path + "::" + member.name,
                                       Attestation::Unattested, depth + 1, budget);
        if (member.truncated) child.notes.emplace_back(NOTE_TRUNCATED);
        report.children.push_back(std::move(child));
        member.data = Bytes();
      }
    }
  }
  return report;
}

}  // namespace kavex::scan
