// The whole reader on hostile volumes built in code: refusals of the boot sector and of
// record 0 with their messages, damage elsewhere passed over, run lists going backwards
// and sparse, records spanning clusters, attribute and path bounds.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/mft.hpp"

#include "support/mft_records.hpp"
#include "support/test_support.hpp"

namespace kavex::mft {

// Readable failures: the entry as "path (size)".
void PrintTo(const InventoryEntry& e, std::ostream* os) { *os << e.path << " (" << e.size << ")"; }

namespace {

namespace ts = test_support;
using ts::ListItem;
using ts::RecordBuilder;
using ts::ref;
using Records = std::vector<std::pair<std::uint64_t, Bytes>>;

constexpr std::uint64_t CLUSTER = 4096;

Bytes file(std::string_view name, std::uint64_t parent = ROOT_RECORD, std::uint64_t size = 3,
           std::size_t record_size = 1024) {
  return RecordBuilder(record_size).file_name(name, parent).resident_data(Bytes(size, 'x')).bytes();
}

Bytes directory(std::string_view name, std::uint64_t parent = ROOT_RECORD) {
  return RecordBuilder(1024, RECORD_IN_USE | RECORD_DIRECTORY).file_name(name, parent).bytes();
}

class MftHostile : public ::testing::Test {
 protected:
  // Writes the volume and enumerates it; paths are returned without the "{image}:" prefix.
  Result<std::vector<InventoryEntry>> run(const Bytes& volume,
                                          std::uint64_t max = DIFF_MAX_RECORDS) {
    const std::string image = (dir_ / "vol.img").string();
    kavex::testing::write_file(image, volume);
    Result<Inventory> r = enumerate(image, max);
    if (!r) return r.error();
    notes_ = r->notes;
    for (InventoryEntry& e : r->entries) {
      EXPECT_EQ(e.path.rfind(image + ":", 0), 0u);
      e.path.erase(0, image.size() + 1);
    }
    return std::move(r->entries);
  }
  std::vector<std::string> paths(const Bytes& volume, std::uint64_t max = DIFF_MAX_RECORDS) {
    Result<std::vector<InventoryEntry>> r = run(volume, max);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    std::vector<std::string> out;
    if (r) {
      for (const InventoryEntry& e : *r) out.push_back(e.path);
    }
    return out;
  }
  std::string failure(const Bytes& volume) {
    Result<std::vector<InventoryEntry>> r = run(volume);
    EXPECT_FALSE(r.has_value());
    return r ? std::string("(no error)") : r.error().to_string();
  }
  kavex::testing::TempDir dir_;
  std::vector<std::string> notes_;  // of the last enumeration
};

// Places `record` as record `n` of a table that starts at cluster 4 and is contiguous.
void put(Bytes& volume, std::uint64_t n, const Bytes& record, std::uint64_t record_size = 1024) {
  std::copy(record.begin(), record.end(),
            volume.begin() + static_cast<std::ptrdiff_t>(4 * CLUSTER + n * record_size));
}

TEST_F(MftHostile, BootSectorAndRecordZeroRefusals) {
  struct Case {
    std::string what;
    Bytes volume;
    std::string message;
  };
  std::vector<Case> cases;
  {
    // An 8 MiB cluster (2^14 sectors) on a volume that is only its boot sector: refused
    // before any read.
    cases.push_back({"cluster too large", ts::boot_sector(512, 0xF2, 0xF6, 4),
                     "VOL: implausible cluster size 8388608"});
    cases.push_back({"record size", ts::boot_sector(512, 8, 0xEB, 4),
                     "VOL: implausible MFT record size 2097152"});
    cases.push_back({"empty volume", Bytes{}, "VOL: boot sector short read"});
    cases.push_back({"not NTFS", ts::boot_sector(512, 8, 0xF6, 4, "EXFAT   "),
                     "VOL: not an NTFS volume (OEM id mismatch)"});
  }
  const Bytes good = ts::build_volume({{16, file("a")}});
  {
    Bytes v = good;
    std::copy_n("BAAD", 4, v.begin() + 4 * CLUSTER);
    cases.push_back({"not FILE", v, "VOL: $MFT record 0 is not a FILE record"});
  }
  {
    Bytes v = good;
    std::fill_n(v.begin() + 4 * CLUSTER, 1024, 0);
    cases.push_back({"zeros", v, "VOL: $MFT record 0: bad update sequence array bounds"});
  }
  {
    Bytes v = good;
    v[4 * CLUSTER + 1023] ^= 0x40;
    cases.push_back(
        {"torn", v,
         "VOL: $MFT record 0: update sequence mismatch in sector 2; the record is torn or "
         "misparsed"});
  }
  {
    Bytes v = good;
    put(v, 0, RecordBuilder().file_name("$MFT", 5).bytes());
    cases.push_back({"no data", v, "VOL: $MFT has no data runs; cannot enumerate"});
  }
  {
    Bytes v = good;
    put(v, 0, RecordBuilder().file_name("$MFT", 5).resident_data(Bytes(16, 1)).bytes());
    cases.push_back({"resident data", v, "VOL: $MFT has no data runs; cannot enumerate"});
  }
  {
    // Mapping pairs that would start past the attribute's end yield no runs.
    Bytes v = good;
    RecordBuilder r;
    r.file_name("$MFT", 5).nonresident_pairs({0x11, 0x05, 0x04, 0x00}, 20480, {}, 200);
    r.resident_data(Bytes(200, 0x11));  // what lies at that offset: would-be runs
    put(v, 0, r.bytes());
    cases.push_back(
        {"pairs past the attribute", v, "VOL: $MFT has no data runs; cannot enumerate"});
  }
  {
    Bytes v = good;
    const Bytes boot = ts::boot_sector(512, 8, 0xF6, 1000);  // past the volume's end
    std::copy(boot.begin(), boot.end(), v.begin());
    cases.push_back(
        {"table past the end", v,
         "VOL: the volume is truncated: $MFT record 0 at byte 4096000 lies past its end"});
  }
  {
    Bytes v = good;
    const Bytes boot = ts::boot_sector(512, 8, 0xF6, ~std::uint64_t{0} / 2);
    std::copy(boot.begin(), boot.end(), v.begin());
    cases.push_back({"table beyond any offset", v, "io: VOL: Invalid argument (os error 22)"});
  }
  {
    Bytes v = good;
    const Bytes boot = ts::boot_sector(512, 8, 0xFF, 4);  // 2-byte records
    std::copy(boot.begin(), boot.end(), v.begin());
    cases.push_back({"tiny records", v, "VOL: $MFT record 0: MFT record too small"});
  }
  // Every message begins with the volume, and names record 0 where it is about it.
  const std::string image = (dir_ / "vol.img").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message = c.message;
    message.replace(message.find("VOL"), 3, image);
    EXPECT_EQ(failure(c.volume), message);
  }
}

TEST_F(MftHostile, DamageElsewhereLeavesOnlyThoseRecordsOut) {
  Bytes v = ts::build_volume(
      {{16, file("a")}, {17, file("torn")}, {18, file("b")}, {19, file("baad")}, {20, file("c")}});
  v[4 * CLUSTER + 17 * 1024 + 510] ^= 0xFF;                     // torn in sector 1
  std::copy_n("BAAD", 4, v.begin() + 4 * CLUSTER + 19 * 1024);  // marked bad
  EXPECT_EQ(paths(v), (std::vector<std::string>{"/$MFT", "/a", "/b", "/c"}));
  // Both are counted, never dropped without a word.
  EXPECT_EQ(notes_, (std::vector<std::string>{"2 records of the $MFT are torn or marked bad, "
                                              "the first record 17; they are left out"}));
}

TEST_F(MftHostile, FileDataRunsPastTheAttributeStillListTheFile) {
  RecordBuilder r;
  r.file_name("odd", ROOT_RECORD).nonresident_pairs({0x11, 0x05, 0x04, 0x00}, 777, {}, 0xFFF0);
  Result<std::vector<InventoryEntry>> got = run(ts::build_volume({{16, r.bytes()}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->back(), (InventoryEntry{"/odd", 777}));
}

TEST_F(MftHostile, RunListGoingBackWithAnEightByteOffset) {
  // Records 0-3 in cluster 20; records 4-15 in clusters 8-10, reached by an 8-byte offset
  // of -12.
  Bytes v(64 * CLUSTER, 0);
  const Bytes boot = ts::boot_sector(512, 8, 0xF6, 20);
  std::copy(boot.begin(), boot.end(), v.begin());
  const Bytes pairs = {0x11, 0x01, 0x14, 0x81, 0x03, 0xF4, 0xFF,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  const auto place = [&](std::uint64_t n, const Bytes& rec) {
    const std::uint64_t at = n < 4 ? 20 * CLUSTER + n * 1024 : 8 * CLUSTER + (n - 4) * 1024;
    std::copy(rec.begin(), rec.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
  };
  place(0, RecordBuilder().file_name("$MFT", 5).nonresident_pairs(pairs, 4 * CLUSTER).bytes());
  place(2, file("early"));
  place(5, RecordBuilder(1024, RECORD_IN_USE | RECORD_DIRECTORY).file_name(".", 5).bytes());
  place(9, directory("dir"));
  place(15, file("late", 9));
  EXPECT_EQ(paths(v), (std::vector<std::string>{"/$MFT", "/dir/late", "/early"}));
}

TEST_F(MftHostile, SparseRunsKeepTheRecordNumbers) {
  // Records 0-3 in cluster 4, 4-7 sparse, 8-19 in clusters 5-7.
  Bytes v(64 * CLUSTER, 0);
  const Bytes boot = ts::boot_sector(512, 8, 0xF6, 4);
  std::copy(boot.begin(), boot.end(), v.begin());
  const auto place = [&](std::uint64_t n, const Bytes& rec) {
    const std::uint64_t at = n < 4 ? 4 * CLUSTER + n * 1024 : 5 * CLUSTER + (n - 8) * 1024;
    std::copy(rec.begin(), rec.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
  };
  place(0, RecordBuilder()
               .file_name("$MFT", 5)
               .nonresident_data({{4, 1}, {0, 1}, {5, 3}}, 5 * CLUSTER)
               .bytes());
  place(10, directory("d"));
  place(17, file("f", 10));
  // The parent number 10 resolves only if record 10 is numbered from after the hole.
  EXPECT_EQ(paths(v), (std::vector<std::string>{"/$MFT", "/d/f"}));
}

TEST_F(MftHostile, RecordsSpanningClustersAreAssembled) {
  // 512-byte clusters with 1024-byte records, and 16 KiB records over 4 KiB clusters.
  ts::VolumeLayout small;
  small.sectors_per_cluster = 1;
  small.clusters = 200;
  small.mft_lcn = 16;
  EXPECT_EQ(paths(ts::build_volume({{16, directory("d")}, {40, file("x", 16)}}, small)),
            (std::vector<std::string>{"/$MFT", "/d/x"}));

  ts::VolumeLayout large;
  large.record_size = 16384;
  large.clusters = 100;
  const Bytes big =
      RecordBuilder(16384).file_name("big", 5).resident_data(Bytes(9000, 'b')).bytes();
  Result<std::vector<InventoryEntry>> got = run(ts::build_volume({{20, big}}, large));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->back(), (InventoryEntry{"/big", 9000}));
}

TEST_F(MftHostile, AtMost512AttributesAreExamined) {
  ts::VolumeLayout layout;
  layout.record_size = 16384;
  layout.clusters = 100;
  const auto after = [](std::size_t dummies, std::string_view name) {
    RecordBuilder r(16384);
    Bytes dummy(24, 0);
    ts::set_u32(dummy, 0, 0x10);  // standard information, passed over
    ts::set_u32(dummy, 4, 24);
    for (std::size_t i = 0; i < dummies; ++i) r.raw(dummy);
    return r.file_name(name, ROOT_RECORD).bytes();
  };
  EXPECT_EQ(paths(ts::build_volume({{16, after(511, "seen")}, {17, after(512, "unseen")}}, layout)),
            (std::vector<std::string>{"/$MFT", "/seen"}));
}

TEST_F(MftHostile, LoopsAndBrokenChainsAreCountedAndDepthListsWhole) {
  Records records = {{16, directory("loop-a", 17)},
                     {17, directory("loop-b", 16)},
                     {18, file("in-loop", 16)},
                     {19, file("self", 19)},
                     {20, file("orphan", 999)}};
  // 300 nested folders: files at 254, 255 and 300 folders deep, all listed.
  std::uint64_t parent = ROOT_RECORD;
  for (std::uint64_t d = 0; d < 300; ++d) {
    records.emplace_back(100 + d, directory("d", parent));
    parent = 100 + d;
  }
  records.emplace_back(30, file("fits", 100 + 253));
  records.emplace_back(31, file("deeper", 100 + 254));
  records.emplace_back(32, file("deepest", 100 + 299));
  ts::VolumeLayout layout;
  layout.clusters = 120;
  const std::vector<std::string> got = paths(ts::build_volume(records, layout));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "/$MFT");
  EXPECT_EQ(got[1].size(), 1 + 300u * 2 + 7);
  EXPECT_EQ(got[2].substr(got[2].size() - 8), "d/deeper");
  EXPECT_EQ(got[3].substr(got[3].size() - 6), "d/fits");
  // The three files that cannot be placed are counted, never dropped without a word.
  // "self" names a file as its folder: a stale reference, counted apart.
  EXPECT_EQ(notes_, (std::vector<std::string>{
                        "2 names lie in folders whose chain of parents loops or does not reach "
                        "the root; they are left out",
                        "1 names lie in folders that were deleted (a parent reference names a "
                        "record that is free, not a folder, or reused under another sequence "
                        "number), the first self in record 19; their folder is unknown, so they "
                        "are left out"}));
}

TEST_F(MftHostile, AHugeRunIsCutAtTheVolumesEnd) {
  // A run of 2^40 clusters over a volume of 64, in a table that claims as much: the run is
  // cut at the volume's end with a note, and the walk stops there or at max_records.
  Bytes v = ts::build_volume({{16, file("a")}});
  const std::uint64_t huge = std::uint64_t{1} << 40;
  put(v, 0,
      RecordBuilder().file_name("$MFT", 5).nonresident_data({{4, huge}}, huge * CLUSTER).bytes());
  const std::string cut =
      "the $MFT's runs reach past the volume's end (cluster 64); they are cut "
      "there";
  EXPECT_EQ(paths(v), (std::vector<std::string>{"/$MFT", "/a"}));
  EXPECT_EQ(notes_.at(0), cut);
  EXPECT_EQ(paths(v, 17), (std::vector<std::string>{"/$MFT", "/a"}));
  EXPECT_EQ(paths(v, 16), (std::vector<std::string>{"/$MFT"}));
  EXPECT_EQ(paths(v, 0), (std::vector<std::string>{}));
  EXPECT_EQ(paths(v, ~std::uint64_t{0}), (std::vector<std::string>{"/$MFT", "/a"}));
  // A run that starts beyond the volume and beyond any file offset is cut whole.
  put(v, 0,
      RecordBuilder()
          .file_name("$MFT", 5)
          .nonresident_data({{4, 5}, {std::uint64_t{1} << 51, huge}}, huge * CLUSTER)
          .bytes());
  EXPECT_EQ(paths(v, ~std::uint64_t{0}), (std::vector<std::string>{"/$MFT", "/a"}));
  EXPECT_NE(std::find(notes_.begin(), notes_.end(), cut), notes_.end());
}

TEST_F(MftHostile, RecordsPastTheTablesDataSizeAreNeverListed) {
  // The run covers 16 records' worth of clusters and more, but the table's data size says
  // 17 records: the file planted in record 20 is not listed; the one in record 16 is.
  Bytes v = ts::build_volume({{16, file("a")}, {20, file("planted")}});
  put(v, 0,
      RecordBuilder()
          .file_name("$MFT", 5)
          .nonresident_pairs(ts::encode_runs({{4, 8}}), 17 * 1024)
          .bytes());
  EXPECT_EQ(paths(v), (std::vector<std::string>{"/$MFT", "/a"}));
}

TEST_F(MftHostile, RunsPastTheAllocatedSizeAreCut) {
  // Allocated: 4 clusters (16 records); the runs name 8 and the data size says 32 records.
  Bytes v = ts::build_volume({{16, file("a")}, {20, file("b")}});
  RecordBuilder r;
  r.file_name("$MFT", 5);
  const std::size_t data_at = r.attributes_end();
  r.nonresident_data({{4, 8}}, 32 * 1024);
  Bytes rec0 = r.bytes();
  ts::set_u64(rec0, data_at + layout::ATTR_ALLOCATED_SIZE, 4 * CLUSTER);
  put(v, 0, rec0);
  EXPECT_EQ(paths(v), (std::vector<std::string>{"/$MFT"}));
  EXPECT_EQ(notes_.at(0),
            "the $MFT's runs go past its allocated size of 16384 bytes; they are cut there");
}

TEST_F(MftHostile, ARunListRepeatingTheSameClustersIsCutAtTheRepeat) {
  // Twenty runs over the same clusters: the same records would come back under twenty sets
  // of numbers. Only the first is read, and a note says where the runs were cut.
  Bytes v = ts::build_volume({{6, file("a")}});
  std::vector<DataRun> runs(20, DataRun{4, 2});
  put(v, 0, RecordBuilder().file_name("$MFT", 5).nonresident_data(runs, 40 * 4096).bytes());
  const std::vector<std::string> got = paths(v);
  EXPECT_EQ(std::count(got.begin(), got.end(), "/a"), 1);
  EXPECT_EQ(notes_.at(0),
            "the $MFT's runs name cluster 4 and on a second time; they are cut at the repeat, "
            "record 8192 bytes into the table");
  // A run overlapping the end of an earlier one is a repeat too.
  put(v, 0,
      RecordBuilder().file_name("$MFT", 5).nonresident_data({{4, 4}, {7, 2}}, 6 * 4096).bytes());
  const std::vector<std::string> overlapping = paths(v);
  EXPECT_EQ(std::count(overlapping.begin(), overlapping.end(), "/a"), 1);
  ASSERT_FALSE(notes_.empty());
  EXPECT_EQ(notes_.front().rfind("the $MFT's runs name cluster 7", 0), 0u);
}

TEST_F(MftHostile, RecordNumbersNearTheTopOfTheRangeDoNotWrap) {
  // A sparse run brings the table's offset to 2^64 - 4096; the next cluster holds records
  // 2^54 - 4 to 2^54 - 1, of which only the first three end below 2^64 bytes.
  Bytes v = ts::build_volume({});
  const std::uint64_t hole = (std::uint64_t{1} << 52) - 2;
  put(v, 0,
      RecordBuilder()
          .file_name("$MFT", 5)
          .nonresident_data({{4, 1}, {0, hole}, {5, 1}}, ~std::uint64_t{0})
          .bytes());
  for (std::uint64_t j = 0; j < 4; ++j) {
    const Bytes rec = file("far" + std::to_string(j));
    std::copy(rec.begin(), rec.end(),
              v.begin() + static_cast<std::ptrdiff_t>(5 * CLUSTER + j * 1024));
  }
  EXPECT_EQ(paths(v, ~std::uint64_t{0}),
            (std::vector<std::string>{"/$MFT", "/far0", "/far1", "/far2"}));
  EXPECT_EQ(paths(v), (std::vector<std::string>{"/$MFT"}));
}

TEST_F(MftHostile, ExtensionRecordsJoinOnlyTheBaseThatNamesThem) {
  const auto ext = [](std::uint64_t base) { return RecordBuilder(1024, RECORD_IN_USE, ref(base)); };
  const std::uint16_t dir_flags = RECORD_IN_USE | RECORD_DIRECTORY;
  Records records = {
      // A file whose name and data are both in its extension record.
      {16, RecordBuilder()
               .attribute_list({{ATTR_FILE_NAME, 0, ref(17)}, {ATTR_DATA, 0, ref(17)}})
               .bytes()},
      {17, ext(16).file_name("joined.txt", ROOT_RECORD).resident_data(Bytes(7, 'j')).bytes()},
      // A record naming itself as its base is a base record.
      {18, RecordBuilder(1024, RECORD_IN_USE, ref(18)).file_name("self", ROOT_RECORD).bytes()},
      // Two records naming each other: neither is a base.
      {19, ext(20).file_name("cycle-a", ROOT_RECORD).bytes()},
      {20, ext(19).file_name("cycle-b", ROOT_RECORD).bytes()},
      // A base that is not in use.
      {21, RecordBuilder(1024, 0)
               .file_name("free-base", ROOT_RECORD)
               .attribute_list({{ATTR_FILE_NAME, 0, ref(22)}})
               .bytes()},
      {22, ext(21).file_name("to-a-free-base", ROOT_RECORD).bytes()},
      // Another file's base record, without an attribute list and with one that names
      // another extension record, or this one under an older sequence number.
      {23, file("victim.txt")},
      {24, ext(23).file_name("intruder", ROOT_RECORD).resident_data(Bytes(99, 'i')).bytes()},
      {25, RecordBuilder()
               .file_name("other.txt", ROOT_RECORD)
               .resident_data(Bytes(5, 'o'))
               .attribute_list({{ATTR_FILE_NAME, 0, ref(26)}, {ATTR_FILE_NAME, 0, ref(28, 2)}})
               .bytes()},
      {26, ext(25).file_name("other, second name.txt", ROOT_RECORD).bytes()},
      {27, ext(25).file_name("stowaway", ROOT_RECORD).bytes()},
      {28, ext(25).file_name("stale", ROOT_RECORD).bytes()},
      // A folder whose name is in an extension record, and a file in it.
      {30, RecordBuilder(1024, dir_flags).attribute_list({{ATTR_FILE_NAME, 0, ref(31)}}).bytes()},
      {31, RecordBuilder(1024, dir_flags, ref(30)).file_name("folder", ROOT_RECORD).bytes()},
      {32, file("inside.txt", 30)},
      // A free extension record of a base that names it.
      {33, RecordBuilder()
               .file_name("kept.txt", ROOT_RECORD)
               .attribute_list({{ATTR_FILE_NAME, 0, ref(34)}})
               .bytes()},
      {34, RecordBuilder(1024, 0, ref(33)).file_name("freed name", ROOT_RECORD).bytes()},
  };
  Result<std::vector<InventoryEntry>> got = run(ts::build_volume(records));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, (std::vector<InventoryEntry>{{"/$MFT", 36864},
                                               {"/folder/inside.txt", 3},
                                               {"/joined.txt", 7},
                                               {"/kept.txt", 0},
                                               {"/other, second name.txt", 5},
                                               {"/other.txt", 5},
                                               {"/self", 0},
                                               {"/victim.txt", 3}}));
  EXPECT_EQ(notes_, std::vector<std::string>{});
}

TEST_F(MftHostile, TheMftsRunsContinueThroughItsAttributeList) {
  // Records 0-15 in clusters 4-7 (record 0's own extent), 16-31 in clusters 20-23 (the
  // extent in record 15). Record 20 is a file that only the second extent reaches.
  const auto volume = [](const std::vector<ListItem>& list,
                         const std::vector<std::pair<std::uint64_t, std::vector<DataRun>>>& held) {
    Bytes v = ts::build_volume({});
    put(v, 0,
        RecordBuilder()
            .file_name("$MFT", ROOT_RECORD)
            .attribute_list(list)
            .extent({{4, 4}}, 0, 32 * 1024)
            .bytes());
    RecordBuilder holder(1024, RECORD_IN_USE, ref(0));
    for (const auto& [vcn, runs] : held) holder.extent(runs, vcn);
    put(v, 15, holder.bytes());
    const Bytes far = file("far.txt");
    std::copy(far.begin(), far.end(), v.begin() + 21 * CLUSTER);
    return v;
  };
  const std::vector<DataRun> second = {{20, 4}};
  const std::string lost = "the $MFT's runs end at record 16 of 32; the rest is not examined";
  struct Case {
    std::string what;
    Bytes volume;
    std::vector<std::string> paths;
    std::vector<std::string> notes;
  };
  const ListItem first{ATTR_DATA, 0, 0};
  const Case cases[] = {
      {"followed",
       volume({first, {ATTR_DATA, 4, ref(15)}}, {{4, second}}),
       {"/$MFT", "/far.txt"},
       {}},
      {"a list that repeats itself",
       volume({first, {ATTR_DATA, 4, ref(15)}, first, {ATTR_DATA, 4, ref(15)}, first},
              {{4, second}}),
       {"/$MFT", "/far.txt"},
       {}},
      {"a list that loops back to record 0",
       volume({first, {ATTR_DATA, 4, 0}}, {{4, second}}),
       {"/$MFT"},
       {"the $MFT's data from cluster 4 on is in record 0, which holds no extent starting there; "
        "the records it holds are not examined",
        lost}},
      {"an extent in a record it maps itself",
       volume({first, {ATTR_DATA, 4, ref(20)}}, {}),
       {"/$MFT"},
       {"the $MFT's data from cluster 4 on is in record 20, which lies outside the part of the "
        "table read so far; the records it holds are not examined",
        lost}},
      {"an older sequence number",
       volume({first, {ATTR_DATA, 4, ref(15, 7)}}, {{4, second}}),
       {"/$MFT"},
       {"the $MFT's data from cluster 4 on is in record 15, which is not an extension record of "
        "the $MFT; the records it holds are not examined",
        lost}},
      {"a gap",
       volume({first, {ATTR_DATA, 6, ref(15)}}, {{6, second}}),
       {"/$MFT"},
       {"the $MFT's attribute list names no extent for cluster 4; the records from there on are "
        "not examined",
        lost}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(paths(c.volume), c.paths);
    EXPECT_EQ(notes_, c.notes);
  }
  // A list kept outside record 0 and larger than any list that is read: only record 0's
  // own extent is followed, and the notes say so.
  Bytes too_long = ts::build_volume({});
  put(too_long, 0,
      RecordBuilder()
          .file_name("$MFT", ROOT_RECORD)
          .nonresident_attribute_list({{30, 1}}, MAX_ATTRIBUTE_LIST_BYTES + 1)
          .extent({{4, 4}}, 0, 32 * 1024)
          .bytes());
  EXPECT_EQ(paths(too_long), (std::vector<std::string>{"/$MFT"}));
  EXPECT_EQ(notes_, (std::vector<std::string>{"the $MFT's attribute list cannot be read; only the "
                                              "runs in record 0 are followed",
                                              lost}));
  // The bound still holds: records from 20 on are not examined, and the note says so.
  EXPECT_EQ(paths(cases[0].volume, 20), (std::vector<std::string>{"/$MFT"}));
  EXPECT_EQ(notes_,
            (std::vector<std::string>{
                "records from 20 on (of 32) are beyond the record bound and not examined"}));
}

TEST_F(MftHostile, NamesARecordClaimsAreBounded) {
  ts::VolumeLayout layout;
  layout.record_size = 16384;
  layout.clusters = 100;
  // 150 attributes with the same name, 100 different names, and 400 attribute headers
  // sharing the value of the attribute after them.
  RecordBuilder same(16384);
  for (int i = 0; i < 150; ++i) same.file_name("same", ROOT_RECORD, NAMESPACE_WIN32);
  RecordBuilder many(16384);
  for (int i = 0; i < 100; ++i) many.file_name("n" + std::to_string(1000 + i), ROOT_RECORD);
  RecordBuilder shared(16384);
  Bytes header(24, 0);
  ts::set_u32(header, 0, ATTR_FILE_NAME);
  ts::set_u32(header, 4, 24);
  const std::size_t value = shared.attributes_end() + 400 * 24 + 24;
  for (int i = 0; i < 400; ++i) {
    ts::set_u16(header, 20, static_cast<std::uint16_t>(value - shared.attributes_end()));
    shared.raw(header);
  }
  shared.file_name("shared", ROOT_RECORD);
  const std::vector<std::string> got = paths(
      ts::build_volume({{16, same.bytes()}, {17, many.bytes()}, {18, shared.bytes()}}, layout));
  EXPECT_EQ(std::count(got.begin(), got.end(), "/same"), 1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& p) { return p[1] == 'n'; }),
            static_cast<std::ptrdiff_t>(MAX_NAMES_PER_RECORD));
  EXPECT_EQ(std::count(got.begin(), got.end(), "/shared"), 1);
  EXPECT_EQ(notes_, (std::vector<std::string>{"36 names over the limit of 64 per record or 1024 "
                                              "per file are left out"}));
}

}  // namespace
}  // namespace kavex::mft
