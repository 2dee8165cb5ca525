// File operations for stores that must survive a crash or power cut: exclusive creation
// of a fully flushed file, removal that reports a missing file, and directory creation
// whose new names are flushed too. Paths are byte strings used as given; errors are
// Error::Io with the errno text.
#pragma once

#include <string>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"

namespace kavex::platform {

// Creates `path`, which must not exist yet (an existing file is EEXIST and left alone),
// writes `data`, flushes it to the device and closes it. On any failure after the file was
// created it is removed again, so no half-written file stays behind.
Result<void> write_new_file_synced(const std::string& path, ByteView data);

// Removes the file at `path` (a link itself, never its target). A missing file is ENOENT.
Result<void> remove_file(const std::string& path);

// Creates `path` and every missing parent, and flushes the directory that received each
// new name. An existing directory is fine; an existing non-directory is ENOTDIR. Bounded
// by the number of components of `path`.
Result<void> create_directories_synced(const std::string& path);

// The directory that holds the name `path`: its parent, or "." for a bare name.
std::string parent_dir(const std::string& path);

// Renames `from` to `to` in one step, replacing an existing file at `to`: at every moment
// `to` names either its old file or the new one.
Result<void> rename_replacing(const std::string& from, const std::string& to);

// Gives the file at `from` a second name `to` (a hard link; a symbolic link at `from` is
// linked itself, not followed). `to` must not exist (EEXIST). File systems without hard
// links answer EPERM or ENOTSUP.
Result<void> link_file(const std::string& from, const std::string& to);

}  // namespace kavex::platform
