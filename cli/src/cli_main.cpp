#include <string>

#include "kavex/bytes.hpp"

#include "cli.hpp"
#include "console.hpp"
#include "printable.hpp"

namespace kavex::cli {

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
  t += "SCAN OPTIONS\n";
  t += "  --db <file>            Signature database (default: built-in baseline)\n";
  t += "  --json                 One JSON object per finding, plus a summary object\n";
  t += "  --all                  Report clean, skipped and unreadable files too\n";
  t += "  --quarantine           Move INFECTED files to quarantine\n";
  t += "  --consent              Also quarantine SUSPICIOUS files (implies --quarantine)\n";
  t += "  --quarantine-dir <d>   Quarantine store location (default: ./kavex-quarantine)\n";
  t += "  --paranoid             Do not trust the known-good list; scan everything\n";
  t += "  --no-trust             Do not use code signatures to suppress false positives\n";
  t += "  --no-archives          Do not look inside archives\n";
  t += "  --no-heuristics        Exact signatures only\n";
  t += "  --follow-links         Follow symlinks inside folders (a named path always is)\n";
  t += "  --one-filesystem       Do not cross onto other volumes\n";
  t += "  --include-ext <list>   Comma-separated extensions to scan\n";
  t += "  --exclude-ext <list>   Comma-separated extensions to skip\n";
  t += "  --skip <path>          Do not descend into this path (repeatable)\n";
  t += "  --max-size <bytes>     Skip larger files in folders; hash larger named files only\n";
  t += "  --max-depth <n>        Directory recursion limit\n";
  t += "  --quiet                Findings and summary only: no header, no progress line\n";
  t += "\n";
  t += "UPDATE OPTIONS\n";
  t += "  --url <base>           HTTP or HTTPS base URL of the signature mirror\n";
  t += "  --offline-dir <dir>    Import from a local directory instead of the network\n";
  t += "  --db <file>            Database to update (default: ./kavex.kdb)\n";
  t += "  --force                Reinstall even if the serial is unchanged\n";
  t += "\n";
  t += "EXIT CODES\n";
  t += "  0 clean   1 suspicious   2 infected   3 error\n";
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

CommandResult not_available(std::string_view word) {
  return CommandResult::failure(std::string(word) + " is not available in this build");
}

namespace {

CommandResult dispatch(const Args& args) {
  const std::string& word = args.front();
  const Args rest(args.begin() + 1, args.end());
  if (word == "scan") return cmd_scan(rest);
  if (word == "selftest") return cmd_selftest();
  if (word == "update" || word == "publish") {
    const bool update = word == "update";
    auto parsed = parse_args(
        rest, update ? ValueOptions(UPDATE_VALUE_OPTIONS) : ValueOptions(PUBLISH_VALUE_OPTIONS));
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
  return CommandResult::failure("unknown command '" + word + "'. Run `kavex help`.");
}

}  // namespace

std::uint8_t main(const Args& args) {
  if (args.empty()) {
    out(usage_text());
    flush_all();
    return EXIT_ERROR;
  }
  const CommandResult result = dispatch(args);
  flush_all();
  if (result.failed()) {
    const Lines lines = result.own_lines() ? Lines::Kept : Lines::Escaped;
    err("kavex: " + printable(result.message(), lines) + "\n");
    return EXIT_ERROR;
  }
  return result.code();
}

}  // namespace kavex::cli
