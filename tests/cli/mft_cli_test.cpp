// The mft command end to end: the built executable on volumes built in code and on the
// mkntfs fixtures, its lines, messages and exit statuses.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/mft.hpp"

#include "mft_command.hpp"
#include "support/mft_fixtures.hpp"
#include "support/mft_records.hpp"
#include "support/test_support.hpp"

namespace kavex::cli {
namespace {

namespace fs = std::filesystem;
namespace ts = kavex::mft::test_support;
using kavex::testing::run_kavex;
using kavex::testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A volume image holding the table's own file and `files` files in the root named
// f0000.txt..., file i of size i (resident), written to `path`.
void write_volume(const fs::path& path, std::size_t files, std::uint64_t first_size = 0) {
  std::vector<std::pair<std::uint64_t, Bytes>> records;
  for (std::size_t i = 0; i < files; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04zu.txt", i);
    const std::uint64_t size = i == 0 ? first_size : i % 200;
    ts::RecordBuilder rec;
    rec.file_name(name, mft::ROOT_RECORD);
    // Data too large for the record lies in cluster 1, which nothing reads.
    if (size > 512) {
      rec.nonresident_data({{1, (size + 4095) / 4096}}, size);
    } else {
      rec.resident_data(Bytes(size, 'x'));
    }
    records.emplace_back(16 + i, rec.bytes());
  }
  ts::VolumeLayout layout;
  layout.clusters = 8 + (16 + files) / 4 + 8;
  kavex::testing::write_file(path, ts::build_volume(records, layout));
}

// The report for a drive text, which names no volume on this system.
std::string drive_tier_text(const std::string& volume) {
  return "volume:     " + volume +
         "\nfilesystem: unknown\nelevated:   " + (::geteuid() == 0 ? "true" : "false") +
         "\ntier:       directory walk\nreason:     drive letter " + volume + " " +
         std::string(mft::err_drive_text) + "; folders can still be walked and scanned\n";
}

std::string tier_text(const std::string& volume, const std::string& filesystem) {
  if (volume.size() <= 3 && volume.find(':') != std::string::npos) return drive_tier_text(volume);
  const bool root = ::geteuid() == 0;
  std::string t = "volume:     " + volume + "\nfilesystem: " + filesystem + "\n";
  t += std::string("elevated:   ") + (root ? "true" : "false") + "\n";
  if (!root) {
    t += "tier:       directory walk\nreason:     not running elevated; raw volume access "
         "requires read access to the device, normally root. Files you can read will still be "
         "scanned.\n";
  } else if (filesystem == "NTFS") {
    t += "tier:       raw $MFT\nreason:     elevated on an NTFS volume; reading the $MFT "
         "directly\n";
  } else {
    t += "tier:       directory walk\nreason:     volume is " + filesystem +
         ", not NTFS; the raw $MFT reader does not apply; this system has no shadow copies, so "
         "folders are walked\n";
  }
  return t;
}

TEST(MftCli, TierChoosesTheVolume) {
  TempDir dir;
  write_volume(dir / "vol.img", 3);
  const std::string image = (dir / "vol.img").string();
  struct Case {
    std::vector<std::string> args;
    std::string volume;
    std::string filesystem;
  };
  const Case cases[] = {
      {{"mft"}, "C:", "unknown"},
      {{"mft", "tier"}, "C:", "unknown"},
      {{"mft", "tier", "D:"}, "D:", "unknown"},
      {{"mft", "tier", "D:", "--volume", "E:"}, "E:", "unknown"},
      {{"mft", "tier", "--volume=F:", "--volume", image}, image, "NTFS"},
      {{"mft", "tier", "--unknown-flag", image}, image, "NTFS"},
  };
  // Without a volume, or on one that is not there, the report says what is true here: no
  // shadow copy, only a walk.
  const std::string missing = (dir / "missing.img").string();
  const kavex::testing::RunResult gone = run_kavex({"mft", "tier", missing});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out, "volume:     " + missing + "\nfilesystem: unknown\nelevated:   " +
                          (::geteuid() == 0 ? "true" : "false") +
                          "\ntier:       directory walk\nreason:     the volume cannot be "
                          "opened (io: " +
                          missing +
                          ": No such file or directory (os error 2)); folders can still be "
                          "walked and scanned\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 2 ? c.args.back() : "default");
    const kavex::testing::RunResult r = run_kavex(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tier_text(c.volume, c.filesystem));
    const bool unknown = std::find(c.args.begin(), c.args.end(), "--unknown-flag") != c.args.end();
    EXPECT_EQ(r.err, unknown ? "kavex: warning: mft has no option --unknown-flag; it is ignored "
                               "(see `kavex help`)\n"
                             : "");
  }
}

TEST(MftCli, Failures) {
  TempDir dir;
  write_volume(dir / "vol.img", 3);
  const std::string image = (dir / "vol.img").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage =
      "kavex: usage: kavex mft tier|list|diff [--volume C:] [--against <dir>]\n";
  const Case cases[] = {
      {{"mft", "List"}, usage},
      {{"mft", "stats", "--volume", image}, usage},
      {{"mft", ""}, usage},
      // Checked before the volume is opened: the volume does not exist.
      {{"mft", "diff", "--volume", (dir / "missing.img").string()},
       "kavex: mft diff needs --against <directory>\n"},
      {{"mft", "list", "--volume", image, "--max-records", "many"},
       "kavex: --max-records expects a number, got many\n"},
      {{"mft", "diff", "--volume", image, "--against", dir.path().string(), "--max-records=-1"},
       "kavex: --max-records expects a number, got -1\n"},
      {{"mft", "list", "--volume"}, "kavex: --volume needs a value\n"},
      // A parse error comes before the sub-command word is looked at.
      {{"mft", "stats", "--against"}, "kavex: --against needs a value\n"},
      // An io error names the path it is about.
      {{"mft", "list", "--volume", (dir / "missing.img").string()},
       "kavex: io: " + (dir / "missing.img").string() +
           ": No such file or directory (os error 2)\n"},
      {{"mft", "list"}, "kavex: drive letter C: " + std::string(mft::err_drive_text) + "\n"},
      {{"mft", "diff", "D:\\", "--against", "."},
       "kavex: drive letter D:\\\\ " + std::string(mft::err_drive_text) + "\n"},
      // A folder to compare with that is not there is an error, never agreement.
      {{"mft", "diff", image, "--against", (dir / "nowhere").string()},
       "kavex: --against " + (dir / "nowhere").string() + ": No such file or directory\n"},
      {{"mft", "diff", image, "--against", image},
       "kavex: --against " + image + ": not a folder\n"},
      {{"mft", "list", "--volume", dir.path().string()},
       "kavex: " + dir.path().string() + ": not a block device or an image file\n"},
      {{"mft", "diff", "--volume", "/dev/null", "--against", "/"},
       "kavex: /dev/null: not a block device or an image file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const kavex::testing::RunResult r = run_kavex(c.args);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(MftCli, ADriveTextNeverOpensAFileOfTheWorkingFolder) {
  // A folder holding an NTFS image under every name a drive text could be turned into.
  TempDir dir;
  for (const char* name : {"\\\\.\\C:", "C:", "C", "\\\\.\\C"}) write_volume(dir / name, 3);
  const std::string refused = "kavex: drive letter C: " + std::string(mft::err_drive_text) + "\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"mft", "list"},
                                               {"mft", "list", "C:"},
                                               {"mft", "diff", "--against", dir.path().string()}}) {
    SCOPED_TRACE(args.size());
    const kavex::testing::RunResult r = run_kavex(args, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused);
  }
  const kavex::testing::RunResult tier = run_kavex({"mft", "tier"}, dir.path());
  EXPECT_EQ(tier.out, tier_text("C:", "unknown"));
}

TEST(MftCli, NamesFromTheVolumeAreNeverPrintedRaw) {
  const std::string forged = "evil\nno differences: the raw reader agrees with the directory walk";
  const std::string escape =
      "esc\x1b]0;title\x07\xc2\x9b"
      "31m";
  TempDir dir;
  ts::VolumeLayout layout;
  layout.clusters = 40;
  kavex::testing::write_file(
      dir / "vol.img",
      ts::build_volume({{16, ts::RecordBuilder().file_name(forged, mft::ROOT_RECORD).bytes()},
                        {17, ts::RecordBuilder().file_name(escape, mft::ROOT_RECORD).bytes()}},
                       layout));
  const std::string image = (dir / "vol.img").string();
  const std::string forged_shown =
      "evil\\nno differences: the raw reader agrees with the directory walk";
  const std::string escape_shown = "esc\\x1b]0;title\\x07\\u009b31m";
  const kavex::testing::RunResult list = run_kavex({"mft", "list", image});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(lines_of(list.out),
            (std::vector<std::string>{"3 files enumerated from the raw $MFT",
                                      "         20480  " + image + ":/$MFT",
                                      "             0  " + image + ":/" + escape_shown,
                                      "             0  " + image + ":/" + forged_shown}));

  // The walk side of a diff: the same names in a folder.
  const fs::path walked = dir / "walked";
  kavex::testing::write_file(walked / forged, "x");
  kavex::testing::write_file(walked / escape, "x");
  const kavex::testing::RunResult diff =
      run_kavex({"mft", "diff", image, "--against", walked.string()});
  ASSERT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(
      lines_of(diff.out),
      (std::vector<std::string>{
          "raw $MFT: 0 files under " + walked.string(), "walk:     2 files", "", "2 difference(s):",
          "  MISSING from raw $MFT: " + walked.string() + "/" + escape_shown + " (1 bytes)",
          "  MISSING from raw $MFT: " + walked.string() + "/" + forged_shown + " (1 bytes)"}));
}

TEST(MftCli, ListShowsFiftyEntriesAndCountsTheRest) {
  TempDir dir;
  // The table's own file and 1233 more: 1234 entries.
  write_volume(dir / "big.img", 1233, 4096);
  const std::string image = (dir / "big.img").string();
  const kavex::testing::RunResult r = run_kavex({"mft", "list", "--volume", image});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 52u);
  EXPECT_EQ(lines[0], "1234 files enumerated from the raw $MFT");
  // 1249 records of 1024 bytes in 313 clusters of 4096.
  EXPECT_EQ(lines[1], "       1282048  " + image + ":/$MFT");
  // Two spaces, then 4096 right-aligned in 12 characters: ten spaces before the number.
  EXPECT_EQ(lines[2], std::string(10, ' ') + "4096  " + image + ":/f0000.txt");
  EXPECT_EQ(lines[3], std::string(13, ' ') + "1  " + image + ":/f0001.txt");
  EXPECT_EQ(lines[50], std::string(12, ' ') + "48  " + image + ":/f0048.txt");
  EXPECT_EQ(lines[51], "  ... and 1184 more");
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(MftCli, ListWithExactlyFiftyEntriesAndARecordBound) {
  TempDir dir;
  write_volume(dir / "vol.img", 49);
  const std::string image = (dir / "vol.img").string();
  const kavex::testing::RunResult fifty = run_kavex({"mft", "list", image});
  ASSERT_EQ(fifty.status, 0) << fifty.err;
  const std::vector<std::string> lines = lines_of(fifty.out);
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines[0], "50 files enumerated from the raw $MFT");
  EXPECT_EQ(lines[50], std::string(12, ' ') + "48  " + image + ":/f0048.txt");

