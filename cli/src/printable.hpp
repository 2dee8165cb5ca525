// Text shown on a terminal: the one escaper every command's output goes through. File and
// member names, detection names and notes come from the scanned data; printed raw, a
// control character in them could fake a report line, clear the screen or set the
// terminal's title, and a bidirectional control could make a line read backwards. JSON
// output escapes them by itself.
#pragma once

#include <string>
#include <string_view>

namespace kavex::cli {

// `text` as UTF-8 (invalid sequences as U+FFFD) with every control character written
// out: "\n", "\r" and "\t" for those three, "\x1b" and the like for the other C0 controls
// and DEL, "\u009b" and the like for the C1 controls, "\u202e" and the like for the
// bidirectional embedding, override and isolate controls (U+202A-U+202E, U+2066-U+2069).
// A backslash is written twice, so a name holding the two characters "\n" never reads
// like an escaped line feed.
std::string printable(std::string_view text);

// Whether line feeds are written out too, or kept for a message of several lines of the
// program's own (a usage text) that names something from outside.
enum class Lines : bool { Escaped, Kept };
std::string printable(std::string_view text, Lines lines);

}  // namespace kavex::cli
