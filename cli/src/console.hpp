// Console output. Every line the program prints goes through these calls; a failed write (a
// closed pipe, a full disk) ends the process with EXIT_ERROR at once, so no command goes on
// as if its output had been written. The scan's progress line lives here too, so that every
// other line clears it first and the two never mix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Every printed name goes through the one escaper, so it comes with the console.
#include "printable.hpp"

namespace kavex::cli {

void out(std::string_view text);
void err(std::string_view text);
// Flushes standard output and standard error; a failure ends the process as above.
void flush_all();
// Flushes standard output when anything was written to it since the last flush, so a line
// is out as soon as it is decided, without a system call per event that printed nothing.
void flush_out();

// The progress line is redrawn at most this often.
inline constexpr std::uint32_t PROGRESS_INTERVAL_MS = 250;

// The text of the progress line for `columns` terminal columns: the counts, then the path
// escaped by printable() and, when the line would not fit, shortened from the front to
// "..." and its end, so the line never wraps. Columns are counted as characters.
std::string progress_text(std::uint64_t files, std::uint64_t bytes, std::string_view path,
                          std::uint32_t columns);

// One progress line on standard error, rewritten in place. start(true) turns it on only when
// standard error is a terminal; show() then redraws it at most every PROGRESS_INTERVAL_MS;
// out() and err() clear it before they write, and stop() clears it for good.
namespace progress {
void start(bool wanted);
void show(std::uint64_t files, std::uint64_t bytes, std::string_view path);
void stop();
}  // namespace progress

}  // namespace kavex::cli
