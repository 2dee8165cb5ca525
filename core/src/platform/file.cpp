#include "platform/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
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

// Bytes read past a file's expected end to see whether it grew, and the first capacity
// of a file whose size was not known.
constexpr std::size_t READ_PROBE_BYTES = 4096;

// Sets the length of either buffer kind, growing its memory when needed (a vector grows by
// its own rule; a ReadBuffer at least doubles).
Result<void> set_length(Bytes& buffer, std::size_t n) {
  buffer.resize(n);
  return {};
}

Result<void> set_length(ReadBuffer& buffer, std::size_t n) {
  if (n > buffer.capacity()) {
    const std::size_t doubled = buffer.capacity() > std::numeric_limits<std::size_t>::max() / 2
                                    ? n
                                    : 2 * buffer.capacity();
    KAVEX_TRY(buffer.reserve(std::max(n, doubled)));
  }
  buffer.resize(n);
  return {};
}

Result<void> reserve_for(Bytes& buffer, std::size_t n) {
  buffer.reserve(n);
  return {};
}

Result<void> reserve_for(ReadBuffer& buffer, std::size_t n) { return buffer.reserve(n); }

// The read loop of both buffer kinds: the content is replaced by the file's, however much
// it grows or shrinks while it is read; a short read never ends it, only end of file does.
template <class Buffer>
Result<void> read_whole(const std::string& path, Buffer& buffer) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::io_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::io_errno(errno);
  if (S_ISDIR(st.st_mode)) return Error::io_errno(EISDIR);
  // The size is a hint: the file may grow or shrink while it is read.
  const std::size_t cap = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  buffer.clear();
  // Room for the probe below too, so it does not move what was read.
  KAVEX_TRY(reserve_for(buffer, cap + READ_PROBE_BYTES));
  KAVEX_TRY(set_length(buffer, cap));
  std::size_t got = 0;
  for (;;) {
    if (got == buffer.size()) {
      if (cap != 0 && got == cap) {
        // Probe for growth with a small read past the expected end, so a file read whole
        // does not double the buffer (and copy its content) just to see the end.
        KAVEX_TRY(set_length(buffer, got + READ_PROBE_BYTES));
      } else {
        KAVEX_TRY(set_length(buffer, buffer.size() < READ_PROBE_BYTES ? READ_PROBE_BYTES
                                                                      : buffer.size() * 2));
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

}  // namespace

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      map_(std::exchange(other.map_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    ReadBuffer gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    map_ = std::exchange(other.map_, nullptr);
    map_len_ = std::exchange(other.map_len_, 0);
  }
  return *this;
}

ReadBuffer::~ReadBuffer() {
  if (map_ != nullptr) ::munmap(map_, map_len_);
}

Result<void> ReadBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return {};
  // A large buffer is a whole number of huge pages starting on a huge-page boundary (the
  // mapping asks for one huge page more to find it); the kernel puts huge pages only in
  // such aligned stretches.
  const bool huge = n >= HUGE_PAGE_SIZE;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t unit = huge ? HUGE_PAGE_SIZE : static_cast<std::size_t>(page > 0 ? page : 1);
  const std::size_t slack = huge ? HUGE_PAGE_SIZE : 0;
  if (n > std::numeric_limits<std::size_t>::max() - unit - slack) return Error::io_errno(ENOMEM);
  const std::size_t cap = (n + unit - 1) / unit * unit;
  const std::size_t len = cap + slack;
  void* map = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return Error::io_errno(errno);
  void* start = map;
  if (huge) {
    std::size_t space = len;
    start = std::align(HUGE_PAGE_SIZE, cap, start, space);
    // Advice only: without huge pages the memory works the same, in small pages.
    (void)::madvise(start, cap, MADV_HUGEPAGE);
  }
  auto* const data = static_cast<std::uint8_t*>(start);
  if (size_ > 0) std::memcpy(data, data_, size_);
  if (map_ != nullptr) ::munmap(map_, map_len_);
  map_ = map;
  map_len_ = len;
  data_ = data;
  capacity_ = cap;
  return {};
}

void ReadBuffer::resize(std::size_t n) { size_ = std::min(n, capacity_); }

Result<void> read_file_into(const std::string& path, Bytes& buffer) {
  return read_whole(path, buffer);
}

Result<void> read_file_into(const std::string& path, ReadBuffer& buffer) {
  return read_whole(path, buffer);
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
