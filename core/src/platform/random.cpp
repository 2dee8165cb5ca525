#include "platform/random.hpp"

#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/random.h>

#include "platform/os_error.hpp"

namespace kavex::platform {
namespace {

// A signal may interrupt the call before the pool hands out anything; past this many
// interruptions in a row something is wrong and the caller gets the error.
constexpr int MAX_INTERRUPTS = 64;

}  // namespace

Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  int interrupts = 0;
  // Every successful call returns at least one byte, so the loop ends after at most
  // out.size() calls plus the bounded interruptions.
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR && ++interrupts < MAX_INTERRUPTS) continue;
      return Error::io("random source: " + os_error_text(errno));
    }
    if (n == 0) return Error::io("random source: no bytes returned");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kavex::platform
