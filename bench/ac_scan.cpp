// Atom automaton: build time, states against trie nodes, and scan throughput of the plain
// double-array scan and of AcScanner over 64 MiB of random bytes, English-like text and a
// real executable from /usr/bin. BM_ScanLayout forces each row layout at table budgets from
// 1 to 32 MiB, the measurement behind the scanner's own choice.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavex/ac.hpp"

#include "ac_scanner.hpp"

namespace {

using kavex::Bytes;
using kavex::ByteView;
using namespace kavex::ac;

// A multiple of 8, so random_bytes can fill the buffer in whole 8-byte words and leave no tail.
constexpr std::size_t HAYSTACK_SIZE = 64 * 1024 * 1024;

enum class Mix { Printable, Binary, Mixed };

// The same arguments and seed give the same atoms, which lets BM_Build and automaton() work on
// equal sets. Lengths include both ends: for 8 to 32 the draw is 8 + rng() % 25. max_len must not
// be below min_len. Repeated atoms are not filtered out.
std::vector<Bytes> make_atoms(std::size_t count, std::size_t min_len, std::size_t max_len, Mix mix,
                              unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<Bytes> atoms;
  atoms.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Bytes a(min_len + rng() % (max_len - min_len + 1));
    // Mixed tosses once per atom, not per byte, so an atom is either wholly printable or drawn
    // from the full byte range. The other mixes skip the toss and take no number from the
    // generator for it.
    const bool printable = mix == Mix::Printable || (mix == Mix::Mixed && rng() % 2 == 0);
    // The printable branch gives 0x20 to 0x7E, space through tilde.
    for (auto& b : a) b = static_cast<std::uint8_t>(printable ? 0x20 + rng() % 95 : rng() % 256);
    atoms.push_back(std::move(a));
  }
  return atoms;
}

// Owns the image that view() points into, so an Automaton must outlive the views, and the scanners
// made from them, that are in use.
struct Automaton {
  AcImage image;
  std::uint64_t nodes = 0;
  double build_ms = 0;
  // Builds the view without copying the tables. The leading 32-bit number goes through memcpy
  // because the byte buffer promises no alignment for it. The header is cut off the first span,
  // while the class map is taken from its fixed offset counted from the start of the whole buffer.
  AcView view() const {
    std::uint32_t n = 0;
    std::memcpy(&n, image.automaton.data(), 4);
    const ByteView a = image.automaton;
    return AcView{a.subspan(AUTOMATON_HEADER_SIZE), image.outputs,
                  a.subspan<CLASS_MAP_OFFSET, CLASS_MAP_SIZE>(), n};
  }
};

Automaton build(const std::vector<Bytes>& atoms) {
  Automaton out;
  const auto t0 = std::chrono::steady_clock::now();
  AcBuilder builder;
  for (const auto& a : atoms) (void)builder.add_atom(a);
  // Has to be read here, since build() consumes the builder on the next line.
  out.nodes = builder.n_nodes();
  auto image = std::move(builder).build(AUTOMATON_BUDGET);
  out.build_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Without an image no later measurement has a meaning, so the program stops.
  if (!image) std::abort();
  out.image = std::move(*image);
  return out;
}

