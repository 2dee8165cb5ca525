// File metadata, identities and directory listings over POSIX calls: what the tree walker
// asks of the file system. Paths and names are byte strings passed through unchanged;
// errors are Error::Io with the errno text. A DirReader owns its open directory stream,
// borrows nothing, and closes the stream when it is dropped.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <optional>
#include <string>

#include "kavex/error.hpp"
#include "kavex/files.hpp"

namespace kavex::platform {

using files::Links;

// What one stat call tells about a path.
struct FileMeta {
  bool directory = false;         // a directory (after following, when followed)
  bool regular = false;           // a regular file: not a directory, link, device, pipe or socket
  bool symlink = false;           // the path itself is a symbolic link (only when not followed)
  std::uint64_t size = 0;         // st_size; a link's own size when not followed
  std::uint64_t device = 0;       // st_dev: the file system the file lives on
  std::uint64_t inode = 0;        // st_ino: the file's number on that file system
  std::uint32_t permissions = 0;  // the permission bits of st_mode (07777)
};

// `path` made absolute, with links, "." and ".." resolved as far as the path exists (the
// rest kept as written and normalised); none when it cannot be worked out. Two spellings
// of one file give the same text.
std::optional<std::string> normal_absolute_path(const std::string& path);

// The metadata of `path`.
Result<FileMeta> file_meta(const std::string& path, Links links);

// One open directory, listed entry by entry with "." and ".." left out, in the order the
// file system delivers them. Metadata of entries is read relative to the open directory,
// and a subdirectory is opened relative to it too, so no call ever resolves a whole path:
// a tree is walked however long its paths grow.
class DirReader {
 public:
  // Opens `path`, following a final symbolic link.
  static Result<DirReader> open(const std::string& path);
  // Opens the entry `name` of the open directory `parent`; with Links::Read a final
  // symbolic link is refused (ENOTDIR) instead of followed.
  static Result<DirReader> open_at(const DirReader& parent, const std::string& name, Links links);
  DirReader(DirReader&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  DirReader& operator=(DirReader&&) = delete;
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader();

  // The next entry's name; none at the end of the listing, an error when the listing
  // failed (after which it must not be read further).
  Result<std::optional<std::string>> next();
  // The metadata of the entry `name` of this directory.
  Result<FileMeta> meta(const std::string& name, Links links) const;
  // The metadata of the open directory itself.
  Result<FileMeta> self_meta() const;
  // Whether the directory lies on an in-memory kernel file system (proc, sysfs, cgroup,
  // debugfs and their kind), whose files describe the running system and may block a
  // reader or never end; false when the file system cannot be asked.
  bool on_kernel_pseudo_file_system() const;
  // The descriptor of the open directory, for opening its entries; owned by the reader.
  int fd() const;

 private:
  explicit DirReader(DIR* dir) : dir_(dir) {}
  // Takes ownership of `fd` (the result of an open; negative: errno tells why).
  static Result<DirReader> adopt(int fd);
  DIR* dir_;
};

}  // namespace kavex::platform
