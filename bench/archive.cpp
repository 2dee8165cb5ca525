// ZIP extraction speed: a ZIP of 1,000 small deflated members (members per second) and a
// ZIP of one 100 MiB deflated member (output MB/s), against zlib's own inflate over the
// same compressed stream as the yardstick for the decoding path.
#include "kavex/archive.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "kavex/filetype.hpp"
#include "kavex/testkit.hpp"

namespace {

using kavex::Bytes;

// The member's stream as testkit::build_zip writes it (same level and parameters), for the
// zlib yardstick.
Bytes raw_deflate(const Bytes& in) {
  z_stream z{};
  deflateInit2(&z, kavex::testkit::ZIP_DEFLATE_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text-like content that compresses about 3:1, from a fixed seed.
Bytes content(std::size_t n, std::uint32_t seed) {
  static const char* words[] = {"scanner ",   "archive ", "member ", "budget ", "deflate ",
                                "signature ", "kavex ",   "buffer ", "\n",      "0x4034b50 "};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const char* w = words[rng() % 10];
    while (*w != '\0' && out.size() < n) out.push_back(static_cast<std::uint8_t>(*w++));
  }
  return out;
}

struct Built {
  Bytes zip;
  Bytes stream;  // the first member's compressed bytes
  std::size_t plain_size = 0;
  std::uint64_t total_plain = 0;
};

Built build_zip(std::size_t members, std::size_t member_size) {
  Built b;
  std::vector<std::string> names;
  std::vector<Bytes> plains;
  for (std::size_t i = 0; i < members; ++i) {
    plains.push_back(content(member_size, static_cast<std::uint32_t>(i)));
    names.push_back("m" + std::to_string(i) + ".txt");
    b.total_plain += plains.back().size();
  }
  b.stream = raw_deflate(plains.front());
  b.plain_size = plains.front().size();
  std::vector<kavex::testkit::ZipSampleEntry> entries;
  for (std::size_t i = 0; i < members; ++i) entries.push_back({names[i], plains[i], true});
  b.zip = *kavex::testkit::build_zip(entries);
  return b;
}

const Built& small_members() {
  static const Built b = build_zip(1000, 2048);
  return b;
}
const Built& one_large() {
  static const Built b = build_zip(1, 100u << 20);
  return b;
}

void extract(benchmark::State& state, const Built& b) {
  kavex::archive::ArchiveLimits limits;
  std::size_t members = 0;
  for (auto _ : state) {
    auto budget = kavex::archive::ArchiveBudget::start(limits);
    auto out = kavex::archive::extract_members(b.zip, kavex::FileType::Zip, limits, budget);
    members += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["members/s"] =
      benchmark::Counter(static_cast<double>(members), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(b.total_plain));
}

// zlib alone over the large member's stream, into a buffer allocated once per run the way
// a caller knowing the size would.
void zlib_inflate(benchmark::State& state, const Built& b) {
  for (auto _ : state) {
    Bytes out(b.plain_size);
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(b.stream.data());
    z.avail_in = static_cast<uInt>(b.stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(b.plain_size));
}

void BM_ZipThousandSmallMembers(benchmark::State& s) { extract(s, small_members()); }
void BM_ZipOneLargeMember(benchmark::State& s) { extract(s, one_large()); }
void BM_ZlibInflateLargeMember(benchmark::State& s) { zlib_inflate(s, one_large()); }

BENCHMARK(BM_ZipThousandSmallMembers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipOneLargeMember)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflateLargeMember)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
