// The PE parser reads the DOS header's pointer to the PE signature, the COFF file header,
// the optional header's entry point and data directories, the section table, the import
// descriptors with their thunk arrays, and the TLS directory. Every structure is read
// through the bounds-checked reader, so a truncated or lying header ends the walk it
// belongs to and keeps what was read before it.
//
// Addresses are mapped as the loader maps the image, so that every import it loads is
// read: a section's raw data starts at its raw pointer rounded down to 512 bytes (when the
// file alignment is at least that), and the headers, SizeOfHeaders bytes of them, are
// mapped at address 0 below any section. The DOS header may overlap the PE headers.
//
// Two things a hostile header could make expensive are done in a way that gives the same
// answers at a bounded cost:
//  - Address mapping. The import walk maps up to 1,024 x 8,192 thunk addresses, and a
//    linear search over 256 sections for each would cost billions of steps. Each section
//    maps one interval of addresses; RvaMap cuts the address line at every interval end,
//    records for each piece the first section (in header order) that maps it, and answers
//    a look-up with a binary search.
//  - Section entropy. Sections may overlap, and 256 sections that each cover a 512 MiB file
//    would count 128 GiB of bytes. The section ranges cut the file into at most 511 pieces;
//    each piece that lies inside some section is counted once, and a section's byte counts
//    are the sum of the counts of its pieces. When the sections barely overlap, counting
//    each one directly is cheaper and is done instead.

#include "kavex/pe.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "entropy.hpp"

