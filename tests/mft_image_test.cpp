// The raw reader on real NTFS images made by mkntfs and filled through ntfs-3g (see
// tests/fixtures/ntfs/make.sh): the inventory against the files the script made, the
// table's own structures, and, where this machine can mount, against the mounted tree, an
// image mounted through a loop device, and the diff after changes behind the reader's back.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/mft.hpp"

#include "mft/detail.hpp"
#include "support/mft_fixtures.hpp"
#include "support/test_support.hpp"

namespace kavex::mft {
namespace {

namespace fs = std::filesystem;
using test_support::Expected;
using test_support::Mount;

constexpr std::uint64_t ALL_RECORDS = 1'000'000;

// The inventory of `volume` below `prefix` + "/" as (path below the root, size), without the
// volume's own "$" files.
Expected files_below(const std::vector<InventoryEntry>& entries, const std::string& prefix) {
  Expected out;
  for (const InventoryEntry& e : entries) {
    EXPECT_EQ(e.path.rfind(prefix + "/", 0), 0u) << e.path;
    const std::string rel = e.path.substr(prefix.size() + 1);
    if (rel.front() == '$') continue;
    out[rel] = e.size;
  }
  return out;
}

std::vector<InventoryEntry> enumerate_ok(const std::string& volume,
                                         std::uint64_t max = ALL_RECORDS) {
  Result<Inventory> r = enumerate(volume, max);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? std::move(r->entries) : std::vector<InventoryEntry>{};
}

bool mounted_fixtures() { return test_support::fixture_method() == "mount"; }

// Boot sector and record 0 of an image, read through the public parts.
struct Table {
  BootSector boot;
  FileRecord mft;
};
Table read_table(const std::string& image) {
  Result<Volume> vol = open_volume(image);
  EXPECT_TRUE(vol.has_value());
  Result<Bytes> boot_bytes = read_volume(*vol, 0, 512, 512);
  Result<BootSector> boot = parse_boot_sector(*boot_bytes);
  EXPECT_TRUE(boot.has_value());
  Result<Bytes> rec = read_volume(*vol, boot->mft_lcn * boot->cluster_size(), boot->record_size,
                                  boot->bytes_per_sector);
  EXPECT_TRUE(rec.has_value());
  EXPECT_TRUE(detail::apply_fixups(*rec, FIXUP_STRIDE).has_value());
  std::optional<FileRecord> mft = detail::parse_file_record(*rec, 0);
  EXPECT_TRUE(mft.has_value());
  return {*boot, mft.value_or(FileRecord{})};
}

TEST(MftImage, InventoryIsEveryFileMade) {
  const fs::path dir = test_support::ntfs_fixtures();
  ASSERT_FALSE(dir.empty());
  for (const std::string name : {"vol", "small", "sector4k"}) {
    SCOPED_TRACE(name);
    const std::string image = (dir / (name + ".img")).string();
    const std::vector<InventoryEntry> entries = enumerate_ok(image);
    // Not mounted: paths start with the volume text and a colon.
    EXPECT_EQ(files_below(entries, image + ":"), test_support::read_expected(name));
    // The volume's own files are listed too, the table first among them.
    const auto mft = std::find_if(entries.begin(), entries.end(), [&](const InventoryEntry& e) {
      return e.path == image + ":/$MFT";
    });
    ASSERT_NE(mft, entries.end());
    EXPECT_GT(mft->size, 0u);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path != b.path ? a.path < b.path : a.size < b.size;
    }));
  }
}

