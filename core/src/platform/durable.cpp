#include "platform/durable.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/fault.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"

namespace kavex::platform {
namespace {

// Permissions of new files and directories before the process umask.
constexpr mode_t NEW_FILE_MODE = 0644;
constexpr mode_t NEW_DIR_MODE = 0755;
// Permissions of a file only its owner may read and write.
constexpr mode_t OWNER_ONLY_MODE = 0600;
// The permission bits a replacing file takes over from the file it replaces.
constexpr mode_t PERMISSION_BITS = 07777;
// Tries at a fresh temporary name; a clash of random names is already unlikely once.
constexpr int TEMP_NAME_TRIES = 16;
// Room beyond a link's recorded length when its target is read, to see a longer target.
constexpr std::size_t LINK_TARGET_SLACK = 64;

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether renameat2's error says the file system or kernel lacks the no-replace flag.
bool unsupported(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

}  // namespace

Result<AtomicFile> AtomicFile::create(const std::string& dir, std::string_view hint,
                                      Access access) {
  const bool owner_only = access == Access::OwnerOnly;
  const std::string prefix =
      (dir.empty() ? std::string() : dir + "/") + "." +
      std::string(hint.substr(0, std::min(hint.size(), TEMP_NAME_HINT_MAX))) + ".";
  std::array<std::uint8_t, TEMP_NAME_RANDOM_BYTES> random{};
  for (int attempt = 0;; ++attempt) {
    KAVEX_TRY(fill_random(random));
    std::string temp = prefix + to_hex(random) + std::string(TEMP_NAME_SUFFIX);
    files::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              owner_only ? OWNER_ONLY_MODE : NEW_FILE_MODE));
    if (!fd.valid()) {
      if (errno != EEXIST || attempt + 1 >= TEMP_NAME_TRIES) return Error::io_errno(errno);
      continue;
    }
    AtomicFile file(std::move(fd), dir, std::move(temp), owner_only);
    // The umask can only have narrowed 0600; giving the owner its bits back widens nothing.
    if (owner_only && ::fchmod(file.fd_.get(), OWNER_ONLY_MODE) != 0) {
      return Error::io_errno(errno);
    }
    KAVEX_TRY(fault::reached(fault::Step::TempCreated, file.temp_path()));
    return file;
  }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      dir_(std::move(other.dir_)),
      temp_(std::move(other.temp_)),
      owner_only_(other.owner_only_),
      committed_(std::exchange(other.committed_, true)) {
  other.temp_.clear();
}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> AtomicFile::write(ByteView data) {
  if (!fd_.valid()) return Error::io_errno(EBADF);
  return write_all(fd_.get(), data);
}

Result<void> AtomicFile::flush() {
  if (!fd_.valid()) return {};
  if (::fsync(fd_.get()) != 0) return Error::io_errno(errno);
  return fd_.close();
}

std::string AtomicFile::release() {
  committed_ = true;
  return std::exchange(temp_, std::string());
}

Result<void> AtomicFile::commit(const std::string& path, Replace replace, SyncDir sync) {
  if (committed_ || temp_.empty()) return Error::io_errno(EBADF);
  if (fd_.valid() && replace == Replace::Allowed && !owner_only_) {
    // A replaced file keeps its permissions (its owner would need privileges to keep).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::fchmod(fd_.get(), st.st_mode & PERMISSION_BITS) != 0) {
      return Error::io_errno(errno);
    }
  }
  KAVEX_TRY(flush());
  if (replace == Replace::Allowed) {
    if (::rename(temp_.c_str(), path.c_str()) != 0) return Error::io_errno(errno);
  } else {
    KAVEX_TRY(rename_no_replace(temp_, path));
  }
  committed_ = true;
  temp_.clear();
  if (sync == SyncDir::No) return {};
  return sync_directory(dir_.empty() ? std::string(".") : dir_);
}

Result<void> replace_file_durably(const std::string& path, ByteView data,
                                  const ReplaceOptions& options) {
  const std::string dir = parent_dir(path);
  KAVEX_TRY_ASSIGN(AtomicFile file,
                   AtomicFile::create(dir, std::filesystem::path(path).filename().string(),
                                      options.owner_only ? Access::OwnerOnly : Access::Default));
  const std::size_t half = data.size() / 2;
  KAVEX_TRY(file.write(data.first(half)));
  // A stop injected by a test leaves the temporary file behind, as a kill would.
  if (Result<void> r = fault::reached(fault::Step::ReplacePartlyWritten, path); !r) {
    (void)file.release();
    return r;
  }
  KAVEX_TRY(file.write(data.subspan(half)));
  KAVEX_TRY(file.flush());
  if (Result<void> r = fault::reached(fault::Step::ReplaceFlushed, path); !r) {
    (void)file.release();
    return r;
  }
  KAVEX_TRY(file.commit(path, Replace::Allowed, SyncDir::No));
  KAVEX_TRY(fault::reached(fault::Step::ReplaceRenamed, path));
  if (options.sync_parent) KAVEX_TRY(sync_directory(dir));
  return {};
}

