// Feeds arbitrary bytes to the raw NTFS reader. The first byte chooses the part: the boot
// sector, the update sequence (the second byte picks the stride), a file record (fixed up
// first when that succeeds), the mapping pairs, or a whole small volume patched with the
// input (triples of offset and byte) and enumerated from an image file, either plain or one
// whose files and table continue in extension records, or a tree of records made from the
// input (with free records, files named as folders and stale sequence numbers) and listed.
// Checks what the parts promise: runs no more than the input allows, names and sizes inside
// the record, an inventory sorted by path then size, a listing whose paths agree however
// built, and every listable name either listed or counted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "kavex/mft.hpp"

#include "../tests/support/mft_records.hpp"
#include "mft/detail.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

namespace ts = kavex::mft::test_support;

// The volume that the enumerate case patches: 64 clusters of 1 KiB, the table at
// cluster 4 with a nested folder, a file in two runs and a hard link.
const kavex::Bytes& base_volume() {
  static const kavex::Bytes volume = [] {
    using namespace kavex::mft;
    ts::VolumeLayout layout;
    layout.sectors_per_cluster = 2;
    layout.clusters = 64;
    return ts::build_volume(
        {{16,
          ts::RecordBuilder(1024, RECORD_IN_USE | RECORD_DIRECTORY).file_name("dir", 5).bytes()},
         {17, ts::RecordBuilder()
                  .file_name("a.txt", 16)
                  .resident_data(ts::bytes_of_text("hi"))
                  .bytes()},
         {18, ts::RecordBuilder()
                  .file_name("big.bin", 16, NAMESPACE_WIN32)
                  .file_name("BIG~1.BIN", 16, NAMESPACE_DOS)
                  .file_name("link.bin", 5, NAMESPACE_POSIX)
                  .nonresident_data({{40, 2}, {0, 3}, {50, 4}}, 9000)
                  .bytes()}},
        layout);
  }();
  return volume;
}