TEST(MftImage, NamesLinksStreamsAndDeletedFiles) {
  const fs::path dir = test_support::ntfs_fixtures();
  ASSERT_FALSE(dir.empty());
  if (!mounted_fixtures()) GTEST_SKIP() << "the images were filled with ntfscp (no mount here)";
  const std::string image = (dir / "vol.img").string();
  const Expected files = files_below(enumerate_ok(image), image + ":");
  const auto size_of = [&](const std::string& p) -> std::optional<std::uint64_t> {
    const auto it = files.find(p);
    return it == files.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  };
  EXPECT_EQ(size_of("tree/a/b/c/deep.txt"), 12u);
  EXPECT_EQ(size_of("tree/a/b/empty.txt"), 0u);
  // The Win32 name, never the DOS name beside it.
  EXPECT_EQ(size_of("tree/Long File Name.txt"), 10u);
  EXPECT_EQ(size_of("tree/LONGFI~1.TXT"), std::nullopt);
  // A hard link: both names, one size.
  EXPECT_EQ(size_of("tree/top.txt"), 10u);
  EXPECT_EQ(size_of("tree/a/b/top-link.txt"), 10u);
  // The named stream does not change the file's size.
  EXPECT_EQ(size_of("tree/streams.txt"), 8u);
  EXPECT_EQ(size_of("tree/sparse.bin"), 5242880u);
  EXPECT_EQ(size_of("tree/many-runs.bin"), 9000000u);
  EXPECT_EQ(size_of("tree/caf\xc3\xa9 \xe2\x82\xac.txt"), 5u);
  EXPECT_EQ(size_of("tree/deleted.txt"), std::nullopt);
}

TEST(MftImage, TheTableIsFragmentedAndStillReadWhole) {
  const fs::path dir = test_support::ntfs_fixtures();
  ASSERT_FALSE(dir.empty());
  if (!mounted_fixtures()) GTEST_SKIP() << "the images were filled with ntfscp (no mount here)";
  const Table t = read_table((dir / "vol.img").string());
  EXPECT_EQ(t.boot.cluster_size(), 4096u);
  EXPECT_EQ(t.boot.record_size, 1024u);
  EXPECT_GT(t.mft.runs.size(), 1u) << "the fixture's $MFT should be in several runs";
  // Files in "many" were made last, so most of them lie in the later runs.
  const Expected files = test_support::read_expected("vol");
  const std::string image = (dir / "vol.img").string();
  const Expected got = files_below(enumerate_ok(image), image + ":");
  std::size_t many = 0;
  for (const auto& [path, size] : got) many += path.rfind("many/", 0) == 0 ? 1 : 0;
  EXPECT_EQ(many, 1200u);
}

TEST(MftImage, SmallClustersAndLargeSectors) {
  const fs::path dir = test_support::ntfs_fixtures();
  ASSERT_FALSE(dir.empty());
  // 512-byte clusters: every record spans two clusters.
  const Table small = read_table((dir / "small.img").string());
  EXPECT_EQ(small.boot.cluster_size(), 512u);
  EXPECT_EQ(small.boot.record_size, 1024u);
  // 4 KiB sectors: a 4 KiB record still has its update sequence every 512 bytes.
  const Table large = read_table((dir / "sector4k.img").string());
  EXPECT_EQ(large.boot.bytes_per_sector, 4096u);
  EXPECT_EQ(large.boot.record_size, 4096u);
  for (const std::string name : {"small", "sector4k"}) {
    SCOPED_TRACE(name);
    const std::string image = (dir / (name + ".img")).string();
    EXPECT_EQ(files_below(enumerate_ok(image), image + ":"), test_support::read_expected(name));
  }
}

TEST(MftImage, MaxRecordsBoundsTheRecordNumbers) {
  const fs::path dir = test_support::ntfs_fixtures();
  ASSERT_FALSE(dir.empty());
  const std::string image = (dir / "vol.img").string();
  // Records 0 to 15 are the volume's own; user files start at 64 on a fresh volume.
  const std::vector<InventoryEntry> first16 = enumerate_ok(image, 16);
  ASSERT_FALSE(first16.empty());
  for (const InventoryEntry& e : first16) {
    EXPECT_EQ(e.path.rfind(image + ":/$", 0), 0u) << e.path;
  }
  EXPECT_TRUE(enumerate_ok(image, 0).empty());
  // The bound counts record numbers, not entries: the whole table gives more.
  EXPECT_GT(enumerate_ok(image).size(), enumerate_ok(image, 100).size());
}