namespace {

// What a new file is given before any byte is written to it.
struct NewFile {
  std::optional<std::uint32_t> permissions;  // the default for new files when none
  std::optional<FileAttributes> owner;       // the uid and gid to give, when any
};

// Whether fchown's error says only that this process may not give that owner or group (or
// the file system keeps none): the file then stays the process's own.
bool may_not_give(int code) { return code == EPERM || code == EINVAL || code == EOPNOTSUPP; }

// Gives the open file the owner and group of `wanted` as far as the process may: both, or
// failing that the group alone, or neither.
Result<void> give_owner(int fd, const FileAttributes& wanted) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::io_errno(errno);
  if (st.st_uid == wanted.uid && st.st_gid == wanted.gid) return {};
  if (::fchown(fd, wanted.uid, wanted.gid) == 0) return {};
  if (!may_not_give(errno)) return Error::io_errno(errno);
  if (st.st_gid != wanted.gid && ::fchown(fd, static_cast<uid_t>(-1), wanted.gid) != 0 &&
      !may_not_give(errno)) {
    return Error::io_errno(errno);
  }
  return {};
}

// Creates `path` exclusively and gives it what `how` says, before anything is written:
// created for its owner only and opened up to the wanted bits afterwards, so content meant
// for fewer readers is never readable by more. The owner goes first, since a change of
// owner clears the set-user and set-group bits.
Result<files::UniqueFd> create_new(const std::string& path, const NewFile& how) {
  const bool restricted = how.permissions.has_value() || how.owner.has_value();
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            restricted ? OWNER_ONLY_MODE : NEW_FILE_MODE));
  if (!fd.valid()) return Error::io_errno(errno);
  Result<void> given;
  if (how.owner) given = give_owner(fd.get(), *how.owner);
  if (given && how.permissions &&
      ::fchmod(fd.get(), static_cast<mode_t>(*how.permissions) & PERMISSION_BITS) != 0) {
    given = Error::io_errno(errno);
  }
  if (!given) {
    fd.reset();
    ::unlink(path.c_str());
    return std::move(given).error();
  }
  return fd;
}

// Runs `fill` on the new file `path` (its descriptor), flushes and closes it; on any
// failure the file is removed again.
template <class Fill>
Result<void> write_new(const std::string& path, const NewFile& how, Fill&& fill) {
  KAVEX_TRY_ASSIGN(files::UniqueFd fd, create_new(path, how));
  Result<void> written = fill(fd.get());
  if (written && ::fsync(fd.get()) != 0) written = Error::io_errno(errno);
  // A failed close can carry a delayed write error, so it fails the write too.
  Result<void> closed = fd.close();
  if (!closed && written.has_value()) written = std::move(closed);
  if (!written.has_value()) ::unlink(path.c_str());
  return written;
}

NewFile keeping(const FileAttributes& attributes) {
  return NewFile{attributes.permissions, attributes};
}

}  // namespace

Result<void> write_new_file_synced(const std::string& path, ByteView data) {
  return write_new(path, NewFile{}, [&](int fd) { return write_all(fd, data); });
}

Result<void> write_new_file_synced(const std::string& path, ByteView data,
                                   std::uint32_t permissions) {
  return write_new(path, NewFile{permissions, std::nullopt},
                   [&](int fd) { return write_all(fd, data); });
}

Result<void> write_new_file_synced(const std::string& path, ByteView data,
                                   const FileAttributes& attributes) {
  return write_new(path, keeping(attributes), [&](int fd) { return write_all(fd, data); });
}

Result<FileAttributes> attributes_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::io_errno(errno);
  return FileAttributes{static_cast<std::uint32_t>(st.st_mode & PERMISSION_BITS), st.st_uid,
                        st.st_gid};
}

Result<void> copy_new_file_synced(const std::string& from, const std::string& to,
                                  const FileAttributes& attributes) {
  KAVEX_TRY_ASSIGN(files::RegularFile source, files::RegularFile::open(from, files::Links::Read));
  std::vector<std::uint8_t> piece(COPY_PIECE_BYTES);
  return write_new(to, keeping(attributes), [&](int fd) -> Result<void> {
    Result<void> written;
    Result<files::ReadExtent> read = files::read_in_pieces(source, piece, [&](ByteView bytes) {
      if (written) written = write_all(fd, bytes);
    });
    KAVEX_TRY(written);
    if (!read) return std::move(read).error();
    if (!read->whole) return Error::io(std::string(files::GREW_TEXT));
    return {};
  });
}

Result<Bytes> read_file_limited(const std::string& path, std::uint64_t limit) {
  KAVEX_TRY_ASSIGN(files::RegularFile file, files::RegularFile::open(path));
  if (file.size() > limit) {
    return Error::limit(path + " is " + std::to_string(file.size()) + " bytes, over the " +
                        std::to_string(limit) + " byte limit");
  }
  Bytes bytes;
  try {
    bytes.reserve(static_cast<std::size_t>(file.size()));
  } catch (const std::exception&) {  // bad_alloc, or length_error past size_t
    return Error::limit(path + ": cannot set aside " + std::to_string(file.size()) +
                        " bytes of memory to read it");
  }
  KAVEX_TRY_ASSIGN(const files::ReadExtent extent, files::read_contents(file, bytes));
  if (!extent.whole) return Error::io(std::string(files::GREW_TEXT));
  return bytes;
}

