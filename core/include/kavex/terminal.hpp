// Terminal: whether standard error is a terminal, and how wide it is, for the one progress
// line the scan rewrites in place. Nothing is kept; every call asks the system afresh.
#pragma once

#include <cstdint>
#include <optional>

namespace kavex::terminal {

// The width in columns of the terminal on standard error; none when standard error is not a
// terminal. A terminal that reports no width is taken as DEFAULT_COLUMNS wide.
inline constexpr std::uint32_t DEFAULT_COLUMNS = 80;
std::optional<std::uint32_t> stderr_columns();

}  // namespace kavex::terminal
