// SIGINT and SIGTERM during a scan: instead of ending the process at once, which would lose
// the summary and cut a JSON line in two, a signal is only noted, and the scan stops before
// its next file. A second signal of either kind ends the process as the signal would.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavex::cli::stop_signal {

// Notes SIGINT and SIGTERM for as long as it lives; the handling before it comes back when
// it goes. One at a time.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// The number of the signal noted, or 0.
int received();
// "SIGINT" or "SIGTERM".
std::string_view name(int signal);
// The status a shell gives a process that a signal ended: 128 and the signal's number.
std::uint8_t exit_status(int signal);

}  // namespace kavex::cli::stop_signal
