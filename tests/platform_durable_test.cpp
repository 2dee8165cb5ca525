// Durable writes: a file written under a temporary name shows at its final name only whole,
// never replaces what it must not, and leaves nothing behind when it is dropped; copies that
// keep a file's attributes, and the file a name leads to through symbolic links.
#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/durable.hpp"
#include "support/test_support.hpp"

namespace kavex::platform {
namespace {

namespace fs = std::filesystem;
using kavex::testing::read_file;
using kavex::testing::TempDir;
using kavex::testing::write_file;

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PlatformDurable, DroppedFileLeavesNothingAndCommittedFileHasOnlyItsName) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  {
    Result<AtomicFile> file = AtomicFile::create(dir, "x.bin");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->temp_path().starts_with(dir + "/.x.bin."));
    EXPECT_TRUE(file->temp_path().ends_with(".tmp"));
    ASSERT_TRUE(file->write(as_bytes(std::string_view("partial"))));
  }
  EXPECT_TRUE(names(tmp.path()).empty());

  Result<AtomicFile> file = AtomicFile::create(dir, "x.bin");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(as_bytes(std::string_view("whole"))));
  ASSERT_TRUE(file->commit((tmp / "x.bin").string(), Replace::Never));
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"x.bin"});
  EXPECT_EQ(read_file(tmp / "x.bin"), "whole");
}

TEST(PlatformDurable, NeverReplaceRefusesATakenNameAndKeepsTheFileForAnother) {
  TempDir tmp;
  write_file(tmp / "taken", "earlier");
  Result<AtomicFile> file = AtomicFile::create(tmp.path().string(), "taken");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(as_bytes(std::string_view("later"))));
  const Result<void> refused = file->commit((tmp / "taken").string(), Replace::Never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "io: File exists (os error 17)");
  EXPECT_EQ(read_file(tmp / "taken"), "earlier");
  ASSERT_TRUE(file->commit((tmp / "free").string(), Replace::Never));
  EXPECT_EQ(read_file(tmp / "free"), "later");
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"free", "taken"}));

  EXPECT_EQ(
      rename_no_replace((tmp / "free").string(), (tmp / "taken").string()).error().to_string(),
      "io: File exists (os error 17)");
}

