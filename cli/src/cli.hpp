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
#include "kavex/version.hpp"  // PROGRAM_NAME, NAME_AND_VERSION

namespace kavex::cli {

inline constexpr std::uint8_t EXIT_CLEAN = 0;       // success; scan found nothing
inline constexpr std::uint8_t EXIT_SUSPICIOUS = 1;  // scan found a SUSPICIOUS file
inline constexpr std::uint8_t EXIT_INFECTED = 2;    // scan found an INFECTED file
inline constexpr std::uint8_t EXIT_ERROR = 3;       // any command error; a scan left a root
// The exit statuses of a scan stopped by SIGINT and SIGTERM: 128 and the signal's number.
inline constexpr std::uint8_t EXIT_INTERRUPTED = 130;
inline constexpr std::uint8_t EXIT_TERMINATED = 143;

// What begins every line the program writes about itself: "kavex: ".
inline const std::string MESSAGE_PREFIX = std::string(PROGRAM_NAME) + ": ";

using Args = std::vector<std::string>;
// One option a command knows: its name without the two dashes, whether the next word (or
// the text after "=") is its value, and its line of the usage text.
struct OptionDef {
  std::string_view name;
  bool takes_value = false;
  std::string_view placeholder;  // shown after the name, such as "<file>"; empty for a flag
  std::string_view help;
};

// Every option of one command. Parsing, the warning about options the command does not
// know and the usage text all read this one table, so none of them can forget an option.
struct OptionTable {
  std::string_view command;  // as the warning names it: "scan", "db build"
  std::span<const OptionDef> options;

