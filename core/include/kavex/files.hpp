// Regular files, read safely: every file is opened once, without blocking, and checked to
// be a regular file on that descriptor, so a pipe, device or terminal put where a file was
// expected can neither stall nor flood a read, and reads never go further than the size the
// open saw plus a small growth probe. Paths are byte strings used as the operating system
// gave them; errors are Error::Io with the errno text. A bounded read may continue where an
// earlier one stopped: the bound counts every byte read through the descriptor, so no file
// gives more than its size at the open plus the probe in all. A RegularFile owns its
// descriptor; a ReadBuffer owns its memory, and views of it are valid until it grows, is
// moved from or is destroyed. Also the one way to replace a file so a crash leaves the old
// or the new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"

namespace kavex::files {

// What separates the names of a path on this system, and a path's form as text.
inline constexpr char PATH_SEPARATOR = '/';

// How an open or a stat treats a final symbolic link.
enum class Links : std::uint8_t {
  Read,    // describe the link itself (lstat)
  Follow,  // describe what it points to (stat)
};

// Bytes read past a file's size to see whether it grew while it was read; also all that is
// read of a file whose size is 0 (pseudo files report 0 whatever they hold).
inline constexpr std::size_t READ_PROBE_BYTES = 4096;

// Which version of which file an open descriptor showed: a file replaced, rewritten,
// grown or shrunk since has another stamp.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

// Who controls a file, as its open descriptor shows it: its owner and its permission bits.
struct FileOwnership {
  std::uint32_t owner = 0;
  std::uint32_t permissions = 0;  // the mode's permission bits, such as 0644
  bool others_may_write = false;  // any user may change it
};

// The user this process acts as (its effective user id); 0 is root.
std::uint32_t current_user();
// The login name of `user`, or its number as text when it has none.
std::string user_name(std::uint32_t user);
// Whether an open failed because the path names no entry.
bool is_not_found(const Error& error);

// Owns one file descriptor and closes it when dropped or reset: the one owner of every
// descriptor the library opens. Negative means none; moving leaves the source empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up: the caller owns it from then on.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor, ignoring close's error, and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now and reports a failed close, which can carry a delayed write error; after a
  // write that must last, this is the close to use. Closing none succeeds.
  Result<void> close();

 private:
  int fd_ = -1;
};

// One regular file open for reading. The open is non-blocking and never makes the file a
// controlling terminal; anything but a regular file is refused on the opened descriptor
// (Error::Io "not a regular file"; a directory is EISDIR), so the check and the read
// concern the same file even when the path is swapped underneath.
class RegularFile {
 public:
  // With Links::Read a final symbolic link is refused (ELOOP) instead of followed.
  static Result<RegularFile> open(const std::string& path, Links links = Links::Follow);
  // `name` relative to the open directory `dir_fd`, so the full path's length never matters.
  static Result<RegularFile> open_at(int dir_fd, const std::string& name, Links links);

  RegularFile(RegularFile&& other) noexcept = default;
  RegularFile& operator=(RegularFile&& other) noexcept = default;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile() = default;

  // What fstat told at the open; size() is the stamp's size.
  const FileStamp& stamp() const { return stamp_; }
  std::uint64_t size() const { return stamp_.size; }
  // What fstat tells now, on the same descriptor.
  Result<FileStamp> restat() const;
  // The owner and permission bits of the open file.
  Result<FileOwnership> ownership() const;
  // Reads at most dst.size() bytes from the current position; 0 only at end of file.
  Result<std::size_t> read_some(std::span<std::uint8_t> dst);
  // Reads until dst is full or the file ends; the count read.
  Result<std::size_t> read_full(std::span<std::uint8_t> dst);
  // Bytes read through this descriptor so far.
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  RegularFile(UniqueFd fd, const FileStamp& stamp) : fd_(std::move(fd)), stamp_(stamp) {}
  // Takes ownership of `fd` (the result of an open; negative: errno tells why) and checks it.
  static Result<RegularFile> adopt(int fd);
  UniqueFd fd_;
  FileStamp stamp_;
  std::uint64_t bytes_read_ = 0;
};

