#include "platform/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"

namespace kavex::files {
namespace {

using platform::HugeMapping;

// The permission bits of a mode, and the room for one user's entry of the password file.
constexpr mode_t PERMISSION_BITS = 07777;
constexpr std::size_t PASSWD_TEXT_BYTES = 16384;

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  s.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  s.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return s;
}

// Flags of every open for reading: never blocks on a pipe or device, never becomes the
// controlling terminal, not inherited by child processes.
constexpr int READ_OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

int open_flags(Links links) { return READ_OPEN_FLAGS | (links == Links::Read ? O_NOFOLLOW : 0); }

Result<void> reserve_for(Bytes& buffer, std::size_t n) {
  buffer.reserve(n);
  return {};
}

Result<void> reserve_for(ReadBuffer& buffer, std::size_t n) { return buffer.reserve(n); }

// Bytes a bounded read of `file` may still take: its size at the open plus the probe, less
// what was read through it already.
std::uint64_t bound_left(const RegularFile& file) {
  const std::uint64_t bound =
      file.size() > std::numeric_limits<std::uint64_t>::max() - READ_PROBE_BYTES
          ? std::numeric_limits<std::uint64_t>::max()
          : file.size() + READ_PROBE_BYTES;
  return bound - std::min(bound, file.bytes_read());
}

// Whether a read that took the whole bound saw all of the file: one more byte tells.
Result<ReadExtent> probe_end(RegularFile& file) {
  std::uint8_t one = 0;
  KAVEX_TRY_ASSIGN(const std::size_t more, file.read_some(std::span<std::uint8_t>(&one, 1)));
  ReadExtent extent;
  extent.whole = more == 0;
  return extent;
}

// The bounded read of both buffer kinds: appends to the content at most `most` bytes, and
// never more than the bound has left. Memory for all of it is reserved first, so the read
// never moves what it has read. When the bound fills, the probe tells whether the file went
// on. A failed read leaves the buffer empty.
template <class Buffer>
Result<ReadExtent> append_bounded(RegularFile& file, Buffer& buffer,
                                  std::uint64_t most = std::numeric_limits<std::uint64_t>::max()) {
  const std::uint64_t left = bound_left(file);
  const std::uint64_t want = std::min(left, most);
  const std::size_t have = buffer.size();
  if (want > std::numeric_limits<std::size_t>::max() - have) return Error::io_errno(ENOMEM);
  const std::size_t end = have + static_cast<std::size_t>(want);
  KAVEX_TRY(reserve_for(buffer, end));
  buffer.resize(end);
  Result<std::size_t> got =
      file.read_full(std::span<std::uint8_t>(buffer.data() + have, static_cast<std::size_t>(want)));
  if (!got) {
    buffer.clear();
    return got.error();
  }
  buffer.resize(have + *got);
  if (*got == left) return probe_end(file);
  return ReadExtent{};
}

// Replaces the content with at most what the bound has left.
template <class Buffer>
Result<ReadExtent> read_bounded(RegularFile& file, Buffer& buffer) {
  buffer.clear();
  return append_bounded(file, buffer);
}

// The whole file at `path` into `buffer`; a file that grew past the bound is an error and
// leaves the buffer empty.
template <class Buffer>
Result<FileStamp> read_path(const std::string& path, Buffer& buffer) {
  KAVEX_TRY_ASSIGN(RegularFile file, RegularFile::open(path));
  KAVEX_TRY_ASSIGN(const ReadExtent extent, read_bounded(file, buffer));
  if (!extent.whole) {
    buffer.clear();
    return Error::io(std::string(GREW_TEXT));
  }
  return file.stamp();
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

ReadBuffer::~ReadBuffer() { platform::unmap_huge(HugeMapping{map_, map_len_}); }

Result<void> ReadBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return {};
  // A large buffer takes huge pages; the kernel puts them only in aligned stretches.
  const std::optional<HugeMapping> m = platform::map_huge(n, n >= platform::HUGE_PAGE_SIZE);
  if (!m) return Error::io_errno(errno);
  if (size_ > 0) std::memcpy(m->block, data_, size_);
  platform::unmap_huge(HugeMapping{map_, map_len_});
  map_ = m->base;
  map_len_ = m->length;
  data_ = m->block;
  capacity_ = m->capacity;
  return {};
}

void ReadBuffer::resize(std::size_t n) { size_ = std::min(n, capacity_); }

void ReadBuffer::release_beyond(std::size_t keep) {
  size_ = std::min(size_, keep);
  platform::release_huge_tail(HugeMapping{map_, map_len_, data_, capacity_}, keep);
}

Result<FileStamp> read_file_into(const std::string& path, ReadBuffer& buffer) {
  return read_path(path, buffer);
}

Result<FileStamp> read_file_into(const std::string& path, Bytes& buffer) {
  return read_path(path, buffer);
}

Result<Bytes> read_file(const std::string& path) {
  Bytes out;
  KAVEX_TRY(read_file_into(path, out));
  return out;
}

Result<ReadExtent> read_contents(RegularFile& file, Bytes& buffer) {
  return read_bounded(file, buffer);
}

Result<ReadExtent> read_contents(RegularFile& file, ReadBuffer& buffer) {
  return read_bounded(file, buffer);
}

// Grows the reused buffer for the whole of `file` (see read_reusing); the content is
// dropped when the memory moves.
Result<void> grow_reusing(const RegularFile& file, std::uint64_t most, ReadBuffer& buffer) {
  const std::uint64_t needed = file.size() + READ_PROBE_BYTES;
  if (needed <= buffer.capacity()) return {};
  const std::uint64_t doubled = 2 * static_cast<std::uint64_t>(buffer.capacity());
  const std::uint64_t limit = most > std::numeric_limits<std::uint64_t>::max() - READ_PROBE_BYTES
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : most + READ_PROBE_BYTES;
  const std::uint64_t want = std::max(needed, std::min(doubled, limit));
  buffer.clear();
  if (needed < file.size() || want > std::numeric_limits<std::size_t>::max() ||
      !buffer.reserve(static_cast<std::size_t>(want))) {
    return Error::io(std::string(NO_MEMORY_TEXT));
  }
  return {};
}

Result<ReadExtent> read_reusing(RegularFile& file, std::uint64_t most, ReadBuffer& buffer,
                                std::uint64_t head) {
  KAVEX_TRY(grow_reusing(file, most, buffer));
  buffer.clear();
  return append_bounded(file, buffer, head);
}

Result<ReadExtent> read_on(RegularFile& file, ReadBuffer& buffer) {
  return append_bounded(file, buffer);
}

Result<ReadExtent> read_in_pieces(RegularFile& file, std::span<std::uint8_t> piece,
                                  const std::function<void(ByteView)>& take) {
  if (piece.empty()) return Error::io_errno(EINVAL);
  const std::uint64_t bound = bound_left(file);
  std::uint64_t done = 0;
  // Each pass reads a whole piece or ends the loop, so the bound ends it.
  while (done < bound) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), bound - done));
    KAVEX_TRY_ASSIGN(const std::size_t got, file.read_full(piece.first(want)));
    if (got > 0) take(ByteView(piece.data(), got));
    done += got;
    if (got < want) return ReadExtent{};
  }
  return probe_end(file);
}

