// The walk of the master file table.
//
// The $MFT is a file like any other: record n lies at byte n * record_size of its data,
// which the runs of record 0's unnamed $DATA place on the volume. When those runs outgrow
// record 0, the rest are extents in extension records that record 0's attribute list
// names; they are read first, in VCN order, each through the runs known before it.
//
// Before anything is read, the runs are cut to what the table can be: at its allocated
// size, at the first run that names clusters an earlier run named, and at the volume's
// end, each cut with a note; records at or past the table's data size or max_records are
// never examined. So the bytes read never exceed the volume, however long a crafted run
// list is. The walk reads the runs in order, in requests of whole clusters (up to
// WALK_READ_BYTES), and feeds the bytes to an assembler that cuts them into records by
// their position in the table's data, carrying a record that spans requests or runs (a
// cluster smaller than a record, a fragmented table) into the next. A sparse run or a
// failed read is a hole: every record that touches it is counted in a note and the walk
// goes on after it. A failed request of several clusters is tried again cluster by
// cluster, so one bad sector costs only its own records.
//
// A file whose attributes do not fit its base record continues in extension records. The
// walk keeps those aside and, once every record is read, gives their names and the size of
// their data to the base record, but only when the base's attribute list names them: a
// record cannot add itself to another file by pointing at it.
//
// The names held are bounded by the bytes of the table read (see NAME_BUDGET_FLOOR); the
// paths are built from them by the listing, which never holds a whole path.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/mft.hpp"

#include "mft/detail.hpp"
#include "platform/volume.hpp"

namespace kavex::mft {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// Records the map makes room for before the walk, at most.
constexpr std::uint64_t RESERVE_RECORDS = std::uint64_t{1} << 20;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > U64_MAX / a) return U64_MAX;
  return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > U64_MAX - a ? U64_MAX : a + b;
}

// Cuts the $MFT's data, fed in order as bytes and holes, into records, and counts the
// records below the bound that a hole touches.
class RecordAssembler {
 public:
  RecordAssembler(std::uint64_t record_size, std::uint64_t records)
      : record_size_(record_size), end_(saturating_mul(record_size, records)) {}

  // Whether the walk has reached the bound, and the bytes left before it.
  bool done() const { return pos_ >= end_; }
  std::uint64_t remaining() const { return end_ - std::min(pos_, end_); }
  // Records below the bound that lie partly or wholly in a hole.
  std::uint64_t lost() const { return lost_; }

  // Bytes of the table that cannot be read.
  void hole(std::uint64_t length) {
    if (length == 0) return;
    const std::uint64_t stop = std::min(saturating_add(pos_, length), end_);
    if (pos_ < stop) {
      std::uint64_t first = pos_ / record_size_;
      const std::uint64_t last = (stop - 1) / record_size_;
      if (any_lost_ && last_lost_ >= first) first = last_lost_ + 1;
      if (first <= last) {
        lost_ += last - first + 1;
        last_lost_ = last;
        any_lost_ = true;
      }
    }
    carry_.clear();
    pos_ = saturating_add(pos_, length);
  }

