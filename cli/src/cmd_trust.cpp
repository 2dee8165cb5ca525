// The trust command. Not part of this build yet.
#include "cli.hpp"

namespace kavex::cli {

CommandResult cmd_trust(const Args&) { return not_available("trust"); }

}  // namespace kavex::cli
