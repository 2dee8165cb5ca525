#include "platform/memory.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace kavex::platform {
namespace {

// Below this a block is not worth a huge page of its own: a plain allocation is cheaper.
constexpr std::size_t HUGE_PAGE_THRESHOLD = HUGE_PAGE_BYTES / 2;
constexpr std::size_t SMALL_ALIGNMENT = 64;

struct Mapping {
  void* base;
  std::size_t length;
};

}  // namespace

std::shared_ptr<void> allocate_table(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes < HUGE_PAGE_THRESHOLD) {
    void* p = ::operator new (bytes, std::align_val_t{SMALL_ALIGNMENT}, std::nothrow);
    if (p == nullptr) return nullptr;
    std::memset(p, 0, bytes);
    return std::shared_ptr<void>(
        p, [](void* q) { ::operator delete (q, std::align_val_t{SMALL_ALIGNMENT}); });
  }
  // Map one huge page more than needed and use the aligned part, so that the kernel can
  // back the whole block with huge pages; the slack stays mapped but is never touched.
  const std::size_t rounded = (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  if (rounded < bytes) return nullptr;
  const std::size_t length = rounded + HUGE_PAGE_BYTES;
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  const auto addr = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t aligned =
      (addr + HUGE_PAGE_BYTES - 1) & ~(std::uintptr_t{HUGE_PAGE_BYTES} - 1);
  void* block = reinterpret_cast<void*>(aligned);
  // Advice only: without huge pages the block still works, with 4 KiB pages.
  (void)::madvise(block, rounded, MADV_HUGEPAGE);
  const Mapping m{base, length};
  return std::shared_ptr<void>(block, [m](void*) { ::munmap(m.base, m.length); });
}

}  // namespace kavex::platform