namespace kavex::pe {
namespace {

// DOS header.
constexpr std::uint64_t MIN_IMAGE_LEN = 64;    // a whole DOS header
constexpr std::uint64_t MIN_HEADER_ROOM = 44;  // bytes needed from the signature on
// Optional header of PE32+, from its start (PE32's layout is in the header).
constexpr std::uint64_t OPT_DIRECTORIES_PE32PLUS = 112;
// Data directories: 8 bytes each, address then size.
constexpr std::uint64_t DIRECTORY_LEN = 8;
constexpr std::uint32_t IMPORT_DIRECTORY = 1;
constexpr std::uint32_t TLS_DIRECTORY = 9;
// Section headers: their fields are in the header.
constexpr std::uint64_t SECTION_NAME_LEN = 8;
// Import descriptors and thunks.
constexpr std::uint64_t DESCRIPTOR_LEN = 20;
constexpr std::uint64_t DESC_ORIGINAL_FIRST_THUNK = 0;
constexpr std::uint64_t DESC_NAME = 12;
constexpr std::uint64_t DESC_FIRST_THUNK = 16;
constexpr std::uint64_t THUNK_LEN_PE32 = 4;
constexpr std::uint64_t THUNK_LEN_PE32PLUS = 8;
constexpr std::uint64_t ORDINAL_FLAG_PE32 = 0x80000000ull;
constexpr std::uint64_t ORDINAL_FLAG_PE32PLUS = 0x8000000000000000ull;
constexpr std::uint64_t HINT_LEN = 2;  // the u16 hint before an imported name

std::string lower(std::string text) {
  if (std::optional<std::string> l = utf8_to_lower(text)) return std::move(*l);
  return text;
}

std::string read_section_name(ByteView data, std::uint64_t x) {
  const ByteView raw = subspan(data, x, SECTION_NAME_LEN).value_or(ByteView{});
  const std::string_view text = as_text(raw);
  return utf8_lossy(text.substr(0, text.find('\0')));
}

// Adding one piece's byte counts into a section's costs about as much as counting this
// many bytes.
constexpr std::uint64_t PIECE_SUM_COST = 256;

// A byte range [start, end) inside the buffer.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The entropy of each range, counting every byte that lies in any range exactly once.
std::vector<double> range_entropies(ByteView data, const std::vector<Range>& ranges) {
  std::vector<std::uint64_t> cuts;
  for (const Range& r : ranges) {
    if (r.start < r.end) {
      cuts.push_back(r.start);
      cuts.push_back(r.end);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  auto cut_index = [&](std::uint64_t at) {
    return static_cast<std::size_t>(std::lower_bound(cuts.begin(), cuts.end(), at) - cuts.begin());
  };

  // Counting each range directly is cheaper when the ranges barely overlap; both ways give
  // the same counts, so take the cheaper one.
  std::uint64_t direct_cost = 0;
  std::uint64_t piece_cost = 0;
  for (const Range& r : ranges) {
    direct_cost += r.end - r.start;
    if (r.start < r.end) piece_cost += (cut_index(r.end) - cut_index(r.start)) * PIECE_SUM_COST;
  }
  std::vector<double> out;
  out.reserve(ranges.size());
  if (direct_cost <= piece_cost + data.size()) {
    for (const Range& r : ranges) {
      out.push_back(
          entropy::shannon_entropy(subspan(data, r.start, r.end - r.start).value_or(ByteView{})));
    }
    return out;
  }

  // Piece j is [cuts[j], cuts[j + 1]); count only the pieces some range covers.
  const std::size_t pieces = cuts.empty() ? 0 : cuts.size() - 1;
  std::vector<int> depth_change(pieces + 1, 0);
  for (const Range& r : ranges) {
    if (r.start < r.end) {
      ++depth_change[cut_index(r.start)];
      --depth_change[cut_index(r.end)];
    }
  }
  std::vector<entropy::ByteCounts> counts(pieces);
  int depth = 0;
  for (std::size_t j = 0; j < pieces; ++j) {
    depth += depth_change[j];
    if (depth <= 0) continue;
    const ByteView piece = subspan(data, cuts[j], cuts[j + 1] - cuts[j]).value_or(ByteView{});
    for (const std::uint8_t b : piece) ++counts[j][b];
  }

  for (const Range& r : ranges) {
    if (r.start >= r.end) {
      out.push_back(0.0);
      continue;
    }
    entropy::ByteCounts sum{};
    for (std::size_t j = cut_index(r.start), last = cut_index(r.end); j < last; ++j) {
      for (std::size_t v = 0; v < sum.size(); ++v) sum[v] += counts[j][v];
    }
    out.push_back(entropy::entropy_of_counts(sum, r.end - r.start));
  }
  return out;
}

// The distinct imports found so far and the hint/name records already read, per DLL.
class ImportSet {
 public:
  static constexpr std::uint64_t NO_DLL = 0xFFFF'FFFF;  // above any index of info.dlls

  explicit ImportSet(PeInfo& info) : info_(info) {}

  bool full() const { return info_.imports.size() > MAX_IMPORTS || reads_ >= MAX_NAME_READS; }

  // Reads the function name of the record at `v` for the DLL at `dll_index` of info.dlls
  // (NO_DLL for a DLL without a name), unless that record was read already.
  void add(ByteView data, std::uint64_t dll_index, std::uint32_t hint_name_rva, std::uint64_t v,
           const std::string& dll) {
    if (!read_.insert(dll_index << RECORD_KEY_SHIFT | hint_name_rva).second) return;
    ++reads_;
    std::string function = lower(read_cstr(data, v + HINT_LEN));
    if (function.empty()) return;
    std::string qualified = dll + "!" + function;
    if (!qualified_.insert(qualified).second) return;
    info_.imports.push_back(std::move(qualified));
    info_.imports.push_back(std::move(function));
  }

 private:
  static constexpr unsigned RECORD_KEY_SHIFT = 32;
  PeInfo& info_;
  std::unordered_set<std::uint64_t> read_;
  std::unordered_set<std::string> qualified_;
  std::uint32_t reads_ = 0;
};

// Walks the import descriptors at file offset d and fills info.imports and info.dlls. Only
// distinct imports count toward MAX_IMPORTS, so a descriptor that names one function
// thousands of times cannot use up the list before the others are read.
void read_imports(ByteView data, const RvaMap& map, std::uint64_t d, PeInfo& info) {
  const std::uint64_t thunk_len = info.is_pe32plus ? THUNK_LEN_PE32PLUS : THUNK_LEN_PE32;
  const std::uint64_t ordinal_flag = info.is_pe32plus ? ORDINAL_FLAG_PE32PLUS : ORDINAL_FLAG_PE32;
  ImportSet imports(info);

  const auto cut = [&info] { info.imports_cut = true; };
  // Each loop reads one entry past its limit, so that a list ending exactly there is not
  // called cut.
  for (std::uint64_t i = 0;; ++i) {
    const std::uint64_t at = d + DESCRIPTOR_LEN * i;
    if (!subspan(data, at, DESCRIPTOR_LEN)) break;
    const std::uint32_t original_first = read_u32(data, at + DESC_ORIGINAL_FIRST_THUNK).value_or(0);
    const std::uint32_t name_rva = read_u32(data, at + DESC_NAME).value_or(0);
    const std::uint32_t first = read_u32(data, at + DESC_FIRST_THUNK).value_or(0);
    if (original_first == 0 && name_rva == 0 && first == 0) break;
    if (i == MAX_IMPORT_DESCRIPTORS) return cut();

    std::string dll;
    if (const auto off = map.lookup(name_rva)) dll = lower(read_cstr(data, *off));
    std::uint64_t dll_index = ImportSet::NO_DLL;
    if (!dll.empty()) {
      const auto known = std::find(info.dlls.begin(), info.dlls.end(), dll);
      dll_index = static_cast<std::uint64_t>(known - info.dlls.begin());
      if (known == info.dlls.end()) info.dlls.push_back(dll);
    }

    const std::uint32_t thunk_rva = original_first != 0 ? original_first : first;
    const std::optional<std::uint64_t> u =
        thunk_rva != 0 ? map.lookup(thunk_rva) : std::optional<std::uint64_t>{};
    if (u) {
      for (std::uint64_t j = 0;; ++j) {
        if (imports.full()) return cut();
        const std::uint64_t entry_at = *u + thunk_len * j;
        std::optional<std::uint64_t> entry;
        if (info.is_pe32plus) {
          entry = read_u64(data, entry_at);
        } else if (const auto narrow = read_u32(data, entry_at)) {
          entry = *narrow;
        }
        if (!entry || *entry == 0) break;
        if (j == MAX_THUNKS) {
          cut();
          break;
        }
        if ((*entry & ordinal_flag) != 0) continue;  // imports by ordinal are not recorded
        // The low 32 bits address the hint/name record.
        const auto hint_name_rva = static_cast<std::uint32_t>(*entry);
        if (const std::optional<std::uint64_t> v = map.lookup(hint_name_rva)) {
          imports.add(data, dll_index, hint_name_rva, *v, dll);
        }
      }
    }
    if (imports.full()) return cut();
  }
}

}  // namespace

RvaMap::RvaMap(std::span<const PeSection> sections, std::uint64_t n, std::uint32_t header_size) {
  struct Interval {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
  };
  std::vector<Interval> intervals;
  intervals.reserve(sections.size());
  bases_.reserve(sections.size());
  std::vector<std::uint64_t> cuts;
  for (const PeSection& s : sections) {
    // An address maps when it lies within the virtual span, within the raw data, and
    // lands below n: one interval [va, va + len).
    const std::uint64_t span = s.virtual_size != 0 ? s.virtual_size : s.raw_size;
    const std::uint64_t room = s.raw_offset < n ? n - s.raw_offset : 0;
    const std::uint64_t len = std::min({span, std::uint64_t{s.raw_size}, room});
    intervals.push_back({s.virtual_address, s.virtual_address + len});
    bases_.push_back(std::uint64_t{s.raw_offset} - s.virtual_address);  // wraps; see lookup
    if (len != 0) {
      cuts.push_back(s.virtual_address);
      cuts.push_back(s.virtual_address + len);
    }
  }
  // The headers come last: a section mapped over them wins, as it does in the loader.
  const std::uint64_t header_len = std::min<std::uint64_t>(header_size, n);
  intervals.push_back({0, header_len});
  bases_.push_back(0);
  if (header_len != 0) {
    cuts.push_back(0);
    cuts.push_back(header_len);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  segments_.reserve(cuts.size());
  for (std::size_t j = 0; j < cuts.size(); ++j) {
    Segment seg{cuts[j], NO_OWNER};
    if (j + 1 < cuts.size()) {
      for (std::size_t i = 0; i < intervals.size(); ++i) {
        if (intervals[i].lo <= cuts[j] && cuts[j + 1] <= intervals[i].hi) {
          seg.owner = static_cast<std::uint32_t>(i);
          break;
        }
      }
    }
    segments_.push_back(seg);
  }
}

std::optional<std::uint64_t> RvaMap::lookup(std::uint32_t rva) const {
  const auto it = std::upper_bound(segments_.begin(), segments_.end(), std::uint64_t{rva},
                                   [](std::uint64_t a, const Segment& s) { return a < s.start; });
  if (it == segments_.begin()) return std::nullopt;
  const Segment& seg = *(it - 1);
  if (seg.owner == NO_OWNER) return std::nullopt;
  // raw_offset + (rva - virtual_address), computed modulo 2^64: exact, as it is below n.
  return bases_[seg.owner] + rva;
}

std::optional<std::uint64_t> rva_to_offset(std::span<const PeSection> sections, std::uint32_t rva,
                                           std::uint64_t n, std::uint32_t header_size) {
  for (const PeSection& s : sections) {
    const std::uint64_t span = s.virtual_size != 0 ? s.virtual_size : s.raw_size;
    if (s.virtual_address <= rva && rva < std::uint64_t{s.virtual_address} + span &&
        rva - s.virtual_address < s.raw_size) {
      const std::uint64_t candidate = std::uint64_t{s.raw_offset} + (rva - s.virtual_address);
      if (candidate < n) return candidate;
    }
  }
  if (rva < header_size && rva < n) return rva;
  return std::nullopt;
}

std::string read_cstr(ByteView data, std::uint64_t offset) {
  if (offset > data.size()) return {};
  const std::uint64_t len = std::min<std::uint64_t>(MAX_NAME_LEN, data.size() - offset);
  const std::string_view capped = as_text(subspan(data, offset, len).value_or(ByteView{}));
  return utf8_lossy(capped.substr(0, capped.find('\0')));
}

std::optional<std::uint64_t> raw_data_end(std::span<const PeSection> sections) {
  std::optional<std::uint64_t> end;
  for (const PeSection& s : sections) {
    if (s.raw_size == 0) continue;
    const std::uint64_t e = std::uint64_t{s.raw_offset} + s.raw_size;
    if (!end || e > *end) end = e;
  }
  return end;
}

namespace {

// Where the headers put what parse reads after them.
struct Headers {
  std::uint64_t directories = 0;      // the data directories' offset in the file
  std::uint32_t directory_count = 0;  // as declared; 0 when the count lies past the file
  std::uint64_t section_table = 0;    // the section headers' offset in the file
  std::uint32_t file_alignment = 0;   // 0 when it lies past the file
  std::uint16_t declared_sections = 0;
};

// Checks the DOS header, the signature and the optional header's magic, and reads the file
// header's facts into `info`; none when the buffer is not a PE image.
std::optional<Headers> read_headers(ByteView data, PeInfo& info) {
  const std::uint64_t n = data.size();
  if (n < MIN_IMAGE_LEN || data[0] != 'M' || data[1] != 'Z') return std::nullopt;
  // A signature inside the DOS header is accepted at a multiple of 4, as the loader does
  // for tiny images; "MZ" at offset 0 rules out 0 itself.
  const std::uint64_t e = read_u32(data, E_LFANEW_OFFSET).value_or(0);
  if (e < DOS_HEADER_LEN && e % E_LFANEW_ALIGN != 0) return std::nullopt;
  if (e + MIN_HEADER_ROOM > n) return std::nullopt;
  if (read_u32(data, e) != PE_SIGNATURE) return std::nullopt;
  const std::uint16_t magic = read_u16(data, e + OPTIONAL_HEADER).value_or(0);
  if (magic != MAGIC_PE32 && magic != MAGIC_PE32PLUS) return std::nullopt;

  // Everything up to e + MIN_HEADER_ROOM is known to lie inside the buffer.
  Headers h;
  info.machine = read_u16(data, e + COFF_MACHINE).value_or(0);
  h.declared_sections = read_u16(data, e + COFF_SECTION_COUNT).value_or(0);
  info.timestamp = read_u32(data, e + COFF_TIMESTAMP).value_or(0);
  const std::uint16_t optional_size = read_u16(data, e + COFF_OPTIONAL_SIZE).value_or(0);
  const std::uint16_t characteristics = read_u16(data, e + COFF_CHARACTERISTICS).value_or(0);
  info.is_pe32plus = magic == MAGIC_PE32PLUS;
  info.is_dll = (characteristics & FILE_DLL) != 0;
  const std::uint64_t o = e + OPTIONAL_HEADER;
  info.entry_rva = read_u32(data, o + OPT_ENTRY_POINT).value_or(0);
  info.header_size = read_u32(data, o + OPT_SIZE_OF_HEADERS).value_or(0);
  h.file_alignment = read_u32(data, o + OPT_FILE_ALIGNMENT).value_or(0);

  h.directories = o + (info.is_pe32plus ? OPT_DIRECTORIES_PE32PLUS : OPT_DIRECTORIES_PE32);
  h.directory_count =
      h.directories <= n ? read_u32(data, h.directories - DIRECTORY_COUNT_BEFORE).value_or(0) : 0;
  h.section_table = o + optional_size;
  return h;
}

// Reads up to MAX_SECTIONS section headers (fewer when the table runs past the file), with
// the entropy of each section's raw data, and records the anomalies of their layout.
void read_sections(ByteView data, const Headers& h, PeInfo& info) {
  const std::uint64_t n = data.size();
  if (h.declared_sections > MAX_SECTIONS) {
    info.anomalies.push_back("absurd section count: " + std::to_string(h.declared_sections));
  }
  const std::uint32_t to_read = std::min<std::uint32_t>(h.declared_sections, MAX_SECTIONS);
  std::vector<Range> ranges;
  for (std::uint32_t i = 0; i < to_read; ++i) {
    const std::uint64_t x = h.section_table + SECTION_HEADER_LEN * i;
    if (x + SECTION_NAME_LEN > n) break;
    PeSection s;
    s.name = read_section_name(data, x);
    if (x + SECTION_HEADER_LEN > n) break;
    s.virtual_size = read_u32(data, x + SEC_VIRTUAL_SIZE).value_or(0);
    s.virtual_address = read_u32(data, x + SEC_VIRTUAL_ADDRESS).value_or(0);
    s.raw_size = read_u32(data, x + SEC_RAW_SIZE).value_or(0);
    s.raw_offset = read_u32(data, x + SEC_RAW_OFFSET).value_or(0);
    if (h.file_alignment >= LOADER_RAW_ALIGN) s.raw_offset -= s.raw_offset % LOADER_RAW_ALIGN;
    s.characteristics = read_u32(data, x + SEC_CHARACTERISTICS).value_or(0);

    Range inside;
    if (s.raw_offset <= n) {
      inside.start = s.raw_offset;
      inside.end = s.raw_offset + std::min<std::uint64_t>(s.raw_size, n - s.raw_offset);
    }
    if (s.raw_size != 0 && inside.start == inside.end) {
      info.anomalies.push_back("section " + s.name + " raw data lies outside the file");
    } else if (s.raw_size == 0 && s.virtual_size != 0 &&
               (s.characteristics & SCN_CNT_UNINITIALIZED_DATA) == 0) {
      // A section declared as uninitialised data (.bss) has no raw data by design.
      info.anomalies.push_back("section " + s.name + " is virtual-only (raw size 0)");
    }
    ranges.push_back(inside);
    info.sections.push_back(std::move(s));
  }
  const std::vector<double> entropies = range_entropies(data, ranges);
  for (std::size_t i = 0; i < info.sections.size(); ++i) info.sections[i].entropy = entropies[i];
}

// The import and TLS directories, when the header declares them and they lie in the file.
void read_directories(ByteView data, const Headers& h, const RvaMap& map, PeInfo& info) {
  const std::uint64_t n = data.size();
  const std::uint64_t import_dir = h.directories + DIRECTORY_LEN * IMPORT_DIRECTORY;
  if (h.directory_count > IMPORT_DIRECTORY && import_dir + DIRECTORY_LEN <= n) {
    const std::uint32_t r = read_u32(data, import_dir).value_or(0);
    if (r != 0) {
      if (const auto d = map.lookup(r)) read_imports(data, map, *d, info);
    }
  }
  std::sort(info.imports.begin(), info.imports.end());
  info.imports.erase(std::unique(info.imports.begin(), info.imports.end()), info.imports.end());

  const std::uint64_t tls_dir = h.directories + DIRECTORY_LEN * TLS_DIRECTORY;
  if (h.directory_count > TLS_DIRECTORY && tls_dir + DIRECTORY_LEN <= n) {
    // The loader reads the TLS directory at its address whatever size it declares.
    info.has_tls = read_u32(data, tls_dir).value_or(0) != 0;
  }
}

}  // namespace

std::optional<PeInfo> parse(ByteView data) {
  PeInfo info;
  const std::optional<Headers> headers = read_headers(data, info);
  if (!headers) return std::nullopt;
  read_sections(data, *headers, info);

  const std::uint64_t n = data.size();
  const RvaMap map(info.sections, n, info.header_size);
  info.entry_offset = map.lookup(info.entry_rva);
  if (info.entry_rva != 0 && !info.entry_offset) {
    info.anomalies.emplace_back("entry point does not map into any section's raw data");
  }
  read_directories(data, *headers, map, info);

  if (const auto end = raw_data_end(info.sections); end && *end > 0 && *end < n) {
    info.overlay_offset = *end;
    info.overlay_size = n - *end;
  }
  return info;
}

}  // namespace kavex::pe
