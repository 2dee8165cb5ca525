// The update command: pins the key fixed at build time, picks the folder or the HTTP
// source, and runs one update. This file defines nothing but cmd_update, so a test program
// can compile it again against another pinned key and link the rest of the command library.
#include <memory>
#include <string>

#include "kavex/bytes.hpp"
#include "kavex/manifest.hpp"
#include "kavex/update.hpp"

#include "cli.hpp"
#include "cmd_update_keys.hpp"
#include "console.hpp"
#include "pinned_key.hpp"

namespace kavex::cli {

CommandResult cmd_update(const ParsedArgs& args) {
  const std::string db_path(args.value("db").value_or(DEFAULT_DB_PATH));

  Result<manifest::PinnedKeys> keys = pinned_update_keys(PINNED_PUBKEY_PRIMARY);
  if (!keys) return CommandResult::failure(error_message(keys.error()));

  std::unique_ptr<update::UpdateSource> source;
  if (auto dir = args.value("offline-dir")) {
    source = std::make_unique<update::OfflineDirSource>(std::string(*dir));
  } else if (auto url = args.value("url")) {
    std::string_view base = *url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    Result<std::unique_ptr<update::HttpSource>> http = update::HttpSource::open(std::string(base));
    if (!http) return CommandResult::failure(error_message(http.error()));
    source = std::move(*http);
  } else {
    return CommandResult::failure("update needs --url <base> or --offline-dir <dir>");
  }

  Result<update::UpdateOutcome> outcome = update::run(
      db_path, *keys, *source, [] { return unix_now(); }, args.flag("force"));
  source.reset();
  if (!outcome) return CommandResult::failure(error_message(outcome.error()));
  out(printable(outcome->message) + "\n");
  if (outcome->installed) {
    out("  " + printable(db_path) + " -> serial " + std::to_string(outcome->serial) + "\n");
  }
  if (!outcome->warning.empty()) warn(outcome->warning);
  return CommandResult::status(EXIT_CLEAN);
}

}  // namespace kavex::cli
