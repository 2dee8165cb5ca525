// Durable writes: a file written under a temporary name shows at its final name only whole,
// never replaces what it must not, and leaves nothing behind when it is dropped.
#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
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
  ASSERT_TRUE(write_file_atomically((tmp / "db").string(), as_bytes(std::string_view("next"))));
  EXPECT_EQ(read_file(tmp / "db"), "next");
  EXPECT_EQ(fs::status(tmp / "db").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"db"});

  const Result<void> missing =
      write_file_atomically((tmp / "no-dir" / "db").string(), as_bytes(std::string_view("x")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "io: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kavex::platform
