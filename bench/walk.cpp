// Walks a generated tree of 200,000 empty files (200 directories of 1,000 files, two
// levels deep) with the default options and reports entries per second. The tree is made
// once under the system's temporary directory and removed at exit; the first pass warms
// the cache. KAVEX_BENCH_WALK_ROOT names another tree to walk instead (/usr, say).
#include "kavex/walk.hpp"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;

constexpr int TOP_DIRS = 20;
constexpr int SUB_DIRS = 10;
constexpr int FILES_PER_DIR = 1000;

class Tree {
 public:
  Tree() {
    if (const char* root = std::getenv("KAVEX_BENCH_WALK_ROOT")) {
      root_ = root;
      return;
    }
    std::string templ = (fs::temp_directory_path() / "kavex-bench-walk-XXXXXX").native();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    root_ = templ;
    owned_ = true;
    for (int a = 0; a < TOP_DIRS; ++a) {
      for (int b = 0; b < SUB_DIRS; ++b) {
        std::string dir = root_.native();
        dir += "/t";
        dir += std::to_string(a);
        dir += "/s";
        dir += std::to_string(b);
        fs::create_directories(dir);
        for (int f = 0; f < FILES_PER_DIR; ++f) {
          std::string name = dir;
          name += "/file";
          name += std::to_string(f);
          name += ".bin";
          const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
          if (fd < 0) std::abort();
          ::close(fd);
        }
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    if (owned_) fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  bool owned_ = false;
};

const Tree& tree() {
  static Tree t;
  return t;
}

void BM_WalkTree(benchmark::State& state) {
  const std::string root = tree().root().native();
  std::uint64_t entries = 0;
  for (auto _ : state) {
    kavex::walk::Walker walker({root}, kavex::walk::WalkOptions::defaults());
    while (auto event = walker.next()) {
      benchmark::DoNotOptimize(event->size);
      ++entries;
    }
  }
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkTree)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);

}  // namespace

BENCHMARK_MAIN();
