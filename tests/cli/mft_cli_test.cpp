// The mft command end to end: the built executable on volumes built in code and on the
// mkntfs fixtures, its lines, messages and exit statuses.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// A fresh volume at `dir`/hidden.img holding `names` in its folder "docs" (file i of i + 1
// bytes), each marked hidden, mounted read-only at `dir`/m so that the mount hides them: the
// raw side sees files that the walk does not. None when this machine cannot mount.
std::optional<ts::Mount> hidden_files_volume(const fs::path& dir,
                                             const std::vector<std::string>& names,
                                             std::string& why) {
  {
    std::optional<ts::Mount> rw = ts::fresh_volume(dir / "hidden.img", "16M", dir / "rw", why);
    if (!rw) return std::nullopt;
    // The NTFS attribute bits, big-endian; 2 is "hidden".
    const std::uint8_t hidden[4] = {0, 0, 0, 2};
    for (std::size_t i = 0; i < names.size(); ++i) {
      const fs::path file = rw->at() / "docs" / names[i];
      kavex::testing::write_file(file, std::string(i + 1, 'h'));
      if (::setxattr(file.c_str(), "system.ntfs_attrib_be", hidden, sizeof hidden, 0) != 0) {
        why = "cannot mark " + file.string() + " hidden";
        return std::nullopt;
      }
    }
  }
  return ts::Mount::ntfs3g(dir / "hidden.img", dir / "m", why, true, "hide_hid_files");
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
  std::string t = "volume:     " + volume + "\nfilesystem: " + filesystem + "\n";
  t += std::string("elevated:   ") + (::geteuid() == 0 ? "true" : "false") + "\n";
  // The tier follows from reading the volume, which the test's own image always allows.
  if (filesystem == "NTFS") {
    t += "tier:       raw $MFT\nreason:     the volume can be opened for reading and holds "
         "NTFS; reading the $MFT directly\n";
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
                          "opened for reading (io: " +
                          missing +
                          ": No such file or directory (os error 2)); the raw $MFT reader needs "
                          "read access to the device or image file. Folders can still be walked "
                          "and scanned.\n");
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

  // The lines of a diff: files the raw side sees and a mount hides, under the same names.
  std::string why;
  std::optional<ts::Mount> mount = hidden_files_volume(dir.path(), {forged, escape}, why);
  if (!mount) GTEST_SKIP() << "cannot mount here: " << why;
  const std::string docs = (mount->at() / "docs").string();
  const kavex::testing::RunResult diff =
      run_kavex({"mft", "diff", (dir / "hidden.img").string(), "--against", docs});
  ASSERT_EQ(diff.status, 0) << diff.err;
  const std::string only = "  only in raw $MFT (may be locked/hidden, not necessarily an error): ";
  EXPECT_EQ(lines_of(diff.out),
            (std::vector<std::string>{"raw $MFT: 2 files under " + docs, "walk:     0 files", "",
                                      "2 difference(s):", only + docs + "/" + escape_shown,
                                      only + docs + "/" + forged_shown}));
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
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) names.push_back("w" + std::to_string(1000 + i));
  std::string why;
  std::optional<ts::Mount> mount = hidden_files_volume(dir.path(), names, why);
  if (!mount) GTEST_SKIP() << "cannot mount here: " << why;
  const std::string image = (dir / "hidden.img").string();
  const std::string docs = (mount->at() / "docs").string();
  const kavex::testing::RunResult r =
      run_kavex({"mft", "diff", "--volume", image, "--against", docs});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 104u);
  EXPECT_EQ(lines[0], "raw $MFT: 150 files under " + docs);
  EXPECT_EQ(lines[1], "walk:     0 files");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "150 difference(s):");
  const std::string only = "  only in raw $MFT (may be locked/hidden, not necessarily an error): ";
  EXPECT_EQ(lines[4], only + docs + "/w1000");
  EXPECT_EQ(lines[103], only + docs + "/w1099");

  // A listing cut short by its notes never claims to agree with the walk.
  const kavex::testing::RunResult part =
      run_kavex({"mft", "diff", image, "--against", docs, "--max-records", "2"});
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
  EXPECT_EQ(
      r.err.rfind("kavex: " + image.string() + ": the volume is truncated: $MFT record 0 at byte ",
                  0),
      0u)
      << r.err;
  EXPECT_TRUE(r.err.ends_with(" lies past its end\n")) << r.err;
}