// How much of a file a bounded read took in.
struct ReadExtent {
  // False when the file held more than its size at the open plus READ_PROBE_BYTES: it grew
  // while it was read, and only that much of it was taken.
  bool whole = true;
};

// Reads the whole file at `path`: Error::Io "file grew while it was read" when it did not
// end within its size plus the probe.
Result<Bytes> read_file(const std::string& path);
// Reads the open file from its current position in pieces, handing each to `take` (the view
// is valid only during the call): at most its size plus READ_PROBE_BYTES in all (counting
// what was read through it before), like read_reusing, through `piece` alone, so a file of
// any size costs no more memory than the piece. Every piece handed over but the last fills
// `piece`; `piece` must not be empty.
Result<ReadExtent> read_in_pieces(RegularFile& file, std::span<std::uint8_t> piece,
                                  const std::function<void(ByteView)>& take);

// Memory for reading large files: an anonymous private mapping that the kernel may back
// with huge pages, so filling tens of MiB takes a few dozen page faults instead of
// thousands (on virtual machines each fault is expensive). Fresh memory is never cleared by
// the program: only bytes that were read are part of the content. The memory is the
// program's own, never the file's pages, so a file truncated or replaced while its content
// is in use cannot take the content away.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& other) noexcept;
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  const std::uint8_t* data() const { return data_; }
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  ByteView view() const { return ByteView(data_, size_); }
  operator ByteView() const& { return view(); }  // NOLINT(google-explicit-constructor)
  // A temporary buffer would hand out a view of memory about to go.
  operator ByteView() const&& = delete;

  // Makes room for at least `n` bytes, keeping the content; a move to new memory copies
  // only the content. Error::Io (the errno text) when the memory cannot be had, with the
  // buffer unchanged.
  Result<void> reserve(std::size_t n);
  // Sets the content's length, at most the capacity; bytes past the old length hold
  // whatever the memory held (zeros when it is fresh).
  void resize(std::size_t n);
  // Empties the content and keeps the memory.
  void clear() { size_ = 0; }
  // Gives the memory past the first `keep` bytes (at least) back to the system: one large
  // file does not keep a long run's memory high. The content is cut to `keep` bytes when
  // longer; the capacity stays, and the memory is taken again, zeroed, when it is used.
  void release_beyond(std::size_t keep);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  void* map_ = nullptr;  // the whole mapping, which may start before data_
  std::size_t map_len_ = 0;
};

// Reads the whole file at `path` into `buffer` through one open, like read_file: the
// content is replaced and the memory kept. Tells which file was read, as its descriptor
// showed it at the open.
Result<FileStamp> read_file_into(const std::string& path, ReadBuffer& buffer);

// A head that is the whole file: read_reusing then reads until the bound.
inline constexpr std::uint64_t WHOLE_FILE = ~std::uint64_t{0};

// Reads the open file's first `head` bytes (fewer when it ends first, and never past its
// size plus the probe) into `buffer`, replacing the content; the buffer is reused from file
// to file and only grows. The memory is grown before the read, for the whole file: at least
// its size plus the probe, so neither this read nor read_on after it moves what was read;
// growth at least doubles, so files of rising size reallocate rarely, but never past `most`
// (the largest size to be read whole) plus the probe. Memory that is reserved but never
// read into costs nothing. A file too large to hold is Error::Io "not enough memory to read
// the whole file". The extent says whether the file went on past the bound, which only a
// head beyond the size can reach.
Result<ReadExtent> read_reusing(RegularFile& file, std::uint64_t most, ReadBuffer& buffer,
                                std::uint64_t head = WHOLE_FILE);
// Continues a read of the open file into `buffer`, after the content it holds, until the
// file ends or has given its size plus READ_PROBE_BYTES in all. After read_reusing the
// memory is already there and nothing moves.
Result<ReadExtent> read_on(RegularFile& file, ReadBuffer& buffer);

// Replaces or creates `path` with `data` through a temporary file in the same folder that is
// flushed and renamed into place, the folder flushed after: after a failure or a crash the
// name holds either its previous content or all of `data`.
Result<void> write_file_atomically(const std::string& path, ByteView data);

}  // namespace kavex::files
