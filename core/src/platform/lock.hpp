// An exclusive lock between processes: flock on a lock file, taken without waiting. The
// holder removes the file when it lets go, and a taker checks after locking that the name
// still leads to the file it locked, so a lock taken on a file that its previous holder
// had just removed is dropped and taken again on the new one. A FileLock owns its
// descriptor and the lock file's name until it is dropped; the kernel ends the lock when
// the holder dies, and the file it leaves behind is locked again by the next taker.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "kavex/error.hpp"
#include "kavex/files.hpp"

namespace kavex::platform {

// Tries at locking a lock file whose holder removed it under the taker; each try meets a
// holder that came and went in between, so a few always suffice.
inline constexpr int LOCK_TRIES = 16;

class FileLock {
 public:
  // Takes the lock on `path`, creating the file when missing (a symbolic link or anything
  // but a regular file at the name is refused). None while another holder has it.
  // Error::Io with the errno text; the caller adds the path.
  static Result<std::optional<FileLock>> try_acquire(const std::string& path);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Removes the lock file, then releases the lock.
  ~FileLock();

 private:
  FileLock(files::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  files::UniqueFd fd_;
  std::string path_;
};

}  // namespace kavex::platform
