#include "platform/durable.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/file.hpp"

namespace kavex::platform {
namespace {

// Permissions of new files and directories before the process umask.
constexpr mode_t NEW_FILE_MODE = 0644;
constexpr mode_t NEW_DIR_MODE = 0755;

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> write_all_and_sync(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return Error::io_errno(errno);
  return {};
}

}  // namespace

Result<void> write_new_file_synced(const std::string& path, ByteView data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NEW_FILE_MODE);
  if (fd < 0) return Error::io_errno(errno);
  Result<void> written = write_all_and_sync(fd, data);
  // A failed close can carry a delayed write error, so it fails the write too.
  if (::close(fd) != 0 && written.has_value()) written = Error::io_errno(errno);
  if (!written.has_value()) ::unlink(path.c_str());
  return written;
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