  // Records 0 to 19: the table's file and f0000 to f0003; "_" separators are accepted.
  const kavex::testing::RunResult bounded =
      run_kavex({"mft", "list", "--volume", image, "--max-records", "2_0"});
  ASSERT_EQ(bounded.status, 0) << bounded.err;
  EXPECT_EQ(lines_of(bounded.out).at(0), "5 files enumerated from the raw $MFT");
  // The listing says that it stops short of the table.
  EXPECT_EQ(lines_of(bounded.out).at(1),
            "note: records from 20 on (of 68) are beyond the record bound and not examined");
}

TEST(MftCli, DiffPrintsAHundredOfItsLines) {
  TempDir dir;
  write_volume(dir / "vol.img", 3);
  const std::string image = (dir / "vol.img").string();
  const fs::path walked = dir / "walked";
  for (int i = 0; i < 150; ++i) {
    kavex::testing::write_file(walked / ("w" + std::to_string(1000 + i)), std::string(i, 'w'));
  }
  const kavex::testing::RunResult r =
      run_kavex({"mft", "diff", "--volume", image, "--against", walked.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 104u);
  EXPECT_EQ(lines[0], "raw $MFT: 0 files under " + walked.string());
  EXPECT_EQ(lines[1], "walk:     150 files");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "150 difference(s):");
  EXPECT_EQ(lines[4], "  MISSING from raw $MFT: " + (walked / "w1000").string() + " (0 bytes)");
  EXPECT_EQ(lines[103], "  MISSING from raw $MFT: " + (walked / "w1099").string() + " (99 bytes)");

  // An empty folder off the volume: nothing on either side.
  fs::create_directories(dir / "empty");
  const kavex::testing::RunResult none =
      run_kavex({"mft", "diff", image, "--against", (dir / "empty").string()});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "raw $MFT: 0 files under " + (dir / "empty").string() +
                          "\nwalk:     0 files\n\nno differences: the raw reader agrees with the "
                          "directory walk\n");
  // A listing cut short by its notes never claims to agree with the walk.
  const kavex::testing::RunResult part = run_kavex(
      {"mft", "diff", image, "--against", (dir / "empty").string(), "--max-records", "2"});
  ASSERT_EQ(part.status, 0) << part.err;
  const std::vector<std::string> part_lines = lines_of(part.out);
  ASSERT_GE(part_lines.size(), 4u) << part.out;
  EXPECT_EQ(part_lines[2].rfind("note: ", 0), 0u) << part.out;
  EXPECT_EQ(part_lines.back(),
            "no differences among the files compared, but the comparison is incomplete (see the "
            "notes)");
}

