// The rule compiler.
//
// Atom selection. The scanner finds candidate matches with one Aho-Corasick automaton over
// short exact byte strings, the atoms, and only then verifies a whole pattern. A good atom
// is exact (every byte fixed), at least MIN_ATOM_LEN bytes long and rare in ordinary files:
// an atom such as "PE\0\0" or four zero bytes would fire on nearly every file and turn the
// automaton into a slow full search. A case-sensitive text uses the whole text as its
// atom. A hex string uses its longest run of fixed bytes (the first of equal runs). A
// case-insensitive text first looks for its longest run of bytes that are not ASCII
// letters, since those match exactly whatever the case.
//
// Case variants. A case-insensitive text without such a run cannot give one exact atom, so
// it is expanded: NOCASE_PREFIX_LEN of its bytes, normally the first, are spelled in every
// combination of upper and lower case of their letters (at most 16 spellings), and each
// spelling becomes a pattern of its own whose atom is that spelling. Spellings are atoms
// like any other, so none may be common: when the prefix has a common spelling (four
// spaces, four zero bytes, "%PDF"), the first later window without one is spelled
// instead, and only a string that has no such window demotes its common spellings to the
// side list. All variants carry the whole text and a mask that folds letters, so
// verification accepts any case; every occurrence in the data is found through exactly
// the one variant spelled like its window, so counts over the variants count each
// occurrence once.
//
// The side list. A string that yields no good atom (too short, or common) is demoted: it
// gets no automaton atom and is searched separately, entry by entry, with its atom bytes
// and, when the atom is at least four bytes long, a four-byte anchor chosen to be as
// selective as possible (many distinct byte values, few zero, 0xFF or space bytes). That
// search costs a pass over the file per entry, so the list is capped at SIDE_LIST_CAP and
// a rule set that overflows it is refused rather than silently made slow.
//
// The compilation runs in a fixed order (plan all strings, lay them out, check the side
// list, compile conditions, build the automaton, add hash lists and metadata), which
// decides which error a rule set with several faults reports.

#include "kavex/compile.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "kavex/sigvm.hpp"

namespace kavex::compile {
namespace {

using rules::Rule;
using rules::StringDef;

// Mask bytes: the byte must match exactly, or either case of an ASCII letter matches.
constexpr std::uint8_t MASK_EXACT = 0xFF;
constexpr std::uint8_t MASK_EITHER_CASE = 0xDF;
// The bit that tells ASCII upper from lower case.
constexpr std::uint8_t ASCII_CASE_BIT = 0x20;
// One-value strings up to this length are common.
constexpr std::size_t UNIFORM_COMMON_MAX_LEN = 7;
// Side-list anchors: window length and the weights of its score.
constexpr std::size_t ANCHOR_LEN = 4;
constexpr int ANCHOR_DISTINCT_WEIGHT = 2;
constexpr int ANCHOR_FILLER_WEIGHT = 3;
// Score the first window must beat, so an atom whose windows all score below 0 keeps 0.
constexpr int ANCHOR_START_SCORE = -1;
// Bytes that fill padding and text and make a poor anchor.
constexpr std::array<std::uint8_t, 3> FILLER_BYTES = {0x00, 0xFF, 0x20};

// Well-known magics and separators that almost every file of some type contains.
constexpr std::array<std::string_view, 11> COMMON_ATOMS = {{
    {"PE\0\0", 4},
    {"\x7F"
     "ELF",
     4},
    {"PK\x03\x04", 4},
    {"%PDF", 4},
    {"\0\0\0\0", 4},
    {"\xFF\xFF\xFF\xFF", 4},
    {"    ", 4},
    {"\r\n\r\n", 4},
    {"<?xml", 5},
    {"http://", 7},
    {"https://", 8},
}};

// The compile-time form of one pattern.
struct PatternPlan {
  Bytes bytes;
  Bytes atom;
  std::optional<Bytes> mask;  // none for case-sensitive text
  std::size_t atom_offset = 0;
  std::uint32_t rule = 0;
  bool demoted = false;
};

struct Run {
  std::size_t start = 0;
  std::size_t len = 0;
};

// The longest run of MASK_EXACT bytes; the first of equally long runs wins.
Run longest_exact_run(ByteView mask) {
  Run best;
  Run cur;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] != MASK_EXACT) {
      cur.len = 0;
      continue;
    }
    if (cur.len == 0) cur.start = i;
    ++cur.len;
    if (cur.len > best.len) best = cur;
  }
  return best;
}