  // The option of that name, or none.
  const OptionDef* find(std::string_view name) const;
};

inline constexpr bool VALUE = true;  // OptionDef::takes_value
inline constexpr bool FLAG = false;

inline constexpr OptionDef SCAN_OPTION_DEFS[] = {
    {"db", VALUE, "<file>", "Signature database (default: ./kavex.kdb, else built-in)"},
    {"json", FLAG, "", "One JSON object per finding, plus a summary object"},
    {"all", FLAG, "", "Report clean, skipped and unreadable files too"},
    {"quarantine", FLAG, "", "Move INFECTED files to quarantine"},
    {"consent", FLAG, "", "Also quarantine SUSPICIOUS files (implies --quarantine)"},
    {"quarantine-dir", VALUE, "<d>", "Quarantine store location (default: ./kavex-quarantine)"},
    {"paranoid", FLAG, "", "Do not trust the known-good list; scan everything"},
    {"no-trust", FLAG, "", "Do not use code signatures to suppress false positives"},
    {"no-archives", FLAG, "", "Do not look inside archives"},
    {"no-heuristics", FLAG, "", "Exact signatures only"},
    {"follow-links", FLAG, "", "Follow symlinks inside folders (a named path always is)"},
    {"one-filesystem", FLAG, "", "Do not cross onto other volumes"},
    {"include-ext", VALUE, "<list>", "Comma-separated extensions to scan"},
    {"exclude-ext", VALUE, "<list>", "Comma-separated extensions to skip"},
    {"skip", VALUE, "<path>", "Do not descend into this path (repeatable)"},
    {"max-size", VALUE, "<bytes>", "Skip larger files in folders; hash larger named files only"},
    {"max-depth", VALUE, "<n>", "Directory recursion limit"},
    {"quiet", FLAG, "", "Findings and summary only: no header, no progress line"},
};
inline constexpr OptionTable SCAN_OPTIONS{"scan", SCAN_OPTION_DEFS};

inline constexpr OptionDef UPDATE_OPTION_DEFS[] = {
    {"url", VALUE, "<base>", "HTTP or HTTPS base URL of the signature mirror"},
    {"offline-dir", VALUE, "<dir>", "Import from a local directory instead of the network"},
    {"db", VALUE, "<file>", "Database to update (default: ./kavex.kdb)"},
    {"force", FLAG, "", "Reinstall even if the serial is unchanged"},
};
inline constexpr OptionTable UPDATE_OPTIONS{"update", UPDATE_OPTION_DEFS};

inline constexpr OptionDef DB_BUILD_OPTION_DEFS[] = {
    {"rules", VALUE, "<path>", "Rule file (.kavex) or folder of them (repeatable)"},
    {"hashes", VALUE, "<file>", "SHA-256 malware list (repeatable)"},
    {"good-hashes", VALUE, "<file>", "Known-good SHA-256 list (repeatable)"},
    {"md5", VALUE, "<file>", "MD5 malware list (repeatable)"},
    {"clamav-hashes", VALUE, "<file>", "hash:size:name lines (repeatable)"},
    {"out", VALUE, "<file>", "Database file to write (required)"},
    {"serial", VALUE, "<n>", "Database serial (default: 1)"},
    {"name", VALUE, "<name>", "Name of unnamed hash lines (default: Malware.Feed.Generic)"},
};
inline constexpr OptionTable DB_BUILD_OPTIONS{"db build", DB_BUILD_OPTION_DEFS};
// `db info` takes its file and no option.
inline constexpr OptionTable DB_INFO_OPTIONS{"db info", {}};

inline constexpr OptionDef PUBLISH_OPTION_DEFS[] = {
    {"db", VALUE, "<file>", "Database to publish (required)"},
    {"key", VALUE, "<file>", "Secret key file that signs it (required)"},
    {"out", VALUE, "<dir>", "Folder of the update channel (required)"},
    {"serial", VALUE, "<n>", "Serial of the manifest (default: the database's)"},
    {"min-serial", VALUE, "<n>", "Lowest serial clients may accept (default: 1)"},
    {"valid-days", VALUE, "<n>", "Days the manifest stays valid (default: 14)"},
    {"chunk-size", VALUE, "<bytes>", "Requested chunk size (default: 1 MiB)"},
};
inline constexpr OptionTable PUBLISH_OPTIONS{"publish", PUBLISH_OPTION_DEFS};

inline constexpr OptionDef KEYGEN_OPTION_DEFS[] = {
    {"out", VALUE, "<file>", "Write the secret key to this file (owner-only)"},
    {"public-of", VALUE, "<key>", "Show the public key of this secret key file"},
};
inline constexpr OptionTable KEYGEN_OPTIONS{"keygen", KEYGEN_OPTION_DEFS};

inline constexpr OptionDef QUARANTINE_OPTION_DEFS[] = {
    {"dir", VALUE, "<store>", "Quarantine store (default: ./kavex-quarantine)"},
    {"json", FLAG, "", "list: one JSON array"},
    {"to", VALUE, "<path>", "restore: where to write the file"},
    {"force", FLAG, "", "restore: replace what is at the destination"},
    {"yes", FLAG, "", "purge: confirm destroying the item"},
};
inline constexpr OptionTable QUARANTINE_OPTIONS{"quarantine", QUARANTINE_OPTION_DEFS};

inline constexpr OptionDef MFT_OPTION_DEFS[] = {
    {"volume", VALUE, "<V>", "Block device or image file of the NTFS volume"},
    {"max-records", VALUE, "<n>", "Read at most this many records of the table"},
    {"against", VALUE, "<dir>", "diff: the folder to compare with"},
};
inline constexpr OptionTable MFT_OPTIONS{"mft", MFT_OPTION_DEFS};

// Commands that take no option.
inline constexpr OptionTable SELFTEST_OPTIONS{"selftest", {}};

// The database that update replaces when no --db is given, relative to the current folder.
inline constexpr std::string_view DEFAULT_DB_PATH = "kavex.kdb";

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
  // The option words the command does not know, as given ("--jsn", "--json=1" for a flag
  // given a value), in command-line order. They are otherwise ignored.
  std::vector<std::string> unknown;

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

// Parses the words after the command (or sub-command) word with the command's table. The
// only error is "--{name} needs a value" for a value option given as the last word. Prints
// nothing: options the table does not know are listed in ParsedArgs::unknown.
Result<ParsedArgs> parse_args(std::span<const std::string> args, const OptionTable& table);
// The warning about one unknown option word, without the program's prefix.
std::string unknown_option_warning(const OptionTable& table, std::string_view word);
// parse_args, then a warning on standard error for each unknown option word.
Result<ParsedArgs> parse_command_args(std::span<const std::string> args, const OptionTable& table);

// Writes "kavex: warning: {text}" on standard error, the text escaped.
void warn(std::string_view text);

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

}  // namespace kavex::cli
