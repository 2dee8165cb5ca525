/*
 * Picks the command named by the first word, runs it and turns its CommandResult into the process
 * exit status. main answers an empty command line itself, hands everything else to dispatch,
 * flushes, and only then prints a failure's message, so a handler can return its error instead of
 * printing it. The usage text is put together from the same option tables that the parser reads,
 * one section per table, between fixed lines for the commands and the exit codes.
 */
#include <string>

#include "kavex/bytes.hpp"

#include "cli.hpp"
#include "console.hpp"
#include "printable.hpp"

namespace kavex::cli {

namespace {

// The column where an option's help starts in the usage text, after two spaces of indent.
inline constexpr std::size_t OPTION_COLUMN_WIDTH = 23;

// One section of the usage text: its title, then a line per option of `table`.
std::string option_section(std::string_view title, const OptionTable& table) {
  std::string t = std::string(title) + "\n";
  for (const OptionDef& option : table.options) {
    std::string shown = "--" + std::string(option.name);
    if (!option.placeholder.empty()) shown += " " + std::string(option.placeholder);
    // A long name keeps two spaces before its help.
    shown.append(shown.size() + 2 <= OPTION_COLUMN_WIDTH ? OPTION_COLUMN_WIDTH - shown.size() : 2,
                 ' ');
    t += "  " + shown + std::string(option.help) + "\n";
  }
  return t + "\n";
}

}  // namespace

// Option lines come from the tables, but the command lines and exit codes are typed here and must
// be changed by hand along with dispatch and the EXIT_ constants.
std::string usage_text() {
  std::string t;
  t += std::string(NAME_AND_VERSION) + " \u2014 portable on-demand malware scanner\n";
  t += "\n";
  t += "USAGE\n";
  t += "  kavex scan [options] <path>...      Scan files, directories or drives\n";
  t += "  kavex selftest                      Verify this build detects its test corpus\n";
  t += "  kavex update [options]              Fetch and install a signature update\n";
  t += "  kavex db build|info|compile         Build or inspect a signature database\n";
  t += "  kavex keygen [--public-of <key>]    Generate a signing key pair, or show a public key\n";
  t += "  kavex publish [options]             Sign and lay out a database for a web server\n";
  t += "  kavex quarantine add|list|restore|purge  Manage quarantined files\n";
  t += "  kavex trust <path>...               Show why a file is or is not attested\n";
  t += "  kavex mft tier|list|diff            Raw NTFS access tier, inventory and diff oracle\n";
  t += "  kavex version\n";
  t += "\n";
  t += option_section("SCAN OPTIONS", SCAN_OPTIONS);
  t += option_section("UPDATE OPTIONS", UPDATE_OPTIONS);
  t += option_section("DB BUILD OPTIONS (db info <file> takes none)", DB_BUILD_OPTIONS);
  t += option_section("PUBLISH OPTIONS", PUBLISH_OPTIONS);
  t += option_section("KEYGEN OPTIONS", KEYGEN_OPTIONS);
  t += option_section("QUARANTINE OPTIONS", QUARANTINE_OPTIONS);
  t += option_section("MFT OPTIONS", MFT_OPTIONS);
  t += "Options are --name value or --name=value; an option a command does not know is\n";
  t += "ignored with a warning.\n";
  t += "\n";
  t += "EXIT CODES\n";
  t += "  0 clean   1 suspicious   2 infected   3 error\n";
  t += "  scan: 3 also when a path could not be scanned and nothing was found;\n";
  t += "        130 or 143 when SIGINT or SIGTERM stopped it\n";
  t += "\n";
  return t;
}

CommandResult cmd_help() {
  out(usage_text());
  return CommandResult::status(EXIT_CLEAN);
}

CommandResult cmd_version() {
  out(std::string(NAME_AND_VERSION) + "\n");
  return CommandResult::status(EXIT_CLEAN);
}

namespace {

// `args` must hold at least one word, which main checks first. The command word is matched
// exactly, and each handler sees only the words after it.
CommandResult dispatch(const Args& args) {
  const std::string& word = args.front();
  const Args rest(args.begin() + 1, args.end());
  if (word == "scan") return cmd_scan(rest);
  if (word == "selftest") {
    // The self-test reads no option; any word given is named, not silently dropped.
    if (Result<ParsedArgs> parsed = parse_command_args(rest, SELFTEST_OPTIONS); parsed) {
      for (const std::string& extra : parsed->positionals) {
        warn("selftest takes no argument; " + extra + " is ignored");
      }
    }
    // The self-test runs even when extra words were given; they lead to warnings and do not change
    // its result.
    return cmd_selftest();
  }
  // These two handlers take parsed arguments, so a missing value is reported here before either of
  // them starts. The table must match the command, or its valid options would be reported as
  // unknown.
  if (word == "update" || word == "publish") {
    const bool update = word == "update";
    auto parsed = parse_command_args(rest, update ? UPDATE_OPTIONS : PUBLISH_OPTIONS);
    if (!parsed) return CommandResult::failure(parsed.error().to_string());
    return update ? cmd_update(*parsed) : cmd_publish(*parsed);
  }
  if (word == "db") return cmd_db(rest);
  if (word == "keygen") return cmd_keygen(rest);
  if (word == "quarantine") return cmd_quarantine(rest);
  if (word == "trust") return cmd_trust(rest);
  if (word == "mft") return cmd_mft(rest);
  if (word == "version" || word == "--version" || word == "-V") return cmd_version();
  if (word == "help" || word == "-h" || word == "--help") return cmd_help();
  // The word is quoted as it was typed; main escapes the control characters in it when it prints
  // the failure.
  return CommandResult::failure("unknown command '" + word + "'. Run `kavex help`.");
}

}  // namespace

std::uint8_t main(const Args& args) {
  // Running without a command prints the same text as `kavex help` but exits with 3 instead of 0,
  // so a script that lost its arguments does not take it for success.
  if (args.empty()) {
    out(usage_text());
    flush_all();
    return EXIT_ERROR;
  }
  const CommandResult result = dispatch(args);
  // Flushed before the error message is written, so the lines a command printed before it failed
  // are not left behind that message.
  flush_all();
  if (result.failed()) {
    // Only a usage_failure keeps its line feeds; in any other message a file name holding one is
    // escaped and cannot start a new line.
    const Lines lines = result.own_lines() ? Lines::Kept : Lines::Escaped;
    err(MESSAGE_PREFIX + printable(result.message(), lines) + "\n");
    return EXIT_ERROR;
  }
  return result.code();
}

}  // namespace kavex::cli
