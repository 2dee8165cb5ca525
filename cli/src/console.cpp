#include "console.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "kavex/bytes.hpp"
#include "kavex/terminal.hpp"

#include "cli.hpp"

namespace kavex::cli {
namespace {

// Back to the line's start, and erase from there to its end.
inline constexpr std::string_view LINE_START = "\r";
inline constexpr std::string_view ERASE_TO_END = "\x1b[K";
inline constexpr std::string_view ELLIPSIS = "...";
inline constexpr double BYTES_PER_MIB = 1048576.0;
inline constexpr int MIB_DECIMALS = 1;
// Columns left free at the end, so a line as wide as the terminal does not wrap.
inline constexpr std::uint32_t SPARE_COLUMNS = 1;

[[noreturn]] void die() { std::_Exit(EXIT_ERROR); }

void write_or_die(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::ferror(stream)) {
    die();
  }
}

void flush_or_die(std::FILE* stream) {
  if (std::fflush(stream) != 0 || std::ferror(stream)) die();
}

// The progress line's state: on only while a scan shows it on a terminal.
struct ProgressLine {
  bool on = false;
  bool shown = false;  // the line is on the screen now
  std::uint32_t columns = 0;
  std::chrono::steady_clock::time_point next_draw{};
};
ProgressLine progress_line;
// Standard output holds lines not yet flushed.
bool out_pending = false;

void clear_progress() {
  if (!progress_line.shown) return;
  progress_line.shown = false;
  write_or_die(stderr, std::string(LINE_START) + std::string(ERASE_TO_END));
  flush_or_die(stderr);
}

bool continues(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += continues(static_cast<unsigned char>(c)) ? 0 : 1;
  return n;
}

// The last `keep` characters of `text`.
std::string_view last_characters(std::string_view text, std::size_t keep) {
  std::size_t start = text.size();
  for (std::size_t kept = 0; start > 0 && kept < keep;) {
    --start;
    if (!continues(static_cast<unsigned char>(text[start]))) ++kept;
  }
  return text.substr(start);
}

std::string one_decimal(double value) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", MIB_DECIMALS, value);
  return n > 0 ? std::string(buf) : std::string();
}

}  // namespace

void out(std::string_view text) {
  clear_progress();
  write_or_die(stdout, text);
  out_pending = out_pending || !text.empty();
}

void err(std::string_view text) {
  clear_progress();
  write_or_die(stderr, text);
  if (std::fflush(stderr) != 0) die();
}

void flush_all() {
  flush_or_die(stdout);
  flush_or_die(stderr);
  out_pending = false;
}

void flush_out() {
  if (!out_pending) return;
  flush_or_die(stdout);
  out_pending = false;
}

std::string progress_text(std::uint64_t files, std::uint64_t bytes, std::string_view path,
                          std::uint32_t columns) {
  const std::string counts = std::to_string(files) + " files, " +
                             one_decimal(static_cast<double>(bytes) / BYTES_PER_MIB) + " MiB  ";
  const std::string shown = printable(path);
  const std::size_t room = columns > SPARE_COLUMNS ? columns - SPARE_COLUMNS : 0;
  if (characters(counts) + characters(shown) <= room) return counts + shown;
  // The counts are ASCII, so a byte is a character.
  if (counts.size() + ELLIPSIS.size() >= room) return counts.substr(0, room);
  const std::size_t keep = room - characters(counts) - ELLIPSIS.size();
  return counts + std::string(ELLIPSIS) + std::string(last_characters(shown, keep));
}

namespace progress {

void start(bool wanted) {
  progress_line = ProgressLine{};
  if (!wanted) return;
  const std::optional<std::uint32_t> columns = terminal::stderr_columns();
  if (!columns) return;
  progress_line.on = true;
  progress_line.columns = *columns;
  // The first file is shown at once; later ones at most every PROGRESS_INTERVAL_MS.
  progress_line.next_draw = std::chrono::steady_clock::now();
}

void show(std::uint64_t files, std::uint64_t bytes, std::string_view path) {
  if (!progress_line.on) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < progress_line.next_draw) return;
  progress_line.next_draw = now + std::chrono::milliseconds(PROGRESS_INTERVAL_MS);
  // Lines already written to standard output go first, so the two streams keep their order
  // on one screen.
  flush_or_die(stdout);
  write_or_die(stderr, std::string(LINE_START) +
                           progress_text(files, bytes, path, progress_line.columns) +
                           std::string(ERASE_TO_END));
  flush_or_die(stderr);
  progress_line.shown = true;
}

void stop() {
  clear_progress();
  progress_line.on = false;
}

}  // namespace progress
}  // namespace kavex::cli
