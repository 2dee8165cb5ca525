// Each indicator that fires adds fixed points and one finding line; the score is the sum.
// PE indicators read only the parsed facts, except the overlay test, which measures the
// entropy of at most 1 MiB of the overlay inside the scan window. Script indicators search
// the first 1 MiB of the window for behaviour words, grouped into categories, with ASCII
// letters folded to lower case, and measure the longest run of bytes without a token
// separator. Both are single table-driven passes: a per-position filter over the words'
// first four bytes finds the candidates for all words at once, so the cost does not grow
// with the number of words, and nothing is copied.

#include "heur.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/filetype.hpp"

#include "entropy.hpp"

namespace kavex::heur {
namespace {

using pe::PeInfo;
using pe::PeSection;
using namespace std::string_view_literals;

// Compared with section names after full Unicode lower-casing.
constexpr std::array PACKER_SECTION_NAMES{
    ".yp"sv,      "upx0"sv,     "upx1"sv,     "upx2"sv,     ".nsp0"sv,    ".nsp1"sv,   ".vmp0"sv,
    ".vmp1"sv,    ".adata"sv,   "petite"sv,   ".aspack"sv,  ".petite"sv,  "themida"sv, ".enigma1"sv,
    ".enigma2"sv, "pebundle"sv, ".mpress1"sv, ".mpress2"sv, "kkrunchy"sv,
};

constexpr std::array PROCESS_INJECTION_APIS{
    "virtualallocex"sv,   "writeprocessmemory"sv, "createremotethread"sv,  "ntunmapviewofsection"sv,
    "setthreadcontext"sv, "queueuserapc"sv,       "rtlcreateuserthread"sv, "ntwritevirtualmemory"sv,
};
constexpr std::array DYNAMIC_RESOLUTION_APIS{"loadlibrarya"sv, "loadlibraryw"sv,
                                             "getprocaddress"sv};
constexpr std::array ANTI_ANALYSIS_APIS{"isdebuggerpresent"sv, "checkremotedebuggerpresent"sv,
                                        "ntqueryinformationprocess"sv, "outputdebugstringa"sv};

// A behaviour word: searched for in the script with ASCII letters folded to lower case.
struct Needle {
  std::string_view text;  // lower case, at least PREFIX_LEN bytes
  std::string_view label;
  std::size_t category;
};

constexpr std::size_t CATEGORY_EXECUTION = 0;
constexpr std::size_t CATEGORY_ENCODING = 1;
constexpr std::size_t CATEGORY_DOWNLOAD = 2;
constexpr std::size_t CATEGORY_STEALTH = 3;
// In report order.
constexpr std::array<std::string_view, 4> CATEGORY_NAMES{"execution", "encoding", "download",
                                                         "stealth"};

constexpr std::array<Needle, 26> NEEDLES{{
    {"invoke-expression", "Invoke-Expression", CATEGORY_EXECUTION},
    {"iex(", "IEX shorthand", CATEGORY_EXECUTION},
    {"iex ", "IEX shorthand", CATEGORY_EXECUTION},
    {"eval(", "eval", CATEGORY_EXECUTION},
    {"wscript.shell", "WScript.Shell automation", CATEGORY_EXECUTION},
    {"shellexecute", "ShellExecute", CATEGORY_EXECUTION},
    {"start-process", "Start-Process", CATEGORY_EXECUTION},
    {"-encodedcommand", "PowerShell -EncodedCommand", CATEGORY_ENCODING},
    {"-enc ", "PowerShell -enc", CATEGORY_ENCODING},
    {"frombase64string", "base64 decoding", CATEGORY_ENCODING},
    {"atob(", "base64 decoding", CATEGORY_ENCODING},
    {"[char]", "character-code string building", CATEGORY_ENCODING},
    {"chr(", "character-code string building", CATEGORY_ENCODING},
    {"-join", "string reassembly", CATEGORY_ENCODING},
    {"downloadstring", "in-memory download", CATEGORY_DOWNLOAD},
    {"downloadfile", "file download", CATEGORY_DOWNLOAD},
    {"webclient", "Net.WebClient", CATEGORY_DOWNLOAD},
    {"invoke-webrequest", "Invoke-WebRequest", CATEGORY_DOWNLOAD},
    {"xmlhttp", "XMLHTTP request", CATEGORY_DOWNLOAD},
    {"urldownloadtofile", "URLDownloadToFile", CATEGORY_DOWNLOAD},
    {"-w hidden", "hidden window", CATEGORY_STEALTH},
    {"-windowstyle hidden", "hidden window", CATEGORY_STEALTH},
    {"-nop ", "no-profile PowerShell", CATEGORY_STEALTH},
    {"-noprofile", "no-profile PowerShell", CATEGORY_STEALTH},
    {"-executionpolicy bypass", "execution-policy bypass", CATEGORY_STEALTH},
    {"-ep bypass", "execution-policy bypass", CATEGORY_STEALTH},
}};

// The needles' leading bytes that the filter compares at every position.
constexpr std::size_t PREFIX_LEN = 4;
using NeedleMask = std::uint32_t;
static_assert(NEEDLES.size() <= 32, "one bit per needle");

constexpr std::uint8_t fold(std::uint8_t b) {
  return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + ('a' - 'A')) : b;
}

// prefix[i][b]: the needles whose byte i equals b after folding, one bit each.
using PrefixTables = std::array<std::array<NeedleMask, 256>, PREFIX_LEN>;
constexpr PrefixTables make_prefix_tables() {
  PrefixTables t{};
  for (std::size_t n = 0; n < NEEDLES.size(); ++n) {
    for (std::size_t i = 0; i < PREFIX_LEN; ++i) {
      for (std::size_t b = 0; b < 256; ++b) {
        if (fold(static_cast<std::uint8_t>(b)) == static_cast<std::uint8_t>(NEEDLES[n].text[i]))
          t[i][b] |= NeedleMask{1} << n;
      }
    }
  }
  return t;
}
constexpr PrefixTables PREFIX = make_prefix_tables();

constexpr std::string_view TOKEN_SEPARATORS{" \t\r\n\"';,()"};
// All ones for a byte that continues a token, zero for a separator.
constexpr std::array<std::uint64_t, 256> make_run_keep_table() {
  std::array<std::uint64_t, 256> t{};
  t.fill(~std::uint64_t{0});
  for (const char c : TOKEN_SEPARATORS) t[static_cast<std::uint8_t>(c)] = 0;
  return t;
}
constexpr std::array<std::uint64_t, 256> RUN_KEEP = make_run_keep_table();

bool is_code_or_execute(const PeSection& s) {
  return (s.characteristics & pe::EXEC_SECTION_MASK) != 0;
}
bool is_writable(const PeSection& s) { return (s.characteristics & pe::SCN_MEM_WRITE) != 0; }

bool is_packer_name(const std::string& name) {
  const std::string folded = utf8_to_lower(name).value_or(name);
  return std::find(PACKER_SECTION_NAMES.begin(), PACKER_SECTION_NAMES.end(), folded) !=
         PACKER_SECTION_NAMES.end();
}

// floor(a * 100 / b) in 128 bits, saturated to 64; b is not 0.
std::uint64_t percent_of(std::uint64_t a, std::uint64_t b) {
  __extension__ typedef unsigned __int128 Wide;
  constexpr Wide hundred = 100;
  const Wide p = Wide{a} * hundred / b;
  return p > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(p);
}

// Where the entry point lies: in a writable and executable section, in the last section, or
// in no section's raw data at all.
void entry_point_indicators(const PeInfo& pe, HeurResult& out) {
  const std::vector<PeSection>& sections = pe.sections;
  if (pe.entry_offset) {
    const std::uint64_t e = *pe.entry_offset;
    const auto entry = std::find_if(sections.begin(), sections.end(), [&](const PeSection& s) {
      return s.raw_offset <= e && e < std::uint64_t{s.raw_offset} + s.raw_size;
    });
    if (entry != sections.end()) {
      if (is_writable(*entry) && is_code_or_execute(*entry)) {
        out.add(POINTS_ENTRY_WRITABLE_EXEC,
                "entry point is in a writable+executable section (" + entry->name + ")");
      }
      if (sections.size() > 1 && entry->name == sections.back().name) {
        out.add(POINTS_ENTRY_LAST_SECTION,
                "entry point is in the last section (" + entry->name + ")");
      }
    }
  } else if (pe.entry_rva != 0) {
    out.add(POINTS_ENTRY_UNRESOLVED, "entry point does not resolve to any section's raw data");
  }
}

// The sections' layout: packed code, a packer's section name, a writable code section.
void section_indicators(const PeInfo& pe, HeurResult& out) {
  const std::vector<PeSection>& sections = pe.sections;
  std::vector<std::string> dense;
  for (const PeSection& s : sections) {
    if (is_code_or_execute(s) && s.entropy > CODE_ENTROPY_LIMIT) dense.push_back(s.name);
  }
  if (!dense.empty()) {
    out.add(POINTS_HIGH_ENTROPY_CODE, "high-entropy executable section(s): " + join(dense, ", "));
  }

  const auto packer = std::find_if(sections.begin(), sections.end(),
                                   [](const PeSection& s) { return is_packer_name(s.name); });
  if (packer != sections.end()) {
    out.add(POINTS_PACKER_SECTION, "known packer section name: " + packer->name);
  }

  if (std::any_of(sections.begin(), sections.end(),
                  [](const PeSection& s) { return is_writable(s) && is_code_or_execute(s); })) {
    out.add(POINTS_WRITABLE_EXEC_SECTION,
            "self-modifying layout: a section is both writable and executable");
  }
}

// The import table: empty or small, and the API combinations of injectors, loaders that
// resolve their calls at run time and code that hides from analysis.
void import_indicators(const PeInfo& pe, HeurResult& out) {
  const auto bare = static_cast<std::uint64_t>(
      std::count_if(pe.imports.begin(), pe.imports.end(),
                    [](const std::string& s) { return s.find('!') == std::string::npos; }));
  if (bare == 0 && !pe.sections.empty()) {
    out.add(POINTS_NO_IMPORTS, "no resolvable imports: API addresses are resolved at runtime");
  } else if (bare <= SMALL_IMPORT_TABLE_MAX) {
    out.add(POINTS_SMALL_IMPORTS,
            "unusually small import table (" + std::to_string(bare) + " functions)");
  }

  const std::vector<std::string> injection = present_api_names(ApiGroup::ProcessInjection, pe);
  if (injection.size() >= API_COMBINATION_MIN) {
    out.add(POINTS_INJECTION, "process-injection API combination: " + join(injection, ", "));
  }
  if (present_api_names(ApiGroup::DynamicResolution, pe).size() >= API_COMBINATION_MIN &&
      bare < DYNAMIC_RESOLUTION_MAX_IMPORTS) {
    out.add(POINTS_DYNAMIC_RESOLUTION, "tiny import table paired with dynamic API resolution");
  }
  const std::vector<std::string> anti = present_api_names(ApiGroup::AntiAnalysis, pe);
  if (anti.size() >= API_COMBINATION_MIN) {
    out.add(POINTS_ANTI_ANALYSIS, "anti-analysis APIs: " + join(anti, ", "));
  }
}

// An overlay that is most of the file and, as far as the window holds it, high in entropy.
void overlay_indicator(const PeInfo& pe, ByteView window, std::uint64_t n, HeurResult& out) {
  if (pe.overlay_size == 0 || n == 0) return;
  const std::uint64_t p = percent_of(pe.overlay_size, n);
  if (p <= OVERLAY_PERCENT_LIMIT || !pe.overlay_offset || *pe.overlay_offset >= window.size()) {
    return;
  }
  const std::uint64_t o = *pe.overlay_offset;
  const std::uint64_t m = std::min(window.size() - o, OVERLAY_PROBE_LEN);
  const double h = entropy::shannon_entropy(subspan(window, o, m).value_or(ByteView{}));
  if (h > OVERLAY_ENTROPY_LIMIT) {
    char entropy[32];
    std::snprintf(entropy, sizeof entropy, "%.2f", h);
    out.add(POINTS_HIGH_ENTROPY_OVERLAY, std::to_string(p) +
                                             "% of the file is a high-entropy overlay (entropy " +
                                             entropy + ") appended after the last section");
  }
}

void pe_indicators(const PeInfo& pe, ByteView window, std::uint64_t n, HeurResult& out) {
  entry_point_indicators(pe, out);
  section_indicators(pe, out);
  import_indicators(pe, out);
  if (pe.has_tls) out.add(POINTS_TLS, "TLS callbacks present (code runs before the entry point)");
  for (const std::string& note : pe.anomalies) out.add(POINTS_ANOMALY, "PE anomaly: " + note);
  overlay_indicator(pe, window, n, out);
}

// Whether the needle occurs at `at` (folded), given that its prefix already does.
bool rest_matches(ByteView text, std::size_t at, std::string_view needle) {
  if (needle.size() > text.size() - at) return false;
  for (std::size_t i = PREFIX_LEN; i < needle.size(); ++i) {
    if (fold(text[at + i]) != static_cast<std::uint8_t>(needle[i])) return false;
  }
  return true;
}

// The needles that occur in `text`, one bit each. The four prefix tables turn the search for
// all of them into four loads and an AND per position; a needle found once is dropped from
// the filter.
NeedleMask find_needles(ByteView text) {
  if (text.size() < PREFIX_LEN) return 0;
  NeedleMask pending = (NeedleMask{1} << NEEDLES.size()) - 1;
  NeedleMask found = 0;
  const std::size_t last = text.size() - PREFIX_LEN;
  for (std::size_t p = 0; p <= last && pending != 0; ++p) {
    NeedleMask m = PREFIX[0][text[p]] & PREFIX[1][text[p + 1]] & PREFIX[2][text[p + 2]] &
                   PREFIX[3][text[p + 3]] & pending;
    while (m != 0) [[unlikely]] {
        const auto n = static_cast<std::size_t>(std::countr_zero(m));
        m &= m - 1;
        if (rest_matches(text, p, NEEDLES[n].text)) {
          found |= NeedleMask{1} << n;
          pending &= ~(NeedleMask{1} << n);
        }
      }
  }
  return found;
}

// The longest run of bytes without a token separator. Branch-free: in scripts separators
// come too irregularly for a branch to predict.
std::uint64_t longest_token(ByteView text) {
  std::uint64_t longest = 0;
  std::uint64_t run = 0;
  for (const std::uint8_t b : text) {
    run = (run + 1) & RUN_KEEP[b];
    longest = std::max(longest, run);
  }
  return longest;
}

void script_indicators(ByteView window, HeurResult& out) {
  const ByteView text = window.first(
      static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), SCRIPT_PROBE_LEN)));
  const NeedleMask found = find_needles(text);

  std::array<bool, CATEGORY_NAMES.size()> matched{};
  std::vector<std::string> entries;
  for (std::size_t c = 0; c < CATEGORY_NAMES.size(); ++c) {
    std::vector<std::string> labels;
    for (std::size_t n = 0; n < NEEDLES.size(); ++n) {
      if (NEEDLES[n].category == c && (found & (NeedleMask{1} << n)) != 0)
        labels.emplace_back(NEEDLES[n].label);
    }
    if (labels.empty()) continue;
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    matched[c] = true;
    entries.push_back(std::string(CATEGORY_NAMES[c]) + " (" + join(labels, ", ") + ")");
  }
  if (!entries.empty()) {
    const auto k = static_cast<std::uint32_t>(entries.size());
    out.add(POINTS_PER_CATEGORY * k,
            std::to_string(k) + " behavioural categories: " + join(entries, "; "));
  }
  if (matched[CATEGORY_DOWNLOAD] && matched[CATEGORY_EXECUTION]) {
    out.add(POINTS_DOWNLOAD_EXECUTE, "downloads content and executes it in the same script");
  }
  if (matched[CATEGORY_ENCODING] && matched[CATEGORY_EXECUTION]) {
    out.add(POINTS_DECODE_EXECUTE, "decodes content and executes it in the same script");
  }

  const std::uint64_t longest = longest_token(text);
  if (longest > ENCODED_TOKEN_LEN) {
    out.add(POINTS_ENCODED_TOKEN, "contains a " + std::to_string(longest) +
                                      "-byte unbroken token (likely encoded payload)");
  } else if (longest > LONG_TOKEN_LEN) {
    out.add(POINTS_LONG_TOKEN, "contains a " + std::to_string(longest) + "-byte unbroken token");
  }
}

}  // namespace