TEST(MftCli, DiffOfAMountedImageAgainstItsOwnRawReading) {
  const fs::path fixtures = ts::ntfs_fixtures();
  ASSERT_FALSE(fixtures.empty());
  TempDir dir;
  const fs::path image = ts::copy_image("small", dir.path());
  std::string why;
  std::optional<ts::Mount> mount = ts::Mount::ntfs3g(image, dir / "m", why);
  if (!mount) GTEST_SKIP() << "cannot mount here: " << why;
  const fs::path docs = mount->at() / "docs";
  fs::create_directories(docs);
  kavex::testing::write_file(docs / "x.txt", "x");
  ::sync();
  const kavex::testing::RunResult r =
      run_kavex({"mft", "diff", "--volume", image.string(), "--against", docs.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0].rfind("raw $MFT: ", 0), 0u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - docs.string().size() - 7), " under " + docs.string());
  EXPECT_EQ(lines[1].rfind("walk:     ", 0), 0u);
  EXPECT_EQ(lines[0].substr(10, lines[0].find(' ', 10) - 10),
            lines[1].substr(10, lines[1].find(' ', 10) - 10));
  EXPECT_EQ(lines[3], "no differences: the raw reader agrees with the directory walk");
  // A folder given relative to the working folder is compared as the absolute path the
  // raw side lists, however it is written.
  for (const std::string relative : {"m/docs", "./m/../m/docs/"}) {
    SCOPED_TRACE(relative);
    const kavex::testing::RunResult rel =
        run_kavex({"mft", "diff", "--volume", image.string(), "--against", relative}, dir.path());
    ASSERT_EQ(rel.status, 0) << rel.err;
    EXPECT_EQ(rel.out, "raw $MFT: " + lines[0].substr(10, lines[0].find(' ', 10) - 10) +
                           " files under " + relative + "\n" + lines[1] +
                           "\n\nno differences: the raw reader agrees with the directory walk\n");
  }
  // The listing of the same mounted image starts its paths with the mount point.
  const kavex::testing::RunResult list = run_kavex({"mft", "list", "--volume", image.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("  " + mount->at().string() + "/$MFT\n"), std::string::npos) << list.out;
}