// A volume whose files need their extension records, patched like base_volume: record 0
// has an attribute list and the table's second extent lies in record 15; a file's name
// and data, and a folder's name, lie in extension records that their attribute lists name.
const kavex::Bytes& extension_volume() {
  static const kavex::Bytes volume = [] {
    using namespace kavex::mft;
    using ts::ref;
    ts::VolumeLayout layout;
    layout.clusters = 40;
    kavex::Bytes v = ts::build_volume(
        {{16, ts::RecordBuilder()
                  .attribute_list({{ATTR_FILE_NAME, 0, ref(17)}, {ATTR_DATA, 0, ref(17)}})
                  .bytes()},
         {17, ts::RecordBuilder(1024, RECORD_IN_USE, ref(16))
                  .file_name("joined.txt", 18)
                  .file_name("second name.txt", 5)
                  .nonresident_data({{30, 2}}, 7000)
                  .bytes()},
         {18, ts::RecordBuilder(1024, RECORD_IN_USE | RECORD_DIRECTORY)
                  .attribute_list({{ATTR_FILE_NAME, 0, ref(19)}})
                  .bytes()},
         {19, ts::RecordBuilder(1024, RECORD_IN_USE | RECORD_DIRECTORY, ref(18))
                  .file_name("folder", 5)
                  .bytes()}},
        layout);
    const auto put = [&](std::uint64_t at, const kavex::Bytes& rec) {
      std::copy(rec.begin(), rec.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    };
    // Records 0-15 in clusters 4-7 through record 0, 16-23 in clusters 8-9 through record
    // 15: all inside the first 64 KiB, which the patches reach.
    put(4 * 4096, ts::RecordBuilder()
                      .file_name("$MFT", 5)
                      .attribute_list({{ATTR_DATA, 0, 0}, {ATTR_DATA, 4, ref(15)}})
                      .extent({{4, 4}}, 0, 24 * 1024)
                      .bytes());
    put(4 * 4096 + 15 * 1024,
        ts::RecordBuilder(1024, RECORD_IN_USE, ref(0)).extent({{8, 2}}, 4).bytes());
    return v;
  }();
  return volume;
}

const std::string& image_path() {
  static const std::string path = [] {
    char name[] = "/tmp/kavex-mft-fuzz-XXXXXX";
    const int fd = ::mkstemp(name);
    require(fd >= 0);
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

void check_inventory(const std::vector<kavex::mft::InventoryEntry>& entries) {
  require(std::is_sorted(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path != b.path ? a.path < b.path : a.size < b.size;
  }));
}

// A listing's paths built one by one equal those of a whole visit, come in order, and a
// diff against its own entries finds nothing.
void check_listing(const kavex::mft::Listing& listing) {
  using namespace kavex::mft;
  const std::vector<InventoryEntry> entries = listing.entries();
  require(entries.size() == listing.size());
  check_inventory(entries);
  for (std::size_t i = 0; i < entries.size(); ++i) require(listing.path(i) == entries[i].path);
  const DiffPlace place{std::string(), listing.prefix(), listing.prefix()};
  std::vector<InventoryEntry> walk = entries;
  // The walk has each path once; the raw side's last copy of a path counts.
  std::vector<InventoryEntry> unique;
  for (const InventoryEntry& e : walk) {
    if (!unique.empty() && unique.back().path == e.path) unique.pop_back();
    unique.push_back(e);
  }
  const DiffSummary d = diff_listing(listing, place, unique, 10);
  require(d.differences == 0);
}

// A tree of records from the input: triples of (parent, name byte, state), records 16 up.
// The state byte makes the record a folder or not, free or in use, and gives it and its
// parent reference small sequence numbers, so that stale references (to a free record, a
// file, or a reused record) come as often as loops, gaps and depth.
kavex::mft::RecordMap tree_of(kavex::ByteView bytes) {
  using namespace kavex::mft;
  RecordMap map;
  map[ROOT_RECORD] =
      FileRecord{{{".", ROOT_RECORD, 0, 0, 3}}, {}, {}, ROOT_RECORD, 0, 0, true, true};
  for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
    const std::uint64_t number = 16 + i / 3;
    const std::uint64_t parent = bytes[i] < 8 ? ROOT_RECORD : 16 + bytes[i] % 64;
    const std::string name(1 + bytes[i + 1] % 3, static_cast<char>('a' + bytes[i + 1] % 5));
    const std::uint8_t state = bytes[i + 2];
    FileName fn{name, parent, 0, 0, 1};
    fn.parent_sequence = (state >> 2) & 1;
    FileRecord rec{{fn}, {}, {}, number, 0, bytes[i + 1], (state & 1) == 0, (state & 2) != 0};
    rec.sequence = (state >> 3) & 1;
    map[number] = std::move(rec);
  }
  return map;
}

// Every name a listing could list is listed, or counted as left out or below a stale
// parent reference: none disappears.
void check_accounted(const kavex::mft::RecordMap& map, const kavex::mft::Listing& listing) {
  std::uint64_t names = 0;
  for (const auto& [number, rec] : map) {
    if (rec.in_use && !rec.is_dir && (rec.base_record == 0 || rec.base_record == number)) {
      names += rec.names.size();
    }
  }
  require(listing.size() + listing.left_out() + listing.stale_parent() == names);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavex;
  using namespace kavex::mft;
  if (size < 2) return 0;
  const std::uint8_t which = data[0] % 7;
  const ByteView rest(data + 1, size - 1);

  switch (which) {
    case 0: {
      const Result<BootSector> boot = parse_boot_sector(rest);
      if (boot) {
        require(boot->cluster_size() >= 1 && boot->cluster_size() <= MAX_CLUSTER_SIZE);
        require(boot->record_size >= 1 && boot->record_size <= MAX_RECORD_SIZE);
      }
      break;
    }
    case 1: {
      Bytes record(rest.begin() + 1, rest.end());
      const std::uint64_t stride = std::uint64_t{1} << (rest[0] % 16);
      const Result<void> fixed = mft::detail::apply_fixups(record, stride);
      require(record.size() == rest.size() - 1);
      (void)fixed;
      break;
    }
    case 2: {
      Bytes record(rest.begin(), rest.end());
      (void)mft::detail::apply_fixups(record, FIXUP_STRIDE);
      const std::optional<FileRecord> rec = mft::detail::parse_file_record(record, 3);
      if (rec) {
        require(rec->names.size() <= MAX_ATTRIBUTES);
        require(rec->runs.size() <= record.size() / 2);
        require(!rec->resident || rec->resident->size() <= record.size());
        for (const FileName& fn : rec->names) require(fn.name.size() <= 3 * 255);
        RecordMap map;
        map[3] = *rec;
        check_inventory(build_paths(map, "/v"));
      }
      break;
    }
    case 3: {
      const std::vector<DataRun> runs = mft::detail::decode_runs(rest);
      require(runs.size() <= rest.size() / 2);
      break;
    }
    case 6: {
      const RecordMap map = tree_of(rest);
      const Listing listing(map, "/v");
      check_listing(listing);
      check_accounted(map, listing);
      break;
    }
    default: {
      Bytes volume = which == 4 ? base_volume() : extension_volume();
      for (std::size_t i = 0; i + 3 <= rest.size(); i += 3) {
        const std::size_t at = (std::size_t{rest[i]} << 8 | rest[i + 1]) % volume.size();
        volume[at] = rest[i + 2];
      }
      const std::string& path = image_path();
      FILE* f = std::fopen(path.c_str(), "wb");
      require(f != nullptr);
      require(std::fwrite(volume.data(), 1, volume.size(), f) == volume.size());
      std::fclose(f);
      const Result<Listing> listing = enumerate_listing(path, 64);
      if (listing) check_listing(*listing);
      const Result<Inventory> inventory = enumerate(path, 64);
      if (inventory) {
        check_inventory(inventory->entries);
        // 64 records, each listed under at most a few hundred names.
        require(inventory->entries.size() <= 64 * MAX_ATTRIBUTES);
      }
      break;
    }
  }
  return 0;
}
