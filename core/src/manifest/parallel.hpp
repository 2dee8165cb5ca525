// Spreads independent per-item work (hashing the chunks of one input) over a few threads.
// The work function must be safe to call concurrently for different indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kavex::manifest::detail {

// Below this many bytes of work in all, one thread does it: starting threads would cost
// more than it saves.
inline constexpr std::uint64_t PARALLEL_MIN_BYTES = std::uint64_t{4} << 20;
// The most threads one call starts.
inline constexpr unsigned MAX_WORK_THREADS = 8;

// Calls work(i) once for every i below `count`. `total_bytes` sizes the decision to use
// threads. When a thread cannot be started the calling thread does the rest; every index
// is still done exactly once.
void for_each_index(std::size_t count, std::uint64_t total_bytes,
                    const std::function<void(std::size_t)>& work);

}  // namespace kavex::manifest::detail
