// Console output. Every line the program prints goes through these two calls; a failed
// write (a closed pipe, a full disk) ends the process with EXIT_ERROR at once, so no
// command goes on as if its output had been written.
#pragma once

#include <string_view>

namespace kavex::cli {

void out(std::string_view text);
void err(std::string_view text);
// Flushes standard output and standard error; a failure ends the process as above.
void flush_all();

}  // namespace kavex::cli
