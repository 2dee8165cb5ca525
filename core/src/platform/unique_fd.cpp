// The descriptor owner of kavex/files.hpp: the one place the library closes a descriptor.
#include <cerrno>
#include <unistd.h>

#include "kavex/files.hpp"

namespace kavex::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  const int held = fd_;
  fd_ = fd;
  if (held >= 0) ::close(held);
}

Result<void> UniqueFd::close() {
  const int held = release();
  if (held < 0) return {};
  if (::close(held) != 0) return Error::io_errno(errno);
  return {};
}

}  // namespace kavex::files
