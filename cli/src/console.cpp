#include "console.hpp"

#include <cstdio>
#include <cstdlib>

#include "cli.hpp"

namespace kavex::cli {
namespace {

[[noreturn]] void die() { std::_Exit(EXIT_ERROR); }

void write_or_die(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::ferror(stream)) {
    die();
  }
}

}  // namespace

void out(std::string_view text) { write_or_die(stdout, text); }

void err(std::string_view text) {
  write_or_die(stderr, text);
  if (std::fflush(stderr) != 0) die();
}

void flush_all() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) die();
  if (std::fflush(stderr) != 0 || std::ferror(stderr)) die();
}

}  // namespace kavex::cli
