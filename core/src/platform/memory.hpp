// Large read-mostly tables: anonymous memory mapped for one owner, with transparent huge
// pages asked for when the block is big enough to use them. Huge pages make first touch of
// tens of MiB cost milliseconds instead of a page fault per 4 KiB, and keep random reads
// across the block from missing the TLB. The block is freed when the last owner lets go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace kavex::platform {

// Bytes of a huge page: blocks this large are aligned to, and advised as, huge pages.
inline constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{2} << 20;

// An anonymous private mapping. A huge one's usable block starts on a huge-page boundary
// and is a whole number of huge pages, so the kernel can back all of it with huge pages;
// its mapping is one huge page longer than the block and the slack is never touched. A
// small one is a whole number of ordinary pages.
struct HugeMapping {
  void* base = nullptr;  // what munmap takes, with `length`
  std::size_t length = 0;
  std::uint8_t* block = nullptr;
  std::size_t capacity = 0;  // bytes of the block: at least the size asked for
};

// Maps a block of at least `bytes` (zeroed, writable), aligned for and advised as huge
// pages when `huge`; none when the size overflows (errno ENOMEM) or the system refuses
// (errno set by the system).
std::optional<HugeMapping> map_huge(std::size_t bytes, bool huge = true);
// Unmaps what map_huge returned.
void unmap_huge(const HugeMapping& m);
// Gives the memory of the block from `keep` bytes on (rounded up to a whole huge page)
// back to the system; the mapping stays, and those bytes read as zeros when touched again.
void release_huge_tail(const HugeMapping& m, std::size_t keep);

// `bytes` of zeroed, writable memory aligned to at least 64 bytes, or null when the system
// refuses the mapping (or `bytes` is 0). The pointer owns the block.
std::shared_ptr<void> allocate_table(std::size_t bytes);

}  // namespace kavex::platform