TEST(PlatformDurable, WriteAtomicallyReplacesWholeAndKeepsThePermissions) {
  TempDir tmp;
  write_file(tmp / "db", "previous");
  fs::permissions(tmp / "db", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(
      files::write_file_atomically((tmp / "db").string(), as_bytes(std::string_view("next"))));
  EXPECT_EQ(read_file(tmp / "db"), "next");
  EXPECT_EQ(fs::status(tmp / "db").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"db"});

  const Result<void> missing = files::write_file_atomically((tmp / "no-dir" / "db").string(),
                                                            as_bytes(std::string_view("x")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "io: No such file or directory (os error 2)");
}

// The name a database path leads to: chains of links, relative and absolute, are followed
// from each link's folder, among the folders too; a name that is no link, or is missing,
// is itself; a link loop and a link owned by another user (which root must not follow),
// wherever it stands, are refused.
TEST(PlatformDurable, LinksResolvedOnlyWhenTheirOwnerIsTrusted) {
  TempDir tmp;
  const fs::path& d = tmp.path();
  write_file(d / "real/a.kdb", "db");
  fs::create_symlink("real/a.kdb", d / "rel.kdb");
  fs::create_directory(d / "sub");
  fs::create_symlink(d / "rel.kdb", d / "sub/abs.kdb");
  fs::create_symlink("missing.kdb", d / "dangling.kdb");
  fs::create_symlink("loop2.kdb", d / "loop1.kdb");
  fs::create_symlink("loop1.kdb", d / "loop2.kdb");
  // Folders reached through links, and ".." taken from the folder a link leads to.
  fs::create_directories(d / "deep/er");
  fs::create_symlink("deep/er", d / "folder-link");
  fs::create_symlink("../real/a.kdb", d / "deep/er/up.kdb");
  struct Case {
    fs::path name;
    std::string resolved;  // "" when refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {d / "real/a.kdb", (d / "real/a.kdb").string(), ""},
      {d / "rel.kdb", (d / "real/a.kdb").string(), ""},
      {d / "sub/abs.kdb", (d / "real/a.kdb").string(), ""},
      {d / "dangling.kdb", (d / "missing.kdb").string(), ""},
      {d / "none.kdb", (d / "none.kdb").string(), ""},
      {d / "loop1.kdb", "", "io: Too many levels of symbolic links (os error 40)"},
      {d / "folder-link/../../real/a.kdb", (d / "real/a.kdb").string(), ""},
      {d / "folder-link/up.kdb", (d / "deep/real/a.kdb").string(), ""},
      {d / "sub/../folder-link/./x.kdb", (d / "deep/er/x.kdb").string(), ""},
      {d / "loop1.kdb/x", "", "io: Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.string());
    Result<std::string> r = resolve_links(c.name.string());
    if (c.resolved.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(fs::path(*r).lexically_normal().string(), c.resolved);
    }
  }
  if (::geteuid() != 0) return;
  // A link another user could have planted, say in a shared folder, is not followed.
  fs::create_symlink(d / "real/a.kdb", d / "planted.kdb");
  ASSERT_EQ(::lchown((d / "planted.kdb").c_str(), 65534, 65534), 0);
  Result<std::string> planted = resolve_links((d / "planted.kdb").string());
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error().to_string(),
            (d / "planted.kdb").string() +
                " is a symbolic link owned by another user (uid 65534); refusing to follow it. "
                "Name the file it leads to instead.");
  // Also among the folders, and at the end of a trusted link.
  fs::create_symlink(d / "deep", d / "planted-folder");
  ASSERT_EQ(::lchown((d / "planted-folder").c_str(), 65534, 65534), 0);
  fs::create_symlink(d / "planted-folder/er", d / "trusted-folder");
  for (const fs::path& name :
       {d / "planted-folder/er/x.kdb", d / "trusted-folder/x.kdb", d / "planted-folder/../x"}) {
    SCOPED_TRACE(name.string());
    Result<std::string> through = resolve_links(name.string());
    ASSERT_FALSE(through.has_value());
    EXPECT_EQ(through.error().to_string(),
              (d / "planted-folder").string() +
                  " is a symbolic link owned by another user (uid 65534); refusing to follow "
                  "it. Name the folder it leads to instead.");
  }
}

// A copy is flushed under a new name with the attributes given; an existing name and a
// link at the source are refused, and a refused copy leaves nothing.
// A limited read takes a file of exactly the limit and refuses one byte more before
// reading it, naming the file and the limit.
TEST(PlatformDurable, LimitedReadTakesTheLimitAndRefusesOneMore) {
  TempDir tmp;
  const std::string path = (tmp / "f.bin").string();
  write_file(path, "12345");
  const Result<Bytes> whole = read_file_limited(path, 5);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 5u);
  const Result<Bytes> over = read_file_limited(path, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Error::Kind::Limit);
  EXPECT_EQ(over.error().to_string(),
            "limit reached: " + path + " is 5 bytes, over the 4 byte limit");
}

TEST(PlatformDurable, CopyKeepsAttributesAndRefusesWhatItMustNot) {
  TempDir tmp;
  const std::string from = (tmp / "from").string();
  const std::string content(3 * COPY_PIECE_BYTES / 2 + 7, 'c');
  write_file(from, content);
  const FileAttributes wanted{0640, static_cast<std::uint32_t>(::geteuid()),
                              static_cast<std::uint32_t>(::getegid())};
  ASSERT_TRUE(copy_new_file_synced(from, (tmp / "copy").string(), wanted).has_value());
  EXPECT_EQ(read_file(tmp / "copy"), content);
  Result<FileAttributes> got = attributes_of((tmp / "copy").string());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->permissions, 0640u);
  EXPECT_EQ(got->uid, wanted.uid);

  Result<void> exists = copy_new_file_synced(from, (tmp / "copy").string(), wanted);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().os_code(), EEXIST);
  fs::create_symlink(from, tmp / "link");
  Result<void> linked =
      copy_new_file_synced((tmp / "link").string(), (tmp / "c2").string(), wanted);
  ASSERT_FALSE(linked.has_value());
  EXPECT_FALSE(fs::exists(tmp / "c2"));
}

}  // namespace
}  // namespace kavex::platform