  // Feeds bytes that follow the last ones fed; calls on_record(number, bytes) for each
  // record completed below the bound.
  template <class OnRecord>
  void feed(std::span<std::uint8_t> data, OnRecord&& on_record) {
    std::size_t i = 0;
    const auto rs = static_cast<std::size_t>(record_size_);
    if (!carry_.empty()) {
      const std::size_t take = std::min(rs - carry_.size(), data.size());
      carry_.insert(carry_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      i = take;
      pos_ = saturating_add(pos_, take);
      if (carry_.size() < rs) return;
      if (pos_ <= end_) on_record(pos_ / record_size_ - 1, std::span<std::uint8_t>(carry_));
      carry_.clear();
    } else if (const std::uint64_t into = pos_ % record_size_; into != 0) {
      // A record whose start was in a hole: skip to the next record boundary.
      const std::size_t skip =
          static_cast<std::size_t>(std::min<std::uint64_t>(record_size_ - into, data.size()));
      i = skip;
      pos_ = saturating_add(pos_, skip);
    }
    while (data.size() - i >= rs && pos_ < end_ && record_size_ <= end_ - pos_) {
      on_record(pos_ / record_size_, data.subspan(i, rs));
      i += rs;
      pos_ += record_size_;
    }
    // A tail shorter than a record, starting on a record boundary, waits for the next feed.
    if (i < data.size() && pos_ < end_ && data.size() - i < rs) {
      carry_.assign(data.begin() + static_cast<std::ptrdiff_t>(i), data.end());
      pos_ = saturating_add(pos_, data.size() - i);
    } else {
      pos_ = saturating_add(pos_, data.size() - i);
    }
  }

 private:
  std::uint64_t record_size_;
  std::uint64_t end_;
  std::uint64_t pos_ = 0;
  Bytes carry_;  // bytes since the last record boundary, when a record spans feeds
  std::uint64_t lost_ = 0;
  std::uint64_t last_lost_ = 0;  // the last record counted in lost_
  bool any_lost_ = false;
};

// The bytes of `view`, which lies in `buffer`, as writable bytes (the update sequence is
// undone in place).
std::span<std::uint8_t> writable(Bytes& buffer, ByteView view) {
  const auto at = static_cast<std::size_t>(view.data() - buffer.data());
  return std::span<std::uint8_t>(buffer).subspan(at, view.size());
}

// What the walk keeps of a record: only what the paths need.
void trim(FileRecord& rec) {
  rec.runs.clear();
  rec.runs.shrink_to_fit();
  rec.resident.reset();
  if (!rec.in_use || rec.is_dir) {
    // As a parent, a record is known only by its chosen name.
    if (const FileName* keep = detail::chosen_name(rec)) {
      FileName fn = *keep;
      rec.names.assign(1, std::move(fn));
    }
  } else {
    // A file keeps every name it is listed under (see build_paths): all but DOS names,
    // or its first name when it has only DOS names.
    const bool any_non_dos =
        std::any_of(rec.names.begin(), rec.names.end(),
                    [](const FileName& fn) { return fn.name_space != NAMESPACE_DOS; });
    if (any_non_dos) {
      std::erase_if(rec.names, [](const FileName& fn) { return fn.name_space == NAMESPACE_DOS; });
    } else if (rec.names.size() > 1) {
      rec.names.resize(1);
    }
    // The chosen name stays first, so the record still resolves as a parent.
    const auto chosen = std::find_if(rec.names.begin(), rec.names.end(), [](const FileName& fn) {
      return fn.name_space == NAMESPACE_WIN32 || fn.name_space == NAMESPACE_WIN32_AND_DOS;
    });
    if (chosen != rec.names.end()) std::rotate(rec.names.begin(), chosen, chosen + 1);
  }
  // What is kept is kept for the whole walk: give back what the parse reserved.
  rec.names.shrink_to_fit();
  for (FileName& fn : rec.names) fn.name.shrink_to_fit();
}

// Bytes of memory a list of names holds: its entries and the text that does not fit inside
// a string itself.
std::uint64_t held_bytes(const std::vector<FileName>& names) {
  static const std::size_t inline_text = std::string().capacity();
  std::uint64_t total = names.capacity() * sizeof(FileName);
  for (const FileName& fn : names) {
    if (fn.name.capacity() > inline_text) total += fn.name.capacity() + 1;
  }
  return total;
}

// The prefix of paths on an unmounted volume: the text without trailing "\" and ":", then
// ":".
std::string volume_prefix(std::string_view volume) {
  while (!volume.empty() && volume.back() == '\\') volume.remove_suffix(1);
  while (!volume.empty() && volume.back() == ':') volume.remove_suffix(1);
  return std::string(volume) + ":";
}

}  // namespace

// True when the volume text is a drive letter (C, C: or C:\ and the like).
bool detail::is_drive_text(std::string_view volume) {
  while (!volume.empty() && volume.back() == '\\') volume.remove_suffix(1);
  while (!volume.empty() && volume.back() == ':') volume.remove_suffix(1);
  return volume.size() == 1 &&
         ((volume[0] >= 'A' && volume[0] <= 'Z') || (volume[0] >= 'a' && volume[0] <= 'z'));
}

Volume::Volume(std::unique_ptr<platform::VolumeFile> file) : file_(std::move(file)) {}
Volume::Volume(Volume&&) noexcept = default;
Volume& Volume::operator=(Volume&&) noexcept = default;
Volume::~Volume() = default;

Result<std::size_t> Volume::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  return file_->read_at(offset, out);
}

Result<std::uint64_t> Volume::size() { return file_->size(); }

