// Regular-file reads: one open, checked on its descriptor, and never more than the size the
// open saw plus the growth probe, whatever the path really names.
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/files.hpp"

#include "platform/file.hpp"
#include "platform/file_meta.hpp"
#include "support/test_support.hpp"

namespace kavex::files {
namespace {

using kavex::testing::TempDir;
using kavex::testing::write_file;

// A buffer lends a view of its memory, but a temporary one cannot: the view would outlive it.
static_assert(std::is_convertible_v<const ReadBuffer&, ByteView>);
static_assert(!std::is_convertible_v<ReadBuffer&&, ByteView>);

std::string as_text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

void append(const std::string& path, std::size_t n, char c) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << std::string(n, c);
}

// A pipe has no writer here: an open that blocked, or a read until end of file, would
// hang the test.
TEST(PlatformFile, NonRegularPathsAreRefusedWithoutBlocking) {
  TempDir tmp;
  const std::string pipe = (tmp / "pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {pipe, "io: not a regular file"},
      {"/dev/zero", "io: not a regular file"},
      {tmp.path().string(), "io: Is a directory (os error 21)"},
      {(tmp / "missing").string(), "io: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ReadBuffer buffer;
    const Result<FileStamp> read = read_file_into(c.path, buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), c.error);
    const Result<Bytes> whole = read_file(c.path);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().to_string(), c.error);
  }
}

TEST(PlatformFile, FinalLinkIsRefusedWhenNotFollowed) {
  TempDir tmp;
  write_file(tmp / "target", "abc");
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
  EXPECT_TRUE(RegularFile::open((tmp / "link").string(), Links::Follow));
  const Result<RegularFile> refused = RegularFile::open((tmp / "link").string(), Links::Read);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), ELOOP);
}

// The file grows after the open: the read takes at most the size the open saw plus the
// probe, and says whether that was all of it.
TEST(PlatformFile, ReadStopsAtSizePlusProbeWhenTheFileGrows) {
  const struct {
    std::size_t appended;
    std::size_t expect_size;
    bool expect_whole;
  } cases[] = {
      {0, 10, true},
      {100, 110, true},
      {READ_PROBE_BYTES, 10 + READ_PROBE_BYTES, true},
      {READ_PROBE_BYTES + 1, 10 + READ_PROBE_BYTES, false},
      {5 * READ_PROBE_BYTES, 10 + READ_PROBE_BYTES, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appended);
    TempDir tmp;
    const std::string path = (tmp / "growing").string();
    write_file(path, std::string(10, 'a'));
    Result<RegularFile> file = RegularFile::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 10u);
    append(path, c.appended, 'b');
    ReadBuffer buffer;
    const Result<ReadExtent> extent = read_contents(*file, buffer);
    ASSERT_TRUE(extent);
    EXPECT_EQ(buffer.size(), c.expect_size);
    EXPECT_EQ(extent->whole, c.expect_whole);
    EXPECT_EQ(as_text(buffer.view()).substr(0, 11),
              c.appended == 0 ? std::string(10, 'a') : std::string(10, 'a') + "b");
  }
}

// Pieces are full but for the last, and together hold no more than the size the open saw
// plus the probe, however much the file grows.
TEST(PlatformFile, ReadInPiecesStopsAtSizePlusProbe) {
  const struct {
    std::size_t appended;
    std::size_t expect_total;
    bool expect_whole;
  } cases[] = {
      {0, 10, true},
      {READ_PROBE_BYTES, 10 + READ_PROBE_BYTES, true},
      {READ_PROBE_BYTES + 1, 10 + READ_PROBE_BYTES, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appended);
    TempDir tmp;
    const std::string path = (tmp / "growing").string();
    write_file(path, "0123456789");
    Result<RegularFile> file = RegularFile::open(path);
    ASSERT_TRUE(file);
    append(path, c.appended, 'b');
    std::uint8_t piece[3];
    std::string got;
    std::vector<std::size_t> sizes;
    const Result<ReadExtent> extent = read_in_pieces(*file, piece, [&](ByteView bytes) {
      got += as_text(bytes);
      sizes.push_back(bytes.size());
    });
    ASSERT_TRUE(extent);
    EXPECT_EQ(extent->whole, c.expect_whole);
    EXPECT_EQ(got.size(), c.expect_total);
    EXPECT_EQ(got.substr(0, 10), "0123456789");
    ASSERT_FALSE(sizes.empty());
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 3u);
  }
}