struct AtomSet {
  std::size_t count, min_len, max_len;
  Mix mix;
};
// Argument index -> atom set. Index 0 is the set of the throughput target.
const AtomSet ATOM_SETS[] = {
    {10'000, 8, 32, Mix::Printable}, {1'000, 4, 32, Mix::Mixed},       {10'000, 4, 32, Mix::Mixed},
    {100'000, 4, 32, Mix::Mixed},    {100'000, 4, 32, Mix::Printable},
};

// Builds a set on first request and keeps it until the program ends, so the scan benchmarks share
// one automaton per set and the build stays out of their timings. The seed is 7 + set, as in
// BM_Build. The set must be a valid index into ATOM_SETS, 0 to 4.
const Automaton& automaton(std::size_t set) {
  static std::map<std::size_t, std::unique_ptr<Automaton>> cache;
  auto& slot = cache[set];
  if (!slot) {
    const AtomSet& s = ATOM_SETS[set];
    slot = std::make_unique<Automaton>(
        build(make_atoms(s.count, s.min_len, s.max_len, s.mix, 7 + static_cast<unsigned>(set))));
  }
  return *slot;
}

const Bytes& random_bytes() {
  static const Bytes data = [] {
    Bytes d(HAYSTACK_SIZE);
    std::mt19937_64 rng(42);
    // The bound keeps the 8-byte copy inside the buffer.
    for (std::size_t i = 0; i + 8 <= d.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(d.data() + i, &v, 8);
    }
    return d;
  }();
  return data;
}

const Bytes& english_text() {
  static const Bytes data = [] {
    static const char* const words[] = {
        "the",   "of",    "and",     "to",      "in",    "is",     "was",   "that",    "for",
        "it",    "with",  "as",      "his",     "on",    "be",     "at",    "by",      "this",
        "had",   "not",   "are",     "but",     "from",  "or",     "have",  "an",      "they",
        "which", "one",   "you",     "were",    "her",   "all",    "she",   "there",   "would",
        "their", "we",    "him",     "been",    "has",   "when",   "who",   "will",    "more",
        "no",    "if",    "out",     "so",      "said",  "what",   "up",    "its",     "about",
        "into",  "than",  "them",    "can",     "only",  "other",  "new",   "some",    "could",
        "time",  "these", "two",     "may",     "then",  "do",     "first", "any",     "my",
        "now",   "such",  "like",    "our",     "over",  "man",    "me",    "even",    "most",
        "made",  "after", "also",    "did",     "many",  "before", "must",  "through", "back",
        "years", "where", "much",    "your",    "way",   "well",   "down",  "should",  "because",
        "each",  "just",  "those",   "people",  "Mr",    "how",    "too",   "little",  "state",
        "good",  "very",  "make",    "world",   "still", "own",    "see",   "men",     "work",
        "long",  "get",   "here",    "between", "both",  "life",   "being", "under",   "never",
        "day",   "same",  "another", "know",    "while", "last",   "might", "us",      "great",
        "old",   "year",  "off",     "come",    "since", "against"};
    constexpr std::size_t n_words = sizeof(words) / sizeof(words[0]);
    std::mt19937_64 rng(43);
    Bytes d;
    // The loop below can overshoot by a word and two punctuation bytes, and the spare 64 bytes
    // absorb that without a reallocation.
    d.reserve(HAYSTACK_SIZE + 64);
    std::size_t sentence = 0;
    while (d.size() < HAYSTACK_SIZE) {
      std::string w = words[rng() % n_words];
      // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
      // first.
      if (sentence == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      d.insert(d.end(), w.begin(), w.end());
      // The limit is drawn again after each word. It lies between 6 and 17, so a sentence has at
      // least 7 words and at most 18.
      if (++sentence > 6 + rng() % 12) {
        d.push_back('.');
        d.push_back(rng() % 5 == 0 ? '\n' : ' ');
        sentence = 0;
      } else {
        d.push_back(rng() % 15 == 0 ? ',' : ' ');
        if (d.back() == ',') d.push_back(' ');
      }
    }
    // Cuts off the overshoot, so this haystack has exactly the same length as the others.
    d.resize(HAYSTACK_SIZE);
    return d;
  }();
  return data;
}

// The largest ELF executable in /usr/bin, repeated up to 64 MiB.
const Bytes& elf_binary() {
  static const Bytes data = [] {
    namespace fs = std::filesystem;
    fs::path best;
    std::uintmax_t best_size = 0;
    std::error_code ec;
    // If the directory can't be opened, ec takes the error and the loop body never runs, which
    // leads to the fallback below.
    for (const auto& e : fs::directory_iterator("/usr/bin", ec)) {
      std::error_code ec2;
      // is_regular_file follows links, so links need their own test to be left out.
      if (!e.is_regular_file(ec2) || e.is_symlink(ec2)) continue;
      const auto size = e.file_size(ec2);
      // Checked before opening, so files that can't win cost no read. Files above 64 MiB are
      // passed over, which means the chosen one fits whole. On a tie the first one found stays.
      if (ec2 || size <= best_size || size > HAYSTACK_SIZE) continue;
      std::ifstream in(e.path(), std::ios::binary);
      char magic[4] = {};
      // The literal is split because a hex escape takes in all hex digits that follow, and the E
      // of ELF is one.
      if (in.read(magic, 4) && std::memcmp(magic,
                                           "\x7f"
                                           "ELF",
                                           4) == 0) {
        // Updated only after the magic matched, so a large script can't raise the bar for smaller
        // executables.
        best = e.path();
        best_size = size;
      }
    }
    Bytes file;
    if (!best.empty()) {
      std::ifstream in(best, std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Covers a missing or unreadable executable. It also keeps the loop below finite, as an empty
    // file would never make the buffer grow.
    if (file.empty()) file = random_bytes();
    Bytes d;
    d.reserve(HAYSTACK_SIZE);
    // Appends whole copies and cuts the last one to fit: a 24 MiB file goes in as 24, 24 and 16
    // MiB.
    while (d.size() < HAYSTACK_SIZE)
      d.insert(d.end(), file.begin(),
               file.begin() +
                   static_cast<std::ptrdiff_t>(std::min(file.size(), HAYSTACK_SIZE - d.size())));
    return d;
  }();
  return data;
}

// The numbering must match HAYSTACK_NAMES, which supplies the labels for the same index. Only the
// requested haystack is generated.
const Bytes& haystack(std::int64_t which) {
  switch (which) {
    case 0:
      return random_bytes();
    case 1:
      return english_text();
    default:
      return elf_binary();
  }
}
const char* const HAYSTACK_NAMES[] = {"random", "english", "elf"};

// states_per_node compares the states in the image with the nodes the builder counted: 1.5 means
// half as many states again as nodes.
void set_counters(benchmark::State& state, const Automaton& a) {
  state.counters["atoms"] = static_cast<double>(a.image.n_atoms);
  state.counters["nodes"] = static_cast<double>(a.nodes);
  state.counters["states"] = static_cast<double>(a.image.n_states);
  state.counters["states_per_node"] =
      static_cast<double>(a.image.n_states) / static_cast<double>(a.nodes);
}

// Atoms are made before the timed loop. It calls build() directly, because the cache in
// automaton() would leave nothing to measure after the first pass.
void BM_Build(benchmark::State& state) {
  const AtomSet& s = ATOM_SETS[state.range(0)];
  const auto atoms =
      make_atoms(s.count, s.min_len, s.max_len, s.mix, 7 + static_cast<unsigned>(state.range(0)));
  Automaton last;
  for (auto _ : state) {
    last = build(atoms);
    benchmark::DoNotOptimize(last.image.automaton.data());
  }
  set_counters(state, last);
  state.counters["image_MiB"] =
      static_cast<double>(last.image.automaton.size()) / (1024.0 * 1024.0);
}

// Times only the making and destroying of the scanner; the automaton comes ready from the cache.
void BM_ScannerSetup(benchmark::State& state) {
  const Automaton& a = automaton(static_cast<std::size_t>(state.range(0)));
  const AcView view = a.view();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    AcScanner scanner(view);
    bytes = scanner.table_bytes();
    benchmark::DoNotOptimize(&scanner);
  }
  state.counters["table_KiB"] = static_cast<double>(bytes) / 1024.0;
  set_counters(state, a);
}

// Both variants use the same automaton, haystack and callback, so their difference is the scan
// itself. The scanner is constructed in both, but outside the timed loop.
template <bool Accelerated>
void BM_Scan(benchmark::State& state) {
  const Automaton& a = automaton(static_cast<std::size_t>(state.range(0)));
  const Bytes& hay = haystack(state.range(1));
  state.SetLabel(HAYSTACK_NAMES[state.range(1)]);
  const AcView view = a.view();
  const AcScanner scanner(view);
  std::uint64_t hits = 0;
  auto count = [&](std::uint64_t, std::uint32_t) {
    ++hits;
    return true;
  };
  for (auto _ : state) {
    // Reset per pass, so the counter reports the hits of one scan rather than a sum that grows
    // with the iteration count.
    hits = 0;
    if constexpr (Accelerated)
      scanner.scan(hay, count);
    else
      view.scan(hay, count);
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hay.size()));
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["states"] = static_cast<double>(a.image.n_states);
}

// The accelerated scan with a forced layout and table budget: arguments (atom set, haystack,
// layout: 1 wide / 2 narrow, table budget in KiB). For choosing the layout and the budgets.
void BM_ScanLayout(benchmark::State& state) {
  const Automaton& a = automaton(static_cast<std::size_t>(state.range(0)));
  const Bytes& hay = haystack(state.range(1));
  // Any value other than 1 selects Narrow; layout_args passes 1 and 2.
  const auto layout = state.range(2) == 1 ? RowLayout::Wide : RowLayout::Narrow;
  const AcView view = a.view();
  // The argument is in KiB and the constructor gets bytes: 2048 becomes 2,097,152.
  const AcScanner scanner(view, static_cast<std::uint64_t>(state.range(3)) * 1024, layout);
  state.SetLabel(std::string(HAYSTACK_NAMES[state.range(1)]) +
                 (layout == RowLayout::Wide ? " wide" : " narrow"));
  std::uint64_t hits = 0;
  auto count = [&](std::uint64_t, std::uint32_t) {
    ++hits;
    return true;
  };
  for (auto _ : state) {
    hits = 0;
    scanner.scan(hay, count);
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hay.size()));
  // Rows and table size are reported beside the speed to show what the scanner built within the
  // given budget.
  state.counters["rows"] = scanner.dense_states();
  state.counters["table_KiB"] = static_cast<double>(scanner.table_bytes()) / 1024.0;
}

// 4 sets, 3 haystacks, 2 layouts and 6 budgets make 144 runs. Atom set 4 is left to the build and
// setup benchmarks.
void layout_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t set = 0; set < 4; ++set)
    for (std::int64_t hay = 0; hay < 3; ++hay)
      for (std::int64_t layout = 1; layout <= 2; ++layout)
        for (std::int64_t mib : {1, 2, 4, 8, 16, 32}) b->Args({set, hay, layout, mib * 1024});
}

void scan_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t set = 0; set < 4; ++set)
    for (std::int64_t hay = 0; hay < 3; ++hay) b->Args({set, hay});
}

// DenseRange includes both ends, so this runs the five entries of ATOM_SETS. A new entry needs the
// bound raised here and on the next line.
BENCHMARK(BM_Build)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScannerSetup)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
// The plain and the accelerated scan get the same 12 pairs, so their results can be compared row
// by row.
BENCHMARK_TEMPLATE(BM_Scan, false)->Apply(scan_args)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Scan, true)->Apply(scan_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLayout)->Apply(layout_args)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
