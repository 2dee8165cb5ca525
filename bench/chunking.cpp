// Cutting a 64 MiB database into chunks with their hash texts and leaf digests, against
// one plain SHA-256 pass over the same bytes in the same run: the chunker should keep at
// least 60 % of the plain pass's throughput. Also the whole manifest build (chunks,
// leaves, Merkle root and the database's own SHA-256), which a publication adds to.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavex/bytes.hpp"
#include "kavex/manifest.hpp"

namespace {

constexpr std::size_t DATABASE_BYTES = std::size_t{64} << 20;
constexpr std::uint64_t CHUNK_SIZE = 1048576;  // the publisher's default request

const kavex::Bytes& database() {
  static const kavex::Bytes bytes = [] {
    kavex::Bytes b(DATABASE_BYTES);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
      const std::uint64_t v = rng();
      for (std::size_t k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return b;
  }();
  return bytes;
}

void BM_PlainSha256(benchmark::State& state) {
  const kavex::Bytes& db = database();
  for (auto _ : state) benchmark::DoNotOptimize(*kavex::sha256(db));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * db.size()));
}
BENCHMARK(BM_PlainSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitChunksAndLeaves(benchmark::State& state) {
  const kavex::Bytes& db = database();
  for (auto _ : state) {
    std::vector<kavex::Sha256Digest> leaves;
    benchmark::DoNotOptimize(kavex::manifest::split_chunks(db, CHUNK_SIZE, leaves));
    benchmark::DoNotOptimize(leaves);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * db.size()));
}
BENCHMARK(BM_SplitChunksAndLeaves)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManifestBuild(benchmark::State& state) {
  const kavex::Bytes& db = database();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kavex::manifest::Manifest::build(db, 1, 1, 0, 86400, CHUNK_SIZE));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * db.size()));
}
BENCHMARK(BM_ManifestBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