bool is_ascii_letter(std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

Bytes slice(ByteView bytes, std::size_t start, std::size_t len) {
  const auto s = bytes.subspan(start, len);
  return Bytes(s.begin(), s.end());
}

std::string string_label(const StringDef& s, const Rule& rule) {
  return "string $" + s.name + " in rule " + rule.name;
}

// Case-sensitive text: the whole text is the atom.
Result<void> plan_text(const Rule& rule, std::uint32_t rule_index, const StringDef& s,
                       std::vector<PatternPlan>& plans, std::vector<std::string>& warnings) {
  const Bytes& text = s.body.bytes();
  if (text.size() < MIN_STRING_LEN) {
    return Error::rule_syntax(s.line, string_label(s, rule) + " is only " +
                                          std::to_string(text.size()) + " byte(s); at least " +
                                          std::to_string(MIN_STRING_LEN) +
                                          " are required to anchor a signature");
  }
  PatternPlan plan{text, text, std::nullopt, 0, rule_index, false};
  if (text.size() < MIN_ATOM_LEN || is_common_atom(text)) {
    plan.demoted = true;
    warnings.push_back("rule " + rule.name + ": string $" + s.name + " (" +
                       utf8_lossy(as_text(text)) +
                       ") is too common to be an automaton atom; demoted to the side list");
  }
  plans.push_back(std::move(plan));
  return {};
}

// Every spelling of the `len` bytes at `start` with each ASCII letter in lower or upper
// case, numbered so that bit j of the variant number upper-cases the j-th letter (variant
// 0 is all lower case); a spelling equal to an earlier one is left out.
std::vector<Bytes> case_variants(ByteView text, std::size_t start, std::size_t len) {
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i < len; ++i) {
    if (is_ascii_letter(text[start + i])) letters.push_back(i);
  }
  std::vector<Bytes> out;
  const std::uint32_t variants = 1U << letters.size();  // at most 16
  for (std::uint32_t k = 0; k < variants; ++k) {
    Bytes atom = slice(text, start, len);
    for (std::size_t j = 0; j < letters.size(); ++j) {
      std::uint8_t& b = atom[letters[j]];
      b = ((k >> j) & 1U) != 0 ? static_cast<std::uint8_t>(b & ~ASCII_CASE_BIT)
                               : static_cast<std::uint8_t>(b | ASCII_CASE_BIT);
    }
    if (std::find(out.begin(), out.end(), atom) == out.end()) out.push_back(std::move(atom));
  }
  return out;
}

