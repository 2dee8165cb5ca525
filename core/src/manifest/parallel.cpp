#include "manifest/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace kavex::manifest::detail {

void for_each_index(std::size_t count, std::uint64_t total_bytes,
                    const std::function<void(std::size_t)>& work) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = total_bytes < PARALLEL_MIN_BYTES
                                  ? 1
                                  : std::min<std::size_t>({count, cores, MAX_WORK_THREADS});
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  // Each thread claims the next index until none is left, so the loop of every thread is
  // bounded by `count` claims in all.
  std::atomic<std::size_t> next{0};
  const auto drain = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread drains what they would have taken
    }
  }
  drain();
  for (std::thread& th : pool) th.join();
}

}  // namespace kavex::manifest::detail
