// Raw NTFS inventory: reads the master file table of an NTFS volume (a block device or an
// image file) straight from its bytes and lists every in-use file as (path, size), without
// the operating system's directory calls; probes which way of listing a volume is open to
// the process; and compares a raw inventory with a directory walk. Every result owns its
// data; nothing is borrowed past a call. The volume is only ever opened for reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"

namespace kavex::platform {
class VolumeFile;
}  // namespace kavex::platform

namespace kavex::mft {

// Bytes of the boot sector, and the smallest unit in which the volume is read.
inline constexpr std::uint64_t BOOT_SECTOR_SIZE = 512;
// Reads of the volume are made in whole units of at least this many bytes.
inline constexpr std::uint64_t MIN_READ_UNIT = 512;
// The update sequence protects every 512-byte stride of a record, whatever the sector size.
inline constexpr std::uint64_t FIXUP_STRIDE = 512;
// Largest file record accepted from a boot sector.
inline constexpr std::uint64_t MAX_RECORD_SIZE = 1048576;
// Largest cluster accepted from a boot sector; NTFS itself stops at 2 MiB.
inline constexpr std::uint64_t MAX_CLUSTER_SIZE = std::uint64_t{2} << 20;
// A record shorter than this holds no header.
inline constexpr std::uint64_t MIN_RECORD_BYTES = 48;
// Attributes examined in one record at most.
inline constexpr std::uint32_t MAX_ATTRIBUTES = 512;
// Record number of the root directory.
inline constexpr std::uint64_t ROOT_RECORD = 5;
// Bytes asked of the volume in one request while the table is walked (whole clusters; at
// least one cluster).
inline constexpr std::uint64_t WALK_READ_BYTES = std::uint64_t{1} << 20;
// Largest single read of the volume; larger requests are refused before any memory is taken.
inline constexpr std::uint64_t MAX_VOLUME_READ = std::uint64_t{64} << 20;
// Memory the names of the table may hold (their text and their entries, as allocated):
// NAME_BUDGET_FLOOR plus NAME_BUDGET_PER_TABLE_BYTE for each byte of the table read. A
// name costs at least 90 bytes of its record and at most 1.5 times its UTF-16 bytes plus a
// fixed entry once held, so no volume that NTFS can write reaches the budget, and a crafted
// table cannot make the reader hold more than about twice what it read.
inline constexpr std::uint64_t NAME_BUDGET_FLOOR = std::uint64_t{32} << 20;
inline constexpr std::uint64_t NAME_BUDGET_PER_TABLE_BYTE = 2;
// Names kept from one file record at most (a 4 KiB record holds about 40), and for one file
// with all its extension records (the NTFS limit on hard links). Equal names of one record
// are kept once.
inline constexpr std::size_t MAX_NAMES_PER_RECORD = 64;
inline constexpr std::size_t MAX_NAMES_PER_FILE = 1024;
// Largest attribute list read (the NTFS limit).
inline constexpr std::uint64_t MAX_ATTRIBUTE_LIST_BYTES = std::uint64_t{256} << 10;
// Record-number bounds the commands pass to `enumerate`.
inline constexpr std::uint64_t LIST_MAX_RECORDS = 200000;
inline constexpr std::uint64_t DIFF_MAX_RECORDS = 500000;
// Separator between the names of a path on this platform.
inline constexpr char PATH_SEPARATOR = '/';

// Attribute types read; everything else is passed over.
inline constexpr std::uint32_t ATTR_ATTRIBUTE_LIST = 0x20;
inline constexpr std::uint32_t ATTR_FILE_NAME = 0x30;
inline constexpr std::uint32_t ATTR_DATA = 0x80;
inline constexpr std::uint32_t ATTR_END = 0xFFFFFFFF;
// File record flags.
inline constexpr std::uint16_t RECORD_IN_USE = 0x0001;
inline constexpr std::uint16_t RECORD_DIRECTORY = 0x0002;
// The low 48 bits of a file reference are the record number.
inline constexpr std::uint64_t RECORD_NUMBER_MASK = 0x0000FFFFFFFFFFFFULL;
// The top 16 bits are the sequence number the referenced record must have.
inline constexpr unsigned REFERENCE_SEQUENCE_SHIFT = 48;
// File-name namespaces.
inline constexpr std::uint8_t NAMESPACE_POSIX = 0;
inline constexpr std::uint8_t NAMESPACE_WIN32 = 1;
inline constexpr std::uint8_t NAMESPACE_DOS = 2;
inline constexpr std::uint8_t NAMESPACE_WIN32_AND_DOS = 3;

// Byte layouts of the on-disk structures (little-endian; offsets from each structure's
// start).
namespace layout {
inline constexpr std::string_view OEM_ID = "NTFS    ";
inline constexpr std::uint64_t BOOT_OEM = 3;
inline constexpr std::uint64_t BOOT_BYTES_PER_SECTOR = 11;     // u16
inline constexpr std::uint64_t BOOT_SECTORS_PER_CLUSTER = 13;  // i8
inline constexpr std::uint64_t BOOT_TOTAL_SECTORS = 40;        // u64
inline constexpr std::uint64_t BOOT_MFT_LCN = 48;              // u64
inline constexpr std::uint64_t BOOT_CLUSTERS_PER_RECORD = 64;  // i8
inline constexpr std::string_view RECORD_SIGNATURE = "FILE";
// A record that a disk check found damaged.
inline constexpr std::string_view BAD_RECORD_SIGNATURE = "BAAD";
inline constexpr std::uint64_t RECORD_USA_OFFSET = 4;        // u16
inline constexpr std::uint64_t RECORD_USA_COUNT = 6;         // u16
inline constexpr std::uint64_t RECORD_FIRST_ATTRIBUTE = 20;  // u16
inline constexpr std::uint64_t RECORD_FLAGS = 22;            // u16
inline constexpr std::uint64_t RECORD_BYTES_IN_USE = 24;     // u32
inline constexpr std::uint64_t RECORD_SEQUENCE = 16;         // u16
inline constexpr std::uint64_t RECORD_BASE_REFERENCE = 32;   // u64
inline constexpr std::uint64_t ATTR_TYPE = 0;                // u32
inline constexpr std::uint64_t ATTR_LENGTH = 4;              // u32
inline constexpr std::uint64_t ATTR_NON_RESIDENT = 8;        // u8
inline constexpr std::uint64_t ATTR_NAME_LENGTH = 9;         // u8
inline constexpr std::uint64_t ATTR_VALUE_LENGTH = 16;       // u32, resident
inline constexpr std::uint64_t ATTR_VALUE_OFFSET = 20;       // u16, resident
inline constexpr std::uint64_t ATTR_LOWEST_VCN = 16;         // u64, non-resident
inline constexpr std::uint64_t ATTR_MAPPING_PAIRS = 32;      // u16, non-resident
inline constexpr std::uint64_t ATTR_ALLOCATED_SIZE = 40;     // u64, non-resident
inline constexpr std::uint64_t ATTR_DATA_SIZE = 48;          // u64, non-resident
inline constexpr std::uint64_t ATTR_MIN_LENGTH = 24;
inline constexpr std::uint64_t FN_PARENT = 0;           // u64
inline constexpr std::uint64_t FN_ALLOCATED_SIZE = 40;  // u64
inline constexpr std::uint64_t FN_REAL_SIZE = 48;       // u64
inline constexpr std::uint64_t FN_NAME_LENGTH = 64;     // u8, UTF-16 units
inline constexpr std::uint64_t FN_NAMESPACE = 65;       // u8
inline constexpr std::uint64_t FN_NAME = 66;            // UTF-16LE
inline constexpr std::uint64_t LIST_TYPE = 0;           // u32
inline constexpr std::uint64_t LIST_LENGTH = 4;         // u16
inline constexpr std::uint64_t LIST_NAME_LENGTH = 6;    // u8
inline constexpr std::uint64_t LIST_LOWEST_VCN = 8;     // u64
inline constexpr std::uint64_t LIST_REFERENCE = 16;     // u64
inline constexpr std::uint64_t LIST_MIN_LENGTH = 26;
}  // namespace layout

// The boot sector's geometry. The cluster size is bytes_per_sector * sectors_per_cluster.
struct BootSector {
  std::uint64_t bytes_per_sector = 0;
  std::uint64_t sectors_per_cluster = 0;
  std::uint64_t mft_lcn = 0;      // first cluster of the $MFT
  std::uint64_t record_size = 0;  // bytes per file record
  std::uint64_t total_sectors = 0;
  std::uint64_t cluster_size() const { return bytes_per_sector * sectors_per_cluster; }
  friend bool operator==(const BootSector&, const BootSector&) = default;
};

struct FileName {
  std::string name;          // from UTF-16LE; an unpaired surrogate keeps its three-byte form
  std::uint64_t parent = 0;  // the parent folder's record number
  std::uint64_t allocated_size = 0;
  std::uint64_t real_size = 0;
  std::uint8_t name_space = 0;  // NAMESPACE_*
  // The sequence number the parent reference carries: the folder's record holds this
  // folder only while its own sequence number is the same.
  std::uint16_t parent_sequence = 0;
  friend bool operator==(const FileName&, const FileName&) = default;
};

// One run of clusters; lcn 0 is a sparse run.
struct DataRun {
  std::uint64_t lcn = 0;
  std::uint64_t clusters = 0;
  friend bool operator==(const DataRun&, const DataRun&) = default;
};

struct FileRecord {
  std::vector<FileName> names;    // in attribute order
  std::vector<DataRun> runs;      // of the unnamed non-resident $DATA
  std::optional<Bytes> resident;  // the unnamed resident $DATA's value
  std::uint64_t record = 0;       // the record's own number
  std::uint64_t base_record = 0;  // 0 for a base record
  std::uint64_t data_size = 0;    // size of the unnamed $DATA; 0 without one
  bool in_use = false;
  bool is_dir = false;
  std::uint16_t sequence = 0;  // raised each time the record is freed for reuse
};

// (path, size): one file of an inventory, raw or walked.
struct InventoryEntry {
  std::string path;
  std::uint64_t size = 0;
  friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

// A raw inventory and what keeps it from being complete: one sentence per kind of record
// left out (an unreadable stretch of the table, the record bound, names over the limits).
// No notes means every record of the table below the bound was read.
struct Inventory {
  std::vector<InventoryEntry> entries;  // sorted by path bytes, then size
  std::vector<std::string> notes;
};

// File records by record number, one per number.
using RecordMap = std::unordered_map<std::uint64_t, FileRecord>;

// The files of a table with every name stored once: a path is built from its folders'
// names when asked for, never held. Entries are in path order (bytes, then size). The
// listing owns the records its names lie in; moving it keeps every entry valid.
class Listing {
 public:
  Listing() = default;
  Listing(RecordMap records, std::string prefix, char separator = PATH_SEPARATOR);

