// The process-wide injector of the fault-injection seam.
#include "platform/fault.hpp"

#include <utility>

namespace kavex::platform::fault {

Injector* set_injector(Injector* injector) { return std::exchange(detail::current, injector); }

}  // namespace kavex::platform::fault
