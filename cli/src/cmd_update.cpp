// The update, publish and keygen commands. Not part of this build yet.
#include "cli.hpp"

namespace kavex::cli {

CommandResult cmd_update(const ParsedArgs&) { return not_available("update"); }
CommandResult cmd_publish(const ParsedArgs&) { return not_available("publish"); }
CommandResult cmd_keygen(const Args&) { return not_available("keygen"); }

}  // namespace kavex::cli