  std::size_t size() const { return items_.size(); }
  std::uint64_t size_of(std::size_t i) const { return items_[i].size; }
  // "{prefix}{separator}{names from the root down}"; a prefix that ends with the separator
  // is not given a second one.
  std::string path(std::size_t i) const;
  // The names below the root, joined by the separator ("a/b/c.txt").
  std::string relative_path(std::size_t i) const;
  const std::string& prefix() const { return prefix_; }
  char separator() const { return separator_; }
  // Calls visit(relative path, size) for every entry in order. The path is kept up to date
  // from one entry to the next, so a whole listing costs its folders and names once each.
  void for_each(const std::function<void(std::string_view, std::uint64_t)>& visit) const;
  // Every entry with its whole path: for small listings and tests.
  std::vector<InventoryEntry> entries() const;
  // Names left out because their folders' chain loops or does not reach the root.
  std::uint64_t left_out() const { return left_out_; }
  // Names left out because a parent reference on their chain is stale: the record it
  // names is free, is not a folder, or holds another sequence number (the folder was
  // deleted, and perhaps its record reused). Such a name is never placed in the folder the
  // record holds now. The first of them: its name and record number.
  std::uint64_t stale_parent() const { return stale_parent_; }
  const std::string& first_stale_name() const { return first_stale_name_; }
  std::uint64_t first_stale_record() const { return first_stale_record_; }

