// The terminal queries behind kavex/terminal.hpp.
#include "kavex/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace kavex::terminal {

std::optional<std::uint32_t> stderr_columns() {
  if (::isatty(STDERR_FILENO) != 1) return std::nullopt;
  struct winsize size {};
  // A terminal that fails the query or reports zero columns still yields a width; none means
  // stderr is not a terminal.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return DEFAULT_COLUMNS;
  return size.ws_col;
}

}  // namespace kavex::terminal