// Case-insensitive text: an exact run of non-letters, else case variants of the prefix.
Result<void> plan_nocase(const Rule& rule, std::uint32_t rule_index, const StringDef& s,
                         std::vector<PatternPlan>& plans, std::vector<std::string>& warnings) {
  const Bytes& text = s.body.bytes();
  const auto too_short = [&] {
    return Error::rule_syntax(
        s.line, string_label(s, rule) + " is too short for a case-insensitive signature");
  };
  if (text.empty()) return too_short();
  Bytes mask(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    mask[i] = is_ascii_letter(text[i]) ? MASK_EITHER_CASE : MASK_EXACT;
  }
  const Run run = longest_exact_run(mask);
  if (run.len >= MIN_ATOM_LEN) {
    Bytes atom = slice(text, run.start, run.len);
    if (!is_common_atom(atom)) {
      plans.push_back({text, std::move(atom), std::move(mask), run.start, rule_index, false});
      return {};
    }
  }
  if (text.size() == 1) return too_short();

  // The variants come from the first window none of whose spellings is common, so text
  // led by padding ("    foo", four zero bytes) is anchored past the padding. A string
  // without such a window keeps its prefix, and each common spelling goes to the side list.
  const std::size_t window_len = std::min(text.size(), NOCASE_PREFIX_LEN);
  std::size_t start = 0;
  std::vector<Bytes> variants = case_variants(text, 0, window_len);
  const auto any_common = [](const std::vector<Bytes>& v) {
    return std::any_of(v.begin(), v.end(), [](const Bytes& a) { return is_common_atom(a); });
  };
  for (std::size_t at = 1; any_common(variants) && at + window_len <= text.size(); ++at) {
    std::vector<Bytes> later = case_variants(text, at, window_len);
    if (any_common(later)) continue;
    start = at;
    variants = std::move(later);
  }
  const bool short_text = text.size() < MIN_ATOM_LEN;
  bool demoted_common = false;
  for (Bytes& atom : variants) {
    const bool common = !short_text && is_common_atom(atom);
    demoted_common = demoted_common || common;
    plans.push_back({text, std::move(atom), mask, start, rule_index, short_text || common});
  }
  if (demoted_common) {
    warnings.push_back("rule " + rule.name + ": string $" + s.name + " (" +
                       utf8_lossy(as_text(text)) +
                       ") is too common to be an automaton atom; demoted to the side list");
  }
  return {};
}

// Hex: the longest exact run is the atom.
Result<void> plan_hex(const Rule& rule, std::uint32_t rule_index, const StringDef& s,
                      std::vector<PatternPlan>& plans, std::vector<std::string>& warnings) {
  const auto& hex = std::get<rules::StringBody::Hex>(s.body.value);
  const Run run = longest_exact_run(hex.mask);
  if (run.len < MIN_STRING_LEN) {
    return Error::rule_syntax(s.line, string_label(s, rule) + " has no exact run of at least " +
                                          std::to_string(MIN_STRING_LEN) +
                                          " bytes; it cannot be anchored. Add more literal "
                                          "bytes or split the pattern.");
  }
  PatternPlan plan{hex.bytes, slice(hex.bytes, run.start, run.len), hex.mask, run.start, rule_index,
                   false};
  if (run.len < MIN_ATOM_LEN || is_common_atom(plan.atom)) {
    plan.demoted = true;
    warnings.push_back("rule " + rule.name + ": string $" + s.name + " anchors on only " +
                       std::to_string(run.len) + " exact byte(s); demoted to the side list");
  }
  plans.push_back(std::move(plan));
  return {};
}

Result<void> plan_string(const Rule& rule, std::uint32_t rule_index, const StringDef& s,
                         std::vector<PatternPlan>& plans, std::vector<std::string>& warnings) {
  const std::size_t n = s.body.bytes().size();
  if (n > MAX_STRING_LEN) {
    return Error::rule_syntax(s.line, string_label(s, rule) + " is " + std::to_string(n) +
                                          " bytes; at most " + std::to_string(MAX_STRING_LEN) +
                                          " are allowed");
  }
  if (s.body.is_hex()) return plan_hex(rule, rule_index, s, plans, warnings);
  if (s.nocase) return plan_nocase(rule, rule_index, s, plans, warnings);
  return plan_text(rule, rule_index, s, plans, warnings);
}