  // What keeps the listing from being complete, one sentence per kind of record left out.
  std::vector<std::string> notes;

  struct Folder {
    std::uint64_t parent = 0;
    const std::string* name = nullptr;
  };
  struct Item {
    std::uint64_t folder = 0;
    const std::string* name = nullptr;
    std::uint64_t size = 0;
    std::uint64_t record = 0;
  };

 private:
  // The folders from the root down to `folder` (the root itself not included).
  void chain(std::uint64_t folder, std::vector<std::uint64_t>& out) const;

  RecordMap records_;
  std::unordered_map<std::uint64_t, Folder> folders_;
  std::vector<Item> items_;
  std::string prefix_;
  char separator_ = PATH_SEPARATOR;
  std::uint64_t left_out_ = 0;
  std::uint64_t stale_parent_ = 0;
  std::string first_stale_name_;
  std::uint64_t first_stale_record_ = 0;
};

// The boot sector of the first 512 bytes of `bytes`. Errors (Other): "boot sector short
// read", "not an NTFS volume (OEM id mismatch)", "implausible bytes-per-sector {}",
// "implausible cluster size {}" (0, or above MAX_CLUSTER_SIZE), "implausible MFT record
// size {}" (outside 1..MAX_RECORD_SIZE). Exponents of 64 and above give the largest u64.
Result<BootSector> parse_boot_sector(ByteView bytes);

// The inventory of the in-use base file records of `records`: "{prefix}{sep}{names}" per
// name of the file (every name but a DOS-only name, so each hard link is listed; a file
// whose only names are DOS names is listed under its first), sorted by path bytes, then
// size. A prefix that ends with the separator is not given a second one. A file whose
// folders loop or do not reach the root, or whose chain holds a stale parent reference
// (see Listing::stale_parent), is left out; depth alone never leaves one out.
std::vector<InventoryEntry> build_paths(const RecordMap& records, std::string_view prefix,
                                        char separator = PATH_SEPARATOR);

// An open volume, read-only. Closed when dropped.
class Volume {
 public:
  Volume(Volume&&) noexcept;
  Volume& operator=(Volume&&) noexcept;
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;
  ~Volume();

