// The platform side of kavex/files.hpp, whose regular-file reads this layer implements: the
// reads and error texts only the platform layer uses, and the flush of a directory's entries. Paths
// are byte strings used as given; errors are Error::Io with the errno text.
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

namespace kavex::files {

// The texts of a file's read errors: a path that is not a regular file, a file that kept
// growing past the bound of a whole read, and a file too large to be held in memory.
inline constexpr std::string_view NOT_REGULAR_TEXT = "not a regular file";
inline constexpr std::string_view GREW_TEXT = "file grew while it was read";
inline constexpr std::string_view NO_MEMORY_TEXT = "not enough memory to read the whole file";

// Reads the whole file at `path` into `buffer`, like the ReadBuffer overload; the vector
// keeps its capacity for the next call.
Result<FileStamp> read_file_into(const std::string& path, Bytes& buffer);
// Reads the open file from its current position into `buffer`, replacing the content: at
// most its size plus READ_PROBE_BYTES in all (counting what was read through it before),
// however long it really is. The ReadBuffer overload reserves memory for the size plus the
// probe before the first read, so the read never moves what it has read.
Result<ReadExtent> read_contents(RegularFile& file, Bytes& buffer);
Result<ReadExtent> read_contents(RegularFile& file, ReadBuffer& buffer);

}  // namespace kavex::files

namespace kavex::platform {

// Flushes a directory's entries to the device, so created or removed names survive a
// power cut.
Result<void> sync_directory(const std::string& path);

}  // namespace kavex::platform