// The side-list entry of a demoted pattern: its atom and the most selective four-byte
// window of it.
db::SideListEntry side_entry(std::uint32_t pattern, std::uint32_t atom_pool_off, ByteView atom) {
  db::SideListEntry e;
  e.pattern = pattern;
  e.atom_pool_off = atom_pool_off;
  e.atom_len = static_cast<std::uint32_t>(atom.size());
  if (atom.size() < ANCHOR_LEN) {
    e.no_anchor = 1;
    return e;
  }
  int best_score = ANCHOR_START_SCORE;
  std::size_t best_off = 0;
  for (std::size_t off = 0; off + ANCHOR_LEN <= atom.size(); ++off) {
    const ByteView w = atom.subspan(off, ANCHOR_LEN);
    int distinct = 0;
    int filler = 0;
    for (std::size_t i = 0; i < ANCHOR_LEN; ++i) {
      if (std::find(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(i), w[i]) ==
          w.begin() + static_cast<std::ptrdiff_t>(i)) {
        ++distinct;
      }
      if (std::find(FILLER_BYTES.begin(), FILLER_BYTES.end(), w[i]) != FILLER_BYTES.end()) {
        ++filler;
      }
    }
    const int score = ANCHOR_DISTINCT_WEIGHT * distinct - ANCHOR_FILLER_WEIGHT * filler;
    if (score > best_score) {
      best_score = score;
      best_off = off;
    }
  }
  std::copy_n(atom.begin() + static_cast<std::ptrdiff_t>(best_off), ANCHOR_LEN, e.anchor.begin());
  e.anchor_off = static_cast<std::uint32_t>(best_off);
  return e;
}

Error section_too_large(std::string_view what) {
  return Error::limit(std::string(what) + " would exceed " + std::to_string(MAX_SECTION_BYTES) +
                      " bytes, more than a database can address");
}

// What the layout of the plans produced.
struct Layout {
  Bytes pool;
  std::vector<db::PatternRecord> patterns;
  std::vector<db::SideListEntry> side_list;
  Bytes atom_patterns;  // section 14: pattern index per atom id
  std::uint64_t atoms = 0;
};

Result<void> append_to_pool(Bytes& pool, ByteView bytes) {
  if (bytes.size() > MAX_SECTION_BYTES - pool.size()) {
    return section_too_large("the pattern byte pool");
  }
  put_bytes(pool, bytes);
  return {};
}

Result<Layout> lay_out(const std::vector<PatternPlan>& plans, ac::AcBuilder& automaton) {
  Layout out;
  if (plans.size() >= db::NONE) {
    return Error::limit("rules compile into " + std::to_string(plans.size()) +
                        " patterns, more than a database can number");
  }
  out.patterns.reserve(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const PatternPlan& plan = plans[i];
    const auto index = static_cast<std::uint32_t>(i);
    db::PatternRecord rec;
    rec.rule = plan.rule;
    rec.pool_off = static_cast<std::uint32_t>(out.pool.size());
    KAVEX_TRY(append_to_pool(out.pool, plan.bytes));
    if (plan.mask) KAVEX_TRY(append_to_pool(out.pool, *plan.mask));
    if (plan.demoted) {
      rec.atom = db::NO_ATOM;
      const auto atom_pool_off = static_cast<std::uint32_t>(out.pool.size());
      KAVEX_TRY(append_to_pool(out.pool, plan.atom));
      out.side_list.push_back(side_entry(index, atom_pool_off, plan.atom));
    } else {
      KAVEX_TRY_ASSIGN(rec.atom, automaton.add_atom(plan.atom));
      put_u32(out.atom_patterns, index);
      ++out.atoms;
    }
    // Strings are at most MAX_STRING_LEN bytes, so lengths and offsets fit 16 bits.
    rec.len = static_cast<std::uint16_t>(plan.bytes.size());
    rec.atom_off = static_cast<std::uint16_t>(plan.atom_offset);
    rec.atom_len = static_cast<std::uint16_t>(plan.atom.size());
    rec.flags = plan.mask ? db::HAS_MASK : std::uint16_t{0};
    out.patterns.push_back(rec);
  }
  return out;
}