Result<RegularFile> RegularFile::adopt(int fd) {
  if (fd < 0) return Error::io_errno(errno);
  UniqueFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::io_errno(errno);
  if (S_ISDIR(st.st_mode)) return Error::io_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::io(std::string(NOT_REGULAR_TEXT));
  return RegularFile(std::move(owner), stamp_of(st));
}

Result<RegularFile> RegularFile::open(const std::string& path, Links links) {
  return adopt(::open(path.c_str(), open_flags(links)));
}

Result<RegularFile> RegularFile::open_at(int dir_fd, const std::string& name, Links links) {
  return adopt(::openat(dir_fd, name.c_str(), open_flags(links)));
}

Result<FileStamp> RegularFile::restat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Error::io_errno(errno);
  return stamp_of(st);
}

Result<FileOwnership> RegularFile::ownership() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Error::io_errno(errno);
  return FileOwnership{static_cast<std::uint32_t>(st.st_uid),
                       static_cast<std::uint32_t>(st.st_mode & PERMISSION_BITS),
                       (st.st_mode & S_IWOTH) != 0};
}

std::uint32_t current_user() { return static_cast<std::uint32_t>(::geteuid()); }

std::string user_name(std::uint32_t user) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> text(PASSWD_TEXT_BYTES);
  if (::getpwuid_r(static_cast<uid_t>(user), &entry, text.data(), text.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(user);
}

bool is_not_found(const Error& error) { return platform::is_not_found(error); }

Result<std::size_t> RegularFile::read_some(std::span<std::uint8_t> dst) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), dst.data(), dst.size());
    if (n >= 0) {
      bytes_read_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return Error::io_errno(errno);
  }
}

Result<std::size_t> RegularFile::read_full(std::span<std::uint8_t> dst) {
  std::size_t got = 0;
  // Each pass reads at least one byte or ends, so dst's size bounds the loop.
  while (got < dst.size()) {
    KAVEX_TRY_ASSIGN(const std::size_t n, read_some(dst.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace kavex::files

namespace kavex::platform {

Result<void> sync_directory(const std::string& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Error::io_errno(errno);
  if (::fsync(fd.get()) != 0) return Error::io_errno(errno);
  return fd.close();
}

}  // namespace kavex::platform
