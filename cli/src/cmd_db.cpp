// The db command. Not part of this build yet.
#include "cli.hpp"

namespace kavex::cli {

CommandResult cmd_db(const Args&) { return not_available("db"); }

}  // namespace kavex::cli
