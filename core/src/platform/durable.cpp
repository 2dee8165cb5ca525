#include "platform/durable.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/file.hpp"
#include "platform/random.hpp"

namespace kavex::platform {
namespace {

// Permissions of new files and directories before the process umask.
constexpr mode_t NEW_FILE_MODE = 0644;
constexpr mode_t NEW_DIR_MODE = 0755;
// Permissions of a file only its owner may read and write.
constexpr mode_t OWNER_ONLY_MODE = 0600;
// Random bytes in a temporary file's name.
constexpr std::size_t TEMP_NAME_RANDOM_BYTES = 8;

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_all_and_sync(int fd, ByteView data) {
  KAVEX_TRY(write_all(fd, data));
  if (::fsync(fd) != 0) return Error::io_errno(errno);
  return {};
}

Result<void> step(const ReplaceOptions& options, ReplaceStep at, const std::string& path) {
  if (options.fault == nullptr || !*options.fault) return {};
  return (*options.fault)(at, path);
}

// Writes, flushes and closes the temporary file; the descriptor is closed on every path.
// `crashed` tells the caller that a fault hook stopped the work.
Result<void> fill_temp(int fd, ByteView data, const ReplaceOptions& options,
                       const std::string& path, bool& crashed) {
  const std::size_t half = data.size() / 2;
  Result<void> r = write_all(fd, data.first(half));
  if (r.has_value()) {
    r = step(options, ReplaceStep::PartlyWritten, path);
    crashed = !r.has_value();
  }
  if (r.has_value()) r = write_all_and_sync(fd, data.subspan(half));
  if (r.has_value()) {
    r = step(options, ReplaceStep::Flushed, path);
    crashed = !r.has_value();
  }
  if (::close(fd) != 0 && r.has_value()) r = Error::io_errno(errno);
  return r;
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

Result<void> replace_file_durably(const std::string& path, ByteView data,
                                  const ReplaceOptions& options) {
  std::array<std::uint8_t, TEMP_NAME_RANDOM_BYTES> noise{};
  KAVEX_TRY(fill_random(noise));
  const std::filesystem::path final_path(path);
  // A hidden name beside the final one: same folder, so the rename stays on one file system.
  const std::string temp = (final_path.parent_path() /
                            ("." + final_path.filename().string() + "." + to_hex(noise) + ".tmp"))
                               .string();
  const mode_t mode = options.owner_only ? OWNER_ONLY_MODE : NEW_FILE_MODE;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error::io_errno(errno);
  if (options.owner_only && ::fchmod(fd, OWNER_ONLY_MODE) != 0) {
    const int code = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Error::io_errno(code);
  }
  bool crashed = false;
  Result<void> r = fill_temp(fd, data, options, path, crashed);
  if (crashed) return r;
  if (r.has_value() && ::rename(temp.c_str(), path.c_str()) != 0) r = Error::io_errno(errno);
  if (!r.has_value()) {
    ::unlink(temp.c_str());
    return r;
  }
  KAVEX_TRY(step(options, ReplaceStep::Renamed, path));
  if (options.sync_parent) KAVEX_TRY(sync_directory(parent_dir(path)));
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
