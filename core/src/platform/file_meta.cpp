#include "platform/file_meta.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <system_error>
#include <unistd.h>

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
  m.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
  return m;
}

int stat_flags(Links links) { return links == Links::Read ? AT_SYMLINK_NOFOLLOW : 0; }

// Flags of a directory opened for listing; opening a directory never blocks, but a path
// swapped for a pipe must not block the open either.
constexpr int DIR_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// statfs magic numbers of the in-memory kernel file systems a walk does not enter.
constexpr std::array<std::uint64_t, 22> KERNEL_PSEUDO_FS_MAGICS = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0xcafe4a11,  // bpf
    0x62656570,  // configfs
    0x6165676c,  // pstore
    0xde5e81e4,  // efivarfs
    0x1cd1,      // devpts
    0x19800202,  // mqueue
    0x958458f6,  // hugetlbfs
    0x42494e4d,  // binfmt_misc
    0x65735543,  // fusectl
    0xf97cff8c,  // selinuxfs
    0x43415d53,  // smackfs
    0x6e736673,  // nsfs
    0x67596969,  // rpc_pipefs
    0x6e667364,  // nfsd
    0x50495045,  // pipefs
};

// Magic numbers are 32 bits wide; statfs may widen them with the sign of a 32-bit value.
constexpr std::uint64_t FS_MAGIC_MASK = 0xffffffffu;

}  // namespace

std::optional<std::string> normal_absolute_path(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path normal = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  return normal.string();
}

Result<FileMeta> file_meta(const std::string& path, Links links) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, stat_flags(links)) != 0) {
    return Error::io_errno(errno);
  }
  return from_stat(st);
}

Result<DirReader> DirReader::adopt(int fd) {
  files::UniqueFd owner(fd);
  if (!owner.valid()) return Error::io_errno(errno);
  DIR* dir = ::fdopendir(owner.get());
  if (dir == nullptr) return Error::io_errno(errno);
  // The stream owns the descriptor from here and closes it with itself.
  owner.release();
  return DirReader(dir);
}

Result<DirReader> DirReader::open(const std::string& path) {
  return adopt(::open(path.c_str(), DIR_OPEN_FLAGS));
}

Result<DirReader> DirReader::open_at(const DirReader& parent, const std::string& name,
                                     Links links) {
  const int flags = DIR_OPEN_FLAGS | (links == Links::Read ? O_NOFOLLOW : 0);
  return adopt(::openat(parent.fd(), name.c_str(), flags));
}

int DirReader::fd() const { return ::dirfd(dir_); }

Result<FileMeta> DirReader::self_meta() const {
  struct stat st {};
  if (::fstat(fd(), &st) != 0) return Error::io_errno(errno);
  return from_stat(st);
}

bool DirReader::on_kernel_pseudo_file_system() const {
  struct statfs st {};
  if (::fstatfs(fd(), &st) != 0) return false;
  const auto magic = static_cast<std::uint64_t>(st.f_type) & FS_MAGIC_MASK;
  return std::find(KERNEL_PSEUDO_FS_MAGICS.begin(), KERNEL_PSEUDO_FS_MAGICS.end(), magic) !=
         KERNEL_PSEUDO_FS_MAGICS.end();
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
  if (::fstatat(fd(), name.c_str(), &st, stat_flags(links)) != 0) {
    return Error::io_errno(errno);
  }
  return from_stat(st);
}

}  // namespace kavex::platform