// A mount made by a test on top of a folder of another mount, undone first.
struct TmpfsOn {
  explicit TmpfsOn(fs::path at) : at_(std::move(at)) {
    mounted_ =
        kavex::testing::run_program("/usr/bin/env", {"mount", "-t", "tmpfs", "tmpfs", at_.string()})
            .status == 0;
  }
  ~TmpfsOn() {
    if (mounted_) kavex::testing::run_program("/usr/bin/env", {"umount", at_.string()});
  }
  TmpfsOn(const TmpfsOn&) = delete;
  TmpfsOn& operator=(const TmpfsOn&) = delete;
  fs::path at_;
  bool mounted_ = false;
};

// Every message about a volume that cannot be read begins with the volume, and names the
// record where it is about one: real images, damaged where each message is about.
TEST(MftCli, MessagesNameTheVolumeAndTheRecord) {
  ASSERT_FALSE(ts::ntfs_fixtures().empty());
  TempDir dir;
  const std::string text = kavex::testing::read_file(ts::copy_image("small", dir.path()));
  const Bytes image(text.begin(), text.end());
  const Result<mft::BootSector> boot = mft::parse_boot_sector(image);
  ASSERT_TRUE(boot.has_value());
  const std::size_t record0 = static_cast<std::size_t>(boot->mft_lcn * boot->cluster_size());
  struct Case {
    std::string what;
    Bytes bytes;
    std::string message;
  };
  Bytes oem = image;
  std::copy_n("EXFAT   ", 8, oem.begin() + 3);
  Bytes torn = image;
  torn[record0 + 1022] ^= 0xFF;  // the second sector of record 0 was not written with the first
  const Case cases[] = {
      {"oem", oem, "not an NTFS volume (OEM id mismatch)"},
      {"short", Bytes(image.begin(), image.begin() + 100), "boot sector short read"},
      {"torn", torn,
       "$MFT record 0: update sequence mismatch in sector 2; the record is torn or misparsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir / (c.what + ".img");
    kavex::testing::write_file(path, c.bytes);
    const kavex::testing::RunResult r = run_kavex({"mft", "list", path.string()});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavex: " + path.string() + ": " + c.message + "\n");
  }
}

// chkdsk marks a damaged record "BAAD"; a record whose sectors were not all written is
// torn. Both are counted in a note, with the first of them, never dropped without a word.
TEST(MftCli, TornAndBadRecordsAreCountedInANote) {
  TempDir dir;
  const fs::path image = dir / "damaged.img";
  std::string why;
  {
    std::optional<ts::Mount> rw = ts::fresh_volume(image, "8M", dir / "rw", why);
    if (!rw) GTEST_SKIP() << "cannot mount here: " << why;
    for (int i = 1; i <= 5; ++i) {
      kavex::testing::write_file(rw->at() / ("f" + std::to_string(i) + ".txt"), "file");
    }
  }
  const kavex::testing::RunResult whole = run_kavex({"mft", "list", image.string()});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string text = kavex::testing::read_file(image);
  Bytes bytes(text.begin(), text.end());
  const std::optional<std::size_t> torn = ts::record_of(bytes, "f2.txt");
  const std::optional<std::size_t> bad = ts::record_of(bytes, "f4.txt");
  ASSERT_TRUE(torn && bad);
  bytes[*torn + 510] ^= 0xFF;
  std::copy_n("BAAD", 4, bytes.begin() + static_cast<std::ptrdiff_t>(*bad));
  kavex::testing::write_file(image, bytes);
  const Result<mft::BootSector> boot = mft::parse_boot_sector(bytes);
  ASSERT_TRUE(boot.has_value());
  const std::size_t table = static_cast<std::size_t>(boot->mft_lcn * boot->cluster_size());
  const std::size_t first = (std::min(*torn, *bad) - table) / 1024;

  const kavex::testing::RunResult r = run_kavex({"mft", "list", image.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  const std::vector<std::string> before = lines_of(whole.out);
  ASSERT_GE(lines.size(), 2u);
  const std::size_t files = std::stoul(before[0]);
  EXPECT_EQ(lines[0], std::to_string(files - 2) + " files enumerated from the raw $MFT");
  EXPECT_EQ(lines[1], "note: 2 records of the $MFT are torn or marked bad, the first record " +
                          std::to_string(first) + "; they are left out");
  for (const char* name : {"f1.txt", "f3.txt", "f5.txt"}) {
    EXPECT_NE(r.out.find(image.string() + ":/" + name + "\n"), std::string::npos) << name;
  }
  for (const char* name : {"f2.txt", "f4.txt"}) {
    EXPECT_EQ(r.out.find(image.string() + ":/" + name + "\n"), std::string::npos) << name;
  }
}

// Naming the wrong image is an easy mistake, and "MISSING" is the alarm line: a folder that
// is not on the volume is an error naming both, before anything is read.
TEST(MftCli, DiffRefusesAFolderThatIsNotOnTheVolume) {
  TempDir dir;
  write_volume(dir / "vol.img", 3);
  fs::create_directories(dir / "empty");
  const std::string image = (dir / "vol.img").string();
  const kavex::testing::RunResult off =
      run_kavex({"mft", "diff", image, "--against", (dir / "empty").string()});
  EXPECT_EQ(off.status, 3);
  EXPECT_EQ(off.out, "");
  EXPECT_EQ(off.err.rfind("kavex: --against " + (dir / "empty").string() + " is not on " + image +
                              ", which is not mounted, so no folder shows its files; the folder "
                              "lies on ",
                          0),
            0u)
      << off.err;

  std::string why;
  std::optional<ts::Mount> a = ts::fresh_volume(dir / "a.img", "8M", dir / "a", why);
  if (!a) GTEST_SKIP() << "cannot mount here: " << why;
  std::optional<ts::Mount> b = ts::fresh_volume(dir / "b.img", "8M", dir / "b", why);
  ASSERT_TRUE(b.has_value()) << why;
  fs::create_directories(dir / "a" / "docs");
  fs::create_directories(dir / "b" / "docs");
  kavex::testing::write_file(dir / "b" / "docs" / "x.txt", "x");
  const kavex::testing::RunResult other = run_kavex(
      {"mft", "diff", (dir / "a.img").string(), "--against", (dir / "b" / "docs").string()});
  EXPECT_EQ(other.status, 3);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "kavex: --against " + (dir / "b" / "docs").string() + " is not on " +
                           (dir / "a.img").string() + " (mounted at " + (dir / "a").string() +
                           "); the folder lies on " + (dir / "b.img").string() + ", mounted at " +
                           (dir / "b").string() + "\n");
  // The right pair compares.
  ::sync();
  const kavex::testing::RunResult right = run_kavex(
      {"mft", "diff", (dir / "b.img").string(), "--against", (dir / "b" / "docs").string()});
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(lines_of(right.out).back(),
            "no differences: the raw reader agrees with the directory walk");
}

// Another file system mounted inside the folder hides the volume's files there and shows
// its own: the walk stops at its mount point, neither side compares what lies below it, and
// a note names it.
TEST(MftCli, DiffStopsAtMountPointsInsideTheFolder) {
  TempDir dir;
  const fs::path image = dir / "v.img";
  std::string why;
  std::optional<ts::Mount> m = ts::fresh_volume(image, "8M", dir / "m", why);
  if (!m) GTEST_SKIP() << "cannot mount here: " << why;
  const fs::path docs = m->at() / "docs";
  kavex::testing::write_file(docs / "a.txt", "a");
  kavex::testing::write_file(docs / "cache" / "under.txt", "under the mount");
  ::sync();
  TmpfsOn tmpfs(docs / "cache");
  ASSERT_TRUE(tmpfs.mounted_);
  kavex::testing::write_file(docs / "cache" / "tmp.txt", "on the tmpfs");
  const kavex::testing::RunResult r =
      run_kavex({"mft", "diff", image.string(), "--against", docs.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "raw $MFT: 1 files under " + docs.string() +
                       "\nwalk:     1 files\nnote: the walk stops at " + (docs / "cache").string() +
                       ", where another file system is mounted; the files below it are compared "
                       "on neither side\n\nno differences among the files compared, but the "
                       "comparison is incomplete (see the notes)\n");
}

// The raw tier needs only to read the volume: an ordinary user who can read an image file
// gets it, and one who cannot is told why, with the system's error.
TEST(MftCli, TierFollowsReadAccessNotElevation) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  ASSERT_FALSE(ts::ntfs_fixtures().empty());
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path readable = ts::copy_image("small", dir.path());
  ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
  const fs::path locked = dir / "locked.img";
  fs::copy_file(readable, locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0600), 0);
  const auto as_nobody = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"--reuid=65534", "--regid=65534", "--clear-groups", KAVEX_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return kavex::testing::run_program("/usr/bin/setpriv", argv);
  };
  const kavex::testing::RunResult tier = as_nobody({"mft", "tier", readable.string()});
  EXPECT_EQ(tier.status, 0) << tier.err;
  EXPECT_EQ(tier.out,
            "volume:     " + readable.string() +
                "\nfilesystem: NTFS\nelevated:   false\ntier:       raw $MFT\nreason:     "
                "the volume can be opened for reading and holds NTFS; reading the $MFT "
                "directly\n");
  const kavex::testing::RunResult list = as_nobody({"mft", "list", readable.string()});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(" files enumerated from the raw $MFT\n"), std::string::npos) << list.out;

  const std::string denied = "io: " + locked.string() + ": Permission denied (os error 13)";
  const kavex::testing::RunResult no_tier = as_nobody({"mft", "tier", locked.string()});
  EXPECT_EQ(no_tier.status, 0) << no_tier.err;
  EXPECT_EQ(no_tier.out, "volume:     " + locked.string() +
                             "\nfilesystem: unknown\nelevated:   false\ntier:       directory "
                             "walk\nreason:     the volume cannot be opened for reading (" +
                             denied +
                             "); the raw $MFT reader needs read access to the device or image "
                             "file. Folders can still be walked and scanned.\n");
  const kavex::testing::RunResult no_list = as_nobody({"mft", "list", locked.string()});
  EXPECT_EQ(no_list.status, 3);
  EXPECT_EQ(no_list.err, "kavex: " + denied + "\n");
}