// A read of the head continued by read_on or by pieces takes every byte once, in order, and
// all of them within the one bound of the size the open saw plus the probe; read_on fills
// the memory the head read reserved, so nothing read moves.
TEST(PlatformFile, HeadThenRestTakesEachByteOnceWithinOneBound) {
  constexpr std::size_t size = 10000;
  constexpr std::size_t head = 3000;
  const struct {
    std::string_view name;
    std::ptrdiff_t change;  // bytes appended after the open; negative: the size cut to
    std::size_t expect_head;
    std::size_t expect_total;
    bool expect_whole;
  } cases[] = {
      {"unchanged", 0, head, size, true},
      {"grew by the probe", READ_PROBE_BYTES, head, size + READ_PROBE_BYTES, true},
      {"grew past the probe", READ_PROBE_BYTES + 1, head, size + READ_PROBE_BYTES, false},
      {"grew far", 5 * READ_PROBE_BYTES, head, size + READ_PROBE_BYTES, false},
      {"shrank past the head", -7000, head, 7000, true},
      {"shrank into the head", -2000, 2000, 2000, true},
  };
  std::string content(size + 5 * READ_PROBE_BYTES, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 251);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = (tmp / "changing").string();
    write_file(path, content.substr(0, size));
    Result<RegularFile> on = RegularFile::open(path);
    Result<RegularFile> in_pieces = RegularFile::open(path);
    ASSERT_TRUE(on && in_pieces);
    if (c.change >= 0) {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out << content.substr(size, static_cast<std::size_t>(c.change));
    } else {
      ASSERT_EQ(::truncate(path.c_str(), -c.change), 0);
    }

    ReadBuffer buffer;
    Result<ReadExtent> extent = read_reusing(*on, std::uint64_t{1} << 20, buffer, head);
    ASSERT_TRUE(extent);
    EXPECT_TRUE(extent->whole);
    EXPECT_EQ(buffer.size(), c.expect_head);
    EXPECT_GE(buffer.capacity(), size + READ_PROBE_BYTES);
    const std::uint8_t* const data = buffer.data();
    extent = read_on(*on, buffer);
    ASSERT_TRUE(extent);
    EXPECT_EQ(extent->whole, c.expect_whole);
    EXPECT_EQ(buffer.data(), data);
    EXPECT_TRUE(as_text(buffer.view()) == content.substr(0, c.expect_total));

    ReadBuffer head_buffer;
    ASSERT_TRUE(read_reusing(*in_pieces, std::uint64_t{1} << 20, head_buffer, head));
    std::string got = as_text(head_buffer.view());
    std::uint8_t piece[1000];
    extent = read_in_pieces(*in_pieces, piece, [&](ByteView bytes) { got += as_text(bytes); });
    ASSERT_TRUE(extent);
    EXPECT_EQ(extent->whole, c.expect_whole);
    EXPECT_TRUE(got == content.substr(0, c.expect_total));
    EXPECT_EQ(in_pieces->bytes_read(), c.expect_total + (c.expect_whole ? 0 : 1));
  }
}

// A head longer than the file takes it whole, and the probe tells whether it went on.
TEST(PlatformFile, HeadPastTheSizeStopsAtTheBound) {
  TempDir tmp;
  const std::string path = (tmp / "growing").string();
  write_file(path, "0123456789");
  Result<RegularFile> file = RegularFile::open(path);
  ASSERT_TRUE(file);
  append(path, 2 * READ_PROBE_BYTES, 'b');
  ReadBuffer buffer;
  const Result<ReadExtent> extent = read_reusing(*file, 100, buffer, 1 << 20);
  ASSERT_TRUE(extent);
  EXPECT_FALSE(extent->whole);
  EXPECT_EQ(buffer.size(), 10 + READ_PROBE_BYTES);
}

// A folder entry is opened relative to its open folder; with Links::Read a link there is
// refused rather than followed.
TEST(PlatformFile, DirectoryEntriesOpenRelativeToTheirFolder) {
  TempDir tmp;
  write_file(tmp / "d" / "sub" / "f", "x");
  ASSERT_EQ(::symlink("sub", (tmp / "d" / "link").c_str()), 0);
  Result<platform::DirReader> d = platform::DirReader::open((tmp / "d").string());
  ASSERT_TRUE(d);
  Result<platform::DirReader> sub = platform::DirReader::open_at(*d, "sub", Links::Read);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(RegularFile::open_at(sub->fd(), "f", Links::Read));
  EXPECT_TRUE(platform::DirReader::open_at(*d, "link", Links::Follow));
  const Result<platform::DirReader> refused = platform::DirReader::open_at(*d, "link", Links::Read);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), ENOTDIR);
  EXPECT_FALSE(d->on_kernel_pseudo_file_system());
  Result<platform::DirReader> proc = platform::DirReader::open("/proc");
  ASSERT_TRUE(proc);
  EXPECT_TRUE(proc->on_kernel_pseudo_file_system());
}

