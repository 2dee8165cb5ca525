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

// What follows the path in the refusal of a secret key file's name: a key pinned into
// clients that a typo overwrote would cut every one of them off from updates for good.
inline constexpr std::string_view KEY_FILE_EXISTS_TEXT =
    " already exists; a secret key is never written over a file (a signing key pinned into "
    "clients cannot be replaced). Remove the file first or name another one.";
inline constexpr std::string_view KEY_PATH_IS_FOLDER_TEXT =
    " is a folder; name the file to write the secret key to";

// Stores a secret key text in a new file at `path`, which only its owner may read and write
// from its first moment (mode 0600, whatever the umask): written under a temporary name in
// the same folder, flushed and renamed into place. Anything already at `path` is refused
// and left untouched: Other "{path}" + KEY_PATH_IS_FOLDER_TEXT for a folder, "{path}" +
// KEY_FILE_EXISTS_TEXT for anything else (a file, a link, a name that appeared meanwhile).
// Other failures are Io with the operating-system text, and leave no file behind.
Result<void> write_secret_key_file(const std::string& path, std::string_view key_text);

}  // namespace kavex::publish
