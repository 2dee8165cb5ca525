// The update key pinned into the program, read for the update command: apart from the
// command itself, so that a test can read any key text, including ones no build would pin.
#pragma once

#include <string_view>

#include "kavex/error.hpp"
#include "kavex/manifest.hpp"

namespace kavex::cli {

// The pinned key text as both the primary and the secondary key. All zeros (a build
// without a key) is Other "this build has no pinned update key (it was built without
// KAVEX_PUBKEY_PRIMARY), ..."; a text that does not parse is Other "the update key pinned
// into this build does not parse ({why}), ...", so neither is taken for the other.
Result<manifest::PinnedKeys> pinned_update_keys(std::string_view text);

}  // namespace kavex::cli
