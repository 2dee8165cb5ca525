#include "platform/lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/file.hpp"

namespace kavex::platform {
namespace {

// Permissions of a new lock file before the umask; nothing is ever written to it.
constexpr mode_t LOCK_FILE_MODE = 0644;

}  // namespace

Result<std::optional<FileLock>> FileLock::try_acquire(const std::string& path) {
  for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
    files::UniqueFd fd(::open(
        path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, LOCK_FILE_MODE));
    if (!fd.valid()) return Error::io_errno(errno);
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) return Error::io_errno(errno);
    if (!S_ISREG(held.st_mode)) return Error::io(std::string(files::NOT_REGULAR_TEXT));
    int locked = -1;
    // Each pass either locks, fails, or was interrupted by a signal; signals are finite.
    while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      if (errno == EWOULDBLOCK) return std::optional<FileLock>();
      return Error::io_errno(errno);
    }
    // The previous holder may have removed the file between our open and our lock: then
    // the lock is on a name nobody else will open, and the new file at the name is taken.
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return std::optional<FileLock>(FileLock(std::move(fd), path));
    }
  }
  return Error::io_errno(EAGAIN);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {}

FileLock::~FileLock() {
  if (!fd_.valid()) return;
  // Removed while still held, so no taker can lock this file and find the name still its.
  ::unlink(path_.c_str());
  fd_.reset();
}

}  // namespace kavex::platform
