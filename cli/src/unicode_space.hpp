// Trimming of white space as Unicode defines it (the White_Space property), for the
// command-line texts that are read as Unicode: extension lists and hash-list lines. The
// result borrows the text it was given.
#pragma once

#include <string_view>

namespace kavex::cli {

// The text without the White_Space characters at both ends. Bytes that are not valid
// UTF-8 are never white space, so they stop the trimming.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kavex::cli
