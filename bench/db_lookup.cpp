// Hash-list look-ups through the malware SHA-256 list of a 1,000,000-entry image: misses
// (keys not listed, mostly answered by the sieve) and hits (sieve, interpolated search
// and the size check). Also the parse of a 100 MB image, which must not depend on its
// size.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavex/db.hpp"

namespace {

using kavex::Bytes;
using kavex::Sha256Digest;
using kavex::db::SectionKind;

constexpr std::size_t ENTRIES = 1'000'000;
constexpr std::size_t PROBE_KEYS = 1 << 16;

// Takes one generator step per byte and keeps its low eight bits.
Sha256Digest random_digest(std::mt19937_64& rng) {
  Sha256Digest d{};
  for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  return d;
}

// The image and two sets of probe keys: digests taken from its entries, and fresh random ones.
struct Fixture {
  Bytes image;
  std::vector<Sha256Digest> listed;
  std::vector<Sha256Digest> unlisted;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    std::mt19937_64 rng(7);
    std::vector<kavex::db::SizedHashEntry> entries;
    entries.reserve(ENTRIES);
    for (std::size_t i = 0; i < ENTRIES; ++i) {
      // Every fourth entry has size 4096, the size run_lookups asks for; the others have 0.
      entries.push_back({random_digest(rng), i % 4 == 0 ? 4096u : 0u, 1});
      // The step is 1,000,000 / 65,536 + 1 = 16, which gives 62,500 keys. As 16 is a multiple of
      // 4, each key taken here belongs to an entry of size 4096. The digest must be copied now,
      // before the entries are moved into the writer.
      if (i % (ENTRIES / PROBE_KEYS + 1) == 0) out.listed.push_back(entries.back().digest);
    }
    kavex::db::DbWriter w(0, 1);
    w.add_hash_list_sized(SectionKind::BadSha256, SectionKind::BadSha256Sieve,
                          SectionKind::BadSha256Sizes, std::move(entries));
    out.image = *std::move(w).finish();
    // With 256 random bits, a match with a listed digest is practically impossible.
    for (std::size_t i = 0; i < PROBE_KEYS; ++i) out.unlisted.push_back(random_digest(rng));
    std::shuffle(out.listed.begin(), out.listed.end(), rng);
    return out;
  }();
  return f;
}

// Parses once outside the timed loop. The keys must not be empty, since the index wraps by their
// count.
void run_lookups(benchmark::State& state, const std::vector<Sha256Digest>& keys,
                 kavex::ByteView image) {
  const auto db = kavex::db::Database::parse(image);
  if (!db) {
    state.SkipWithError("parse failed");
    return;
  }
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto hit = db->lookup_hash_sized(SectionKind::BadSha256, SectionKind::BadSha256Sieve,
                                           SectionKind::BadSha256Sizes, keys[i], 4096);
    found += hit.has_value() ? 1 : 0;
    benchmark::DoNotOptimize(hit);
    i = (i + 1) % keys.size();
  }
  // Summed over all iterations, so in the hit benchmark it should equal the iteration count.
  state.counters["found"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations());
}

void BM_LookupMiss(benchmark::State& state) {
  run_lookups(state, fixture().unlisted, fixture().image);
}
void BM_LookupHit(benchmark::State& state) {
  run_lookups(state, fixture().listed, fixture().image);
}
// One section of 104,857,600 equal bytes supplies the bulk. Building the image is not timed.
void BM_Parse100MB(benchmark::State& state) {
  kavex::db::DbWriter w(0, 1);
  w.put(SectionKind::PatternBytes, Bytes(100u << 20, 0x5A));
  // The braces make a buffer holding one zero byte, not an empty one.
  w.put(SectionKind::Names, Bytes{0});
  const Bytes image = *std::move(w).finish();
  for (auto _ : state) {
    auto db = kavex::db::Database::parse(image);
    benchmark::DoNotOptimize(db);
  }
}

BENCHMARK(BM_LookupMiss);
BENCHMARK(BM_LookupHit);
BENCHMARK(BM_Parse100MB);

}  // namespace

BENCHMARK_MAIN();
