// Enumerates a volume of 100,000 files (100 folders of 1,000 files under the root, each
// with a small resident data value) from its raw master file table and reports records
// per second. The volume is built in code as an image file under the system's temporary
// directory and removed at exit; the first pass warms the cache. KAVEX_BENCH_NTFS_IMAGE
// names another volume (a block device or an image file) to enumerate instead, such as
// the mkntfs image bench/mft_enumerate.sh makes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavex/mft.hpp"

#include "../tests/support/mft_records.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = kavex::mft::test_support;

constexpr std::uint64_t kFolders = 100;
constexpr std::uint64_t kFilesPerFolder = 1000;
constexpr std::uint64_t kFirstRecord = 64;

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
    records_ = kFirstRecord + kFolders * (1 + kFilesPerFolder);
    std::vector<std::pair<std::uint64_t, kavex::Bytes>> records;
    std::uint64_t next = kFirstRecord;
    for (std::uint64_t d = 0; d < kFolders; ++d) {
      const std::uint64_t folder = next++;
      records.emplace_back(
          folder, ts::RecordBuilder(1024, kavex::mft::RECORD_IN_USE | kavex::mft::RECORD_DIRECTORY)
                      .file_name("folder" + std::to_string(d), 5)
                      .bytes());
      for (std::uint64_t f = 0; f < kFilesPerFolder; ++f) {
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

}  // namespace

BENCHMARK_MAIN();
