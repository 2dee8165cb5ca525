// The selftest command. Not part of this build yet.
#include "cli.hpp"

namespace kavex::cli {

CommandResult cmd_selftest() { return not_available("selftest"); }

}  // namespace kavex::cli
