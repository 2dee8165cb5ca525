// Reading hash lists as `db build` does: 200,000 lines (100,000 SHA-256 and 100,000 MD5
// digests with names) through the UTF-8 check of the file, the plain-list readers and the
// ClamAV-line reader ("hash:size:name"). Rates are in lines per second; the goal is at
// least 5 million lines/s for the whole read.

#include "kavex/hashlist.hpp"

#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "kavex/bytes.hpp"

#include "db_commands.hpp"

namespace {

constexpr int LINES = 100'000;  // of each digest kind

std::string hex_of(std::mt19937_64& rng, int bytes) {
  kavex::Bytes b(static_cast<std::size_t>(bytes));
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return kavex::to_hex(b);
}

struct Lists {
  std::string sha256;
  std::string md5;
  std::string clamav;
};

const Lists& lists() {
  static const Lists l = [] {
    Lists out;
    std::mt19937_64 rng(5);
    for (int i = 0; i < LINES; ++i) {
      out.sha256 += hex_of(rng, 32) + " Feed.Sha." + std::to_string(i) + "\n";
      out.md5 += hex_of(rng, 16) + " Feed.Md5." + std::to_string(i) + "\n";
      out.clamav += hex_of(rng, 16) + ":" + std::to_string(rng() % 1'000'000) + ":Feed.Md5." +
                    std::to_string(i) + "\n";
      out.clamav += hex_of(rng, 32) + ":" + std::to_string(rng() % 1'000'000) + ":Feed.Sha." +
                    std::to_string(i) + "\n";
    }
    return out;
  }();
  return l;
}

void BM_PlainLists(benchmark::State& state) {
  const Lists& l = lists();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kavex::is_valid_utf8(l.sha256));
    benchmark::DoNotOptimize(kavex::is_valid_utf8(l.md5));
    auto sha = kavex::compile::read_sha256_list(l.sha256, "Default");
    auto md5 = kavex::compile::read_md5_list(l.md5, "Default");
    benchmark::DoNotOptimize(sha.entries.data());
    benchmark::DoNotOptimize(md5.entries.data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * LINES);
}
BENCHMARK(BM_PlainLists)->Unit(benchmark::kMillisecond);

void BM_ClamavLines(benchmark::State& state) {
  const Lists& l = lists();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kavex::is_valid_utf8(l.clamav));
    std::vector<kavex::compile::BadMd5> md5s;
    std::vector<kavex::compile::BadHash> shas;
    benchmark::DoNotOptimize(kavex::cli::parse_clamav_hash_lines(l.clamav, md5s, shas));
  }
  state.SetItemsProcessed(state.iterations() * 2 * LINES);
}
BENCHMARK(BM_ClamavLines)->Unit(benchmark::kMillisecond);

void BM_Utf8Check(benchmark::State& state) {
  const Lists& l = lists();
  for (auto _ : state) benchmark::DoNotOptimize(kavex::is_valid_utf8(l.clamav));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(l.clamav.size()));
}
BENCHMARK(BM_Utf8Check)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