TEST(MftImage, FileSystemNameAndTier) {
  const fs::path dir = test_support::ntfs_fixtures();
  ASSERT_FALSE(dir.empty());
  kavex::testing::TempDir tmp;
  kavex::testing::write_file(tmp / "zeros.img", std::string(4096, '\0'));
  const std::string image = (dir / "vol.img").string();
  EXPECT_EQ(filesystem_name(image), "NTFS");
  EXPECT_EQ(filesystem_name((tmp / "zeros.img").string()), "unknown");
  EXPECT_EQ(filesystem_name("C:"), "unknown");
  EXPECT_EQ(filesystem_name("C:\\"), "unknown");

  const TierReport ntfs = tier(image);
  const TierReport other = tier((tmp / "zeros.img").string());
  EXPECT_EQ(ntfs.filesystem, "NTFS");
  EXPECT_EQ(other.filesystem, "unknown");
  // The tier follows from reading the volume, whatever the rights of the process: both
  // images are readable here (the ordinary user's case is in the command's tests).
  EXPECT_EQ(ntfs.elevated, ::geteuid() == 0);
  EXPECT_EQ(ntfs.tier, Tier::RawMft);
  EXPECT_EQ(ntfs.reason,
            "the volume can be opened for reading and holds NTFS; reading the $MFT directly");
  // No shadow copies exist here: a volume the raw reader cannot read is walked.
  EXPECT_EQ(other.tier, Tier::DirectoryWalk);
  EXPECT_EQ(other.reason,
            "volume is unknown, not NTFS; the raw $MFT reader does not apply; this system has "
            "no shadow copies, so folders are walked");
}

// The walk of a mounted folder and the raw inventory kept under it.
std::vector<std::string> diff_under(const std::vector<InventoryEntry>& raw,
                                    const fs::path& folder) {
  const std::string prefix = folder.string();
  std::vector<InventoryEntry> kept;
  for (const InventoryEntry& e : raw) {
    if (e.path.rfind(prefix, 0) == 0) kept.push_back(e);
  }
  return diff(kept, walk_inventory(prefix));
}

TEST(MftMounted, RawReadingAgreesWithTheMountedTree) {
  kavex::testing::TempDir tmp;
  const fs::path image = test_support::copy_image("vol", tmp.path());
  std::string why;
  std::optional<Mount> mount = Mount::ntfs3g(image, tmp / "m", why);
  if (!mount) GTEST_SKIP() << "cannot mount here: " << why;
  const std::string at = mount->at().string();

  const std::vector<InventoryEntry> raw = enumerate_ok(image.string());
  // Mounted: paths start with the mount point.
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.front().path.rfind(at + "/", 0), 0u) << raw.front().path;
  EXPECT_EQ(filesystem_name(image.string()), "NTFS");

  // The whole tree the mount shows is in the raw inventory with the same sizes; the raw
  // side also holds the volume's own "$" files, which the mount hides.
  const std::vector<InventoryEntry> walked = walk_inventory(at);
  ASSERT_FALSE(walked.empty());
  for (const std::string& line : diff(raw, walked)) {
    EXPECT_EQ(
        line.rfind(
            "only in raw $MFT (may be locked/hidden, not necessarily an error): " + at + "/$", 0),
        0u)
        << line;
  }
  for (const char* folder : {"tree", "many", "fill"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(diff_under(raw, mount->at() / folder), std::vector<std::string>{});
  }
}