TEST(MftCli, ATruncatedVolumeIsCalledSo) {
  const fs::path fixtures = ts::ntfs_fixtures();
  ASSERT_FALSE(fixtures.empty());
  TempDir dir;
  const fs::path image = ts::copy_image("small", dir.path());
  fs::resize_file(image, 4096);
  const kavex::testing::RunResult r = run_kavex({"mft", "list", image.string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.rfind("kavex: the volume is truncated: $MFT record 0 at byte ", 0), 0u) << r.err;
  EXPECT_TRUE(r.err.ends_with(" lies past its end\n")) << r.err;
}

TEST(MftCli, KeepUnderDirMatchesWholeCaseFoldedNames) {
  std::vector<mft::InventoryEntry> raw = {
      {"/m/USERS/a", 1},        {"/m/Windows/b", 2}, {"/m/UsersOld/b", 3}, {"/n/Users/c", 4},
      {"/m/\xc3\x9cSERS/d", 5}, {"/m/users", 6},     {"/m/users.txt", 7}};
  // A name that only begins like the folder's is not inside it.
  EXPECT_EQ(keep_under_dir(raw, "/m/users"),
            (std::vector<mft::InventoryEntry>{{"/m/USERS/a", 1}, {"/m/users", 6}}));
  EXPECT_EQ(keep_under_dir(raw, "/m/users/"),
            (std::vector<mft::InventoryEntry>{{"/m/USERS/a", 1}, {"/m/users", 6}}));
  // Full Unicode lower-casing on both sides.
  EXPECT_EQ(keep_under_dir(raw, "/m/\xc3\xbcsers"),
            (std::vector<mft::InventoryEntry>{{"/m/\xc3\x9cSERS/d", 5}}));
  EXPECT_TRUE(keep_under_dir(raw, "/e").empty());
  EXPECT_EQ(keep_under_dir(raw, "").size(), raw.size());
  EXPECT_EQ(keep_under_dir(raw, "/").size(), raw.size());
}

}  // namespace
}  // namespace kavex::cli
