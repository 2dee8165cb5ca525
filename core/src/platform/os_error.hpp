// Operating-system error texts: the system's message for an errno value followed by
// " (os error N)", the one form in which the library shows a failed system call. Also the
// questions callers ask of a failed call ("was it not there?"), so that no code outside the
// platform layer compares errno values.
#pragma once

#include <string>

#include "kavex/error.hpp"

namespace kavex::platform {

std::string os_error_text(int code);

// The path named no entry (ENOENT).
bool is_not_found(const Error& error);
// An entry of that name exists already (EEXIST).
bool is_already_exists(const Error& error);
// A final symbolic link was refused where a link must not be followed (ELOOP).
bool is_link_refused(const Error& error);
// The path names something that is not a file to read: a pipe, socket or device refused as
// no regular file, a socket that cannot be opened (ENXIO), a link loop (ELOOP).
bool is_not_a_file(const Error& error);
// The file system has no notion of flushing that kind of file, such as a folder (EINVAL).
bool is_flush_unsupported(const Error& error);

}  // namespace kavex::platform
