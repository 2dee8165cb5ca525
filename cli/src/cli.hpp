// Command-line entry: what every command shares. The option parser and its result, the
// command result and exit statuses, the usage text, and small helpers for messages and
// time. Arguments are byte strings as the operating system delivered them; a path is used
// unchanged and converted to text (invalid UTF-8 as U+FFFD) only where it is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavex/error.hpp"
#include "kavex/version.hpp"  // VERSION

namespace kavex::cli {

inline constexpr std::uint8_t EXIT_CLEAN = 0;       // success; scan found nothing
inline constexpr std::uint8_t EXIT_SUSPICIOUS = 1;  // scan found a SUSPICIOUS file
inline constexpr std::uint8_t EXIT_INFECTED = 2;    // scan found an INFECTED file
inline constexpr std::uint8_t EXIT_ERROR = 3;       // any command error

using Args = std::vector<std::string>;
using ValueOptions = std::span<const std::string_view>;

// Names of the options that take a value, per command, without the leading dashes.
inline constexpr std::string_view SCAN_VALUE_OPTIONS[] = {
    "db", "quarantine-dir", "include-ext", "exclude-ext", "skip", "max-size", "max-depth"};
inline constexpr std::string_view DB_BUILD_VALUE_OPTIONS[] = {
    "rules", "hashes", "good-hashes", "md5", "clamav-hashes", "out", "serial", "name"};
inline constexpr std::string_view MFT_VALUE_OPTIONS[] = {"volume", "max-records", "against"};
inline constexpr std::string_view UPDATE_VALUE_OPTIONS[] = {"url", "offline-dir", "db"};
// The database that update replaces when no --db is given, relative to the current folder.
inline constexpr std::string_view DEFAULT_DB_PATH = "kavex.kdb";
inline constexpr std::string_view PUBLISH_VALUE_OPTIONS[] = {
    "db", "key", "out", "serial", "min-serial", "valid-days", "chunk-size"};
inline constexpr std::string_view QUARANTINE_VALUE_OPTIONS[] = {"dir", "to"};
inline constexpr std::string_view KEYGEN_VALUE_OPTIONS[] = {"out", "public-of"};

// What every command returns to the main: an exit status, or a message that the main
// prints as "kavex: {message}" before it exits with EXIT_ERROR.
class CommandResult {
 public:
  static CommandResult status(std::uint8_t code) { return CommandResult(code, std::nullopt); }
  // A failure whose message may hold names from the command line or the disk: every control
  // character in it, line feeds included, is escaped when it is printed.
  static CommandResult failure(std::string message) {
    return CommandResult(EXIT_ERROR, std::move(message));
  }
  // A failure whose message is the program's own text of several lines (a usage summary):
  // its line feeds are printed as they are.
  static CommandResult usage_failure(std::string_view text) {
    CommandResult result(EXIT_ERROR, std::string(text));
    result.own_lines_ = true;
    return result;
  }
  bool failed() const { return message_.has_value(); }
  bool own_lines() const { return own_lines_; }
  std::uint8_t code() const { return code_; }
  const std::string& message() const { return *message_; }

 private:
  CommandResult(std::uint8_t code, std::optional<std::string> message)
      : code_(code), message_(std::move(message)) {}
  std::uint8_t code_;
  std::optional<std::string> message_;
  bool own_lines_ = false;
};

// The option parser's result. Names are stored without the two leading dashes.
struct ParsedArgs {
  std::vector<std::pair<std::string, std::string>> options;  // in command-line order
  std::vector<std::string> positionals;                      // in command-line order
  std::set<std::string> flags;

  // Every value of the option, in order; empty when absent.
  std::vector<std::string_view> values(std::string_view name) const;
  // The value of the last occurrence, or none.
  std::optional<std::string_view> value(std::string_view name) const;
  bool flag(std::string_view name) const;
  // None when absent; the last value as an unsigned 64-bit number, or the message
  // "--{name} expects a number, got {value}".
  Result<std::optional<std::uint64_t>> number(std::string_view name) const;
  // As number(), for a serial that must fit in 32 bits: a larger value is refused with
  // "--{name} must be at most 4294967295, got {value}" rather than cut to its low bits,
  // which could make a newer serial look older than the one it replaces.
  Result<std::optional<std::uint32_t>> serial(std::string_view name) const;
};

// Parses the words after the command (or sub-command) word. The only error is
// "--{name} needs a value" for a value option given as the last word.
Result<ParsedArgs> parse_args(std::span<const std::string> args, ValueOptions value_options);

// "{path}: {error text}".
std::string path_error_message(std::string_view path, const Error& io_error);
// The display text of an Error.
std::string error_message(const Error& error);
// Whole seconds since 1970-01-01 UTC, rounded down; 0 for an earlier clock.
std::uint64_t unix_now();

// The usage text, byte for byte.
std::string usage_text();

// The program's main: dispatches on the first word of `args` (the program name already
// dropped) and returns the process exit status.
std::uint8_t main(const Args& args);

// The commands. Each takes the words after its command word.
CommandResult cmd_scan(const Args& rest);
CommandResult cmd_selftest();
CommandResult cmd_update(const ParsedArgs& args);
CommandResult cmd_db(const Args& rest);
CommandResult cmd_keygen(const Args& rest);
CommandResult cmd_publish(const ParsedArgs& args);
CommandResult cmd_quarantine(const Args& rest);
CommandResult cmd_trust(const Args& rest);
CommandResult cmd_mft(const Args& rest);
CommandResult cmd_version();
CommandResult cmd_help();

// The failure of a command whose code is not part of this build.
CommandResult not_available(std::string_view word);

}  // namespace kavex::cli