Result<Volume> open_volume(std::string_view volume) {
  // \\.\C: is a file name like any other here: a drive text must not open a file of the
  // working folder that happens to be called so.
  if (detail::is_drive_text(volume)) {
    return Error::other("drive letter " + std::string(volume) + " " + std::string(err_drive_text));
  }
  Result<platform::VolumeFile> file = platform::VolumeFile::open(std::string(volume));
  if (!file && file.error().kind() == Error::Kind::Io) {
    // The system's message alone does not say which path it is about.
    return Error::io(std::string(volume) + ": " + file.error().message());
  }
  if (!file) return file.error();
  return Volume(std::make_unique<platform::VolumeFile>(std::move(*file)));
}

Result<ByteView> detail::read_volume_into(Volume& volume, std::uint64_t offset,
                                          std::uint64_t length, std::uint64_t sector_size,
                                          Bytes& buffer) {
  const std::uint64_t unit = std::max(sector_size, MIN_READ_UNIT);
  const std::uint64_t d = offset % unit;
  if (length > MAX_VOLUME_READ) {
    return Error::limit("volume read of " + std::to_string(length) + " bytes refused");
  }
  const std::uint64_t e = length + d;
  const std::uint64_t units = e / unit + (e % unit != 0 ? 1 : 0);
  buffer.resize(static_cast<std::size_t>(units * unit));
  KAVEX_TRY_ASSIGN(const std::size_t got, volume.read_at(offset - d, buffer));
  if (got < d) return Error::other("short read from volume");
  const std::uint64_t stop = std::min<std::uint64_t>(e, got);
  return ByteView(buffer).subspan(static_cast<std::size_t>(d), static_cast<std::size_t>(stop - d));
}

Result<Bytes> read_volume(Volume& volume, std::uint64_t offset, std::uint64_t length,
                          std::uint64_t sector_size) {
  Bytes buffer;
  KAVEX_TRY_ASSIGN(const ByteView got,
                   detail::read_volume_into(volume, offset, length, sector_size, buffer));
  return Bytes(got.begin(), got.end());
}

