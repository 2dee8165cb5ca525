// Whole-file reads and durable writes over POSIX calls. Paths are byte strings used as the
// operating system gave them; errors are Error::Io with the errno text. A ReadBuffer owns
// its memory; views of it are valid until it grows, is moved from or is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"

namespace kavex::platform {

// Reads the whole file at `path`.
Result<Bytes> read_file(const std::string& path);
// Reads the whole file at `path` into `buffer`, which is resized to the file's length and
// keeps its capacity for the next call (a scan reuses one buffer for every file).
Result<void> read_file_into(const std::string& path, Bytes& buffer);
// Bytes of a huge page: a ReadBuffer at least this large asks for huge pages.
inline constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{2} << 20;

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
  operator ByteView() const { return view(); }  // NOLINT(google-explicit-constructor)

  // Makes room for at least `n` bytes, keeping the content; a move to new memory copies
  // only the content. Error::Io (the errno text) when the memory cannot be had, with the
  // buffer unchanged.
  Result<void> reserve(std::size_t n);
  // Sets the content's length, at most the capacity; bytes past the old length hold
  // whatever the memory held (zeros when it is fresh).
  void resize(std::size_t n);
  // Empties the content and keeps the memory.
  void clear() { size_ = 0; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  void* map_ = nullptr;  // the whole mapping, which may start before data_
  std::size_t map_len_ = 0;
};

// Reads the whole file at `path` into `buffer`, like the Bytes overload: the content is
// replaced, the memory kept, and the read never moves what it has read unless the file
// grew past its size plus the growth probe.
Result<void> read_file_into(const std::string& path, ReadBuffer& buffer);

// Creates or truncates `path`, writes `data`, and flushes it to the device before closing.
Result<void> write_file_synced(const std::string& path, ByteView data);
// Flushes a directory's entries to the device, so created or removed names survive a
// power cut.
Result<void> sync_directory(const std::string& path);

}  // namespace kavex::platform
