// The scan pipeline in memory, the number users feel: MB/s of Scanner::scan_bytes over a
// mixed corpus (random data, text, ELF binaries from /usr/bin, small ZIPs), with
//   baseline   the built-in baseline rules (data/baseline.kavex), no hash lists;
//   generated  10,000 generated rules (1 to 3 strings each: plain, nocase and hex) and
//              100,000 SHA-256 and 100,000 MD5 entries.
// BM_StageShares replays the pipeline's stages one by one over the same corpus (archive
// members included) and reports the share of time each takes, in percent; the window's
// entropy is counted inside "rules", which alone asks for it. BM_WindowEntropy times that
// count by itself.
// KAVEX_BENCH_SCAN_MB sets the corpus size (default 1024).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavex/archive.hpp"
#include "kavex/compile.hpp"
#include "kavex/filetype.hpp"
#include "kavex/pe.hpp"
#include "kavex/rules.hpp"
#include "kavex/scan.hpp"
#include "kavex/testkit.hpp"

#include "heur.hpp"
#include "scan/stages.hpp"

namespace {

using namespace kavex;

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t DEFAULT_CORPUS_MB = 1024;
constexpr std::size_t GENERATED_RULES = 10'000;
constexpr std::size_t GENERATED_HASHES = 100'000;

// splitmix64: a fixed, fast stream so every run scans the same corpus.
struct Rng {
  // Each call steps the state by an odd constant and then mixes a copy of it, so equal seeds give
  // equal streams and the state passes through all 2^64 values before it repeats.
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be zero, because it is the divisor.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// One draw supplies eight bytes, lowest byte first, so the result does not depend on the machine's
// byte order. For n = 10 the second draw supplies only two bytes, which the inner bound on i + k
// ensures.
Bytes random_bytes(Rng& rng, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng.next();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k)
      out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return out;
}

// Prose-like words; CODE_WORDS adds words the sniffer takes for a script ("function ").
const char* const WORDS[] = {
    "the",     "scanner", "reads",   "every",    "file",     "and",       "matches", "its",
    "bytes",   "against", "a",       "compiled", "database", "of",        "rules",   "value",
    "return",  "error",   "warning", "message",  "user",     "path",      "system",  "library",
    "version", "release", "build",   "test",     "window",   "buffer",    "string",  "number",
    "config",  "server",  "client",  "request",  "response", "directory", "while",   "for"};
const char* const CODE_WORDS[] = {"function", "const", "int", "static", "if", "else", "struct"};

// Text of n bytes; every other file is code-like and typed as a script.
Bytes text_bytes(Rng& rng, std::size_t n) {
  // One draw settles the whole text: on 0, about a quarter of its words come from CODE_WORDS.
  const bool code = rng.below(2) == 0;
  Bytes out;
  // The loop can overshoot n by at most nine bytes (a nine-letter word and its separator added at
  // n - 1), so the spare 32 avoid a reallocation.
  out.reserve(n + 32);
  std::size_t line = 0;
  while (out.size() < n) {
    const char* w = code && rng.below(4) == 0 ? CODE_WORDS[rng.below(std::size(CODE_WORDS))]
                                              : WORDS[rng.below(std::size(WORDS))];
    for (const char* p = w; *p != 0; ++p) out.push_back(static_cast<std::uint8_t>(*p));
    line += std::char_traits<char>::length(w) + 1;
    // The count includes the separator, so a line breaks after the word that takes it past 72: at
    // 70, "the" makes 74 and a newline follows.
    if (line > 72) {
      out.push_back('\n');
      line = 0;
    } else {
      out.push_back(' ');
    }
  }
  // Cuts the overshoot to give exactly n bytes, if need be in the middle of a word.
  out.resize(n);
  return out;
}

// Collects whole binaries until at least `want` bytes are gathered. The last one may exceed the
// target, and a directory with too few suitable files yields less.
std::vector<Bytes> elf_files(std::uint64_t want) {
  std::vector<Bytes> out;
  std::uint64_t got = 0;
  std::error_code ec;
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator("/usr/bin", ec)) {
    // is_regular_file follows links, so the separate link test is what keeps a binary from being
    // counted again under each of its aliases.
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) paths.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes the choice repeatable as long as the directory
  // stays the same.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    if (got >= want) break;
    std::ifstream in(p, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size test comes first so that the two index reads are in range; a file that could not be
    // read is empty and is skipped here as well.
    if (data.size() < 4 || data.size() > 64 * MIB || data[0] != 0x7F || data[1] != 'E') continue;
    got += data.size();
    out.push_back(std::move(data));
  }
  return out;
}

