// Link-free path walks, private folders and files, owner and mode keeping (see the header).
//
// A walk opens "/" and then each folder of the path relative to the previous descriptor
// with O_NOFOLLOW, so no name is ever resolved twice: what the walk stands in at the end is
// the folder it checked on the way, whatever is renamed meanwhile. The descriptors are
// opened for search only (O_PATH), so a folder that may be entered but not listed is still
// walked, as the kernel would when resolving the whole path.
#include "platform/anchored.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/durable.hpp"
#include "platform/random.hpp"

namespace kavex::platform {
namespace {

// The flags of a folder opened only to reach names inside it.
constexpr int SEARCH_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
// Permission bits of a folder made by a walk, before the umask.
constexpr mode_t NEW_WALK_DIR_MODE = 0777;
// The permission bits a new file takes before the umask.
constexpr mode_t NEW_FILE_BASE_MODE = 0666;
// Tries at a fresh temporary name; a clash of random names is already unlikely once.
constexpr int TEMP_TRIES = 16;

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each pass consumes at least one byte, so the path's length bounds the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

NodeInfo to_node(const struct stat& st) {
  NodeInfo n;
  n.regular = S_ISREG(st.st_mode);
  n.directory = S_ISDIR(st.st_mode);
  n.symlink = S_ISLNK(st.st_mode);
  n.device = static_cast<std::uint64_t>(st.st_dev);
  n.inode = static_cast<std::uint64_t>(st.st_ino);
  n.links = static_cast<std::uint64_t>(st.st_nlink);
  n.mode = static_cast<std::uint32_t>(st.st_mode) & MODE_BITS;
  n.owner = static_cast<std::uint32_t>(st.st_uid);
  n.group = static_cast<std::uint32_t>(st.st_gid);
  return n;
}

Result<void> sync_fd_dir(int dir_fd) {
  // A search-only descriptor cannot be flushed, so the folder is opened once more for it.
  const files::UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::io_errno(errno);
  const int rc = ::fsync(fd.get());
  const int code = errno;
  // Some file systems cannot flush a folder at all; their names are as safe as they get.
  if (rc != 0 && code != EINVAL) return Error::io_errno(code);
  return {};
}

// Opens the folder `name` inside `dir` without following a link, making it first when it
// is missing and `create` is set.
Result<DirFd> step_into(const DirFd& dir, const std::string& name, bool create) {
  files::UniqueFd fd(::openat(dir.get(), name.c_str(), SEARCH_FLAGS | O_NOFOLLOW));
  if (!fd.valid() && errno == ENOENT && create) {
    if (::mkdirat(dir.get(), name.c_str(), NEW_WALK_DIR_MODE) != 0 && errno != EEXIST) {
      return Error::io_errno(errno);
    }
    KAVEX_TRY(sync_fd_dir(dir.get()));
    fd.reset(::openat(dir.get(), name.c_str(), SEARCH_FLAGS | O_NOFOLLOW));
  }
  if (!fd.valid()) return Error::io_errno(errno);
  return DirFd(std::move(fd));
}

// Renames `from` to `to` in the folder `dir_fd` unless `to` is taken (EEXIST).
Result<void> rename_no_replace_fd(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Error::io_errno(errno);
  // Without the no-replace flag a second name does the same: it never takes a used one.
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return Error::io_errno(errno);
  ::unlinkat(dir_fd, from.c_str(), 0);
  return {};
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

}  // namespace

Result<DirFd> DirFd::open(const std::string& path) {
  files::UniqueFd fd(::open(path.c_str(), SEARCH_FLAGS));
  if (!fd.valid()) return Error::io_errno(errno);
  return DirFd(std::move(fd));
}

namespace {

// The current folder as the system gives it (without links), split into names.
Result<std::vector<std::string>> cwd_components() {
  std::vector<char> buf(PATH_MAX);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return Error::io_errno(errno);
  return components(buf.data());
}

NodeId id_of(const struct stat& st) {
  return NodeId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<NodeId> id_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::io_errno(errno);
  return id_of(st);
}

// Steps from `dir` to its parent. ".." is never a link, and the folder it is taken from
// was reached without following one, so this is where the path leads.
Result<DirFd> step_up(const DirFd& dir) {
  files::UniqueFd fd(::openat(dir.get(), "..", SEARCH_FLAGS | O_NOFOLLOW));
  if (!fd.valid()) return Error::io_errno(errno);
  return DirFd(std::move(fd));
}

bool is_dot(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

Result<Anchored> open_parent(const std::string& path, bool create) {
  std::vector<std::string> parts;
  if (path.empty() || path.front() != '/') {
    KAVEX_TRY_ASSIGN(parts, cwd_components());
  }
  for (std::string& part : components(path)) parts.push_back(std::move(part));
  if (parts.empty() || is_dot(parts.back())) return Error::io_errno(EISDIR);
  if (parts.size() > MAX_PATH_COMPONENTS) return Error::io_errno(ENAMETOOLONG);
  Anchored out;
  KAVEX_TRY_ASSIGN(DirFd dir, DirFd::open("/"));
  KAVEX_TRY_ASSIGN(NodeId here, id_of_fd(dir.get()));
  out.folders.push_back(here);
  std::vector<std::string> walked;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    if (parts[i] == "..") {
      // The parent of "/" is "/" itself.
      if (walked.empty()) continue;
      KAVEX_TRY_ASSIGN(dir, step_up(dir));
      walked.pop_back();
    } else {
      Result<DirFd> next = step_into(dir, parts[i], create);
      if (!next) {
        // A link refused by O_NOFOLLOW shows as ELOOP or ENOTDIR; the name itself tells.
        struct stat st {};
        if (::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          walked.push_back(parts[i]);
          Anchored stopped;
          stopped.link = join(walked, walked.size());
          return stopped;
        }
        return std::move(next).error();
      }
      dir = std::move(next).value();
      walked.push_back(parts[i]);
    }
    KAVEX_TRY_ASSIGN(here, id_of_fd(dir.get()));
    out.folders.push_back(here);
  }
  out.parent = std::move(dir);
  out.name = parts.back();
  walked.push_back(out.name);
  out.path = join(walked, walked.size());
  return out;
}

Result<NodeInfo> node_at(const DirFd& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::io_errno(errno);
  }
  return to_node(st);
}

Result<NodeInfo> node_of(const DirFd& dir) {
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Error::io_errno(errno);
  return to_node(st);
}

Result<void> unlink_at(const DirFd& dir, const std::string& name) {
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return Error::io_errno(errno);
  return {};
}

Result<void> sync_dir(const DirFd& dir) { return sync_fd_dir(dir.get()); }

std::uint32_t effective_user() { return static_cast<std::uint32_t>(::geteuid()); }

bool is_trusted_owner(std::uint32_t owner) {
  return owner == ROOT_USER || owner == effective_user();
}

namespace {

// The flags of a folder opened to be listed and to have its mode changed.
constexpr int LIST_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The state of a walk of open_trusted_dir: the folder reached, the names still to walk
// (the next at the back) and the path as walked, for messages.
struct TrustWalk {
  DirFd dir;
  std::vector<std::string> todo;
  std::string walked;
  std::size_t links = 0;
};

void push_path(std::vector<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts = components(path);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
}

std::string walked_to(const std::string& walked, const std::string& name) {
  if (walked.empty()) return name;
  return walked.back() == '/' ? walked + name : walked + "/" + name;
}

// Follows the link `name` in walk.dir when root or this process's user owns it: the link
// is opened itself, its owner read from that descriptor and its target read through it, so
// the link checked is the link followed. Returns false when another user owns it.
Result<bool> follow_trusted_link(TrustWalk& walk, const std::string& name, TrustedDir& out) {
  if (++walk.links > MAX_LINKS_FOLLOWED) return Error::io_errno(ELOOP);
  const files::UniqueFd link(
      ::openat(walk.dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link.valid()) return Error::io_errno(errno);
  struct stat st {};
  if (::fstat(link.get(), &st) != 0) return Error::io_errno(errno);
  if (!S_ISLNK(st.st_mode)) return Error::io_errno(EAGAIN);  // replaced meanwhile
  if (!is_trusted_owner(static_cast<std::uint32_t>(st.st_uid))) {
    out.untrusted_link = walked_to(walk.walked, name);
    out.link_owner = static_cast<std::uint32_t>(st.st_uid);
    return false;
  }
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
  if (n < 0) return Error::io_errno(errno);
  if (static_cast<std::size_t>(n) >= target.size()) return Error::io_errno(ENAMETOOLONG);
  const std::string_view text(target.data(), static_cast<std::size_t>(n));
  if (!text.empty() && text.front() == '/') {
    KAVEX_TRY_ASSIGN(walk.dir, DirFd::open("/"));
  }
  walk.walked = walked_to(walk.walked, name);
  push_path(walk.todo, text);
  return true;
}

// Fills `out` with the folder now reached, opened to be listed.
Result<void> finish_trusted(const DirFd& dir, TrustedDir& out) {
  files::UniqueFd fd(::openat(dir.get(), ".", LIST_FLAGS));
  if (!fd.valid()) return Error::io_errno(errno);
  out.dir = DirFd(std::move(fd));
  KAVEX_TRY_ASSIGN(out.node, node_of(out.dir));
  return {};
}

}  // namespace

Result<TrustedDir> open_trusted_dir(const std::string& path, bool create, std::uint32_t mode) {
  TrustWalk walk;
  const bool absolute = !path.empty() && path.front() == '/';
  KAVEX_TRY_ASSIGN(walk.dir, DirFd::open(absolute ? "/" : "."));
  walk.walked = absolute ? "/" : "";
  push_path(walk.todo, path);
  TrustedDir out;
  // Each pass takes one name; a link adds its target's names, and links are bounded by
  // MAX_LINKS_FOLLOWED, so the passes end.
  while (!walk.todo.empty()) {
    const std::string name = std::move(walk.todo.back());
    walk.todo.pop_back();
    const bool last = walk.todo.empty();
    if (name == ".") continue;
    if (name == "..") {
      KAVEX_TRY_ASSIGN(walk.dir, step_up(walk.dir));
      walk.walked = walked_to(walk.walked, name);
      continue;
    }
    struct stat st {};
    if (::fstatat(walk.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) return Error::io_errno(errno);
      const mode_t made = last ? static_cast<mode_t>(mode) : NEW_WALK_DIR_MODE;
      if (::mkdirat(walk.dir.get(), name.c_str(), made) != 0 && errno != EEXIST) {
        return Error::io_errno(errno);
      }
      KAVEX_TRY(sync_fd_dir(walk.dir.get()));
      out.created = last;
      if (::fstatat(walk.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::io_errno(errno);
      }
    }
    if (S_ISLNK(st.st_mode)) {
      KAVEX_TRY_ASSIGN(const bool followed, follow_trusted_link(walk, name, out));
      if (!followed) return out;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!last) return Error::io_errno(ENOTDIR);
      out.not_a_folder = true;
      return out;
    }
    KAVEX_TRY_ASSIGN(walk.dir, step_into(walk.dir, name, false));
    walk.walked = walked_to(walk.walked, name);
  }
  KAVEX_TRY(finish_trusted(walk.dir, out));
  return out;
}

Result<TrustedDir> open_subdir(const DirFd& dir, const std::string& name, bool create,
                               std::uint32_t mode) {
  TrustedDir out;
  files::UniqueFd fd(::openat(dir.get(), name.c_str(), LIST_FLAGS));
  if (!fd.valid() && errno == ENOENT && create) {
    if (::mkdirat(dir.get(), name.c_str(), static_cast<mode_t>(mode)) != 0) {
      return Error::io_errno(errno);
    }
    KAVEX_TRY(sync_fd_dir(dir.get()));
    out.created = true;
    fd.reset(::openat(dir.get(), name.c_str(), LIST_FLAGS));
  }
  if (!fd.valid()) return Error::io_errno(errno);
  out.dir = DirFd(std::move(fd));
  KAVEX_TRY_ASSIGN(out.node, node_of(out.dir));
  return out;
}

Result<void> make_dir_private(const DirFd& dir) {
  KAVEX_TRY_ASSIGN(const NodeInfo node, node_of(dir));
  if ((node.mode & NOT_OWNER_BITS) == 0) return {};
  if (::fchmod(dir.get(), static_cast<mode_t>(node.mode & ~NOT_OWNER_BITS)) != 0) {
    return Error::io_errno(errno);
  }
  return {};
}

Result<void> make_own_file_private(const DirFd& dir, const std::string& name) {
  const files::UniqueFd fd(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Error::io_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::io_errno(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint32_t>(st.st_uid) != effective_user() ||
      (st.st_mode & NOT_OWNER_BITS) == 0) {
    return {};
  }
  if (::fchmod(fd.get(), st.st_mode & MODE_BITS & ~static_cast<mode_t>(NOT_OWNER_BITS)) != 0) {
    return Error::io_errno(errno);
  }
  return {};
}

Result<std::vector<std::string>> list_names(const DirFd& dir) {
  files::UniqueFd fd(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::io_errno(errno);
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return Error::io_errno(errno);
  fd.release();  // the stream owns it now and closes it with itself
  std::vector<std::string> names;
  int failure = 0;
  // The loop ends with the listing.
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (!is_dot(name)) names.push_back(name);
  }
  ::closedir(stream);
  if (failure != 0) return Error::io_errno(failure);
  return names;
}

std::uint32_t default_file_mode() {
  // The umask can only be read by setting it; it is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<std::uint32_t>(NEW_FILE_BASE_MODE & ~mask);
}

bool can_set_owner() { return ::geteuid() == 0; }

Result<NewFileAt> NewFileAt::create(const DirFd& dir, std::string_view hint) {
  const std::string prefix =
      "." + std::string(hint.substr(0, std::min(hint.size(), TEMP_NAME_HINT_MAX))) + ".";
  for (int attempt = 0; attempt < TEMP_TRIES; ++attempt) {
    std::array<std::uint8_t, TEMP_NAME_RANDOM_BYTES> random{};
    KAVEX_TRY(fill_random(random));
    std::string temp = prefix + to_hex(random) + std::string(TEMP_NAME_SUFFIX);
    // Created private: a reader that opened it wider could keep reading after a chmod.
    files::UniqueFd fd(::openat(dir.get(), temp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                static_cast<mode_t>(PRIVATE_FILE_MODE)));
    if (fd.valid()) return NewFileAt(dir.get(), std::move(fd), std::move(temp));
    if (errno != EEXIST) return Error::io_errno(errno);
  }
  return Error::io_errno(EEXIST);
}

NewFileAt::NewFileAt(NewFileAt&& other) noexcept
    : dir_fd_(other.dir_fd_),
      fd_(std::move(other.fd_)),
      temp_(std::move(other.temp_)),
      owns_name_(other.owns_name_) {
  other.owns_name_ = false;
}

NewFileAt::~NewFileAt() {
  fd_.reset();
  if (owns_name_ && !temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
}

Result<void> NewFileAt::write(ByteView data) { return write_all(fd_.get(), data); }

Result<void> NewFileAt::set_owner_and_mode(std::optional<std::uint32_t> owner,
                                           std::optional<std::uint32_t> group, std::uint32_t mode) {
  if ((owner || group) && can_set_owner()) {
    const auto uid = owner ? static_cast<uid_t>(*owner) : static_cast<uid_t>(-1);
    const auto gid = group ? static_cast<gid_t>(*group) : static_cast<gid_t>(-1);
    if (::fchown(fd_.get(), uid, gid) != 0) return Error::io_errno(errno);
  }
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode & MODE_BITS)) != 0)
    return Error::io_errno(errno);
  return {};
}

Result<void> NewFileAt::flush() {
  if (!fd_.valid()) return {};
  Result<void> done;
  if (::fsync(fd_.get()) != 0) done = Error::io_errno(errno);
  // A failed close can carry a delayed write error, so it fails the flush too.
  Result<void> closed = fd_.close();
  if (!closed && done.has_value()) done = std::move(closed);
  return done;
}

Result<void> NewFileAt::commit(const std::string& name, bool replace) {
  KAVEX_TRY(flush());
  if (replace) {
    if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, name.c_str()) != 0) {
      return Error::io_errno(errno);
    }
  } else {
    KAVEX_TRY(rename_no_replace_fd(dir_fd_, temp_, name));
  }
  owns_name_ = false;
  return sync_fd_dir(dir_fd_);
}

Result<void> rename_in(const DirFd& dir, const std::string& from, const std::string& to) {
  return rename_no_replace_fd(dir.get(), from, to);
}

std::string NewFileAt::release() {
  owns_name_ = false;
  return temp_;
}

}  // namespace kavex::platform
