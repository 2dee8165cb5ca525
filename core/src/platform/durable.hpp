// File operations for stores that must survive a crash or power cut: exclusive creation
// of a fully flushed file, removal that reports a missing file, and directory creation
// whose new names are flushed too. Paths are byte strings used as given; errors are
// Error::Io with the errno text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"

namespace kavex::platform {

// Creates `path`, which must not exist yet (an existing file is EEXIST and left alone),
// writes `data`, flushes it to the device and closes it. On any failure after the file was
// created it is removed again, so no half-written file stays behind.
Result<void> write_new_file_synced(const std::string& path, ByteView data);

// The points inside replace_file_durably where a test can stop it as a crash would.
enum class ReplaceStep : std::uint8_t {
  PartlyWritten,  // the temporary file holds the first half of the data
  Flushed,        // the temporary file is complete and flushed, not yet renamed
  Renamed,        // the final name holds the new file; its directory is not yet flushed
};
// Called at each step with the final path; an error stops the replacement there and is
// returned, leaving the temporary file behind as a killed process would.
using ReplaceFault = std::function<Result<void>(ReplaceStep step, const std::string& path)>;

struct ReplaceOptions {
  bool owner_only = false;  // the file gets mode 0600 whatever the umask, else 0644 & ~umask
  bool sync_parent = true;  // flush the directory after the rename
  const ReplaceFault* fault = nullptr;  // test seam; none in production
};

// Writes `data` under a temporary name in the folder of `path`, flushes it, renames it
// over `path` and flushes the folder, so `path` holds either its old content or all of
// the new, never a part. On a failure the temporary file is removed and `path` is
// untouched. A file that existed is replaced by a new one (the old one's mode, owner and
// other names are not carried over).
Result<void> replace_file_durably(const std::string& path, ByteView data,
                                  const ReplaceOptions& options = {});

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
