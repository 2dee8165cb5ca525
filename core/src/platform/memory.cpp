#include "platform/memory.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace kavex::platform {
namespace {

// Below this a block is not worth a huge page of its own: a plain allocation is cheaper.
constexpr std::size_t HUGE_PAGE_THRESHOLD = HUGE_PAGE_SIZE / 2;
constexpr std::size_t SMALL_ALIGNMENT = 64;

}  // namespace

std::optional<HugeMapping> map_huge(std::size_t bytes, bool huge) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t unit = huge ? HUGE_PAGE_SIZE : static_cast<std::size_t>(page > 0 ? page : 1);
  const std::size_t slack = huge ? HUGE_PAGE_SIZE : 0;
  if (bytes > std::numeric_limits<std::size_t>::max() - unit - slack) {
    errno = ENOMEM;
    return std::nullopt;
  }
  const std::size_t rounded = (bytes + unit - 1) / unit * unit;
  const std::size_t length = rounded + slack;
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  const auto addr = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t aligned = (addr + unit - 1) & ~(std::uintptr_t{unit} - 1);
  auto* block = reinterpret_cast<std::uint8_t*>(aligned);
  // Advice only: without huge pages the block still works, with 4 KiB pages.
  if (huge) (void)::madvise(block, rounded, MADV_HUGEPAGE);
  return HugeMapping{base, length, block, rounded};
}

void unmap_huge(const HugeMapping& m) {
  if (m.base != nullptr) ::munmap(m.base, m.length);
}

void release_huge_tail(const HugeMapping& m, std::size_t keep) {
  if (m.block == nullptr) return;
  const std::size_t from = (keep + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
  if (from >= m.capacity) return;
  // Advice only: memory that cannot be given back stays as it is.
  (void)::madvise(m.block + from, m.capacity - from, MADV_DONTNEED);
}

std::shared_ptr<void> allocate_table(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes < HUGE_PAGE_THRESHOLD) {
    void* p = ::operator new (bytes, std::align_val_t{SMALL_ALIGNMENT}, std::nothrow);
    if (p == nullptr) return nullptr;
    std::memset(p, 0, bytes);
    return std::shared_ptr<void>(
        p, [](void* q) { ::operator delete (q, std::align_val_t{SMALL_ALIGNMENT}); });
  }
  const std::optional<HugeMapping> m = map_huge(bytes);
  if (!m) return nullptr;
  return std::shared_ptr<void>(m->block, [m = *m](void*) { unmap_huge(m); });
}

}  // namespace kavex::platform