  // Up to `out.size()` bytes at `offset`; fewer only at the end of the volume.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out);
  // The volume's length in bytes.
  Result<std::uint64_t> size();

 private:
  friend Result<Volume> open_volume(std::string_view volume);
  explicit Volume(std::unique_ptr<platform::VolumeFile> file);
  std::unique_ptr<platform::VolumeFile> file_;
};

// Opens the block device or image file the volume text names, read-only. A drive text (C,
// C: or C:\) names a Windows volume, which this platform does not have: it is refused
// without looking at the working folder, "drive letter {volume} " + err_drive_text
// (Other). Error::Io "{volume}: {system's error}"; "{volume}: not a block device or an
// image file" (Other) for anything else.
Result<Volume> open_volume(std::string_view volume);

// Reads in whole units of max(sector_size, 512): the bytes [offset, offset + length), fewer
// when the volume ends first. "short read from volume" when the volume ends before `offset`
// inside the first unit.
Result<Bytes> read_volume(Volume& volume, std::uint64_t offset, std::uint64_t length,
                          std::uint64_t sector_size);

// Every in-use file of the volume, examining record numbers below `max_records` and below
// the table's own data size, in path order. A file is its base record together with the
// extension records its attribute list names; every name but a DOS name is listed. The
// $MFT's own runs are followed through its attribute list, cut where they pass the table's
// allocated size or the volume's end, or name clusters already named. Paths start with the
// volume's first mount point when it is mounted, else with "{volume}:". Errors: opening,
// the boot sector and record 0, each message begun with "{volume}: " ("{volume}: $MFT
// record 0 is not a FILE record", "{volume}: $MFT record 0: update sequence mismatch in
// sector 2; ...", "{volume}: $MFT has no data runs; cannot enumerate", a volume too short
// to hold record 0); Error::Limit when the names held exceed their budget. Damage
// elsewhere leaves records out (torn records and records marked bad among them), and the
// notes say how many.
Result<Listing> enumerate_listing(std::string_view volume, std::uint64_t max_records);

// enumerate_listing with every path built: for callers that keep the whole inventory.
Result<Inventory> enumerate(std::string_view volume, std::uint64_t max_records);

// The message of a drive text, after "drive letter {volume} ".
inline constexpr std::string_view err_drive_text =
    "names a Windows volume, which this system does not have; give a block device or an NTFS "
    "image file";

// The message of a record 0 that is not a file record.
inline constexpr std::string_view err_record0_not_file = "$MFT record 0 is not a FILE record";

// Access tiers, best first.
enum class Tier : std::uint8_t {
  RawMft = 0,
  ShadowCopy = 1,
  DirectoryWalk = 2,
};
// "raw $MFT", "shadow copy", "directory walk".
std::string_view to_string(Tier tier);

struct TierReport {
  std::string reason;
  std::string filesystem;
  bool elevated = false;
  Tier tier = Tier::DirectoryWalk;
};

// The volume's file-system name: the mounted type ("NTFS" for the NTFS drivers), else
// "NTFS" when its boot sector says so, else "unknown".
std::string filesystem_name(std::string_view volume);
// Which enumeration is open to this process on the volume, and why. Never fails.
TierReport tier(std::string_view volume);

// Every file under `directory`, walked with the default walk options but to any depth (a
// folder met again is not entered twice) and without entering another file system mounted
// below it, paths as the file system gives their bytes, sorted by path bytes, then size.
// Folders that cannot be listed and folders the walk left out add a note each kind, naming
// the first of them, and each mount point not entered a note of its own, so a comparison
// never vouches for what the walk did not see.
struct WalkInventory {
  std::vector<InventoryEntry> entries;
  std::vector<std::string> notes;
  std::vector<std::string> mount_points;  // below `directory`, not entered; sorted
};
WalkInventory walk_tree(const std::string& directory);
// walk_tree's entries, its notes added to `notes`.
std::vector<InventoryEntry> walk_inventory(const std::string& directory,
                                           std::vector<std::string>& notes);
std::vector<InventoryEntry> walk_inventory(const std::string& directory);

// One line per difference between a raw and a walk inventory, sorted by text: "MISSING
// from raw $MFT: {} ({} bytes)", "SIZE MISMATCH {}: raw={} walk={}", "only in raw $MFT
// (may be locked/hidden, not necessarily an error): {}".
std::vector<std::string> diff(const std::vector<InventoryEntry>& raw,
                              const std::vector<InventoryEntry>& walk);

// Where a raw listing's files appear in the tree a diff walks: the folder of the volume a
// mount shows (`root`, names below the volume's root joined by the separator, empty for
// the whole volume), the folder it is shown at (`at`), and the folder compared (`dir`,
// at or below `at`). Only files at or below `dir`, compared by whole names, are kept, and
// none at or below a folder of `skip` (mount points of other file systems, which hide the
// volume's files there).
struct DiffPlace {
  std::string root;
  std::string at;
  std::string dir;
  std::vector<std::string> skip;
};

// The comparison of a listing with a walk, without holding the listing's paths: the number
// of files kept, the number of difference lines, and the first `keep` of them in the order
// of diff().
struct DiffSummary {
  std::uint64_t raw_files = 0;
  std::uint64_t differences = 0;
  std::vector<std::string> lines;
};
// Where the files of `volume` appear below `dir` (a path with links resolved): through the
// mount that shows `dir`, which must be a mount of the volume (a bind mount or a second
// mount included). Errors: those of open_volume; "--against {dir} is not on {volume}"
// (Other), saying where the volume is mounted, or that it is not, and where the folder
// lies, when the mount that shows `dir` is of anything else.
Result<DiffPlace> diff_place(std::string_view volume, const std::string& dir,
                             char separator = PATH_SEPARATOR);

DiffSummary diff_listing(const Listing& raw, const DiffPlace& place,
                         const std::vector<InventoryEntry>& walk, std::size_t keep);

// True when `path` is `dir` or lies below it, comparing whole names (so /a/docs2 is not
// below /a/docs).
bool path_is_under(std::string_view path, std::string_view dir, char separator = PATH_SEPARATOR);

}  // namespace kavex::mft
