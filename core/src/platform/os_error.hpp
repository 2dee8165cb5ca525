// Operating-system error texts: the system's message for an errno value followed by
// " (os error N)", the one form in which the library shows a failed system call.
#pragma once

#include <string>

namespace kavex::platform {

std::string os_error_text(int code);

}  // namespace kavex::platform
