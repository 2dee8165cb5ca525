// Each indicator that fires adds fixed points and one finding line; the score is the sum.
// PE indicators read only the parsed facts, except the overlay test, which measures the
// entropy of at most 1 MiB of the overlay inside the scan window. Script indicators search
// the ASCII-lower-cased first 1 MiB of the window for behaviour words, grouped into
// categories, and measure the longest run of bytes without a token separator.

#include "kavex/heur.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kavex/filetype.hpp"

namespace kavex::heur {
namespace {

using sigvm::PeInfo;
using sigvm::PeSection;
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

struct Needle {
  std::string_view text;  // searched in the lower-cased script
  std::string_view label;
};

struct Category {
  std::string_view name;
  std::vector<Needle> needles;
};

// In report order.
const std::array<Category, 4>& script_categories() {
  static const std::array<Category, 4> categories{{
      {"execution",
       {{"invoke-expression", "Invoke-Expression"},
        {"iex(", "IEX shorthand"},
        {"iex ", "IEX shorthand"},
        {"eval(", "eval"},
        {"wscript.shell", "WScript.Shell automation"},
        {"shellexecute", "ShellExecute"},
        {"start-process", "Start-Process"}}},
      {"encoding",
       {{"-encodedcommand", "PowerShell -EncodedCommand"},
        {"-enc ", "PowerShell -enc"},
        {"frombase64string", "base64 decoding"},
        {"atob(", "base64 decoding"},
        {"[char]", "character-code string building"},
        {"chr(", "character-code string building"},
        {"-join", "string reassembly"}}},
      {"download",
       {{"downloadstring", "in-memory download"},
        {"downloadfile", "file download"},
        {"webclient", "Net.WebClient"},
        {"invoke-webrequest", "Invoke-WebRequest"},
        {"xmlhttp", "XMLHTTP request"},
        {"urldownloadtofile", "URLDownloadToFile"}}},
      {"stealth",
       {{"-w hidden", "hidden window"},
        {"-windowstyle hidden", "hidden window"},
        {"-nop ", "no-profile PowerShell"},
        {"-noprofile", "no-profile PowerShell"},
        {"-executionpolicy bypass", "execution-policy bypass"},
        {"-ep bypass", "execution-policy bypass"}}},
  }};
  return categories;
}
constexpr std::size_t CATEGORY_EXECUTION = 0;
constexpr std::size_t CATEGORY_ENCODING = 1;
constexpr std::size_t CATEGORY_DOWNLOAD = 2;

constexpr std::string_view TOKEN_SEPARATORS{" \t\r\n\"';,()"};

bool is_code_or_execute(const PeSection& s) {
  return (s.characteristics & SCN_CODE_OR_EXECUTE) != 0;
}
bool is_writable(const PeSection& s) { return (s.characteristics & SCN_MEM_WRITE) != 0; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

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

void pe_indicators(const PeInfo& pe, ByteView window, std::uint64_t n, HeurResult& out) {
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

  const auto bare = static_cast<std::uint64_t>(
      std::count_if(pe.imports.begin(), pe.imports.end(),
                    [](const std::string& s) { return s.find('!') == std::string::npos; }));
  if (bare == 0 && !sections.empty()) {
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

  if (pe.has_tls) out.add(POINTS_TLS, "TLS callbacks present (code runs before the entry point)");
  for (const std::string& note : pe.anomalies) out.add(POINTS_ANOMALY, "PE anomaly: " + note);

  if (pe.overlay_size != 0 && n != 0) {
    const std::uint64_t p = percent_of(pe.overlay_size, n);
    if (p > OVERLAY_PERCENT_LIMIT && pe.overlay_offset && *pe.overlay_offset < window.size()) {
      const std::uint64_t o = *pe.overlay_offset;
      const std::uint64_t m = std::min(window.size() - o, OVERLAY_PROBE_LEN);
      const double h = shannon_entropy(subspan(window, o, m).value_or(ByteView{}));
      if (h > OVERLAY_ENTROPY_LIMIT) {
        char entropy[32];
        std::snprintf(entropy, sizeof entropy, "%.2f", h);
        out.add(POINTS_HIGH_ENTROPY_OVERLAY,
                std::to_string(p) + "% of the file is a high-entropy overlay (entropy " + entropy +
                    ") appended after the last section");
      }
    }
  }
}

void script_indicators(ByteView window, HeurResult& out) {
  const std::string text = ascii_lower(as_text(window.first(
      static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), SCRIPT_PROBE_LEN)))));

  const auto& categories = script_categories();
  std::array<bool, 4> matched{};
  std::vector<std::string> entries;
  for (std::size_t c = 0; c < categories.size(); ++c) {
    std::vector<std::string> labels;
    for (const Needle& needle : categories[c].needles) {
      if (text.find(needle.text) != std::string::npos) labels.emplace_back(needle.label);
    }
    if (labels.empty()) continue;
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    matched[c] = true;
    entries.push_back(std::string(categories[c].name) + " (" + join(labels, ", ") + ")");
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

  if (window.empty()) return;
  std::uint64_t longest = 0;
  std::uint64_t run = 0;
  for (const char ch : text) {
    if (TOKEN_SEPARATORS.find(ch) != std::string_view::npos) {
      run = 0;
    } else {
      longest = std::max(longest, ++run);
    }
  }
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

double entropy_of_counts(const ByteCounts& counts, std::uint64_t total) {
  if (total == 0) return 0.0;
  const auto m = static_cast<double>(total);
  double h = 0.0;
  for (const std::uint64_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / m;
    h -= p * std::log2(p);
  }
  return h;
}

double shannon_entropy(ByteView bytes) {
  ByteCounts counts{};
  for (const std::uint8_t b : bytes) ++counts[b];
  return entropy_of_counts(counts, bytes.size());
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