namespace {

// The bytes [offset, offset + length) of an attribute's value, which `runs` (in VCN order)
// place on the volume; none when a piece is sparse, lies past the runs or cannot be read.
std::optional<Bytes> read_mapped(Volume& vol, const BootSector& boot, std::span<const DataRun> runs,
                                 std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t cluster = boot.cluster_size();
  Bytes out;
  out.reserve(static_cast<std::size_t>(length));
  Bytes buffer;
  std::uint64_t run_start = 0;  // value offset of the current run's first byte
  // Each pass either moves to the next run or takes bytes from this one.
  for (const DataRun& run : runs) {
    if (out.size() == length) break;
    const std::uint64_t run_bytes = saturating_mul(run.clusters, cluster);
    const std::uint64_t at = offset + out.size();
    if (at >= saturating_add(run_start, run_bytes)) {
      run_start = saturating_add(run_start, run_bytes);
      continue;
    }
    if (run.lcn == 0) return std::nullopt;
    const std::uint64_t into = at - run_start;
    const std::uint64_t take = std::min(length - out.size(), run_bytes - into);
    Result<ByteView> got =
        detail::read_volume_into(vol, saturating_add(saturating_mul(run.lcn, cluster), into), take,
                                 boot.bytes_per_sector, buffer);
    if (!got || got->size() != take) return std::nullopt;
    out.insert(out.end(), got->begin(), got->end());
    run_start = saturating_add(run_start, run_bytes);
  }
  if (out.size() != length) return std::nullopt;
  return out;
}

// The value of an attribute list, read from the volume when it is not resident; none when
// it is larger than MAX_ATTRIBUTE_LIST_BYTES or cannot be read.
std::optional<Bytes> list_value(Volume& vol, const BootSector& boot,
                                const detail::AttributeListPlace& place) {
  if (place.resident) return place.value;
  if (place.size > MAX_ATTRIBUTE_LIST_BYTES) return std::nullopt;
  return read_mapped(vol, boot, place.runs, 0, place.size);
}

// True for an extension record: one whose base reference names another record, record 0
// included (its sequence number makes the reference non-zero).
bool is_extension(const detail::ParsedRecord& parsed) {
  return parsed.base_reference != 0 && parsed.rec.base_record != parsed.rec.record;
}

std::uint64_t clusters_of(std::span<const DataRun> runs) {
  std::uint64_t total = 0;
  for (const DataRun& r : runs) total = saturating_add(total, r.clusters);
  return total;
}

// The runs of the $MFT's unnamed $DATA in VCN order: record 0's own when it has no
// attribute list, else every extent the list names, taken in order of lowest VCN. An
// extension record is read through the runs known so far, so the extents must follow one
// another without a gap; where they do not, or an extent cannot be read, the runs end there
// and a note says so. Entries for VCNs already covered (a list that repeats itself) are
// passed over, so every list ends within its own number of entries.
std::vector<DataRun> table_runs(Volume& vol, const BootSector& boot,
                                const detail::ParsedRecord& record0,
                                std::vector<std::string>& notes) {
  if (!record0.attribute_list) return record0.rec.runs;
  const std::optional<Bytes> list = list_value(vol, boot, *record0.attribute_list);
  if (!list) {
    notes.push_back(
        "the $MFT's attribute list cannot be read; only the runs in record 0 are "
        "followed");
    return record0.rec.runs;
  }
  std::vector<detail::ListEntry> entries = detail::parse_attribute_list(*list);
  std::erase_if(entries,
                [](const detail::ListEntry& e) { return e.type != ATTR_DATA || !e.unnamed; });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.lowest_vcn < b.lowest_vcn; });
  const std::uint64_t rs = boot.record_size;
  std::vector<DataRun> runs;
  std::uint64_t next_vcn = 0;
  for (const detail::ListEntry& e : entries) {
    if (e.lowest_vcn < next_vcn) continue;
    const std::uint64_t number = e.reference & RECORD_NUMBER_MASK;
    const auto fail = [&](std::string_view why) {
      notes.push_back("the $MFT's data from cluster " + std::to_string(next_vcn) +
                      " on is in record " + std::to_string(number) + ", which " + std::string(why) +
                      "; the records it holds are not examined");
    };
    if (e.lowest_vcn > next_vcn) {
      notes.push_back("the $MFT's attribute list names no extent for cluster " +
                      std::to_string(next_vcn) + "; the records from there on are not examined");
      break;
    }
    std::optional<detail::ParsedRecord> holder;
    if (number == 0) {
      holder = record0;
    } else {
      std::optional<Bytes> bytes = read_mapped(vol, boot, runs, saturating_mul(number, rs), rs);
      if (!bytes) {
        fail("lies outside the part of the table read so far");
        break;
      }
      if (!detail::apply_fixups(*bytes, FIXUP_STRIDE)) {
        fail("is torn");
        break;
      }
      holder = detail::parse_record(*bytes, number, detail::ParseOptions{false, true, 0, false});
      const std::uint16_t sequence =
          static_cast<std::uint16_t>(e.reference >> REFERENCE_SEQUENCE_SHIFT);
      if (!holder || !holder->rec.in_use || !is_extension(*holder) ||
          holder->rec.base_record != 0 || holder->rec.sequence != sequence) {
        fail("is not an extension record of the $MFT");
        break;
      }
    }
    const auto extent = std::find_if(
        holder->extents.begin(), holder->extents.end(),
        [&](const detail::Extent& x) { return x.lowest_vcn == next_vcn && !x.runs.empty(); });
    if (extent == holder->extents.end()) {
      fail("holds no extent starting there");
      break;
    }
    runs.insert(runs.end(), extent->runs.begin(), extent->runs.end());
    next_vcn = saturating_add(next_vcn, clusters_of(extent->runs));
  }
  return runs;
}

// An extension record kept until the walk is over: what it adds to its base record.
struct Extension {
  std::uint64_t base = 0;
  std::uint16_t sequence = 0;
  std::vector<FileName> names;
  std::uint64_t data_size = 0;
  bool has_data = false;
};

// What the walk keeps of a base record's attribute list: the records that hold its names
// or the first extent of its unnamed $DATA (full references, sorted), or, for a list that
// is not resident, where to read it once an extension record claims the base.
struct BaseList {
  std::vector<std::uint64_t> holders;
  std::optional<detail::AttributeListPlace> unread;
  bool own_data = false;
};

