// Updates from a local folder channel. BM_UpdateOneRuleChanged compiles a database of about
// 20 MiB (rules and a large hash list), changes one string of one rule, publishes both
// versions and updates from the first to the second: its counters show the bytes that
// travel against the database's size. BM_UpdateFresh100MiB installs a 100 MiB database from
// a folder with nothing to reuse, next to BM_Sha256Twice100MiB, two plain SHA-256 passes
// over the same bytes. The update hashes every byte five times (chunk hash, leaf digest,
// whole-database hash, content hash, the read-back of the installed file) and flushes the
// new file to the disk, which on most disks costs more than all the hashing.
#include "kavex/update.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavex/compile.hpp"
#include "kavex/db.hpp"
#include "kavex/manifest.hpp"
#include "kavex/publish.hpp"
#include "kavex/rules.hpp"

namespace {

using namespace kavex;
namespace fs = std::filesystem;

constexpr std::size_t RULES = 2'000;
constexpr std::size_t HASHES = 450'000;
constexpr std::size_t CHANGED_RULE = RULES / 2;
constexpr std::size_t FRESH_BYTES = std::size_t{100} << 20;
constexpr std::uint64_t CHUNK_REQUEST = 1 << 20;
constexpr std::uint64_t NOW = 1800000000;
constexpr std::uint64_t VALIDITY = 14 * 86400;
// RFC 8032's first test key pair.
constexpr std::string_view SECRET =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view PUBLIC =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class Random {
 public:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::string word(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + next() % 26);
    return out;
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// The rule text; rule CHANGED_RULE gets `changed` as its first string.
std::string rule_source(const std::string& changed) {
  Random rnd;
  std::string text;
  for (std::size_t r = 0; r < RULES; ++r) {
    const std::string first = rnd.word(16);
    text += "rule Bench.Rule" + std::to_string(r) + " {\n strings:\n  $a = \"" +
            (r == CHANGED_RULE ? changed : first) + "\"\n  $b = \"" + rnd.word(12) +
            "\" nocase\n condition:\n  any of them\n}\n";
  }
  return text;
}

Bytes compile_db(const std::string& changed, std::uint32_t serial) {
  auto parsed = rules::parse(rule_source(changed));
  if (!parsed) return {};
  compile::CompileInput input;
  input.rules = std::move(*parsed);
  input.serial = serial;
  input.built = NOW;
  Random rnd;
  input.bad_hashes.resize(HASHES);
  for (std::size_t i = 0; i < HASHES; ++i) {
    for (std::size_t b = 0; b < input.bad_hashes[i].sha256.size(); ++b) {
      input.bad_hashes[i].sha256[b] = static_cast<std::uint8_t>(rnd.next());
    }
    input.bad_hashes[i].name = "Malware.Feed." + std::to_string(i % 1000);
  }
  auto out = compile::compile(std::move(input));
  return out ? std::move(out->bytes) : Bytes{};
}

struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("kavex-bench-update-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

manifest::PinnedKeys pinned() { return *manifest::parse_pinned_keys(PUBLIC, PUBLIC); }

void BM_UpdateOneRuleChanged(benchmark::State& state) {
  Scratch scratch;
  const Bytes v1 = compile_db("originalstringaa", 1);
  const Bytes v2 = compile_db("changedstringbbb", 2);
  if (v1.empty() || v2.empty()) {
    state.SkipWithError("compile failed");
    return;
  }
  const std::string db = (scratch.dir / "kavex.kdb").string();
  const std::string ch1 = (scratch.dir / "ch1").string();
  const std::string ch2 = (scratch.dir / "ch2").string();
  const auto chunk_request = static_cast<std::uint64_t>(state.range(0));
  if (!publish::write_layout(ch1, v1, SECRET, 1, 1, NOW, VALIDITY, chunk_request) ||
      !publish::write_layout(ch2, v2, SECRET, 2, 1, NOW, VALIDITY, chunk_request)) {
    state.SkipWithError("publish failed");
    return;
  }
  update::UpdateOutcome last;
  for (auto _ : state) {
    state.PauseTiming();
    update::OfflineDirSource first(ch1);
    if (!update::run(db, pinned(), first, NOW, true)) {
      state.SkipWithError("first install failed");
      return;
    }
    update::OfflineDirSource second(ch2);
    state.ResumeTiming();
    auto r = update::run(db, pinned(), second, NOW, false);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    last = *r;
  }
  state.counters["db_bytes"] = static_cast<double>(v2.size());
  state.counters["network_bytes"] = static_cast<double>(last.bytes_fetched);
  state.counters["network_share_pct"] =
      100.0 * static_cast<double>(last.bytes_fetched) / static_cast<double>(v2.size());
  state.counters["chunks"] = static_cast<double>(last.chunks);
  state.counters["fetched"] = static_cast<double>(last.fetched);
}
// The publisher's default chunk size, and a smaller one that sends less for a small edit.
BENCHMARK(BM_UpdateOneRuleChanged)
    ->Arg(CHUNK_REQUEST)
    ->Arg(CHUNK_REQUEST / 16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

Bytes fresh_db() {
  Random rnd;
  Bytes payload(FRESH_BYTES);
  for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) {
    const std::uint64_t v = rnd.next();
    for (std::size_t k = 0; k < 8; ++k) payload[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  db::DbWriter w(NOW, 1);
  w.put(db::SectionKind::Names, std::move(payload));
  return *std::move(w).finish();
}

void BM_UpdateFresh100MiB(benchmark::State& state) {
  Scratch scratch;
  const Bytes image = fresh_db();
  const std::string db = (scratch.dir / "kavex.kdb").string();
  const std::string ch = (scratch.dir / "ch").string();
  if (!publish::write_layout(ch, image, SECRET, 1, 1, NOW, VALIDITY, CHUNK_REQUEST)) {
    state.SkipWithError("publish failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove(db, ec);
    fs::remove(db + ".bak", ec);
    update::OfflineDirSource source(ch);
    state.ResumeTiming();
    auto r = update::run(db, pinned(), source, NOW, false);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_UpdateFresh100MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sha256Twice100MiB(benchmark::State& state) {
  const Bytes image = fresh_db();
  for (auto _ : state) {
    benchmark::DoNotOptimize(*sha256(image));
    benchmark::DoNotOptimize(*sha256(image));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_Sha256Twice100MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