// Compiles every rule's condition into the code section and makes the rule records.
Result<std::vector<db::RuleRecord>> compile_rules(const std::vector<Rule>& rules,
                                                  const std::vector<StringMap>& string_maps,
                                                  Bytes& code, db::StringPool& names) {
  std::vector<db::RuleRecord> records;
  records.reserve(rules.size());
  Bytes buf;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    const StringMap& strings = string_maps[i];
    buf.clear();
    KAVEX_TRY(emit_condition(rule.condition, strings, rule, buf, names));
    buf.push_back(static_cast<std::uint8_t>(sigvm::Opcode::Halt));
    const std::size_t slots = stack_slots_needed(buf);
    if (slots > MAX_CONDITION_SLOTS) {
      return Error::rule_syntax(rule.line, "rule " + rule.name + " needs " + std::to_string(slots) +
                                               " stack slots; conditions may use at most " +
                                               std::to_string(MAX_CONDITION_SLOTS));
    }
    if (buf.size() > MAX_SECTION_BYTES - code.size()) return section_too_large("the code section");

    db::RuleRecord rec;
    rec.code_off = static_cast<std::uint32_t>(code.size());
    rec.code_len = static_cast<std::uint32_t>(buf.size());
    put_bytes(code, buf);
    rec.name_off = names.intern(rule.name);
    rec.confidence = static_cast<std::uint8_t>(rule.confidence);
    rec.severity = rule.severity;
    rec.filetype = rule.filetype;
    std::uint32_t first = db::NONE;
    std::uint32_t count = 0;
    for (const auto& [name, ids] : strings) {
      for (const std::uint32_t p : ids) first = std::min(first, p);
      count += static_cast<std::uint32_t>(ids.size());
    }
    rec.first_pattern = count == 0 ? 0 : first;
    rec.pattern_count = count;
    records.push_back(rec);
  }
  return records;
}

void add_hash_lists(const CompileInput& input, db::DbWriter& writer, db::StringPool& names) {
  std::vector<db::SizedHashEntry> bad;
  bad.reserve(input.bad_hashes.size());
  for (const BadHash& h : input.bad_hashes) {
    bad.push_back({h.sha256, h.size, names.intern(h.name)});
  }
  std::vector<db::HashEntry> good;
  good.reserve(input.good_hashes.size());
  for (const HashEntry& h : input.good_hashes) {
    good.push_back({h.sha256, names.intern(h.name)});
  }
  std::vector<db::SizedHashEntry> md5;
  md5.reserve(input.bad_md5.size());
  for (const BadMd5& h : input.bad_md5) {
    db::SizedHashEntry e{{}, h.size, names.intern(h.name)};
    std::copy(h.md5.begin(), h.md5.end(), e.digest.begin());  // the rest stays zero
    md5.push_back(e);
  }
  using db::SectionKind;
  writer.add_hash_list_sized(SectionKind::BadSha256, SectionKind::BadSha256Sieve,
                             SectionKind::BadSha256Sizes, std::move(bad));
  writer.add_hash_list(SectionKind::GoodSha256, SectionKind::GoodSha256Sieve, std::move(good));
  writer.add_hash_list_sized(SectionKind::BadMd5, SectionKind::BadMd5Sieve,
                             SectionKind::BadMd5Sizes, std::move(md5));
}

Result<Bytes> meta_bytes(nlohmann::json meta, const CompileOutput& counts, std::uint32_t serial) {
  try {
    if (meta.is_object()) {
      meta["rules"] = counts.rules;
      meta["patterns"] = counts.patterns;
      meta["atoms"] = counts.atoms;
      meta["side_list"] = counts.side_list;
      meta["bad_hashes"] = counts.sha256_hashes;
      meta["bad_md5"] = counts.md5_hashes;
      meta["good_hashes"] = counts.good_hashes;
      meta["serial"] = serial;
    }
    const std::string text = meta.dump();
    const ByteView view = as_bytes(text);
    return Bytes(view.begin(), view.end());
  } catch (const nlohmann::json::exception& e) {
    // dump refuses a string that is not valid UTF-8.
    return Error::from_json(e);
  }
}

}  // namespace