struct Corpus {
  std::vector<Bytes> files;
  std::uint64_t bytes = 0;
};

const Corpus& corpus() {
  // Built on first use and then shared by the benchmarks, which fetch it before their timed loops.
  static const Corpus c = [] {
    std::uint64_t total = DEFAULT_CORPUS_MB * MIB;
    if (const char* env = std::getenv("KAVEX_BENCH_SCAN_MB"))
      total = std::strtoull(env, nullptr, 10) * MIB;
    Corpus out;
    Rng rng{42};
    // Random data and text get 25% each and ZIPs 15%, which leaves 35% for ELF files: of 1024 MiB
    // that is 256, 256, 153.6 and 358.4.
    std::uint64_t random_left = total / 4, text_left = total / 4, zip_left = total * 15 / 100;
    for (Bytes& elf : elf_files(total - random_left - text_left - zip_left)) {
      out.files.push_back(std::move(elf));
    }
    while (random_left > 0) {
      // Taking the minimum makes the last file exactly the remainder, so the unsigned counter
      // lands on zero and cannot wrap.
      const std::size_t n = std::min<std::uint64_t>(random_left, 16 * 1024 + rng.below(2 * MIB));
      out.files.push_back(random_bytes(rng, n));
      random_left -= n;
    }
    while (text_left > 0) {
      const std::size_t n = std::min<std::uint64_t>(text_left, 1024 + rng.below(256 * 1024));
      out.files.push_back(text_bytes(rng, n));
      text_left -= n;
    }
    while (zip_left > 0) {
      std::vector<std::string> names;
      std::vector<Bytes> contents;
      const std::uint64_t count = 4 + rng.below(7);
      for (std::uint64_t m = 0; m < count; ++m) {
        const std::size_t n = 1024 + rng.below(64 * 1024);
        names.push_back("member" + std::to_string(m) + ".txt");
        // Members 2, 5 and 8 are random and the others text, so an archive of seven holds two
        // random members.
        contents.push_back(m % 3 == 2 ? random_bytes(rng, n) : text_bytes(rng, n));
      }
      // Filled only once names and contents have stopped growing, so no reallocation moves their
      // elements while the entries are in use.
      std::vector<testkit::ZipSampleEntry> members;
      for (std::size_t m = 0; m < names.size(); ++m)
        members.push_back({names[m], contents[m], true});
      Bytes zip = *testkit::build_zip(members);
      // The finished archive's size is what counts against the share, not the size of its
      // contents. The last archive is not trimmed, so the subtraction is capped to keep the
      // counter from wrapping below zero.
      zip_left -= std::min<std::uint64_t>(zip_left, zip.size());
      out.files.push_back(std::move(zip));
    }
    // Interleave the kinds as a directory walk would meet them.
    for (std::size_t i = out.files.size(); i > 1; --i) {
      // A Fisher-Yates shuffle: position i - 1 swaps with a random index from 0 to i - 1. It draws
      // from the same seeded stream, so a given set of files gets the same order in each run.
      std::swap(out.files[i - 1], out.files[rng.below(i)]);
    }
    // Summed from the real sizes, because the ELF and ZIP shares can miss their targets and the
    // throughput figures depend on this total.
    for (const Bytes& f : out.files) out.bytes += f.size();
    return out;
  }();
  return c;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string random_word(Rng& rng, std::size_t len) {
  // Holds no quote or backslash, so the words can go between quotes in rule source without
  // escaping.
  static constexpr std::string_view ALPHABET =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::string s;
  for (std::size_t i = 0; i < len; ++i) s += ALPHABET[rng.below(ALPHABET.size())];
  return s;
}

std::string hex_string(Rng& rng) {
  std::string s = "{";
  char buf[4];
  for (int i = 0; i < 12; ++i) {
    // The two wildcards split the twelve positions into fixed runs of six and four bytes.
    if (i == 6 || i == 7) {
      s += " ??";
      continue;
    }
    // The buffer holds exactly a space, two hex digits and the terminator.
    std::snprintf(buf, sizeof buf, " %02X", static_cast<unsigned>(rng.below(256)));
    s += buf;
  }
  return s + " }";
}

std::string generated_rules() {
  // The fixed seed makes each call return the same text, so the benchmarks that use it compile the
  // same generated rules.
  Rng rng{7};
  std::string src;
  for (std::size_t r = 0; r < GENERATED_RULES; ++r) {
    src += "rule Gen.R" + std::to_string(r) +
           " {\n  meta:\n    confidence = " + (r % 4 == 0 ? "high" : "low") + "\n  strings:\n";
    const std::uint64_t strings = 1 + rng.below(3);
    for (std::uint64_t k = 0; k < strings; ++k) {
      // 0 gives a hex string, 1 a nocase word, and 2 or 3 a plain word, so about half of the
      // strings are plain. Words are 8 to 19 characters long.
      const std::uint64_t kind = rng.below(4);
      src += "    $s" + std::to_string(k) + " = ";
      if (kind == 0)
        src += hex_string(rng);
      else
        src += "\"" + random_word(rng, 8 + rng.below(12)) + "\"" + (kind == 1 ? " nocase" : "");
      src += "\n";
    }
    src += "  condition:\n    any of them\n}\n";
  }
  return src;
}

struct BenchDb {
  Bytes image;
  std::optional<db::Database> db;
};

// Any failure aborts the whole run, since without a database there is nothing to measure.
std::unique_ptr<BenchDb> make_db(compile::CompileInput input) {
  auto out = compile::compile(std::move(input));
  if (!out) {
    std::fprintf(stderr, "compile failed: %s\n", out.error().to_string().c_str());
    std::abort();
  }
  auto b = std::make_unique<BenchDb>();
  // The image reaches its final place before it is parsed. Both then sit behind a unique_ptr,
  // whose moves leave them where they are, so any view the database holds into the bytes stays
  // valid.
  b->image = std::move(out->bytes);
  auto parsed = db::Database::parse(b->image);
  if (!parsed) std::abort();
  b->db.emplace(*parsed);
  return b;
}

compile::CompileInput input_of(const std::string& text) {
  auto parsed = rules::parse(text);
  if (!parsed) {
    std::fprintf(stderr, "rules: %s\n", parsed.error().to_string().c_str());
    std::abort();
  }
  compile::CompileInput in;
  in.rules = std::move(*parsed);
  return in;
}

// Finds the rules relative to this source file: two parent_path steps lead from the file to the
// directory above bench. The path is the one the compiler was given, so a relative one depends on
// the working directory.
const db::Database& baseline_db() {
  static const auto b = make_db(input_of(read_text(
      std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "baseline.kavex")));
  return *b->db;
}

const db::Database& generated_db() {
  static const auto b = [] {
    compile::CompileInput in = input_of(generated_rules());
    Rng rng{99};
    for (std::size_t i = 0; i < GENERATED_HASHES; ++i) {
      compile::BadHash h;
      for (auto& byte : h.sha256) byte = static_cast<std::uint8_t>(rng.next());
      // Entries with an even index carry size 0, the others a drawn size below 1 MiB.
      h.size = i % 2 == 0 ? 0 : rng.below(1 << 20);
      h.name = "Gen.Sha" + std::to_string(i);
      in.bad_hashes.push_back(std::move(h));
      compile::BadMd5 m;
      for (auto& byte : m.md5) byte = static_cast<std::uint8_t>(rng.next());
      m.name = "Gen.Md5" + std::to_string(i);
      in.bad_md5.push_back(std::move(m));
    }
    return make_db(std::move(in));
  }();
  return *b->db;
}

// Each database is compiled only when first asked for, so a filtered run that needs just one does
// not pay for the other.
const db::Database& db_of(std::int64_t which) {
  return which == 0 ? baseline_db() : generated_db();
}

void BM_ScanCorpus(benchmark::State& state) {
  const Corpus& c = corpus();
  // One scanner serves all files and iterations, so its construction stays out of the measured
  // time.
  scan::Scanner scanner(db_of(state.range(0)));
  std::uint64_t infected = 0;
  for (auto _ : state) {
    for (const Bytes& f : c.files) {
      const scan::FileReport r = scanner.scan_bytes(f, "f", verdict::Attestation::Unattested);
      infected += r.worst_verdict() != verdict::Verdict::Clean ? 1 : 0;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * state.iterations()));
  state.counters["files"] = static_cast<double>(c.files.size());
  // The count grows over all iterations, so it is divided back to one pass: 60 over 5 iterations
  // reports 12.
  state.counters["flagged"] =
      static_cast<double>(infected) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ScanCorpus)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"generated"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The stages of scan_buffer, timed one by one.
enum Stage { Sha, Md5, Automaton, SideList, Sort, Rules, Pe, Heuristics, Archive, Other, N };
// Indexed by Stage, so the order must match the enum; N, the last enumerator, is the number of
// stages.
const char* const STAGE_NAMES[N] = {"sha256", "md5", "automaton",  "side_list", "sort",
                                    "rules",  "pe",  "heuristics", "archive",   "other"};

// Charges the time since the previous lap, or since construction, to the named stage. Laps at 5 ms
// and 12 ms give 5 to the first stage and 7 to the second. The totals are held by reference, so
// nested calls add to the same array.
struct Timer {
  std::array<double, N>& t;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  void lap(Stage s) {
    const auto now = std::chrono::steady_clock::now();
    t[s] += std::chrono::duration<double>(now - last).count();
    last = now;
  }
};

void stages_of(const db::Database& db, scan::detail::Scratch& s, ByteView data, std::uint32_t depth,
               archive::ArchiveBudget& budget, std::array<double, N>& t) {
  Timer timer{t};
  const Sha256Digest sha = *sha256(data);
  timer.lap(Sha);
  const std::uint32_t type = filetype::sniff(data);
  // An empty file or member ends here with only its SHA-256 time counted.
  if (data.empty()) return;
  benchmark::DoNotOptimize(db.lookup_hash_sized(db::SectionKind::BadSha256,
                                                db::SectionKind::BadSha256Sieve,
                                                db::SectionKind::BadSha256Sizes, sha, data.size()));
  // Covers both the type sniffing and the hash lookup.
  timer.lap(Other);
  // Without a possible match by size there is no MD5 and no lap, and the time of this check falls
  // to the automaton stage.
  if (s.md5_may_match(data.size())) {
    benchmark::DoNotOptimize(*md5(data));
    timer.lap(Md5);
  }
  // The hashes above cover all the data, while the two matching passes see only this leading
  // window.
  const ByteView window = data.first(std::min<std::size_t>(data.size(), scan::DEFAULT_SCAN_WINDOW));
  scan::detail::automaton_pass(s, window, scan::DEFAULT_ATOM_HIT_BUDGET);
  timer.lap(Automaton);
  scan::detail::side_list_pass(s, window, scan::DEFAULT_ATOM_HIT_BUDGET);
  timer.lap(SideList);
  // Must follow both passes and precede evaluate_rules, which works from the same scratch.
  s.hits.sort_hits();
  timer.lap(Sort);
  // Stays empty for other file types; the rules and heuristics then receive a null pointer.
  const std::optional<pe::PeInfo> pe = (type & FileType::Pe) != 0 ? pe::parse(data) : std::nullopt;
  timer.lap(Pe);
  verdict::Signals signals;
  if (!s.hits.hits.empty()) {
    scan::detail::evaluate_rules(
        db, s, scan::detail::RuleInput{window, data.size(), pe ? &*pe : nullptr, type}, signals);
    timer.lap(Rules);
  }
  benchmark::DoNotOptimize(
      heur::analyze(data, window.size(), data.size(), type, pe ? &*pe : nullptr));
  timer.lap(Heuristics);
  // Corpus files start at depth 0 and each nesting level adds one, so data at the maximum depth is
  // still scanned but not unpacked.
  if ((type & scan::ARCHIVE_TYPES) != 0 && depth < archive::DEFAULT_MAX_DEPTH) {
    const archive::ArchiveLimits limits;
    std::vector<archive::Member> members = archive::extract_members(data, type, limits, budget);
    // Drops the notes so that they do not pile up from one archive to the next; the budget object
    // itself carries on into the members.
    budget.notes.clear();
    timer.lap(Archive);
    // Each member runs its own timer, and this call makes no further lap, so the members' time is
    // not counted twice. The scratch can be reused because this level has finished with its hits.
    for (const archive::Member& m : members) stages_of(db, s, m.data, depth + 1, budget, t);
  }
}

void BM_StageShares(benchmark::State& state) {
  const Corpus& c = corpus();
  const db::Database& db = db_of(state.range(0));
  scan::detail::Scratch scratch;
  scratch.prepare(db);
  std::array<double, N> t{};
  for (auto _ : state) {
    for (const Bytes& f : c.files) {
      // A fresh budget for each corpus file keeps one archive from using up the allowance of the
      // next; nested members share it.
      archive::ArchiveBudget budget = archive::ArchiveBudget::start(archive::ArchiveLimits{});
      stages_of(db, scratch, f, 0, budget, t);
    }
  }
  double total = 0;
  for (double v : t) total += v;
  // Shares are of the lapped time only, so they add up to 100: 3 s out of 12 s shows as 25.
  for (int i = 0; i < N; ++i) state.counters[STAGE_NAMES[i]] = 100.0 * t[i] / total;
  if (scratch.automaton) {
    state.counters["ac_dense_states"] = scratch.automaton->dense_states();
    state.counters["ac_accelerated"] = scratch.automaton->accelerated() ? 1 : 0;
  }
  if (const auto view = db.automaton()) state.counters["ac_states"] = view->n_states;
  state.counters["side_entries"] = static_cast<double>(scratch.side.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * state.iterations()));
}
BENCHMARK(BM_StageShares)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"generated"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WindowEntropy(benchmark::State& state) {
  Rng rng{5};
  // Generated before the loop, so only the entropy count is timed.
  const Bytes data = random_bytes(rng, 64 * MIB);
  for (auto _ : state) benchmark::DoNotOptimize(scan::detail::window_entropy_milli(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(data.size() * state.iterations()));
}
BENCHMARK(BM_WindowEntropy)->Unit(benchmark::kMillisecond);

// A file made of one atom repeated (a rule's own string, or padding a weak atom matches)
// against random bytes of the same size, through the whole pipeline: each atom records at
// most its share of hits, so the repeated file's time per MiB stays within a small factor
// of the random file's. Rows: 0 random, 1 a rule's string repeated, 2 indentation under a
// case-insensitive rule that starts with spaces, 3 zero padding under one that starts
// with zero bytes.
constexpr std::uint64_t FLOOD_MIB = 64;
void BM_OneAtomRepeated(benchmark::State& state) {
  // Compiled once for all four rows. The repeated string fits about 7.46 million times into 64
  // MiB, below the ten million that Flood.Own asks for, so that condition stays false although its
  // string fills the file.
  static const auto b = make_db(input_of(generated_rules() + R"(
rule Flood.Own { strings: $a = "floodatom" condition: #a > 10000000 }
rule Flood.Indent { strings: $a = "    Invoke-Flood" nocase condition: $a }
rule Flood.Zero { strings: $a = { 00 00 00 00 66 6C 6F 6F 64 } nocase condition: $a })"));
  Bytes data;
  Rng rng{11};
  // Appends whole pieces until the size is reached, so it can run slightly over: "floodatom" ends
  // five bytes past 64 MiB.
  const auto fill = [&](std::string_view piece) {
    while (data.size() < FLOOD_MIB * MIB) data.insert(data.end(), piece.begin(), piece.end());
  };
  switch (state.range(0)) {
    case 0:
      data = random_bytes(rng, FLOOD_MIB * MIB);
      break;
    case 1:
      fill("floodatom");
      break;
    case 2:
      // The spaces match the start of Flood.Indent's string, but an x or more spaces follow
      // instead of "Invoke", so the full string does not occur.
      fill("                x\n");
      break;
    default:
      data.assign(FLOOD_MIB * MIB, 0);
      break;
  }
  scan::Scanner scanner(*b->db);
  for (auto _ : state) {
    benchmark::DoNotOptimize(scanner.scan_bytes(data, "f", verdict::Attestation::Unattested));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(data.size() * state.iterations()));
  // The inverted rate gives seconds per MiB: a pass of 0.32 s over 64 MiB reports 0.005.
  state.counters["time_per_mib"] = benchmark::Counter(
      static_cast<double>(FLOOD_MIB),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OneAtomRepeated)
    ->DenseRange(0, 3)
    ->ArgNames({"repeated"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
