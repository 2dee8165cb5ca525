/*
 * Formats errno values as text and classifies failed calls by the code an Error carries, except
 * for one refusal recognised by its message.
 */
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file.hpp"

namespace kavex::platform {

std::string os_error_text(int code) {
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  // The text is copied before buf goes out of scope; code 2 gives "No such file or directory (os
  // error 2)".
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

namespace {
bool has_os_code(const Error& error, int code) {
  return error.kind() == Error::Kind::Io && error.os_code() == code;
}
}  // namespace

bool is_not_found(const Error& error) { return has_os_code(error, ENOENT); }
bool is_already_exists(const Error& error) { return has_os_code(error, EEXIST); }
bool is_link_refused(const Error& error) { return has_os_code(error, ELOOP); }
bool is_not_a_file(const Error& error) {
  // A non-regular file is refused after the open succeeded, so no errno describes it and the whole
  // message is compared.
  return has_os_code(error, ENXIO) || has_os_code(error, ELOOP) ||
         (error.kind() == Error::Kind::Io && error.message() == files::NOT_REGULAR_TEXT);
}
bool is_flush_unsupported(const Error& error) { return has_os_code(error, EINVAL); }

}  // namespace kavex::platform