std::vector<std::uint64_t> holders_of(ByteView list) {
  std::vector<std::uint64_t> out;
  for (const detail::ListEntry& e : detail::parse_attribute_list(list)) {
    const bool names = e.type == ATTR_FILE_NAME;
    const bool data = e.type == ATTR_DATA && e.unnamed && e.lowest_vcn == 0;
    if (names || data) out.push_back(e.reference);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  out.shrink_to_fit();
  return out;
}

std::uint64_t held_bytes(const BaseList& list) {
  std::uint64_t total = list.holders.capacity() * sizeof(std::uint64_t);
  if (list.unread) total += list.unread->runs.capacity() * sizeof(DataRun);
  return total;
}

// The table as the walk sees it: the open volume, its geometry, the runs of the $MFT in
// VCN order (cut to the table) and the records the walk examines.
struct Table {
  Volume vol;
  BootSector boot;
  std::vector<DataRun> runs;
  std::uint64_t records = 0;
};

// Clusters of the volume, counting a partial last one; every cluster when the size is not
// known.
std::uint64_t volume_clusters(Volume& vol, std::uint64_t cluster) {
  const Result<std::uint64_t> bytes = vol.size();
  return bytes ? *bytes / cluster + (*bytes % cluster != 0 ? 1 : 0) : U64_MAX;
}

// True when clusters [lcn, lcn + count) meet a range of `named` (first cluster to end).
bool named_before(const std::map<std::uint64_t, std::uint64_t>& named, std::uint64_t lcn,
                  std::uint64_t count) {
  const std::uint64_t end = saturating_add(lcn, count);
  const auto next = named.lower_bound(lcn);
  if (next != named.end() && next->first < end) return true;
  return next != named.begin() && std::prev(next)->second > lcn;
}

// The runs cut where the table cannot reach: past its allocated size, at the first run
// that names clusters an earlier run named (a table never holds the same cluster twice),
// and at the volume's end. Each cut adds a note; no later run is followed.
std::vector<DataRun> bound_runs(const std::vector<DataRun>& runs, std::uint64_t allocated,
                                std::uint64_t on_volume, std::uint64_t cluster,
                                std::vector<std::string>& notes) {
  const std::uint64_t allowed = allocated / cluster + (allocated % cluster != 0 ? 1 : 0);
  std::vector<DataRun> out;
  std::map<std::uint64_t, std::uint64_t> named;
  std::uint64_t vcn = 0;
  for (DataRun run : runs) {
    bool last = false;
    if (run.clusters > allowed - vcn) {
      notes.push_back("the $MFT's runs go past its allocated size of " + std::to_string(allocated) +
                      " bytes; they are cut there");
      run.clusters = allowed - vcn;
      last = true;
    }
    if (run.lcn != 0 && named_before(named, run.lcn, run.clusters)) {
      notes.push_back("the $MFT's runs name cluster " + std::to_string(run.lcn) +
                      " and on a second time; they are cut at the repeat, record " +
                      std::to_string(vcn * cluster) + " bytes into the table");
      break;
    }
    const std::uint64_t room = run.lcn < on_volume ? on_volume - run.lcn : 0;
    if (run.lcn != 0 && run.clusters > room) {
      notes.push_back("the $MFT's runs reach past the volume's end (cluster " +
                      std::to_string(on_volume) + "); they are cut there");
      run.clusters = room;
      last = true;
    }
    if (run.clusters == 0) break;
    if (run.lcn != 0) named[run.lcn] = run.lcn + run.clusters;
    out.push_back(run);
    vcn += run.clusters;
    if (last) break;
  }
  return out;
}

// Record 0, fixed up; a volume that ends before it is truncated. Errors of its update
// sequence name the record.
Result<Bytes> read_record0(Volume& vol, const BootSector& boot) {
  const std::uint64_t at = saturating_mul(boot.mft_lcn, boot.cluster_size());
  KAVEX_TRY_ASSIGN(Bytes record0, read_volume(vol, at, boot.record_size, boot.bytes_per_sector));
  if (record0.size() < boot.record_size) {
    return Error::other("the volume is truncated: $MFT record 0 at byte " + std::to_string(at) +
                        " lies past its end");
  }
  if (Result<void> fixed = detail::apply_fixups(record0, FIXUP_STRIDE); !fixed) {
    return Error::other("$MFT record 0: " + fixed.error().message());
  }
  return record0;
}

// The error `e` of reading `volume`, its message begun with the volume's name.
Error naming(std::string_view volume, const Error& e) {
  const std::string text = std::string(volume) + ": " + e.message();
  if (e.kind() == Error::Kind::Io) return Error::io(text);
  if (e.kind() == Error::Kind::Other) return Error::other(text);
  return e;
}

// The boot sector and record 0 of an open volume, parsed.
struct TableStart {
  BootSector boot;
  detail::ParsedRecord mft;
};

Result<TableStart> read_table_start(Volume& vol) {
  KAVEX_TRY_ASSIGN(const Bytes boot_bytes, read_volume(vol, 0, BOOT_SECTOR_SIZE, BOOT_SECTOR_SIZE));
  KAVEX_TRY_ASSIGN(const BootSector boot, parse_boot_sector(boot_bytes));
  KAVEX_TRY_ASSIGN(Bytes record0, read_record0(vol, boot));
  std::optional<detail::ParsedRecord> mft =
      detail::parse_record(record0, 0, detail::ParseOptions{false, true, 0, false});
  if (!mft) return Error::other(std::string(err_record0_not_file));
  return TableStart{boot, std::move(*mft)};
}

// Opens the volume and finds the table: the boot sector, record 0 and the runs, continued
// through record 0's attribute list and cut to the table. Notes say where the runs fall
// short of the records the table says it holds, and when the table goes beyond the record
// bound. Every error names the volume.
Result<Table> open_table(std::string_view volume, std::uint64_t max_records,
                         std::vector<std::string>& notes) {
  KAVEX_TRY_ASSIGN(Volume vol, open_volume(volume));
  Result<TableStart> start = read_table_start(vol);
  if (!start) return naming(volume, start.error());
  const BootSector boot = start->boot;
  const detail::ParsedRecord& mft = start->mft;
  const std::uint64_t cluster = boot.cluster_size();
  const std::uint64_t rs = boot.record_size;

  std::vector<DataRun> runs = bound_runs(table_runs(vol, boot, mft, notes), mft.allocated_size,
                                         volume_clusters(vol, cluster), cluster, notes);
  if (runs.empty()) {
    return Error::other(std::string(volume) + ": $MFT has no data runs; cannot enumerate");
  }
  const std::uint64_t table_records = mft.rec.data_size / rs;
  const std::uint64_t mapped_records = saturating_mul(clusters_of(runs), cluster) / rs;
  if (mapped_records < std::min(table_records, max_records)) {
    notes.push_back("the $MFT's runs end at record " + std::to_string(mapped_records) + " of " +
                    std::to_string(table_records) + "; the rest is not examined");
  }
  if (table_records > max_records) {
    notes.push_back("records from " + std::to_string(max_records) + " on (of " +
                    std::to_string(table_records) +
                    ") are beyond the record bound and not examined");
  }
  const std::uint64_t records = std::min({table_records, max_records, mapped_records});
  return Table{std::move(vol), boot, std::move(runs), records};
}

// Records of one kind that are left out: how many, and the lowest of their numbers.
struct Counted {
  std::uint64_t count = 0;
  std::uint64_t first = 0;
  void add(std::uint64_t number) {
    if (count++ == 0 || number < first) first = number;
  }
};

// What the walk keeps of the records it is given: base records by number with what their
// attribute lists say, extension records until their base records are known, and the
// memory the names and lists hold, against what the records examined so far allow.
struct Kept {
  RecordMap records;
  std::map<std::uint64_t, Extension> extensions;
  std::unordered_map<std::uint64_t, BaseList> lists;
  std::uint64_t held = 0;
  std::uint64_t examined = 0;
  std::uint64_t names_left_out = 0;
  Counted damaged;  // records torn or marked bad
  bool over_budget = false;
  std::uint64_t record_size = 0;

  // What the names may hold after the records examined so far.
  std::uint64_t budget() const {
    return saturating_add(NAME_BUDGET_FLOOR, saturating_mul(saturating_mul(examined, record_size),
                                                            NAME_BUDGET_PER_TABLE_BYTE));
  }

  // Takes record `number`, whose bytes are changed in place by the update sequence. A slot
  // that is torn or marked bad is counted in `damaged`; one that holds no record, or comes
  // after the budget ran out, is passed over.
  void keep(std::uint64_t number, std::span<std::uint8_t> bytes) {
    static constexpr detail::ParseOptions WALK_OPTIONS{false, false, MAX_NAMES_PER_RECORD, true};
    if (over_budget) return;
    ++examined;
    const std::string_view signature = as_text(bytes.first(layout::RECORD_SIGNATURE.size()));
    if (signature == layout::BAD_RECORD_SIGNATURE) {
      damaged.add(number);
      return;
    }
    // Slots that were never used hold no signature at all; they are no loss.
    if (signature != layout::RECORD_SIGNATURE) return;
    if (!detail::apply_fixups(bytes, FIXUP_STRIDE)) {
      damaged.add(number);
      return;
    }
    std::optional<detail::ParsedRecord> parsed = detail::parse_record(bytes, number, WALK_OPTIONS);
    if (!parsed) return;
    names_left_out += parsed->names_left_out;
    FileRecord& rec = parsed->rec;
    trim(rec);
    held += held_bytes(rec.names);
    if (is_extension(*parsed)) {
      // An extension record: what it adds waits for its base record, which may come later.
      if (rec.in_use && (!rec.names.empty() || parsed->has_data)) {
        extensions.insert_or_assign(
            number, Extension{rec.base_record, rec.sequence, std::move(rec.names), rec.data_size,
                              parsed->has_data});
      }
    } else {
      if (parsed->attribute_list) {
        BaseList list;
        list.own_data = parsed->has_data;
        if (parsed->attribute_list->resident) {
          list.holders = holders_of(parsed->attribute_list->value);
        } else {
          list.unread = std::move(parsed->attribute_list);
          list.unread->runs.shrink_to_fit();
        }
        held += held_bytes(list);
        lists.insert_or_assign(number, std::move(list));
      }
      records.insert_or_assign(number, std::move(rec));
    }
    if (held > budget()) over_budget = true;
  }
};

// Reads clusters [first, first + count) of the table's data in one request, or cluster by
// cluster when the request fails, so a bad sector drops only its own records.
template <class OnRecord>
void read_clusters(Table& table, std::uint64_t lcn, std::uint64_t count, RecordAssembler& assembler,
                   Bytes& buffer, OnRecord&& on_record) {
  const std::uint64_t cluster = table.boot.cluster_size();
  const std::uint64_t sector = table.boot.bytes_per_sector;
  const std::uint64_t offset = saturating_mul(lcn, cluster);
  Result<ByteView> got =
      detail::read_volume_into(table.vol, offset, count * cluster, sector, buffer);
  if (got || count == 1) {
    if (got) assembler.feed(writable(buffer, *got), on_record);
    assembler.hole(count * cluster - (got ? got->size() : 0));
    return;
  }
  for (std::uint64_t j = 0; j < count && !assembler.done(); ++j) {
    Result<ByteView> one = detail::read_volume_into(table.vol, saturating_add(offset, j * cluster),
                                                    cluster, sector, buffer);
    if (one) assembler.feed(writable(buffer, *one), on_record);
    assembler.hole(cluster - (one ? one->size() : 0));
  }
}

// Reads the table's runs in order, in requests of whole clusters, and gives every record
// below the bound to `kept`. A note counts the records that lie in a sparse run or in
// clusters that cannot be read. Error::Limit when the names outgrow their budget.
Result<void> walk_table(Table& table, Kept& kept, std::vector<std::string>& notes) {
  const std::uint64_t cluster = table.boot.cluster_size();
  const std::uint64_t rs = table.boot.record_size;
  kept.record_size = rs;
  // Room for the records the table holds, up to RESERVE_RECORDS.
  kept.records.reserve(static_cast<std::size_t>(std::min(table.records, RESERVE_RECORDS)));
  const auto on_record = [&kept](std::uint64_t number, std::span<std::uint8_t> bytes) {
    kept.keep(number, bytes);
  };
  // Requests are whole clusters; a cluster is at most MAX_CLUSTER_SIZE, so one is always
  // allowed even when it is larger than WALK_READ_BYTES.
  const std::uint64_t request_clusters = std::max<std::uint64_t>(WALK_READ_BYTES / cluster, 1);
  RecordAssembler assembler(rs, table.records);
  Bytes buffer;  // one request's bytes, reused
  for (const DataRun& run : table.runs) {
    if (assembler.done() || kept.over_budget) break;
    // Clusters of this run that can still hold a record below the bound.
    const std::uint64_t wanted = std::min(run.clusters, assembler.remaining() / cluster + 1);
    if (run.lcn == 0) {
      assembler.hole(saturating_mul(wanted, cluster));
      continue;
    }
    for (std::uint64_t k = 0; k < wanted && !assembler.done() && !kept.over_budget;) {
      const std::uint64_t n = std::min(request_clusters, wanted - k);
      read_clusters(table, saturating_add(run.lcn, k), n, assembler, buffer, on_record);
      k += n;
    }
  }
  if (kept.over_budget) {
    return Error::limit(
        "file names in the $MFT exceed their budget of " + std::to_string(kept.budget()) +
        " bytes (" + std::to_string(NAME_BUDGET_PER_TABLE_BYTE) + " per byte of the table read)");
  }
  if (assembler.lost() > 0) {
    notes.push_back(std::to_string(assembler.lost()) +
                    " records of the $MFT lie in sparse or unreadable clusters; they are left out");
  }
  if (kept.damaged.count > 0) {
    notes.push_back(std::to_string(kept.damaged.count) +
                    " records of the $MFT are torn or marked bad, the first record " +
                    std::to_string(kept.damaged.first) + "; they are left out");
  }
  return {};
}

// Extension records join their base records: only an in-use base record whose attribute
// list names the extension record (number and sequence) takes its names and the size of
// its data, so records that point at themselves, at each other, at a free record or at
// another file add nothing. In record order, so a file's names keep their order. A list
// that is not resident is read here, once, and only when an extension record claims its
// base. Notes count the lists that could not be read and the names over the caps.
void join_extensions(Table& table, Kept& kept, std::vector<std::string>& notes) {
  std::uint64_t unreadable_lists = 0;
  std::unordered_set<std::uint64_t> joined;
  for (auto& [number, ext] : kept.extensions) {
    const auto base = kept.records.find(ext.base);
    const auto list = kept.lists.find(ext.base);
    if (base == kept.records.end() || list == kept.lists.end() || !base->second.in_use) continue;
    BaseList& bl = list->second;
    if (bl.unread) {
      const std::optional<Bytes> value = list_value(table.vol, table.boot, *bl.unread);
      bl.unread.reset();
      if (value) {
        bl.holders = holders_of(*value);
      } else {
        ++unreadable_lists;
      }
    }
    const std::uint64_t reference =
        number | (std::uint64_t{ext.sequence} << REFERENCE_SEQUENCE_SHIFT);
    if (!std::binary_search(bl.holders.begin(), bl.holders.end(), reference)) continue;
    FileRecord& rec = base->second;
    for (FileName& fn : ext.names) {
      if (std::find(rec.names.begin(), rec.names.end(), fn) != rec.names.end()) continue;
      if (rec.names.size() >= MAX_NAMES_PER_FILE) {
        ++kept.names_left_out;
        continue;
      }
      rec.names.push_back(std::move(fn));
    }
    if (ext.has_data && !bl.own_data) {
      rec.data_size = ext.data_size;
      bl.own_data = true;
    }
    joined.insert(ext.base);
  }
  kept.extensions.clear();
  kept.lists.clear();
  for (const std::uint64_t number : joined) trim(kept.records.at(number));
  if (unreadable_lists > 0) {
    notes.push_back(std::to_string(unreadable_lists) +
                    " attribute lists cannot be read; the names and sizes in those files' "
                    "extension records are left out");
  }
  if (kept.names_left_out > 0) {
    notes.push_back(std::to_string(kept.names_left_out) + " names over the limit of " +
                    std::to_string(MAX_NAMES_PER_RECORD) + " per record or " +
                    std::to_string(MAX_NAMES_PER_FILE) + " per file are left out");
  }
}

// The prefix of paths: the volume's first mount point when it is mounted, else the volume
// text without trailing "\\" and ":", then ":".
std::string listing_prefix(std::string_view volume) {
  if (std::optional<platform::MountInfo> mount = platform::find_mount(std::string(volume))) {
    return mount->mount_point;
  }
  return volume_prefix(volume);
}

}  // namespace

