/*
 * Turns the pinned key text into the keys cmd_update passes to update::run, or into an error that
 * ends the command before any source is opened.
 */
#include "cmd_update_keys.hpp"

#include <string>

namespace kavex::cli {

Result<manifest::PinnedKeys> pinned_update_keys(std::string_view text) {
  Result<manifest::PinnedKeys> keys = manifest::parse_pinned_keys(text, text);
  if (!keys) {
    return Error::other("the update key pinned into this build does not parse (" +
                        keys.error().to_string() +
                        "), so no update can be verified. Rebuild with KAVEX_PUBKEY_PRIMARY set "
                        "to the publisher's 64-digit public key.");
  }
  // All zeros get through the parse, so they need this test of their own; checking the primary is
  // enough because both keys come from the same text.
  if (keys->primary == manifest::KeyBytes{}) {
    return Error::other(
        "this build has no pinned update key (it was built without KAVEX_PUBKEY_PRIMARY), so "
        "no update can be verified. Rebuild with the key set, or use `kavex db build` to "
        "compile a database locally.");
  }
  return keys;
}

}  // namespace kavex::cli
