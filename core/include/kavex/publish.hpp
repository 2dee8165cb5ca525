// Publish: turns one database into an update channel directory that a web server can
// serve unchanged or a client can read as an offline source. Chunk files are stored under
// their hash and never rewritten; the manifest and its signature are written last. Every
// file appears under its final name complete or not at all. Also the few file operations
// the publisher's commands need (reading an input whole, storing a secret key).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"
#include "kavex/manifest.hpp"

namespace kavex::publish {

// The largest database file read for publishing (the update client holds the whole
// database in memory, and its sections are 32-bit sized).
inline constexpr std::uint64_t DATABASE_LIMIT = 4294967296;

// Publishes `database` into `out_dir`: builds and signs the manifest, creates
// `chunks/` (and missing parents), stores each chunk whose file does not exist yet, then
// writes "manifest.json" and "manifest.json.sig". A bad key text fails with Trust before
// anything is created. An `out_dir` that is not a folder is Io "{out_dir}: not a
// directory; the channel needs a folder", and a folder whose manifest has a higher serial
// is Other "{out_dir} holds a channel at serial {old}; publishing serial {new} over it
// would ...", both before anything is written. A file operation fails with Io "{file}:
// {why}", and what was written before it stays. Returns the published manifest.
Result<manifest::Manifest> write_layout(const std::string& out_dir, ByteView database,
                                        std::string_view secret_key, std::uint32_t serial,
                                        std::uint32_t min_serial, std::uint64_t created,
                                        std::uint64_t validity, std::uint64_t chunk_size);

// The whole content of a regular file of at most DATABASE_LIMIT bytes; a larger one is
// Limit "{path} is {size} bytes, over the {limit} byte limit", other failures Io with the
// operating-system text.
Result<Bytes> read_input_file(const std::string& path);

// Stores a secret key text at `path`, creating or replacing the file, which only its owner
// may read and write (mode 0600, also when a file was there before). Io on failure, with
// `path` holding its old content.
Result<void> write_secret_key_file(const std::string& path, std::string_view key_text);

}  // namespace kavex::publish
