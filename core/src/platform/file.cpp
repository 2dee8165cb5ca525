#include "platform/file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavex::platform {
namespace {

// Owns one file descriptor and closes it on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failed close (a delayed write error surfaces here).
  Result<void> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error::io_errno(errno);
    return {};
  }

 private:
  int fd_;
};

}  // namespace

Result<void> read_file_into(const std::string& path, Bytes& buffer) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::io_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::io_errno(errno);
  if (S_ISDIR(st.st_mode)) return Error::io_errno(EISDIR);
  // The size is a hint: the file may grow or shrink while it is read.
  const std::size_t cap = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // Room for the probe below too, so it does not move what was read.
  buffer.reserve(cap + 4096);
  buffer.resize(cap);
  std::size_t got = 0;
  for (;;) {
    if (got == buffer.size()) {
      if (cap != 0 && got == cap) {
        // Probe for growth with a small read past the expected end, so a file read whole
        // does not double the buffer (and copy its content) just to see the end.
        buffer.resize(got + 4096);
      } else {
        buffer.resize(buffer.size() < 4096 ? 4096 : buffer.size() * 2);
      }
    }
    const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_errno(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buffer.resize(got);
  return {};
}

Result<Bytes> read_file(const std::string& path) {
  Bytes out;
  KAVEX_TRY(read_file_into(path, out));
  return out;
}

Result<void> write_file_synced(const std::string& path, ByteView data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Error::io_errno(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return Error::io_errno(errno);
  return fd.close();
}

Result<void> sync_directory(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Error::io_errno(errno);
  if (::fsync(fd.get()) != 0) return Error::io_errno(errno);
  return fd.close();
}

}  // namespace kavex::platform