namespace {

// The text of the link at `link`, read whole.
Result<std::string> read_link(const std::string& link, std::size_t recorded_size) {
  // A link rewritten longer between the lstat and the readlink is read again, a bounded
  // number of times.
  for (int attempt = 0; attempt < MAX_LINK_HOPS; ++attempt) {
    std::vector<char> target(recorded_size + 1 + LINK_TARGET_SLACK * (attempt + 1));
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return Error::io_errno(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      return std::string(target.data(), static_cast<std::size_t>(n));
    }
  }
  return Error::io_errno(ELOOP);
}

// The names of `path` from the first on, without empty and "." ones.
void push_names(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {  // each pass takes one name and its separator
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  // `pending` is taken from the back: the first name goes last.
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

// `resolved` with its last name taken away for "..": every name in it is a real folder,
// so its parent by name is its parent on disk. Names of ".." already there, or none, keep
// the "..", and "/" is its own parent.
void go_up(std::string& resolved) {
  if (resolved == "/") return;
  const std::size_t slash = resolved.rfind('/');
  const std::string last = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
  if (resolved.empty() || resolved == ".") {
    resolved = "..";
    return;
  }
  if (last == "..") {
    resolved += "/..";
    return;
  }
  if (slash == std::string::npos) {
    resolved = ".";
  } else {
    resolved.erase(slash == 0 ? 1 : slash);
  }
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder == ".") return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

Result<std::string> resolve_links(const std::string& path) {
  std::vector<std::string> pending;  // names still to walk, the next one last
  push_names(path, pending);
  std::string resolved = !path.empty() && path.front() == '/' ? "/" : "";
  int hops = 0;
  // Each pass takes one name; a link puts back at most its own names, and links are
  // counted, so the walk ends.
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      go_up(resolved);
      continue;
    }
    const std::string next = joined(resolved, name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      // A real name, or a missing one, which the caller creates or fails on as it is.
      resolved = next;
      continue;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      const bool last = pending.empty();
      return Error::other(next + " is a symbolic link owned by another user (uid " +
                          std::to_string(st.st_uid) + "); refusing to follow it. Name the " +
                          (last ? "file" : "folder") + " it leads to instead.");
    }
    if (++hops > MAX_LINK_HOPS) return Error::io_errno(ELOOP);
    KAVEX_TRY_ASSIGN(const std::string target,
                     read_link(next, static_cast<std::size_t>(st.st_size)));
    push_names(target, pending);
    if (!target.empty() && target.front() == '/') resolved = "/";
  }
  return resolved.empty() ? std::string(".") : resolved;
}

Result<void> rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int code = errno;
  if (!unsupported(code)) return Error::io_errno(code);
  if (::link(from.c_str(), to.c_str()) != 0) return Error::io_errno(errno);
  // Both names now hold the file; dropping the old one cannot lose it.
  if (::unlink(from.c_str()) != 0) return Error::io_errno(errno);
  return {};
}

Result<void> write_all(int fd, ByteView data) {
  std::size_t done = 0;
  // Each pass writes at least one byte or fails, so the data's size bounds the loop.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_errno(errno);
    }
    if (n == 0) return Error::io_errno(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::io_errno(errno);
  return {};
}

std::string parent_dir(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

Result<void> create_directories_synced(const std::string& path) {
  // Collect the missing levels from the deepest up, then create them top down.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path level(path);
  if (!level.has_filename() && level.has_parent_path()) level = level.parent_path();
  while (!level.empty() && !is_directory(level.string())) {
    missing.push_back(level);
    if (!level.has_parent_path() || level.parent_path() == level) break;
    level = level.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string dir = it->string();
    if (::mkdir(dir.c_str(), NEW_DIR_MODE) != 0) {
      const int code = errno;
      if (code != EEXIST) return Error::io_errno(code);
      if (!is_directory(dir)) return Error::io_errno(ENOTDIR);
      continue;  // made by someone else meanwhile; its name is theirs to flush
    }
    KAVEX_TRY(sync_directory(parent_dir(dir)));
  }
  return {};
}

Result<void> rename_replacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::io_errno(errno);
  return {};
}

Result<void> link_file(const std::string& from, const std::string& to) {
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    return Error::io_errno(errno);
  }
  return {};
}

}  // namespace kavex::platform

namespace kavex::files {

Result<void> write_file_atomically(const std::string& path, ByteView data) {
  const std::string dir = platform::parent_dir(path);
  KAVEX_TRY_ASSIGN(
      platform::AtomicFile file,
      platform::AtomicFile::create(dir, std::filesystem::path(path).filename().string()));
  KAVEX_TRY(file.write(data));
  return file.commit(path, platform::Replace::Allowed);
}

}  // namespace kavex::files