TEST(MftMounted, ChangesBehindTheReadersBackShowInTheDiff) {
  kavex::testing::TempDir tmp;
  const fs::path image = test_support::copy_image("small", tmp.path());
  std::string why;
  std::optional<Mount> mount = Mount::ntfs3g(image, tmp / "m", why);
  if (!mount) GTEST_SKIP() << "cannot mount here: " << why;
  const fs::path docs = mount->at() / "docs";
  fs::create_directories(docs / "sub");
  kavex::testing::write_file(docs / "sub" / "n1.txt", "n1\n");
  kavex::testing::write_file(docs / "sub" / "n2.txt", "n2\n");
  kavex::testing::write_file(docs / "resized.txt", "short");
  ::sync();

  const std::vector<InventoryEntry> before = enumerate_ok(image.string());
  EXPECT_EQ(diff_under(before, docs), std::vector<std::string>{});

  // Changed after the raw reading: one file removed, one added, one grown.
  fs::remove(docs / "sub" / "n2.txt");
  kavex::testing::write_file(docs / "added.txt", "new file\n");
  kavex::testing::write_file(docs / "resized.txt", "a longer content");
  const std::vector<std::string> expected = {
      "MISSING from raw $MFT: " + (docs / "added.txt").string() + " (9 bytes)",
      "SIZE MISMATCH " + (docs / "resized.txt").string() + ": raw=5 walk=16",
      "only in raw $MFT (may be locked/hidden, not necessarily an error): " +
          (docs / "sub" / "n2.txt").string(),
  };
  EXPECT_EQ(diff_under(before, docs), expected);

  // Read again, the raw side agrees once more.
  ::sync();
  EXPECT_EQ(diff_under(enumerate_ok(image.string()), docs), std::vector<std::string>{});
}

TEST(MftMounted, LoopDeviceMount) {
  kavex::testing::TempDir tmp;
  const fs::path image = test_support::copy_image("small", tmp.path());
  std::string why;
  const std::optional<std::string> loop = test_support::attach_loop(image, why);
  if (!loop) GTEST_SKIP() << "no loop device here: " << why;
  std::optional<Mount> mount = Mount::ntfs3g(*loop, tmp / "m", why);
  if (!mount) {
    kavex::testing::run_program("/usr/bin/env", {"losetup", "-d", *loop});
    GTEST_SKIP() << "cannot mount here: " << why;
  }
  mount->detach_loop_on_exit(*loop);
  const std::string at = mount->at().string();

  // The device and the image behind it both resolve to the mount point.
  for (const std::string& volume : {*loop, image.string()}) {
    SCOPED_TRACE(volume);
    const std::vector<InventoryEntry> raw = enumerate_ok(volume);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.front().path.rfind(at + "/", 0), 0u) << raw.front().path;
    EXPECT_EQ(diff_under(raw, mount->at() / "docs"), std::vector<std::string>{});
    EXPECT_EQ(filesystem_name(volume), "NTFS");
  }
}

