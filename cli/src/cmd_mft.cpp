// The mft command. Not part of this build yet.
#include "cli.hpp"

namespace kavex::cli {

CommandResult cmd_mft(const Args&) { return not_available("mft"); }

}  // namespace kavex::cli
