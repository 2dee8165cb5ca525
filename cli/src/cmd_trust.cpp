// The trust command: for each path, the answers of the embedded and catalog signature
// checks and whether either vouches for the file. It asks the checks directly, with no
// cache and no shortcut for member paths, so the user sees what the system answers.
#include <string>

#include "kavex/trust.hpp"

#include "cli.hpp"
#include "console.hpp"

namespace kavex::cli {

CommandResult cmd_trust(const Args& rest) {
  if (rest.empty()) return CommandResult::failure("trust needs at least one path");
  // Every word is a path, "--json" included.
  for (const std::string& path : rest) {
    const trust::TrustStatus embedded = trust::embedded_signature(path);
    const trust::TrustStatus catalog = embedded == trust::TrustStatus::Trusted
                                           ? trust::TrustStatus::Unavailable
                                           : trust::catalog_signature(path);
    const bool attested =
        embedded == trust::TrustStatus::Trusted || catalog == trust::TrustStatus::Trusted;
    // The path is escaped as the scan report shows it: a line feed or escape sequence in a
    // name must not forge a block of its own.
    std::string text = printable(path);
    text += "\n  embedded signature: ";
    text += trust::to_string(embedded);
    text += "\n  catalog signature:  ";
    text += trust::to_string(catalog);
    text += "\n  attested:           ";
    text += attested ? "YES" : "no";
    text += "\n";
    out(text);
  }
  return CommandResult::status(EXIT_CLEAN);
}

}  // namespace kavex::cli