// A folder is not a volume: given one, the tier says so, names what is mounted there and
// what to give instead.
TEST(MftCli, TierOnAFolderNamesTheVolumeMountedThere) {
  TempDir dir;
  const fs::path image = dir / "v.img";
  std::string why;
  std::optional<ts::Mount> m = ts::fresh_volume(image, "8M", dir / "m", why);
  if (!m) GTEST_SKIP() << "cannot mount here: " << why;
  fs::create_directories(m->at() / "docs");
  const std::string at = m->at().string();
  const std::string give = ", an NTFS volume; give " + image.string() +
                           " to read its $MFT. The folder itself can be walked and scanned.\n";
  struct Case {
    std::string folder;
    std::string where;
  };
  const Case cases[] = {
      {at, "the mount point of " + image.string()},
      {at + "/docs", "on " + image.string() + ", mounted at " + at},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const kavex::testing::RunResult r = run_kavex({"mft", "tier", c.folder});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "volume:     " + c.folder +
                         "\nfilesystem: NTFS\nelevated:   true\ntier:       directory walk\n"
                         "reason:     " +
                         c.folder + " is a folder, not a volume: it is " + c.where + give);
  }
  // A folder on anything else says what it is on.
  const kavex::testing::RunResult other = run_kavex({"mft", "tier", dir.path().string()});
  EXPECT_NE(
      other.out.find("reason:     " + dir.path().string() + " is a folder, not a volume: it is "),
      std::string::npos)
      << other.out;
  EXPECT_NE(other.out.find("which the raw $MFT reader does not read; give an NTFS block device or "
                           "image file. The folder itself can be walked and scanned.\n"),
            std::string::npos)
      << other.out;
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
