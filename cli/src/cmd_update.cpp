// The update command. Not part of this build yet.
#include "cli.hpp"

namespace kavex::cli {

CommandResult cmd_update(const ParsedArgs&) { return not_available("update"); }

}  // namespace kavex::cli
