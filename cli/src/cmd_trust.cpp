// The trust command: for each path, the answers of the embedded and catalog signature
// checks and whether either vouches for the file. It asks the checks directly, with no
// cache and no shortcut for member paths, so the user sees what the system answers. A path
// that is no readable file, and a system that cannot check signatures, are said as such
// rather than shown as an unsigned file; a path that could not be checked makes the
// command end with EXIT_ERROR after every path was shown.
#include <optional>
#include <string>

#include "kavex/files.hpp"
#include "kavex/trust.hpp"

#include "cli.hpp"
#include "console.hpp"

namespace kavex::cli {
namespace {

inline constexpr std::string_view NO_VERIFIER =
    "not checked: this system cannot check code signatures";
inline constexpr std::string_view NO_CATALOGS =
    "not checked: this system has no signature catalogs";

// What joins an archive's path and a member's name in a scan report.
inline constexpr std::string_view MEMBER_SEPARATOR = "::";

// The two answers shown for one file, as the lines say them.
struct Answers {
  std::string embedded;
  std::string catalog;
  bool attested = false;
};

Answers check(const std::string& path) {
  const trust::TrustStatus embedded = trust::embedded_signature(path);
  const trust::TrustStatus catalog = embedded == trust::TrustStatus::Trusted
                                         ? trust::TrustStatus::Unavailable
                                         : trust::catalog_signature(path);
  Answers a;
  a.attested = embedded == trust::TrustStatus::Trusted || catalog == trust::TrustStatus::Trusted;
  a.embedded = trust::can_verify_signatures() ? std::string(trust::to_string(embedded))
                                              : std::string(NO_VERIFIER);
  a.catalog = trust::has_signature_catalogs() ? std::string(trust::to_string(catalog))
                                              : std::string(NO_CATALOGS);
  return a;
}

std::string block(const std::string& path, const Answers& a) {
  // The path is escaped as the scan report shows it: a line feed or escape sequence in a
  // name must not forge a block of its own.
  return printable(path) + "\n  embedded signature: " + printable(a.embedded) +
         "\n  catalog signature:  " + printable(a.catalog) +
         "\n  attested:           " + (a.attested ? "YES" : "no") + "\n";
}

// Why `path` cannot be checked (it is missing, no file, unreadable), or none.
std::optional<std::string> unopenable(const std::string& path) {
  Result<files::RegularFile> file = files::RegularFile::open(path);
  if (file) return std::nullopt;
  const Error& e = file.error();
  if (files::is_not_found(e)) {
    // A member path from a scan report names no file on disk.
    if (path.find(MEMBER_SEPARATOR) != std::string::npos) {
      return std::string("the path is missing (an archive member is no file on disk)");
    }
    return std::string("the path is missing");
  }
  return e.kind() == Error::Kind::Io ? e.message() : e.to_string();
}

}  // namespace

CommandResult cmd_trust(const Args& rest) {
  if (rest.empty()) return CommandResult::failure("trust needs at least one path");
  bool all_checked = true;
  // Every word is a path, "--json" included.
  for (const std::string& path : rest) {
    if (const std::optional<std::string> why = unopenable(path)) {
      const std::string not_checked = "not checked: " + *why;
      out(block(path, Answers{not_checked, not_checked, false}));
      flush_out();
      err(MESSAGE_PREFIX + "cannot check " + printable(path) + ": " + printable(*why) + "\n");
      all_checked = false;
      continue;
    }
    out(block(path, check(path)));
  }
  return CommandResult::status(all_checked ? EXIT_CLEAN : EXIT_ERROR);
}

}  // namespace kavex::cli