TEST(PlatformFile, WholeReadTakesTheSizeItsOwnOpenSaw) {
  TempDir tmp;
  const std::string path = (tmp / "growing").string();
  write_file(path, "x");
  Result<RegularFile> file = RegularFile::open(path);
  ASSERT_TRUE(file);
  append(path, 2 * READ_PROBE_BYTES, 'y');
  // read_file opens anew and sees the new size: whole.
  const Result<Bytes> whole = read_file(path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 1 + 2 * READ_PROBE_BYTES);
}

// A large file read into a reused buffer, after a smaller one: nothing read is lost when the
// buffer moves to larger (huge-page) memory.
TEST(PlatformFile, ReadBufferKeepsEveryByteOfLargeFiles) {
  TempDir tmp;
  std::string content(3 * platform::HUGE_PAGE_SIZE + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 253);
  write_file(tmp / "small", "small");
  write_file(tmp / "large", content);
  ReadBuffer buffer;
  ASSERT_TRUE(read_file_into((tmp / "small").string(), buffer));
  EXPECT_EQ(as_text(buffer.view()), "small");
  ASSERT_TRUE(read_file_into((tmp / "large").string(), buffer));
  EXPECT_EQ(buffer.size(), content.size());
  EXPECT_TRUE(as_text(buffer.view()) == content);
}

// Pages of [from, to) of `buffer` that are resident, by mincore.
std::size_t resident_pages(const ReadBuffer& buffer, std::size_t from, std::size_t to) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> map((to - from + page - 1) / page);
  void* start = const_cast<std::uint8_t*>(buffer.data() + from);
  if (::mincore(start, to - from, map.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (const unsigned char m : map) n += m & 1U;
  return n;
}

// A buffer that held one large file gives back what lies past the part it keeps: the kept
// content is intact, the rest is no longer resident, and the memory works again as fresh,
// zeroed memory without moving.
TEST(PlatformFile, ReadBufferGivesBackWhatLiesPastTheKeptPart) {
  const std::size_t huge = platform::HUGE_PAGE_SIZE;
  const std::size_t keep = huge + 100;
  ReadBuffer buffer;
  ASSERT_TRUE(buffer.reserve(8 * huge));
  const std::uint8_t* before = buffer.data();
  buffer.resize(8 * huge);
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer.data()[i] = static_cast<std::uint8_t>(i % 251 + 1);
  ASSERT_EQ(resident_pages(buffer, 2 * huge, 8 * huge),
            6 * huge / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));

  buffer.release_beyond(keep);
  EXPECT_EQ(buffer.size(), keep);
  EXPECT_EQ(buffer.capacity(), 8 * huge);
  EXPECT_EQ(buffer.data(), before);
  for (std::size_t i = 0; i < keep; ++i) {
    ASSERT_EQ(buffer.data()[i], static_cast<std::uint8_t>(i % 251 + 1)) << i;
  }
  EXPECT_EQ(resident_pages(buffer, 2 * huge, 8 * huge), 0U);

  buffer.resize(8 * huge);
  EXPECT_EQ(buffer.data()[8 * huge - 1], 0);
  EXPECT_EQ(buffer.data()[2 * huge], 0);
  // Less content than is kept: nothing is cut.
  buffer.resize(10);
  buffer.release_beyond(keep);
  EXPECT_EQ(buffer.size(), 10U);
}

// The stamp tells a file that changed on the same descriptor from one that did not.
TEST(PlatformFile, RestatSeesAChangeOnTheOpenDescriptor) {
  TempDir tmp;
  const std::string path = (tmp / "f").string();
  write_file(path, "one");
  Result<RegularFile> file = RegularFile::open(path);
  ASSERT_TRUE(file);
  Result<FileStamp> same = file->restat();
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, file->stamp());
  append(path, 1, '!');
  Result<FileStamp> changed = file->restat();
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, file->stamp());
  EXPECT_EQ(changed->size, 4u);
}

}  // namespace
}  // namespace kavex::files
