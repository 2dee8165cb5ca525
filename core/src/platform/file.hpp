// Whole-file reads and durable writes over POSIX calls. Paths are byte strings used as the
// operating system gave them; errors are Error::Io with the errno text.
#pragma once

#include <string>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"

namespace kavex::platform {

// Reads the whole file at `path`.
Result<Bytes> read_file(const std::string& path);
// Reads the whole file at `path` into `buffer`, which is resized to the file's length and
// keeps its capacity for the next call (a scan reuses one buffer for every file).
Result<void> read_file_into(const std::string& path, Bytes& buffer);
// Creates or truncates `path`, writes `data`, and flushes it to the device before closing.
Result<void> write_file_synced(const std::string& path, ByteView data);
// Flushes a directory's entries to the device, so created or removed names survive a
// power cut.
Result<void> sync_directory(const std::string& path);

}  // namespace kavex::platform