// The whole reading as one sequence: find the table, walk it, join the extension records
// to their bases, index the paths. Each phase adds its notes in that order.
Result<Listing> enumerate_listing(std::string_view volume, std::uint64_t max_records) {
  std::vector<std::string> notes;
  KAVEX_TRY_ASSIGN(Table table, open_table(volume, max_records, notes));
  Kept kept;
  KAVEX_TRY(walk_table(table, kept, notes));
  join_extensions(table, kept, notes);
  Listing listing(std::move(kept.records), listing_prefix(volume));
  if (listing.left_out() > 0) {
    notes.push_back(std::to_string(listing.left_out()) +
                    " names lie in folders whose chain of parents loops or does not reach the "
                    "root; they are left out");
  }
  if (listing.stale_parent() > 0) {
    notes.push_back(std::to_string(listing.stale_parent()) +
                    " names lie in folders that were deleted (a parent reference names a record "
                    "that is free, not a folder, or reused under another sequence number), the "
                    "first " +
                    listing.first_stale_name() + " in record " +
                    std::to_string(listing.first_stale_record()) +
                    "; their folder is unknown, so they are left out");
  }
  listing.notes = std::move(notes);
  return listing;
}

Result<Inventory> enumerate(std::string_view volume, std::uint64_t max_records) {
  KAVEX_TRY_ASSIGN(Listing listing, enumerate_listing(volume, max_records));
  return Inventory{listing.entries(), std::move(listing.notes)};
}

}  // namespace kavex::mft