bool is_common_atom(ByteView bytes) {
  if (bytes.size() <= UNIFORM_COMMON_MAX_LEN &&
      std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == bytes[0]; })) {
    return true;
  }
  const std::string_view text = as_text(bytes);
  return std::find(COMMON_ATOMS.begin(), COMMON_ATOMS.end(), text) != COMMON_ATOMS.end();
}

Result<CompileOutput> compile(CompileInput input, const nlohmann::json& meta) {
  CompileOutput out;

  // 1. Plan every string of every rule.
  std::vector<PatternPlan> plans;
  std::vector<StringMap> string_maps(input.rules.size());
  for (std::size_t r = 0; r < input.rules.size(); ++r) {
    const Rule& rule = input.rules[r];
    for (const StringDef& s : rule.strings) {
      const std::size_t first = plans.size();
      KAVEX_TRY(plan_string(rule, static_cast<std::uint32_t>(r), s, plans, out.warnings));
      std::vector<std::uint32_t>& ids = string_maps[r][s.name];
      for (std::size_t i = first; i < plans.size(); ++i) {
        ids.push_back(static_cast<std::uint32_t>(i));
      }
    }
  }

  // 2. Lay the patterns out; the side list must stay within its cap.
  ac::AcBuilder automaton;
  KAVEX_TRY_ASSIGN(Layout layout, lay_out(plans, automaton));
  plans.clear();
  plans.shrink_to_fit();
  if (layout.side_list.size() > SIDE_LIST_CAP) {
    return Error::limit("Boyer-Moore side list holds " + std::to_string(layout.side_list.size()) +
                        " signatures, over the cap of " + std::to_string(SIDE_LIST_CAP) +
                        ". The side list is a bounded escape hatch, not a second engine: fix "
                        "atom selection in the offending rules.");
  }

  // 3. Conditions and rule records.
  db::StringPool names;
  Bytes code;
  KAVEX_TRY_ASSIGN(auto rule_records, compile_rules(input.rules, string_maps, code, names));

  // 4. The automaton.
  KAVEX_TRY_ASSIGN(ac::AcImage image, std::move(automaton).build(input.automaton_budget));

  out.rules = input.rules.size();
  out.patterns = layout.patterns.size();
  out.atoms = layout.atoms;
  out.side_list = layout.side_list.size();
  out.sha256_hashes = input.bad_hashes.size();
  out.md5_hashes = input.bad_md5.size();
  out.good_hashes = input.good_hashes.size();
  out.automaton_states = image.n_states;

  // 5. Hash lists.
  db::DbWriter writer(input.built, input.serial);
  add_hash_lists(input, writer, names);

  // 6. The other sections.
  using db::SectionKind;
  writer.put(SectionKind::Automaton, std::move(image.automaton));
  writer.put(SectionKind::AutomatonOutputs, std::move(image.outputs));
  writer.put(SectionKind::AtomPatterns, std::move(layout.atom_patterns));
  writer.put_patterns(layout.patterns);
  writer.put(SectionKind::PatternBytes, std::move(layout.pool));
  writer.put_rules(rule_records);
  writer.put(SectionKind::Code, std::move(code));
  writer.put_side_list(layout.side_list);

  // 7. Metadata with the counts.
  KAVEX_TRY_ASSIGN(Bytes meta_image, meta_bytes(meta, out, input.serial));
  writer.put(SectionKind::Meta, std::move(meta_image));

  // 8. Names, then the finished image.
  writer.put(SectionKind::Names, std::move(names).into_bytes());
  KAVEX_TRY_ASSIGN(out.bytes, std::move(writer).finish());
  return out;
}

Result<CompileOutput> compile(CompileInput input) {
  return compile(std::move(input), nlohmann::json::object());
}

Result<CompileOutput> compile_source(ByteView text, std::uint32_t serial) {
  KAVEX_TRY_ASSIGN(auto parsed, rules::parse(text));
  CompileInput input;
  input.rules = std::move(parsed);
  input.serial = serial;
  return compile(std::move(input));
}

}  // namespace kavex::compile