std::span<const std::string_view> api_names(ApiGroup group) {
  switch (group) {
    case ApiGroup::ProcessInjection:
      return PROCESS_INJECTION_APIS;
    case ApiGroup::DynamicResolution:
      return DYNAMIC_RESOLUTION_APIS;
    case ApiGroup::AntiAnalysis:
      return ANTI_ANALYSIS_APIS;
  }
  return {};
}

void HeurResult::add(std::uint32_t points, std::string_view message) {
  score += points;
  std::string line = "[+" + std::to_string(points) + "] ";
  line.append(message);
  findings.push_back(std::move(line));
}

std::vector<std::string> present_api_names(ApiGroup group, const PeInfo& pe) {
  std::vector<std::string> out;
  for (const std::string_view name : api_names(group)) {
    if (std::find(pe.imports.begin(), pe.imports.end(), name) != pe.imports.end()) {
      out.emplace_back(name);
    }
  }
  return out;
}

HeurResult analyze(ByteView data, std::uint64_t window_len, std::uint64_t node_size,
                   std::uint32_t file_type, const PeInfo* pe) {
  HeurResult out;
  const ByteView window =
      data.first(static_cast<std::size_t>(std::min<std::uint64_t>(window_len, data.size())));
  if (pe != nullptr) {
    pe_indicators(*pe, window, node_size, out);
  } else if ((file_type & FileType::Script) != 0) {
    script_indicators(window, out);
  }
  return out;
}

}  // namespace kavex::heur
