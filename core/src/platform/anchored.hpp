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
// The bits that let a group or others write.
inline constexpr std::uint32_t NOT_OWNER_WRITE_BITS = 022;
// The user id of root.
inline constexpr std::uint32_t ROOT_USER = 0;
// Symbolic links followed in one path at most; more is ELOOP, as the kernel would say.
inline constexpr std::size_t MAX_LINKS_FOLLOWED = 40;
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

// The identity of a folder or file: its file system and its number there.
struct NodeId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const NodeId&, const NodeId&) = default;
};

// The folder holding a path's last name, reached without following any link, and that
// name. When a link stood in the way, `link` is the path up to and including it and
// `parent` is not open.
struct Anchored {
  DirFd parent;
  std::string name;
  std::string link;
  // The absolute path walked, "." and ".." taken away as the walk met them.
  std::string path;
  // Every folder the walk passed through, "/" and `parent` included.
  std::vector<NodeId> folders;
};

// Opens the parent folder of `path` (relative paths start at the current folder, as the
// system gives it, without links) one component at a time from "/" without following a
// link. "." stays and ".." steps up from the folder reached so far, which is never a link,
// so the walk ends where the file system leads. With `create` missing folders are made
// (permission bits 0777 less the umask) and their parents flushed. A path whose last name
// is missing, ".", or ".." is EISDIR.
Result<Anchored> open_parent(const std::string& path, bool create);

// lstat of `name` in `dir`; a missing name is ENOENT.
Result<NodeInfo> node_at(const DirFd& dir, const std::string& name);
// lstat of an open descriptor's folder or file.
Result<NodeInfo> node_of(const DirFd& dir);
// Removes the name `name` (never a folder) from `dir`.
Result<void> unlink_at(const DirFd& dir, const std::string& name);
// Flushes the folder's entries.
Result<void> sync_dir(const DirFd& dir);
// Renames `from` to `to` inside `dir` without replacing anything: a taken `to` is EEXIST.
Result<void> rename_in(const DirFd& dir, const std::string& from, const std::string& to);

// The user this process acts as.
std::uint32_t effective_user();
// Whether `owner` is this process's user or root, the two users whose folders and links
// this process may rely on.
bool is_trusted_owner(std::uint32_t owner);

// A folder reached by open_trusted_dir.
struct TrustedDir {
  DirFd dir;  // open for listing and for changing its mode
  NodeInfo node;
  bool created = false;  // made by this call, with the mode asked for
  // When a link owned by neither root nor this process's user stood in the way: the path
  // up to it as it was walked, and its owner; `dir` is not open.
  std::string untrusted_link;
  std::uint32_t link_owner = 0;
  // The last name is something other than a folder; `dir` is not open.
  bool not_a_folder = false;
};

// Opens the folder `path` (relative to the current folder unless absolute). Symbolic links
// on the way, the last name included, are followed only when root or this process's user
// owns them; each is read through a descriptor of the link that was checked. With `create`
// a missing last folder is made with `mode` (other missing folders as ordinary ones);
// without it a missing folder is ENOENT.
Result<TrustedDir> open_trusted_dir(const std::string& path, bool create, std::uint32_t mode);
// Opens the folder `name` inside `dir`, never through a link (ELOOP), making it with `mode`
// when it is missing and `create` is set; without it a missing name is ENOENT.
Result<TrustedDir> open_subdir(const DirFd& dir, const std::string& name, bool create,
                               std::uint32_t mode);
// Takes group and other access away from the open folder.
Result<void> make_dir_private(const DirFd& dir);
// Takes group and other access away from the regular file `name` in `dir` when this
// process's user owns it; anything else is left as it is.
Result<void> make_own_file_private(const DirFd& dir, const std::string& name);
// The names in the open folder, "." and ".." left out, in the order the system gives them.
Result<std::vector<std::string>> list_names(const DirFd& dir);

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
