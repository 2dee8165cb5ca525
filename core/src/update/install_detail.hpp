// Internals of the atomic install shared with the update run: the checks of the names it
// uses and the serial of an image. Each file operation of the install is announced to the
// fault seam (platform/fault.hpp) before it runs, so a test can make any of them fail, or
// stop every operation from some point on as a killed process would, and check what the
// database path holds afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"
#include "kavex/update.hpp"

#include "platform/file_meta.hpp"

namespace kavex::update::detail {

// An I/O error with the file it concerns ("{path}: {text}"); other kinds are their own
// message.
Error about(const std::string& path, Error error);

// The header serial of an image that passes its content hash and parses; none otherwise.
std::optional<std::uint32_t> image_serial(ByteView image);
// The header serial of an image that parses, its content hash not checked; 0 otherwise.
std::uint32_t header_serial(ByteView image);

// What is at `path` (a link itself, not its target; none when its metadata cannot be
// read), after refusing a directory there or at path + BAK_SUFFIX.
Result<std::optional<platform::FileMeta>> check_targets(const std::string& path);

}  // namespace kavex::update::detail
