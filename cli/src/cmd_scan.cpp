// The scan command. Not part of this build yet.
#include "cli.hpp"

namespace kavex::cli {

CommandResult cmd_scan(const Args&) { return not_available("scan"); }

}  // namespace kavex::cli
