// Enumerates a volume of 100,000 files (100 folders of 1,000 files under the root, each
// with a small resident data value) from its raw master file table and reports records
// per second. The volume is built in code as an image file under the system's temporary
// directory and removed at exit; the first pass warms the cache. KAVEX_BENCH_NTFS_IMAGE
// names another volume (a block device or an image file) to enumerate instead, such as
// the mkntfs image bench/mft_enumerate.sh makes.
//
// BM_MemoryPerRecord measures the heap a whole enumeration takes at its peak, per record
// examined, on that volume and on crafted 4 MiB tables whose 16 KiB records each claim
// 512 names: the issue of a reader that keeps what records say is memory in proportion to
// the claims, and the target is that every table stays within a small constant of the
// ordinary volume's figure (about 300 bytes). Allocations are counted by replacing the
// global operator new of this program.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <new>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavex/mft.hpp"

#include "../tests/support/mft_records.hpp"

namespace {

// Heap bytes live now and at most since the last reset (usable sizes, as allocated).
std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  live_bytes += ::malloc_usable_size(p);
  peak_bytes = std::max(peak_bytes, live_bytes);
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes -= ::malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

namespace fs = std::filesystem;
namespace ts = kavex::mft::test_support;

constexpr std::uint64_t FOLDERS = 100;
constexpr std::uint64_t FILES_PER_FOLDER = 1000;
constexpr std::uint64_t FIRST_RECORD = 64;

class Image {
 public:
  Image() {
    if (const char* given = std::getenv("KAVEX_BENCH_NTFS_IMAGE")) {
      path_ = given;
      return;
    }
    std::string templ = (fs::temp_directory_path() / "kavex-bench-mft-XXXXXX").native();
    const int fd = ::mkstemp(templ.data());
    if (fd < 0) std::abort();
    ::close(fd);
    path_ = templ;
    owned_ = true;
    records_ = FIRST_RECORD + FOLDERS * (1 + FILES_PER_FOLDER);
    std::vector<std::pair<std::uint64_t, kavex::Bytes>> records;
    std::uint64_t next = FIRST_RECORD;
    for (std::uint64_t d = 0; d < FOLDERS; ++d) {
      const std::uint64_t folder = next++;
      records.emplace_back(
          folder, ts::RecordBuilder(1024, kavex::mft::RECORD_IN_USE | kavex::mft::RECORD_DIRECTORY)
                      .file_name("folder" + std::to_string(d), 5)
                      .bytes());
      for (std::uint64_t f = 0; f < FILES_PER_FOLDER; ++f) {
        records.emplace_back(next++,
                             ts::RecordBuilder()
                                 .file_name("document-" + std::to_string(f) + ".txt", folder)
                                 .resident_data(kavex::Bytes(f % 300, 'x'))
                                 .bytes());
      }
    }
    ts::VolumeLayout layout;
    layout.clusters = 8 + next / 4 + 8;
    const kavex::Bytes volume = ts::build_volume(records, layout);
    FILE* out = std::fopen(path_.c_str(), "wb");
    if (out == nullptr || std::fwrite(volume.data(), 1, volume.size(), out) != volume.size()) {
      std::abort();
    }
    std::fclose(out);
  }
  ~Image() {
    std::error_code ec;
    if (owned_) fs::remove(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Records in the built table; 0 for a volume given from outside.
  std::uint64_t records() const { return records_; }

 private:
  std::string path_;
  std::uint64_t records_ = 0;
  bool owned_ = false;
};

const Image& image() {
  static Image i;
  return i;
}

void BM_EnumerateVolume(benchmark::State& state) {
  const std::string& volume = image().path();
  std::uint64_t files = 0;
  std::uint64_t passes = 0;
  for (auto _ : state) {
    ++passes;
    kavex::Result<kavex::mft::Inventory> r =
        kavex::mft::enumerate(volume, kavex::mft::DIFF_MAX_RECORDS);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    files += r->entries.size();
    benchmark::DoNotOptimize(r->entries.data());
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
  if (image().records() != 0) {
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(passes * image().records()), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_EnumerateVolume)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);

// The crafted tables: 16 KiB clusters and records in a 4 MiB image, clusters 5 to 254 each
// holding the same record, and record 0's run list naming those 250 clusters again and
// again (as many times as fit in it), so that record numbers go far beyond the image.
enum class Claim {
  SharedValue,    // 512 attribute headers whose values all point at one name
  SameName,       // as many whole $FILE_NAME attributes as fit, all with one name
  DistinctNames,  // as many whole $FILE_NAME attributes as fit, each with its own name
};

constexpr std::uint64_t CRAFTED_RECORD = 16384;
constexpr std::uint64_t CRAFTED_CLUSTERS = 256;
constexpr std::uint64_t CRAFTED_FIRST = 5;
constexpr std::uint64_t CRAFTED_COPIES = 250;
constexpr std::uint64_t CRAFTED_RUNS = 1000;
constexpr std::uint64_t CRAFTED_NAMES = 512;

kavex::Bytes crafted_record(Claim claim) {
  ts::RecordBuilder r(CRAFTED_RECORD);
  if (claim == Claim::SharedValue) {
    kavex::Bytes header(24, 0);
    ts::set_u32(header, 0, kavex::mft::ATTR_FILE_NAME);
    ts::set_u32(header, 4, 24);
    const std::size_t value = r.attributes_end() + (CRAFTED_NAMES - 1) * 24 + 24;
    for (std::uint64_t i = 0; i + 1 < CRAFTED_NAMES; ++i) {
      ts::set_u16(header, 20, static_cast<std::uint16_t>(value - r.attributes_end()));
      r.raw(header);
    }
    r.file_name("x", 5);
    return r.bytes();
  }
  // Whole attributes of 96 bytes each, as many as fit before the end marker.
  for (std::uint64_t i = 0; r.attributes_end() + 96 + 8 <= CRAFTED_RECORD; ++i) {
    r.file_name(claim == Claim::SameName ? std::string("x") : "n" + std::to_string(i % 1000), 5);
  }
  return r.bytes();
}

// Writes `volume` to a new file in the temporary folder named after `pattern` (ending in
// XXXXXX) and gives its path; any failure ends the benchmark.
std::string write_temp_volume(const kavex::Bytes& volume, const char* pattern) {
  std::string templ = (fs::temp_directory_path() / pattern).native();
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) std::abort();
  ::close(fd);
  FILE* out = std::fopen(templ.c_str(), "wb");
  if (out == nullptr || std::fwrite(volume.data(), 1, volume.size(), out) != volume.size()) {
    std::abort();
  }
  std::fclose(out);
  return templ;
}

// Writes the crafted image for `claim` to a temporary file; its path.
std::string crafted_image(Claim claim) {
  ts::VolumeLayout layout;
  layout.sectors_per_cluster = 32;
  layout.record_size = CRAFTED_RECORD;
  layout.clusters = CRAFTED_CLUSTERS;
  kavex::Bytes volume = ts::build_volume({}, layout);
  const kavex::Bytes rec = crafted_record(claim);
  for (std::uint64_t c = 0; c < CRAFTED_COPIES; ++c) {
    std::copy(rec.begin(), rec.end(),
              volume.begin() + static_cast<std::ptrdiff_t>((CRAFTED_FIRST + c) * CRAFTED_RECORD));
  }
  std::vector<kavex::mft::DataRun> runs = {{4, 1}};
  for (std::uint64_t i = 0; i < CRAFTED_RUNS; ++i) runs.push_back({CRAFTED_FIRST, CRAFTED_COPIES});
  const kavex::Bytes record0 = ts::RecordBuilder(CRAFTED_RECORD)
                                   .file_name("$MFT", 5)
                                   .nonresident_data(runs, CRAFTED_RECORD * CRAFTED_COPIES)
                                   .bytes();
  std::copy(record0.begin(), record0.end(), volume.begin() + 4 * CRAFTED_RECORD);
  return write_temp_volume(volume, "kavex-bench-crafted-XXXXXX");
}

// Peak heap bytes of one enumeration per record examined, for the ordinary volume (range 0)
// or a crafted table (1 + Claim), with the record bound of the second argument.
void BM_MemoryPerRecord(benchmark::State& state) {
  const auto which = state.range(0);
  const auto max_records = static_cast<std::uint64_t>(state.range(1));
  std::string path;
  std::uint64_t records = 0;
  if (which == 0) {
    path = image().path();
    records = std::min(image().records(), max_records);
    if (records == 0) {
      state.SkipWithError("an image given from outside has no known record count");
      return;
    }
  } else {
    path = crafted_image(static_cast<Claim>(which - 1));
    records = max_records;
  }
  double peak = 0;
  std::string outcome;
  for (auto _ : state) {
    const std::size_t before = live_bytes;
    peak_bytes = live_bytes;
    kavex::Result<kavex::mft::Inventory> r = kavex::mft::enumerate(path, max_records);
    peak = static_cast<double>(peak_bytes - before);
    outcome = r ? std::to_string(r->entries.size()) + " files"
                : "refused: " + r.error().to_string().substr(0, 40);
  }
  if (which != 0) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  // A refused table stops early; its figure per record is then over fewer records than
  // the bound, and the peak itself is what the name budget holds down.
  state.counters["bytes/record"] = peak / static_cast<double>(records);
  state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
  state.SetLabel(outcome);
}
BENCHMARK(BM_MemoryPerRecord)
    ->ArgNames({"table", "max_records"})
    ->Args({0, 200000})
    ->Args({1, 51200})
    ->Args({1, 200000})
    ->Args({2, 51200})
    ->Args({2, 200000})
    ->Args({3, 51200})
    ->Args({3, 200000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Crafted tables of 1 MiB records on 4 KiB clusters, in images of range(0) MiB, whose
// record 0 claims a 4 TiB table. RepeatedRuns: after its own MiB, about 260,000 runs
// over the same 16 MiB (the walk is cut at the first repeat). DistinctRuns: one run per MiB
// of the volume, in reverse order, each MiB a valid record (the walk reads the whole
// volume once). The target is time linear in the image's size, well under 2 s of CPU per
// 64 MiB, and memory that follows the bytes read.
enum class Runs { Repeated, Distinct };

constexpr std::uint64_t BIG_RECORD = std::uint64_t{1} << 20;
constexpr std::uint64_t SMALL_CLUSTER = 4096;
constexpr std::uint64_t CLAIMED_TABLE = std::uint64_t{1} << 42;

// A record of RecordBuilder with its update sequence undone and cut to the number itself:
// an array for every 512 bytes of a 1 MiB record would cover its own first sector's end.
kavex::Bytes without_fixups(kavex::Bytes b) {
  const std::size_t count = static_cast<std::size_t>(b[6] | (b[7] << 8));
  for (std::size_t i = count; i-- > 1;) {
    const std::size_t h = i * 512;
    if (h > b.size()) continue;
    b[h - 2] = b[48 + 2 * i];
    b[h - 1] = b[48 + 2 * i + 1];
  }
  ts::set_u16(b, 6, 1);
  return b;
}

std::string runs_image(Runs kind, std::uint64_t mib) {
  ts::VolumeLayout layout;
  layout.record_size = BIG_RECORD;
  layout.clusters = mib * BIG_RECORD / SMALL_CLUSTER;
  kavex::Bytes volume = ts::build_volume({}, layout);
  const std::uint64_t per_record = BIG_RECORD / SMALL_CLUSTER;
  const std::uint64_t first = layout.mft_lcn;
  std::vector<kavex::mft::DataRun> runs = {{first, per_record}};
  const kavex::Bytes file = without_fixups(ts::RecordBuilder(BIG_RECORD).file_name("f", 5).bytes());
  if (kind == Runs::Repeated) {
    for (std::uint64_t i = 0; i < 260000; ++i)
      runs.push_back({first + per_record, 16 * per_record});
  } else {
    const std::uint64_t records = (layout.clusters - first) / per_record;
    for (std::uint64_t k = records; k-- > 1;) runs.push_back({first + k * per_record, per_record});
  }
  for (std::uint64_t lcn = first + per_record; lcn + per_record <= layout.clusters;
       lcn += per_record) {
    std::copy(file.begin(), file.end(),
              volume.begin() + static_cast<std::ptrdiff_t>(lcn * SMALL_CLUSTER));
  }
  ts::RecordBuilder r(BIG_RECORD);
  r.file_name("$MFT", 5).nonresident_pairs(ts::encode_runs(runs), CLAIMED_TABLE);
  const kavex::Bytes record0 = without_fixups(r.bytes());
  std::copy(record0.begin(), record0.end(),
            volume.begin() + static_cast<std::ptrdiff_t>(first * SMALL_CLUSTER));
  return write_temp_volume(volume, "kavex-bench-runs-XXXXXX");
}

void BM_CraftedRunLists(benchmark::State& state) {
  const auto kind = static_cast<Runs>(state.range(0));
  const auto mib = static_cast<std::uint64_t>(state.range(1));
  const std::string path = runs_image(kind, mib);
  double peak = 0;
  std::string outcome;
  for (auto _ : state) {
    const std::size_t before = live_bytes;
    peak_bytes = live_bytes;
    kavex::Result<kavex::mft::Listing> r =
        kavex::mft::enumerate_listing(path, kavex::mft::LIST_MAX_RECORDS);
    peak = static_cast<double>(peak_bytes - before);
    outcome =
        r ? std::to_string(r->size()) + " files, " + std::to_string(r->notes.size()) + " notes"
          : "refused: " + r.error().to_string().substr(0, 40);
  }
  std::error_code ec;
  fs::remove(path, ec);
  state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
  state.SetLabel(outcome);
}
BENCHMARK(BM_CraftedRunLists)
    ->ArgNames({"distinct", "MiB"})
    ->Args({0, 32})
    ->Args({0, 64})
    ->Args({0, 128})
    ->Args({1, 32})
    ->Args({1, 64})
    ->Args({1, 128})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);

// A whole listing of a volume given in KAVEX_BENCH_NTFS_IMAGE (or the built one), its
// paths never held: the peak heap against the bytes of the table.
void BM_ListingPeak(benchmark::State& state) {
  const std::string& volume = image().path();
  double peak = 0;
  std::string outcome;
  for (auto _ : state) {
    const std::size_t before = live_bytes;
    peak_bytes = live_bytes;
    kavex::Result<kavex::mft::Listing> r = kavex::mft::enumerate_listing(volume, ~std::uint64_t{0});
    peak = static_cast<double>(peak_bytes - before);
    outcome = r ? std::to_string(r->size()) + " files" : r.error().to_string();
  }
  state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
  state.SetLabel(outcome);
}
BENCHMARK(BM_ListingPeak)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
