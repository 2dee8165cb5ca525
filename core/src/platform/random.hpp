// Random bytes from the operating system's cryptographic generator, for per-item keys.
// Nothing is cached or seeded here: every call asks the kernel afresh.
#pragma once

#include <cstdint>
#include <span>

#include "kavex/error.hpp"

namespace kavex::platform {

// Fills all of `out`. On failure `out` holds no usable bytes and the result is Error::Io
// "random source: {os error}"; the caller must not fall back to weaker randomness.
Result<void> fill_random(std::span<std::uint8_t> out);

}  // namespace kavex::platform
