#include "platform/os_error.hpp"

#include <cstring>
#include <string>

namespace kavex::platform {

std::string os_error_text(int code) {
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace kavex::platform
