// Large read-mostly tables: anonymous memory mapped for one owner, with transparent huge
// pages asked for when the block is big enough to use them. Huge pages make first touch of
// tens of MiB cost milliseconds instead of a page fault per 4 KiB, and keep random reads
// across the block from missing the TLB. The block is freed when the last owner lets go.
#pragma once

#include <cstddef>
#include <memory>

namespace kavex::platform {

// Blocks of at least this many bytes are aligned to, and advised as, huge pages.
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} * 1024 * 1024;

// `bytes` of zeroed, writable memory aligned to at least 64 bytes, or null when the system
// refuses the mapping (or `bytes` is 0). The pointer owns the block.
std::shared_ptr<void> allocate_table(std::size_t bytes);

}  // namespace kavex::platform
