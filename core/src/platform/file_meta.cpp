#include "platform/file_meta.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace kavex::platform {
namespace {

FileMeta from_stat(const struct stat& st) {
  FileMeta m;
  m.directory = S_ISDIR(st.st_mode);
  m.regular = S_ISREG(st.st_mode);
  m.symlink = S_ISLNK(st.st_mode);
  m.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  m.device = static_cast<std::uint64_t>(st.st_dev);
  m.inode = static_cast<std::uint64_t>(st.st_ino);
  return m;
}

int stat_flags(Links links) { return links == Links::Read ? AT_SYMLINK_NOFOLLOW : 0; }

}  // namespace

Result<FileMeta> file_meta(const std::string& path, Links links) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, stat_flags(links)) != 0) {
    return Error::io_errno(errno);
  }
  return from_stat(st);
}

Result<DirReader> DirReader::open(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Error::io_errno(errno);
  return DirReader(dir);
}

DirReader::~DirReader() {
  if (dir_ != nullptr) ::closedir(dir_);
}

Result<std::optional<std::string>> DirReader::next() {
  // readdir signals both the end and a failure with a null entry; only errno tells them
  // apart, so it is cleared first.
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return Error::io_errno(errno);
      return std::optional<std::string>();
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    return std::optional<std::string>(name);
  }
}

Result<FileMeta> DirReader::meta(const std::string& name, Links links) const {
  struct stat st {};
  if (::fstatat(::dirfd(dir_), name.c_str(), &st, stat_flags(links)) != 0) {
    return Error::io_errno(errno);
  }
  return from_stat(st);
}

}  // namespace kavex::platform
