// The quarantine command. Not part of this build yet.
#include "cli.hpp"

namespace kavex::cli {

CommandResult cmd_quarantine(const Args&) { return not_available("quarantine"); }

}  // namespace kavex::cli
