// The platform side of kavex/files.hpp, whose regular-file reads this layer implements, and
// the flush of a directory's entries. Paths are byte strings used as given; errors are
// Error::Io with the errno text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"
#include "kavex/files.hpp"

#include "platform/file_meta.hpp"
#include "platform/memory.hpp"

namespace kavex::platform {

// Flushes a directory's entries to the device, so created or removed names survive a
// power cut.
Result<void> sync_directory(const std::string& path);

}  // namespace kavex::platform
