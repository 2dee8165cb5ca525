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
#include <cstdio>
#include <fcntl.h>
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

Result<std::string> absolute_path(const std::string& path) {
  std::string base;
  if (path.empty() || path.front() != '/') {
    std::vector<char> buf(PATH_MAX);
    if (::getcwd(buf.data(), buf.size()) == nullptr) return Error::io_errno(errno);
    base = buf.data();
  }
  std::vector<std::string> kept;
  for (std::string& part : components(base + "/" + path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  return join(kept, kept.size());
}

Result<Anchored> open_parent(const std::string& path, bool create) {
  const std::vector<std::string> parts = components(path);
  if (parts.empty()) return Error::io_errno(EISDIR);
  if (parts.size() > MAX_PATH_COMPONENTS) return Error::io_errno(ENAMETOOLONG);
  KAVEX_TRY_ASSIGN(DirFd dir, DirFd::open("/"));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Result<DirFd> next = step_into(dir, parts[i], create);
    if (!next) {
      // A link refused by O_NOFOLLOW shows as ELOOP or ENOTDIR; the name itself tells.
      struct stat st {};
      if (::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        Anchored stopped;
        stopped.link = join(parts, i + 1);
        return stopped;
      }
      return std::move(next).error();
    }
    dir = std::move(next).value();
  }
  Anchored out;
  out.parent = std::move(dir);
  out.name = parts.back();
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

Result<void> make_private_dir(const std::string& path) {
  const std::string parent = parent_dir(path);
  if (parent != "." && parent != "/") KAVEX_TRY(create_directories_synced(parent));
  // mkdir's mode is only ever narrowed by the umask, so the folder is never wider.
  if (::mkdir(path.c_str(), PRIVATE_DIR_MODE) != 0) {
    if (errno != EEXIST) return Error::io_errno(errno);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::io_errno(errno);
    if (!S_ISDIR(st.st_mode)) return Error::io_errno(ENOTDIR);
    return {};
  }
  KAVEX_TRY_ASSIGN(DirFd above, DirFd::open(parent));
  return sync_fd_dir(above.get());
}

Result<void> make_private(const std::string& path, files::Links links) {
  const int nofollow = links == files::Links::Read ? O_NOFOLLOW : 0;
  const files::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | nofollow | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Error::io_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::io_errno(errno);
  if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && (st.st_mode & NOT_OWNER_BITS) != 0 &&
      ::fchmod(fd.get(), st.st_mode & MODE_BITS & ~static_cast<mode_t>(NOT_OWNER_BITS)) != 0) {
    return Error::io_errno(errno);
  }
  return {};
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
  } else if (::renameat2(dir_fd_, temp_.c_str(), dir_fd_, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Error::io_errno(errno);
    // Without the no-replace flag a second name does the same: it never takes a used one.
    if (::linkat(dir_fd_, temp_.c_str(), dir_fd_, name.c_str(), 0) != 0) {
      return Error::io_errno(errno);
    }
    ::unlinkat(dir_fd_, temp_.c_str(), 0);
  }
  owns_name_ = false;
  return sync_fd_dir(dir_fd_);
}

std::string NewFileAt::release() {
  owns_name_ = false;
  return temp_;
}

}  // namespace kavex::platform
