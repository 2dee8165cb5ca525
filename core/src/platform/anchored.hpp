// Paths resolved without following a symbolic link in any component: each folder is opened
// relative to the one before it, from "/", so a folder swapped for a link by another user
// while a privileged process works cannot redirect it. Also private folders and files, and
// the keeping of a file's owner and mode. A DirFd owns its descriptor; a NewFileAt owns its
// descriptor and its temporary name until it is committed or dropped. Errors are Error::Io
// with the errno text unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"
#include "kavex/files.hpp"

namespace kavex::platform {

// Permission bits of a file or folder only its owner may use.
inline constexpr std::uint32_t PRIVATE_FILE_MODE = 0600;
inline constexpr std::uint32_t PRIVATE_DIR_MODE = 0700;
// The permission bits of st_mode a record keeps and a restore gives back.
inline constexpr std::uint32_t MODE_BITS = 07777;
// The bits that give a group or others any access.
inline constexpr std::uint32_t NOT_OWNER_BITS = 077;
// Folders named in one path at most; a longer path is refused (ENAMETOOLONG).
inline constexpr std::size_t MAX_PATH_COMPONENTS = 4096;

// One open folder.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(files::UniqueFd fd) : fd_(std::move(fd)) {}
  int get() const { return fd_.get(); }

  // Opens the folder at `path` (a final link followed), for its entries only.
  static Result<DirFd> open(const std::string& path);

 private:
  files::UniqueFd fd_;
};

// What lstat tells about one name in an open folder.
struct NodeInfo {
  bool regular = false;
  bool directory = false;
  bool symlink = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;  // hard links to the file, this name included
  std::uint32_t mode = 0;   // permission bits (MODE_BITS)
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};

// The folder holding a path's last name, reached without following any link, and that
// name. When a link stood in the way, `link` is the path up to and including it and
// `parent` is not open.
struct Anchored {
  DirFd parent;
  std::string name;
  std::string link;
};

// `path` made absolute against the current folder (the physical one, without links), with
// empty and "." components dropped and ".." taken away with the name before it. As the
// walk follows no link, that is also where the file system leads.
Result<std::string> absolute_path(const std::string& path);

// Opens the parent folder of the absolute `path` one component at a time from "/" without
// following a link. With `create` missing folders are made (permission bits 0777 less the
// umask) and their parents flushed. A path without a last name (such as "/") is EISDIR.
Result<Anchored> open_parent(const std::string& path, bool create);

// lstat of `name` in `dir`; a missing name is ENOENT.
Result<NodeInfo> node_at(const DirFd& dir, const std::string& name);
// lstat of an open descriptor's folder or file.
Result<NodeInfo> node_of(const DirFd& dir);
// Removes the name `name` (never a folder) from `dir`.
Result<void> unlink_at(const DirFd& dir, const std::string& name);
// Flushes the folder's entries.
Result<void> sync_dir(const DirFd& dir);

// Makes the folder at `path` unless it is there, with PRIVATE_DIR_MODE from the start; its
// missing parents are made as ordinary folders. An existing folder is left as it is.
Result<void> make_private_dir(const std::string& path);
// Takes group and other access away from the folder or regular file at `path` (a final
// link followed only with Links::Follow) when it has any. Fails (EPERM) when it belongs to another
// user and this process may not change it.
Result<void> make_private(const std::string& path, files::Links links);

// The permission bits a new file gets from 0666 under the process umask.
std::uint32_t default_file_mode();
// Whether this process may give files away to other owners.
bool can_set_owner();

// A file written under a hidden temporary name in an open folder, created for its owner
// only, and renamed to its final name in that folder when complete. Dropped before the
// commit, it is removed.
class NewFileAt {
 public:
  // Creates the temporary file exclusively, never through a link, with PRIVATE_FILE_MODE.
  static Result<NewFileAt> create(const DirFd& dir, std::string_view hint);
  NewFileAt(NewFileAt&& other) noexcept;
  NewFileAt& operator=(NewFileAt&&) = delete;
  NewFileAt(const NewFileAt&) = delete;
  NewFileAt& operator=(const NewFileAt&) = delete;
  ~NewFileAt();

  Result<void> write(ByteView data);
  // Gives the file `owner` and `group` (when set and can_set_owner()), then exactly `mode`;
  // in that order, as a change of owner clears set-id bits.
  Result<void> set_owner_and_mode(std::optional<std::uint32_t> owner,
                                  std::optional<std::uint32_t> group, std::uint32_t mode);
  // Flushes the content to the device and closes the file; later calls do nothing.
  Result<void> flush();
  // Flushes, then renames the file to `name` in its folder and flushes the folder. Without
  // `replace` a taken name is EEXIST and the file stays temporary.
  Result<void> commit(const std::string& name, bool replace);
  // Gives up the temporary name, which the caller owns from then on, and returns it.
  std::string release();
  const std::string& temp_name() const { return temp_; }

 private:
  NewFileAt(int dir_fd, files::UniqueFd fd, std::string temp)
      : dir_fd_(dir_fd), fd_(std::move(fd)), temp_(std::move(temp)) {}
  int dir_fd_ = -1;  // borrowed from the DirFd given at creation, which must outlive this
  files::UniqueFd fd_;
  std::string temp_;
  bool owns_name_ = true;
};

}  // namespace kavex::platform
