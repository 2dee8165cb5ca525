// The raw NTFS reader's parts on structures built in code: boot sector geometry, the update
// sequence, file records, mapping pairs, path building, the inventory diff, and raw reads
// of a file in whole units.
#include "kavex/mft.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mft/detail.hpp"
#include "support/mft_records.hpp"
#include "support/test_support.hpp"

namespace kavex::mft {
namespace {

using detail::apply_fixups;
using detail::decode_runs;
using detail::parse_file_record;
using test_support::boot_sector;
using test_support::bytes_of_text;
using test_support::RecordBuilder;

std::string error_text(const Error& e) { return e.to_string(); }

TEST(MftBootSector, GeometryFromTheSignedBytes) {
  struct Case {
    std::uint16_t bps;
    std::uint8_t spc;
    std::uint8_t cpr;
    std::uint64_t sectors_per_cluster;
    std::uint64_t cluster;
    std::uint64_t record;
  };
  const Case cases[] = {
      {512, 8, 0xF6, 8, 4096, 1024},  // the common layout: 4 records per cluster
      // A negative byte is an exponent of sectors, not of bytes: 0xF8 is 2^8 sectors.
      {512, 0xF8, 0xF6, 256, 131072, 1024},
      {512, 0xF7, 0xF6, 512, 262144, 1024},
      {4096, 0xF7, 0xF4, 512, 2097152, 4096},  // 2 MiB clusters on 4 KiB sectors
      {4096, 0xFF, 0xF4, 2, 8192, 4096},
      {512, 8, 0x15, 8, 4096, 86016},          // 21 clusters per record
      {512, 1, 0xF6, 1, 512, 1024},            // clusters smaller than a record
      {4096, 1, 0xF4, 1, 4096, 4096},          // 4 KiB sectors and records
      {512, 0xF4, 0xF6, 4096, 2097152, 1024},  // the largest cluster accepted
      {512, 0x80, 0xF6, 128, 65536, 1024},     // 0x80 is 128 sectors, not an exponent
      {4096, 0x80, 0xF4, 128, 524288, 4096},   // 128 sectors of 4 KiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bps) + "/" + std::to_string(c.spc) + "/" + std::to_string(c.cpr));
    const Result<BootSector> boot = parse_boot_sector(boot_sector(c.bps, c.spc, c.cpr, 786432));
    ASSERT_TRUE(boot.has_value()) << error_text(boot.error());
    EXPECT_EQ(boot->bytes_per_sector, c.bps);
    EXPECT_EQ(boot->sectors_per_cluster, c.sectors_per_cluster);
    EXPECT_EQ(boot->cluster_size(), c.cluster);
    EXPECT_EQ(boot->record_size, c.record);
    EXPECT_EQ(boot->mft_lcn, 786432u);
    EXPECT_EQ(boot->total_sectors, 131071u);
  }
}

TEST(MftBootSector, RefusalsInOrder) {
  struct Case {
    Bytes bytes;
    std::string message;
  };
  Bytes short_read = boot_sector(512, 8, 0xF6, 4);
  short_read.resize(511);
  const Case cases[] = {
      {short_read, "boot sector short read"},
      {boot_sector(512, 8, 0xF6, 4, "NTFS   X"), "not an NTFS volume (OEM id mismatch)"},
      {boot_sector(512, 8, 0xF6, 4, "EXFAT   "), "not an NTFS volume (OEM id mismatch)"},
      {boot_sector(0, 8, 0xF6, 4), "implausible bytes-per-sector 0"},
      {boot_sector(3, 8, 0xF6, 4), "implausible bytes-per-sector 3"},
      // The sector size is checked before the cluster (0 sectors would divide by 0).
      {boot_sector(0, 0xF4, 0xF6, 4), "implausible bytes-per-sector 0"},
      {boot_sector(512, 0, 0xF6, 4), "implausible cluster size 0"},
      {boot_sector(32768, 127, 0xF6, 4), "implausible cluster size 4161536"},
      {boot_sector(512, 0xF3, 0xF6, 4), "implausible cluster size 4194304"},
      {boot_sector(4096, 0xF6, 0xF6, 4), "implausible cluster size 4194304"},
      {boot_sector(512, 0xEA, 0xF6, 4), "implausible cluster size 2147483648"},
      {boot_sector(32768, 0x80, 0xF6, 4), "implausible cluster size 4194304"},
      {boot_sector(512, 0xC0, 0xF6, 4), "implausible cluster size 18446744073709551615"},
      {boot_sector(512, 8, 0xEB, 4), "implausible MFT record size 2097152"},
      {boot_sector(512, 8, 0x00, 4), "implausible MFT record size 0"},
      {boot_sector(512, 8, 0x80, 4), "implausible MFT record size 18446744073709551615"},
      {boot_sector(512, 128 - 1, 0x7F, 4), "implausible MFT record size 8258048"},
      // The cluster bound comes before the record size.
      {boot_sector(512, 0xE0, 0xEB, 4), "implausible cluster size 2199023255552"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Result<BootSector> boot = parse_boot_sector(c.bytes);
    ASSERT_FALSE(boot.has_value());
    EXPECT_EQ(boot.error().kind(), Error::Kind::Other);
    EXPECT_EQ(error_text(boot.error()), c.message);
  }
}

TEST(MftBootSector, RecordSizeBoundsAreInclusive) {
  // 2^20 bytes is the largest record; 2^0 = 1 the smallest.
  EXPECT_EQ(parse_boot_sector(boot_sector(512, 8, 0xEC, 4))->record_size, 1048576u);
  EXPECT_EQ(parse_boot_sector(boot_sector(512, 8, 0xFF, 4))->record_size, 2u);
}

// A 1024-byte record whose two sectors end in the update sequence number 0x0102.
Bytes fixup_record() { return RecordBuilder(1024).file_name("a.txt", ROOT_RECORD).bytes(0x0102); }

TEST(MftFixups, RestoresTheLastBytesOfEachSector) {
  Bytes rec = fixup_record();
  ASSERT_EQ(rec[510], 0x02);
  ASSERT_EQ(rec[1023], 0x01);
  const std::uint8_t saved[4] = {rec[50], rec[51], rec[52], rec[53]};
  ASSERT_TRUE(apply_fixups(rec, 512).has_value());
  EXPECT_EQ(rec[510], saved[0]);
  EXPECT_EQ(rec[511], saved[1]);
  EXPECT_EQ(rec[1022], saved[2]);
  EXPECT_EQ(rec[1023], saved[3]);
  // The restored record parses to its name.
  const std::optional<FileRecord> parsed = parse_file_record(rec, 7);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->names.at(0).name, "a.txt");
}

TEST(MftFixups, Failures) {
  struct Case {
    std::string what;
    Bytes bytes;
    std::uint64_t sector;
    std::string message;
  };
  Bytes torn2 = fixup_record();
  torn2[1022] ^= 0xFF;  // the second sector was not written with the first
  Bytes torn1 = fixup_record();
  torn1[511] ^= 0x01;
  Bytes zero_count = fixup_record();
  test_support::set_u16(zero_count, 6, 0);
  Bytes past_end = fixup_record();
  test_support::set_u16(past_end, 4, 1020);  // 1020 + 2 * 3 > 1024
  Bytes at_end = fixup_record();
  test_support::set_u16(at_end, 4, 1018);  // 1018 + 6 = 1024 fits; sector 1 then mismatches
  const Case cases[] = {
      {"torn second sector", torn2, 512,
       "update sequence mismatch in sector 2; the record is torn or misparsed"},
      {"torn first sector", torn1, 512,
       "update sequence mismatch in sector 1; the record is torn or misparsed"},
      {"too small", Bytes(47, 0), 512, "MFT record too small"},
      {"no entries", zero_count, 512, "bad update sequence array bounds"},
      {"array past the end", past_end, 512, "bad update sequence array bounds"},
      {"array at the end", at_end, 512,
       "update sequence mismatch in sector 1; the record is torn or misparsed"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    const Result<void> r = apply_fixups(c.bytes, c.sector);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Other);
    EXPECT_EQ(error_text(r.error()), c.message);
  }
}

TEST(MftFixups, StridesThatDoNotEndInsideTheRecordAreSuccess) {
  // One entry: nothing to do, whatever the bytes.
  Bytes one = fixup_record();
  test_support::set_u16(one, 6, 1);
  const Bytes before = one;
  ASSERT_TRUE(apply_fixups(one, 512).has_value());
  EXPECT_EQ(one, before);
  // A 4096-byte stride over a 1024-byte record ends outside it: nothing is checked.
  Bytes wide = fixup_record();
  const Bytes wide_before = wide;
  ASSERT_TRUE(apply_fixups(wide, 4096).has_value());
  EXPECT_EQ(wide, wide_before);
  // More entries than sectors: the walk stops at the record's end.
  Bytes many = fixup_record();
  test_support::set_u16(many, 6, 100);
  ASSERT_TRUE(apply_fixups(many, 512).has_value());
  // Strides of 0 and 1 byte end before byte 2: nothing to check.
  for (std::uint64_t stride : {0u, 1u}) {
    Bytes rec = fixup_record();
    const Bytes rec_before = rec;
    ASSERT_TRUE(apply_fixups(rec, stride).has_value());
    EXPECT_EQ(rec, rec_before);
  }
}

TEST(MftRuns, DecodesTheMappingPairs) {
  struct Case {
    std::string what;
    Bytes pairs;
    std::vector<DataRun> runs;
  };
  const Case cases[] = {
      {"one run", {0x21, 0x18, 0x34, 0x56, 0x00}, {{0x5634, 0x18}}},
      {"a run one cluster lower",
       {0x21, 0x18, 0x34, 0x56, 0x11, 0x02, 0xFF, 0x00},
       {{0x5634, 0x18}, {0x5633, 0x02}}},
      {"sparse run",
       {0x21, 0x18, 0x34, 0x56, 0x01, 0x05, 0x11, 0x01, 0x01},
       {{0x5634, 0x18}, {0, 5}, {0x5635, 1}}},
      {"8-byte offset of -2",
       {0x21, 0x04, 0x00, 0x10, 0x81, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {{0x1000, 4}, {0x0FFE, 1}}},
      {"8-byte count", {0x08, 1, 2, 3, 4, 5, 6, 7, 8}, {{0, 0x0807060504030201ULL}}},
      {"ends at a zero header", {0x11, 0x01, 0x05, 0x00, 0x11, 0x01, 0x05}, {{5, 1}}},
      {"offset field of 9 bytes ends it", {0x11, 0x01, 0x05, 0x91, 0x01}, {{5, 1}}},
      {"count field of 0 bytes ends it", {0x11, 0x01, 0x05, 0x10, 0x01}, {{5, 1}}},
      {"count field of 9 bytes ends it", {0x11, 0x01, 0x05, 0x09, 0x01}, {{5, 1}}},
      {"a run cut short ends it", {0x11, 0x01, 0x05, 0x31, 0x01, 0x02}, {{5, 1}}},
      {"no terminator", {0x11, 0x01, 0x05}, {{5, 1}}},
      {"empty", {}, {}},
      {"wrapping below zero",
       {0x11, 0x01, 0x02, 0x11, 0x01, 0xFC},
       {{2, 1}, {0xFFFFFFFFFFFFFFFEULL, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_runs(c.pairs), c.runs);
  }
}

TEST(MftRecord, NamesDataAndFlags) {
  const Bytes rec = RecordBuilder(1024, RECORD_IN_USE, 0)
                        .file_name("REPORT~1.TXT", 40, NAMESPACE_DOS, 12)
                        .file_name("Report for 2026.txt", 40, NAMESPACE_WIN32, 12)
                        .resident_data(bytes_of_text("hello, world"))
                        .resident_data(bytes_of_text("named stream"), "ads")
                        .bytes();
  Bytes fixed = rec;
  ASSERT_TRUE(apply_fixups(fixed, 512).has_value());
  const std::optional<FileRecord> parsed = parse_file_record(fixed, 77);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->record, 77u);
  EXPECT_TRUE(parsed->in_use);
  EXPECT_FALSE(parsed->is_dir);
  EXPECT_EQ(parsed->base_record, 0u);
  ASSERT_EQ(parsed->names.size(), 2u);
  // The parent reference's sequence number is kept beside its record number.
  EXPECT_EQ(parsed->names[0], (FileName{"REPORT~1.TXT", 40, 12, 12, NAMESPACE_DOS, 1}));
  EXPECT_EQ(parsed->names[1].name, "Report for 2026.txt");
  EXPECT_EQ(parsed->data_size, 12u);
  ASSERT_TRUE(parsed->resident.has_value());
  EXPECT_EQ(std::string(parsed->resident->begin(), parsed->resident->end()), "hello, world");
  EXPECT_TRUE(parsed->runs.empty());
}

TEST(MftRecord, NonResidentDataAndExtensionRecords) {
  Bytes rec = RecordBuilder(1024, RECORD_IN_USE, (std::uint64_t{3} << 48) | 1234)
                  .nonresident_data({{100, 10}, {0, 4}, {90, 2}}, 65536, "named")
                  .nonresident_data({{100, 10}, {0, 4}, {90, 2}}, 50000)
                  .bytes();
  ASSERT_TRUE(apply_fixups(rec, 512).has_value());
  const std::optional<FileRecord> parsed = parse_file_record(rec, 9);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->base_record, 1234u);  // the sequence number is masked off
  EXPECT_EQ(parsed->data_size, 50000u);   // the named stream does not count
  EXPECT_EQ(parsed->runs, (std::vector<DataRun>{{100, 10}, {0, 4}, {90, 2}}));
  EXPECT_FALSE(parsed->resident.has_value());
}

TEST(MftRecord, NotAFileRecord) {
  Bytes baad = RecordBuilder().bytes();
  std::copy_n("BAAD", 4, baad.begin());
  EXPECT_FALSE(parse_file_record(baad, 1).has_value());
  EXPECT_FALSE(parse_file_record(Bytes(47, 'F'), 1).has_value());
  Bytes small = RecordBuilder().bytes();
  small.resize(47);
  EXPECT_FALSE(parse_file_record(small, 1).has_value());
  // 48 bytes with the signature is a record without attributes.
  small.resize(48);
  const std::optional<FileRecord> bare = parse_file_record(small, 1);
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->names.empty());
}

TEST(MftRecord, DirectoryAndFreeFlags) {
  Bytes dir = RecordBuilder(1024, RECORD_DIRECTORY).file_name("old", 5).bytes();
  ASSERT_TRUE(apply_fixups(dir, 512).has_value());
  const std::optional<FileRecord> parsed = parse_file_record(dir, 30);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->in_use);
  EXPECT_TRUE(parsed->is_dir);
}

TEST(MftPaths, PrefixNamesAndChoice) {
  RecordMap map;
  const auto add = [&](std::uint64_t n, std::vector<FileName> names, bool dir = false,
                       std::uint64_t size = 0, bool in_use = true, std::uint64_t base = 0) {
    FileRecord r;
    r.record = n;
    r.names = std::move(names);
    r.is_dir = dir;
    r.in_use = in_use;
    r.data_size = size;
    r.base_record = base;
    map[n] = std::move(r);
  };
  add(5, {{".", 5, 0, 0, NAMESPACE_WIN32_AND_DOS}}, true);
  add(40, {{"a", 5, 0, 0, NAMESPACE_WIN32_AND_DOS}}, true);
  add(41, {{"b", 40, 0, 0, NAMESPACE_WIN32_AND_DOS}}, false, 4096);
  add(42, {{"LONGNA~1.TXT", 40, 0, 0, NAMESPACE_DOS}, {"long name.txt", 40, 0, 0, NAMESPACE_WIN32}},
      false, 7);
  add(43, {{"orphan", 99, 0, 0, NAMESPACE_WIN32}}, false, 1);          // parent not in the map
  add(44, {{"deleted", 5, 0, 0, NAMESPACE_WIN32}}, false, 1, false);   // not in use
  add(45, {}, false, 1);                                               // no names
  add(46, {{"ext", 5, 0, 0, NAMESPACE_WIN32}}, false, 1, true, 41);    // an extension record
  add(47, {{"self", 47, 0, 0, NAMESPACE_WIN32}}, false, 3, true, 47);  // base = itself
  add(48, {{"D~1", 5, 0, 0, NAMESPACE_DOS}, {"D~2", 5, 0, 0, NAMESPACE_DOS}}, false, 2);
  add(50, {{"z", 51, 0, 0, NAMESPACE_WIN32}}, false, 1);  // 51 and 52 form a loop
  add(51, {{"p", 52, 0, 0, NAMESPACE_WIN32}}, true);
  add(52, {{"q", 51, 0, 0, NAMESPACE_WIN32}}, true);
  // A deleted folder is no longer the folder of the files that still name it.
  add(60, {{"gone", 5, 0, 0, NAMESPACE_WIN32}}, true, 0, false);
  add(61, {{"kept", 60, 0, 0, NAMESPACE_WIN32}}, false, 9);
  // Hard links: a POSIX name in another folder lists the file twice.
  add(70, {{"one.txt", 40, 0, 0, NAMESPACE_WIN32_AND_DOS}, {"two.txt", 5, 0, 0, NAMESPACE_POSIX}},
      false, 5);

  const std::vector<InventoryEntry> expected = {
      {"C:\\D~1", 2},        {"C:\\a\\b", 4096}, {"C:\\a\\long name.txt", 7},
      {"C:\\a\\one.txt", 5}, {"C:\\two.txt", 5},
  };
  EXPECT_EQ(build_paths(map, "C:", '\\'), expected);

  // On this platform: "/" between names, and a prefix ending in "/" gets no second one.
  const std::vector<InventoryEntry> mounted = build_paths(map, "/");
  ASSERT_FALSE(mounted.empty());
  EXPECT_EQ(mounted.front().path, "/D~1");
  EXPECT_EQ(build_paths(map, "/mnt/vol").at(1).path, "/mnt/vol/a/b");
}

// A parent reference names a record and the sequence number that record had when it held
// the folder. A record that is free, holds a file, or holds a folder of another sequence
// number (the folder was deleted and its record reused) is not that folder: the names below
// it are counted, never placed under whatever the record holds now.
TEST(MftPaths, AStaleParentReferenceNeverPutsAFileInAnotherFolder) {
  const auto record = [](std::uint64_t n, std::string name, std::uint64_t parent,
                         std::uint16_t parent_seq, bool dir, bool in_use, std::uint16_t seq) {
    FileRecord r;
    r.record = n;
    FileName fn{std::move(name), parent, 0, 0, NAMESPACE_WIN32};
    fn.parent_sequence = parent_seq;
    r.names.push_back(fn);
    r.is_dir = dir;
    r.in_use = in_use;
    r.sequence = seq;
    r.data_size = 1;
    return r;
  };
  struct Case {
    std::string what;
    FileRecord folder;  // record 40, which the file (record 70, parent 40 of sequence 3) names
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"the folder itself", record(40, "docs", 5, 5, true, true, 3), {"/v/docs/orphan.txt"}},
      {"reused by a new folder", record(40, "Bnew", 5, 5, true, true, 4), {}},
      {"left free", record(40, "docs", 5, 5, true, false, 3), {}},
      {"reused by a file", record(40, "file", 5, 5, false, true, 3), {}},
      {"free and reused", record(40, "Bnew", 5, 5, true, false, 4), {}},
      // The folder is right, but its own parent reference is stale.
      {"a stale folder above", record(40, "docs", 41, 1, true, true, 3), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordMap map;
    map[5] = record(5, ".", 5, 5, true, true, 5);
    map[41] = record(41, "up", 5, 5, true, true, 2);  // sequence 2, not the 1 named above
    map[40] = c.folder;
    map[70] = record(70, "orphan.txt", 40, 3, false, true, 1);
    const Listing listing(map, "/v");
    std::vector<std::string> paths;
    for (const InventoryEntry& e : listing.entries()) {
      if (e.path.ends_with("orphan.txt")) paths.push_back(e.path);
    }
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(listing.stale_parent(), c.paths.empty() ? 1u : 0u);
    EXPECT_EQ(listing.left_out(), 0u);
    if (c.paths.empty()) {
      EXPECT_EQ(listing.first_stale_name(), "orphan.txt");
      EXPECT_EQ(listing.first_stale_record(), 70u);
    }
  }
  // A root reference of another sequence number is stale too; a root that was not read is
  // taken as it is.
  RecordMap map;
  map[5] = record(5, ".", 5, 5, true, true, 5);
  map[70] = record(70, "a.txt", 5, 6, false, true, 1);
  EXPECT_EQ(Listing(map, "/v").stale_parent(), 1u);
  map.erase(5);
  EXPECT_EQ(Listing(map, "/v").entries(), (std::vector<InventoryEntry>{{"/v/a.txt", 1}}));
}

TEST(MftPaths, DeepChainsAreListedWholeAndLoopsLeftOut) {
  // Directories 100.. nested 2000 deep under the root, a file at depths 255, 256 and
  // 2000; a folder loop (3000 <-> 3001) with a file in it.
  RecordMap map;
  map[5] = FileRecord{{{".", 5, 0, 0, 3}}, {}, {}, 5, 0, 0, true, true};
  constexpr std::uint64_t deepest = 2000;
  for (std::uint64_t d = 1; d <= deepest; ++d) {
    map[99 + d] =
        FileRecord{{{"d", d == 1 ? 5 : 98 + d, 0, 0, 1}}, {}, {}, 99 + d, 0, 0, true, true};
  }
  for (std::uint64_t depth : {std::uint64_t{255}, std::uint64_t{256}, deepest}) {
    map[10000 + depth] =
        FileRecord{{{"f", 99 + depth, 0, 0, 1}}, {}, {}, 10000 + depth, 0, depth, true, false};
  }
  map[3000] = FileRecord{{{"p", 3001, 0, 0, 1}}, {}, {}, 3000, 0, 0, true, true};
  map[3001] = FileRecord{{{"q", 3000, 0, 0, 1}}, {}, {}, 3001, 0, 0, true, true};
  map[3002] = FileRecord{{{"hidden", 3000, 0, 0, 1}}, {}, {}, 3002, 0, 1, true, false};
  const Listing listing(map, "C:", '\\');
  const std::vector<InventoryEntry> out = listing.entries();
  ASSERT_EQ(out.size(), 3u);
  // "C:\d\d...\f" sorts the deeper path first ("d" < "f").
  EXPECT_EQ(out[0].size, deepest);
  EXPECT_EQ(out[0].path.size(), 2 + (deepest + 1) * 2);
  EXPECT_EQ(out[1].size, 256u);
  EXPECT_EQ(out[2].size, 255u);
  // The file in the loop is counted, never silently dropped.
  EXPECT_EQ(listing.left_out(), 1u);
  for (std::size_t i = 0; i < listing.size(); ++i) EXPECT_EQ(listing.path(i), out[i].path);
}

TEST(MftPaths, SameNamedSiblingFoldersStillListInPathOrder) {
  // Two folders "e" and a file "e" in the root: their paths are the same, and the
  // folders' children come out in one order (found by the fuzzer).
  RecordMap map;
  map[5] = FileRecord{{{".", 5, 0, 0, 3}}, {}, {}, 5, 0, 0, true, true};
  map[16] = FileRecord{{{"e", 5, 0, 0, 1}}, {}, {}, 16, 0, 0, true, true};
  map[17] = FileRecord{{{"e", 5, 0, 0, 1}}, {}, {}, 17, 0, 0, true, true};
  map[18] = FileRecord{{{"e", 5, 0, 0, 1}}, {}, {}, 18, 0, 249, true, false};
  map[22] = FileRecord{{{"b", 17, 0, 0, 1}}, {}, {}, 22, 0, 1, true, false};
  map[23] = FileRecord{{{"d", 16, 0, 0, 1}}, {}, {}, 23, 0, 63, true, false};
  map[24] = FileRecord{{{"c", 16, 0, 0, 1}}, {}, {}, 24, 0, 2, true, false};
  EXPECT_EQ(
      build_paths(map, "/v"),
      (std::vector<InventoryEntry>{{"/v/e", 249}, {"/v/e/b", 1}, {"/v/e/c", 2}, {"/v/e/d", 63}}));
}

TEST(MftPaths, AFileAmongItsOwnAncestorsIsLeftOut) {
  RecordMap map;
  map[5] = FileRecord{{{".", 5, 0, 0, 3}}, {}, {}, 5, 0, 0, true, true};
  // File 10's parent is directory 11, whose parent is file 10, whose chosen name is a
  // second link in the root: the chain from 11 reaches the root through 10.
  map[10] = FileRecord{{{"f", 5, 0, 0, 1}, {"g", 11, 0, 0, 0}}, {}, {}, 10, 0, 1, true, false};
  map[11] = FileRecord{{{"d", 10, 0, 0, 1}}, {}, {}, 11, 0, 0, true, true};
  map[12] = FileRecord{{{"own", 12, 0, 0, 1}}, {}, {}, 12, 0, 1, true, false};
  const std::vector<InventoryEntry> out = build_paths(map, "C:", '\\');
  EXPECT_EQ(out, (std::vector<InventoryEntry>{{"C:\\f", 1}}));
}

TEST(MftPaths, SortedByBytesThenSize) {
  RecordMap map;
  map[5] = FileRecord{{{".", 5, 0, 0, 3}}, {}, {}, 5, 0, 0, true, true};
  map[20] = FileRecord{{{"b", 5, 0, 0, 1}}, {}, {}, 20, 0, 2, true, false};
  map[21] = FileRecord{{{"b", 5, 0, 0, 1}}, {}, {}, 21, 0, 1, true, false};
  map[22] = FileRecord{{{"B", 5, 0, 0, 1}}, {}, {}, 22, 0, 1, true, false};
  map[23] = FileRecord{{{"bb", 5, 0, 0, 1}}, {}, {}, 23, 0, 1, true, false};
  map[24] = FileRecord{{{"\xc3\xa9", 5, 0, 0, 1}}, {}, {}, 24, 0, 1, true, false};
  const std::vector<InventoryEntry> expected = {
      {"/B", 1}, {"/b", 1}, {"/b", 2}, {"/bb", 1}, {"/\xc3\xa9", 1}};
  EXPECT_EQ(build_paths(map, ""), expected);
}

TEST(MftRecord, NamesDecodeFromUtf16) {
  Bytes attr_name = RecordBuilder().file_name("caf\xc3\xa9 \xe2\x82\xac", 5).bytes();
  ASSERT_TRUE(apply_fixups(attr_name, 512).has_value());
  EXPECT_EQ(parse_file_record(attr_name, 1)->names.at(0).name, "caf\xc3\xa9 \xe2\x82\xac");

  // A surrogate pair, a lone low surrogate and a high surrogate at the end.
  RecordBuilder b;
  b.file_name("xyzw", 5);
  Bytes rec = b.bytes();
  ASSERT_TRUE(apply_fixups(rec, 512).has_value());
  const std::size_t name_at = 56 + 24 + 66;
  const std::uint8_t units[] = {0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xDC, 0x3D, 0xD8};
  std::copy(std::begin(units), std::end(units), rec.begin() + name_at);
  // A lone surrogate keeps its value in three bytes, as the mounted tree shows it.
  EXPECT_EQ(parse_file_record(rec, 1)->names.at(0).name,
            "\xf0\x9f\x98\x80\xed\xb0\x80\xed\xa0\xbd");
}

TEST(MftDiff, LinesOfEachKindSorted) {
  const std::vector<InventoryEntry> raw = {
      {"C:\\same", 5}, {"C:\\size", 10}, {"C:\\only-raw", 1}, {"C:\\USERS\\a", 3}};
  const std::vector<InventoryEntry> walk = {
      {"C:\\same", 5}, {"C:\\size", 12}, {"C:\\b", 7}, {"C:\\a", 0}, {"C:\\Users\\a", 3}};
  const std::vector<std::string> expected = {
      "MISSING from raw $MFT: C:\\Users\\a (3 bytes)",
      "MISSING from raw $MFT: C:\\a (0 bytes)",
      "MISSING from raw $MFT: C:\\b (7 bytes)",
      "SIZE MISMATCH C:\\size: raw=10 walk=12",
      "only in raw $MFT (may be locked/hidden, not necessarily an error): C:\\USERS\\a",
      "only in raw $MFT (may be locked/hidden, not necessarily an error): C:\\only-raw",
  };
  EXPECT_EQ(diff(raw, walk), expected);
  EXPECT_TRUE(diff(raw, raw).empty());
  EXPECT_TRUE(diff({}, {}).empty());
}

TEST(MftDiff, TheLastOccurrenceOfAPathCounts) {
  const std::vector<InventoryEntry> raw = {{"/x", 1}, {"/x", 2}};
  const std::vector<InventoryEntry> walk = {{"/x", 2}};
  EXPECT_TRUE(diff(raw, walk).empty());
  EXPECT_EQ(diff(raw, {{"/x", 2}, {"/x", 1}}),
            (std::vector<std::string>{"SIZE MISMATCH /x: raw=2 walk=1"}));
}

TEST(MftTier, DisplayWords) {
  EXPECT_EQ(to_string(Tier::RawMft), "raw $MFT");
  EXPECT_EQ(to_string(Tier::ShadowCopy), "shadow copy");
  EXPECT_EQ(to_string(Tier::DirectoryWalk), "directory walk");
}

TEST(MftVolume, ReadsInWholeUnits) {
  kavex::testing::TempDir dir;
  std::string content(3000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  kavex::testing::write_file(dir / "vol.img", content);
  Result<Volume> vol = open_volume((dir / "vol.img").string());
  ASSERT_TRUE(vol.has_value()) << error_text(vol.error());
  const auto expect_range = [&](std::uint64_t off, std::uint64_t len, std::uint64_t sector,
                                std::size_t want) {
    SCOPED_TRACE(std::to_string(off) + "+" + std::to_string(len) + "/" + std::to_string(sector));
    Result<Bytes> got = read_volume(*vol, off, len, sector);
    ASSERT_TRUE(got.has_value()) << error_text(got.error());
    EXPECT_EQ(std::string(got->begin(), got->end()), content.substr(off, want));
  };
  expect_range(0, 512, 512, 512);
  expect_range(700, 100, 512, 100);   // inside one unit
  expect_range(700, 600, 512, 600);   // across units
  expect_range(700, 600, 0, 600);     // sector sizes below 512 read 512-byte units
  expect_range(5, 10, 4096, 10);      // a unit larger than the file
  expect_range(2900, 500, 512, 100);  // the volume ends: fewer bytes, no error
  expect_range(3000, 10, 512, 0);     // the end falls inside the first unit: nothing
  // The volume ends before the offset inside the unit.
  Result<Bytes> past = read_volume(*vol, 3100, 10, 512);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(error_text(past.error()), "short read from volume");
  // Wholly past the end, at a unit boundary: nothing, no error.
  Result<Bytes> beyond = read_volume(*vol, 4096, 10, 512);
  ASSERT_TRUE(beyond.has_value());
  EXPECT_TRUE(beyond->empty());
  Result<Bytes> huge = read_volume(*vol, 0, MAX_VOLUME_READ + 1, 512);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind(), Error::Kind::Limit);
  // An offset past what a file position holds is the system's invalid argument.
  Result<Bytes> far = read_volume(*vol, ~std::uint64_t{0} - 511, 10, 512);
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().kind(), Error::Kind::Io);
  EXPECT_EQ(far.error().os_code(), EINVAL);
}

TEST(MftVolume, OpenFailures) {
  kavex::testing::TempDir dir;
  struct Case {
    std::string volume;
    Error::Kind kind;
    std::string message;
  };
  const std::string folder = dir.path().string();
  const Case cases[] = {
      {"C:", Error::Kind::Other, "drive letter C: " + std::string(err_drive_text)},
      {"C:\\", Error::Kind::Other, "drive letter C:\\ " + std::string(err_drive_text)},
      {"d", Error::Kind::Other, "drive letter d " + std::string(err_drive_text)},
      // The system's message names the path it is about.
      {(dir / "missing.img").string(), Error::Kind::Io,
       "io: " + (dir / "missing.img").string() + ": No such file or directory (os error 2)"},
      {folder, Error::Kind::Other, folder + ": not a block device or an image file"},
      {"/dev/null", Error::Kind::Other, "/dev/null: not a block device or an image file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    Result<Volume> vol = open_volume(c.volume);
    ASSERT_FALSE(vol.has_value());
    EXPECT_EQ(vol.error().kind(), c.kind);
    EXPECT_EQ(error_text(vol.error()), c.message);
  }
}

}  // namespace
}  // namespace kavex::mft