// Volumes whose files need more than their base records, each against its own read-only
// mount: the same paths and sizes, nothing missing, only the volume's own "$" files extra,
// and no note. Each row also checks that its image has the shape it is there for.
TEST(MftMounted, RealVolumesAgreeWithTheirOwnReadOnlyMounts) {
  const fs::path dir = test_support::ntfs_fixtures();
  ASSERT_FALSE(dir.empty());
  if (!mounted_fixtures()) GTEST_SKIP() << "the images were filled with ntfscp (no mount here)";
  const auto table_has_attribute_list = [](const std::string& image) {
    const Table t = read_table(image);
    Result<Volume> vol = open_volume(image);
    Result<Bytes> rec = read_volume(*vol, t.boot.mft_lcn * t.boot.cluster_size(),
                                    t.boot.record_size, t.boot.bytes_per_sector);
    EXPECT_TRUE(detail::apply_fixups(*rec, FIXUP_STRIDE).has_value());
    const std::optional<detail::ParsedRecord> parsed =
        detail::parse_record(*rec, 0, detail::ParseOptions{});
    return parsed && parsed->attribute_list.has_value();
  };
  struct Case {
    std::string image;
    std::string shape;
    std::function<bool(const std::string& image, const Expected& files)> has_shape;
  };
  const Case cases[] = {
      {"links", "40 hard links and 3,000 files",
       [](const std::string&, const Expected& files) {
         std::size_t links = 0;
         for (const auto& [path, size] : files) links += path.rfind("links/", 0) == 0 ? 1 : 0;
         return links == 41 && files.size() > 3000 && files.count("streams.bin") == 1;
       }},
      {"onefolder", "a folder of thousands in a table with an attribute list",
       [&](const std::string& image, const Expected& files) {
         return files.size() > 5000 && table_has_attribute_list(image);
       }},
      {"twofolders", "two folders, the table with an attribute list",
       [&](const std::string& image, const Expected& files) {
         return files.size() > 5000 && table_has_attribute_list(image);
       }},
      {"manyfolders", "40 folders, the table with an attribute list",
       [&](const std::string& image, const Expected& files) {
         return files.size() > 5000 && table_has_attribute_list(image);
       }},
      {"names", "133,000 names of 85 CJK characters in 4 KiB records",
       [](const std::string& image, const Expected& files) {
         return read_table(image).boot.record_size == 4096 && files.size() == 133000;
       }},
      {"cluster64k", "64 KiB clusters",
       [](const std::string& image, const Expected& files) {
         return read_table(image).boot.cluster_size() == 65536 && files.size() == 401;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string image = (dir / (c.image + ".img")).string();
    EXPECT_TRUE(c.has_shape(image, test_support::read_expected(c.image))) << c.shape;
    kavex::testing::TempDir tmp;
    std::string why;
    std::optional<Mount> mount = Mount::ntfs3g(image, tmp / "m", why, true);
    ASSERT_TRUE(mount.has_value()) << why;
    const std::string at = mount->at().string();

    Result<Inventory> raw = enumerate(image, ALL_RECORDS);
    ASSERT_TRUE(raw.has_value()) << raw.error().to_string();
    EXPECT_EQ(raw->notes, std::vector<std::string>{});
    const std::vector<InventoryEntry> walked = walk_inventory(at);
    EXPECT_EQ(walked.size(), test_support::read_expected(c.image).size());
    std::size_t system_files = 0;
    for (const std::string& line : diff(raw->entries, walked)) {
      const bool hidden = line.rfind(
                              "only in raw $MFT (may be locked/hidden, not necessarily an "
                              "error): " +
                                  at + "/$",
                              0) == 0;
      EXPECT_TRUE(hidden) << line;
      system_files += hidden ? 1 : 0;
    }
    EXPECT_GT(system_files, 0u);
    EXPECT_EQ(raw->entries.size(), walked.size() + system_files);
  }
}

}  // namespace
}  // namespace kavex::mft

namespace kavex::mft {
namespace {

namespace fs = std::filesystem;
using test_support::fresh_volume;
using test_support::Mount;
using test_support::record_of;

constexpr std::uint64_t EVERY_RECORD = 10'000'000;
const std::string ONLY_IN_RAW =
    "only in raw $MFT (may be locked/hidden, not necessarily an error): ";

// Runs a fixture script of tests/fixtures/ntfs; its error output when it fails.
std::optional<std::string> run_script(const std::string& script,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv = {(fs::path(KAVEX_FIXTURES_DIR) / "ntfs" / script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const kavex::testing::RunResult r = kavex::testing::run_program("/bin/sh", argv);
  if (r.status == 0) return std::nullopt;
  return r.err.empty() ? std::string("status ") + std::to_string(r.status) : r.err;
}

// What a diff of `volume` against the folder `dir` of its mount says: its summary, and the
// notes of both sides.
struct Compared {
  DiffSummary summary;
  std::vector<std::string> notes;
  std::size_t walked = 0;
};
Compared compare(const std::string& volume, const fs::path& dir) {
  Compared out;
  Result<Listing> raw = enumerate_listing(volume, EVERY_RECORD);
  EXPECT_TRUE(raw.has_value()) << raw.error().to_string();
  if (!raw) return out;
  const std::string real = fs::canonical(dir).string();
  Result<DiffPlace> place = diff_place(volume, real);
  EXPECT_TRUE(place.has_value()) << place.error().to_string();
  if (!place) return out;
  out.notes = raw->notes;
  const WalkInventory walked = walk_tree(real);
  out.notes.insert(out.notes.end(), walked.notes.begin(), walked.notes.end());
  out.walked = walked.entries.size();
  place->skip = walked.mount_points;
  out.summary = diff_listing(*raw, *place, walked.entries, SIZE_MAX);
  return out;
}

// The diff of a whole volume against its own mount finds every file: only the volume's
// hidden "$" files differ, and nothing is noted as left out.
void expect_every_file(const std::string& volume, const fs::path& at) {
  const Compared c = compare(volume, at);
  EXPECT_EQ(c.notes, std::vector<std::string>{});
  const std::string hidden = ONLY_IN_RAW + fs::canonical(at).string() + "/$";
  for (const std::string& line : c.summary.lines) EXPECT_EQ(line.rfind(hidden, 0), 0u) << line;
  EXPECT_GT(c.summary.differences, 0u);
  EXPECT_EQ(c.summary.raw_files, c.walked + c.summary.differences);
}

struct Geometry {
  std::uint64_t cluster;
  std::uint64_t sector;
  std::string size;
};

class MftGeometry : public ::testing::TestWithParam<Geometry> {};

// Every cluster size from 512 bytes to 2 MiB on sectors of 512 and 4096 bytes: a volume
// whose table was grown into holes, compared with its own read-only mount. With 512-byte
// clusters some records start in one run of the table and end in the next; clusters over
// 64 KiB have a negative sectors-per-cluster byte (2^-s sectors).
TEST_P(MftGeometry, ADiffOfAFragmentedVolumeFindsEveryFile) {
  const Geometry g = GetParam();
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "filling a volume needs root and /dev/fuse";
  }
  kavex::testing::TempDir tmp;
  const fs::path image = tmp / "frag.img";
  const std::optional<std::string> failed =
      run_script("fragmented.sh",
                 {image.string(), g.size, std::to_string(g.cluster), std::to_string(g.sector)});
  ASSERT_FALSE(failed.has_value()) << *failed;
  const Table t = read_table(image.string());
  ASSERT_EQ(t.boot.cluster_size(), g.cluster);
  ASSERT_EQ(t.boot.bytes_per_sector, g.sector);
  EXPECT_GT(t.mft.runs.size(), 1u) << "the table should be in several runs";
  if (g.cluster < t.boot.record_size) {
    // Some run ends inside a record.
    std::uint64_t bytes = 0;
    bool split = false;
    for (const DataRun& r : t.mft.runs) {
      bytes += r.clusters * g.cluster;
      split = split || bytes % t.boot.record_size != 0;
    }
    EXPECT_TRUE(split) << "no record spans two runs";
  }
  std::string why;
  std::optional<Mount> mount = Mount::ntfs3g(image, tmp / "m", why, true);
  ASSERT_TRUE(mount.has_value()) << why;
  expect_every_file(image.string(), mount->at());
}

INSTANTIATE_TEST_SUITE_P(ClustersAndSectors, MftGeometry,
                         ::testing::Values(Geometry{512, 512, "8M"}, Geometry{1024, 512, "8M"},
                                           Geometry{4096, 512, "16M"}, Geometry{65536, 512, "32M"},
                                           Geometry{131072, 512, "48M"},
                                           Geometry{2097152, 512, "64M"},
                                           Geometry{4096, 4096, "16M"},
                                           Geometry{131072, 4096, "48M"},
                                           Geometry{2097152, 4096, "64M"}),
                         [](const ::testing::TestParamInfo<Geometry>& param) {
                           return "cluster" + std::to_string(param.param.cluster) + "_sector" +
                                  std::to_string(param.param.sector);
                         });

// Files deeper than any depth limit, and a name holding a lone surrogate (which the mount
// shows as the three bytes ED A0 80): both sides list them, the same way.
TEST(MftMounted, DeepTreesAndLoneSurrogatesAreComparedWhole) {
  kavex::testing::TempDir tmp;
  const fs::path image = tmp / "odd.img";
  std::string why;
  {
    std::optional<Mount> rw = fresh_volume(image, "16M", tmp / "rw", why);
    if (!rw) GTEST_SKIP() << "cannot mount here: " << why;
    fs::path deep = rw->at();
    for (int depth = 1; depth <= 300; ++depth) {
      deep /= "d";
      fs::create_directory(deep);
      if (depth == 70 || depth == 256 || depth == 300) {
        kavex::testing::write_file(deep / "f.txt",
                                   std::string(static_cast<std::size_t>(depth), 'x'));
      }
    }
    kavex::testing::write_file(rw->at() / "lone-\xed\xa0\x80.txt", "abc");
    kavex::testing::write_file(rw->at() / "back\\nslash.txt", "de");
  }
  std::optional<Mount> ro = Mount::ntfs3g(image, tmp / "ro", why, true);
  ASSERT_TRUE(ro.has_value()) << why;
  expect_every_file(image.string(), ro->at());
  const Compared c = compare(image.string(), ro->at());
  EXPECT_EQ(c.walked, 5u);
}

// A folder whose index is torn: the mount cannot list it, so the walk counts and names it,
// and the comparison cannot claim agreement over it.
TEST(MftMounted, AFolderTheWalkCannotReadIsNamedInANote) {
  kavex::testing::TempDir tmp;
  const fs::path image = tmp / "torn.img";
  std::string why;
  {
    std::optional<Mount> rw = fresh_volume(image, "8M", tmp / "rw", why);
    if (!rw) GTEST_SKIP() << "cannot mount here: " << why;
    for (int i = 0; i < 150; ++i) {
      kavex::testing::write_file(rw->at() / "broken" / ("zzq-" + std::to_string(i)), "a");
    }
    kavex::testing::write_file(rw->at() / "good" / "g.txt", "b");
  }
  // Tear every index block of the folder: its first stride no longer ends in the update
  // sequence number.
  const std::string text = kavex::testing::read_file(image);
  Bytes bytes(text.begin(), text.end());
  const std::string needle = std::string("z\0z\0q\0-\0", 8);
  std::size_t torn = 0;
  for (std::size_t off = 0; off + 4096 <= bytes.size(); off += 512) {
    const std::string_view block(reinterpret_cast<const char*>(bytes.data() + off), 4096);
    if (block.substr(0, 4) == "INDX" && block.find(needle) != std::string_view::npos) {
      bytes[off + 510] ^= 0xFF;
      ++torn;
    }
  }
  ASSERT_GT(torn, 0u);
  kavex::testing::write_file(image, bytes);
  std::optional<Mount> ro = Mount::ntfs3g(image, tmp / "ro", why, true);
  ASSERT_TRUE(ro.has_value()) << why;
  const Compared c = compare(image.string(), ro->at());
  const std::string broken = fs::canonical(ro->at()).string() + "/broken";
  ASSERT_EQ(c.notes.size(), 1u);
  EXPECT_EQ(c.notes[0], "1 paths cannot be read through the walk, the first " + broken +
                            " (Input/output error (os error 5)); the files below them are not "
                            "compared");
}

// Through a bind mount of a folder and through a second mount of the same volume, the raw
// paths are those the user's folder shows; and a folder's name is matched whole.
TEST(MftMounted, BindMountsSecondMountsAndWholeFolderNames) {
  kavex::testing::TempDir tmp;
  const fs::path image = tmp / "bind.img";
  std::string why;
  {
    std::optional<Mount> rw = fresh_volume(image, "8M", tmp / "rw", why);
    if (!rw) GTEST_SKIP() << "cannot mount here: " << why;
    kavex::testing::write_file(rw->at() / "docs" / "a.txt", "a");
    kavex::testing::write_file(rw->at() / "docs" / "sub" / "b.txt", "bb");
    kavex::testing::write_file(rw->at() / "docs2" / "c.txt", "ccc");
    kavex::testing::write_file(rw->at() / "docsX.txt", "dddd");
  }
  std::optional<Mount> first = Mount::ntfs3g(image, tmp / "first", why, true);
  ASSERT_TRUE(first.has_value()) << why;
  std::optional<Mount> second = Mount::ntfs3g(image, tmp / "second", why, true);
  ASSERT_TRUE(second.has_value()) << why;
  fs::create_directories(tmp / "bound");
  ASSERT_EQ(kavex::testing::run_program(
                "/usr/bin/env",
                {"mount", "--bind", (first->at() / "docs").string(), (tmp / "bound").string()})
                .status,
            0);
  struct Case {
    fs::path dir;
    std::uint64_t files;
  };
  const Case cases[] = {
      {first->at() / "docs", 2},  {second->at() / "docs", 2},  {tmp / "bound", 2},
      {tmp / "bound" / "sub", 1}, {second->at() / "docs2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    const Compared got = compare(image.string(), c.dir);
    EXPECT_EQ(got.summary.lines, std::vector<std::string>{});
    EXPECT_EQ(got.summary.raw_files, c.files);
    EXPECT_EQ(got.walked, c.files);
  }
  expect_every_file(image.string(), second->at());
  kavex::testing::run_program("/usr/bin/env", {"umount", (tmp / "bound").string()});
}

// What an interrupted delete leaves: a file in use whose folder was deleted. The folder's
// record is then free, or reused by a new folder (ntfs-3g takes the freed record again,
// under the next sequence number). The file's old record, written back into the image,
// still names the old folder's record: it is listed neither under the new folder nor under
// the deleted one, and a note names it.
TEST(MftMounted, AFileWhoseFolderWasDeletedIsNeverListedUnderAnother) {
  for (const bool reused : {true, false}) {
    SCOPED_TRACE(reused ? "the folder's record reused" : "the folder's record free");
    kavex::testing::TempDir tmp;
    const fs::path image = tmp / "stale.img";
    std::string why;
    {
      std::optional<Mount> rw = fresh_volume(image, "8M", tmp / "rw", why);
      if (!rw) GTEST_SKIP() << "cannot mount here: " << why;
      kavex::testing::write_file(rw->at() / "Bold" / "orphan.txt", "orphan");
      kavex::testing::write_file(rw->at() / "kept.txt", "kept");
    }
    const std::string before = kavex::testing::read_file(image);
    const Bytes saved_image(before.begin(), before.end());
    const std::optional<std::size_t> at = record_of(saved_image, "orphan.txt");
    ASSERT_TRUE(at.has_value());
    {
      std::optional<Mount> rw = Mount::ntfs3g(image, tmp / "rw", why);
      ASSERT_TRUE(rw.has_value()) << why;
      fs::remove(rw->at() / "Bold" / "orphan.txt");
      fs::remove(rw->at() / "Bold");
      if (reused) fs::create_directory(rw->at() / "Bnew");
    }
    const std::string after = kavex::testing::read_file(image);
    Bytes bytes(after.begin(), after.end());
    if (reused) {
      ASSERT_EQ(record_of(bytes, "Bnew", true), record_of(saved_image, "Bold", true))
          << "the new folder should take the old folder's record";
    }
    std::copy_n(saved_image.begin() + static_cast<std::ptrdiff_t>(*at), 1024,
                bytes.begin() + static_cast<std::ptrdiff_t>(*at));
    kavex::testing::write_file(image, bytes);

    // A fresh volume's table is one run from its first cluster.
    const Table t = read_table(image.string());
    const std::uint64_t record_number =
        (*at - t.boot.mft_lcn * t.boot.cluster_size()) / t.boot.record_size;
    Result<Inventory> raw = enumerate(image.string(), EVERY_RECORD);
    ASSERT_TRUE(raw.has_value()) << raw.error().to_string();
    std::vector<std::string> paths;
    for (const InventoryEntry& e : raw->entries) {
      const std::string rel = e.path.substr(image.string().size() + 2);
      if (rel.front() != '$') paths.push_back(rel);
    }
    EXPECT_EQ(paths, std::vector<std::string>{"kept.txt"});
    ASSERT_EQ(raw->notes.size(), 1u);
    EXPECT_EQ(raw->notes[0],
              "1 names lie in folders that were deleted (a parent reference names a record that "
              "is free, not a folder, or reused under another sequence number), the first "
              "orphan.txt in record " +
                  std::to_string(record_number) +
                  "; their folder is unknown, so they are left out");
  }
}

}  // namespace
}  // namespace kavex::mft
