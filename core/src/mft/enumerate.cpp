// The walk of the master file table and the paths built from it.
//
// The $MFT is a file like any other: record n lies at byte n * record_size of its data,
// which the runs of record 0's unnamed $DATA place on the volume. When those runs outgrow
// record 0, the rest are extents in extension records that record 0's attribute list
// names; they are read first, in VCN order, each through the runs known before it. The
// walk reads those
// runs in order, in requests of whole clusters (up to WALK_READ_BYTES), and feeds the bytes
// to an assembler that cuts them into records by their position in that data. A record
// lying wholly inside one request is fixed up and parsed where it lies; one that spans
// requests (a cluster smaller than a record, or a request boundary) is gathered first. A
// sparse run, a failed read or a volume that ends early is a hole: every record that
// touches it is passed over, and the walk goes on after it. A failed request of several
// clusters is tried again cluster by cluster, so one bad sector costs only its own records.
// Record numbers at or above max_records are never examined, which also bounds the bytes
// read: a hostile run list that names the same clusters again and again is read at most
// max_records * record_size bytes.
//
// A file whose attributes do not fit its base record continues in extension records. The
// walk keeps those aside and, once every record is read, gives their names and the size of
// their data to the base record, but only when the base's attribute list names them: a
// record cannot add itself to another file by pointing at it.
//
// Paths are built from the parent references of the $FILE_NAME attributes. Each
// directory's path is resolved once and remembered, so a volume of n files and depth d
// costs O(n + directories * d) look-ups rather than O(n * d); a chain that loops, that
// reaches a record not in the map or a nameless one, or that would exceed MAX_PATH_NAMES
// names leaves the file out.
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

// Cuts the $MFT's data, fed in order as bytes and holes, into records.
class RecordAssembler {
 public:
  RecordAssembler(std::uint64_t record_size, std::uint64_t max_records)
      : record_size_(record_size), end_(saturating_mul(record_size, max_records)) {}

  // Stream offset of the next byte, and whether the walk has reached max_records.
  std::uint64_t position() const { return pos_; }
  bool done() const { return pos_ >= end_; }
  std::uint64_t remaining() const { return end_ - std::min(pos_, end_); }

  void hole(std::uint64_t length) {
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
};

// The name a record is known by as a parent: its first Win32 name, else its first name.
const FileName* chosen_name(const FileRecord& rec) {
  for (const FileName& fn : rec.names) {
    if (fn.name_space == NAMESPACE_WIN32 || fn.name_space == NAMESPACE_WIN32_AND_DOS) return &fn;
  }
  return rec.names.empty() ? nullptr : &rec.names.front();
}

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
    if (const FileName* keep = chosen_name(rec)) {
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

std::optional<std::vector<InventoryEntry>> build_paths_bounded(const RecordMap& records,
                                                               std::string_view prefix,
                                                               char separator,
                                                               std::uint64_t text_budget);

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
    return Error::other(std::string(volume) + ": " + std::string(err_drive_text));
  }
  KAVEX_TRY_ASSIGN(platform::VolumeFile file, platform::VolumeFile::open(std::string(volume)));
  return Volume(std::make_unique<platform::VolumeFile>(std::move(file)));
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
      if (!apply_fixups(*bytes, FIXUP_STRIDE)) {
        fail("is torn");
        break;
      }
      holder = detail::parse_record(*bytes, number, detail::ParseOptions{false, true, 0, false});
      const std::uint16_t sequence = static_cast<std::uint16_t>(e.reference >> 48);
      if (!holder || !holder->rec.in_use || !is_extension(*holder) ||
          holder->rec.base_record != 0 || holder->sequence != sequence) {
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

// The table as the walk sees it: the open volume, its geometry and the runs of the $MFT in
// VCN order.
struct Table {
  Volume vol;
  BootSector boot;
  std::vector<DataRun> runs;
};

// Opens the volume and finds the table: the boot sector, record 0 and the runs, continued
// through record 0's attribute list. Notes say where the runs fall short of the records the
// table says it holds, and when the table goes beyond the record bound.
Result<Table> open_table(std::string_view volume, std::uint64_t max_records,
                         std::vector<std::string>& notes) {
  KAVEX_TRY_ASSIGN(Volume vol, open_volume(volume));
  KAVEX_TRY_ASSIGN(const Bytes boot_bytes, read_volume(vol, 0, BOOT_SECTOR_SIZE, BOOT_SECTOR_SIZE));
  KAVEX_TRY_ASSIGN(const BootSector boot, parse_boot_sector(boot_bytes));
  const std::uint64_t cluster = boot.cluster_size();
  const std::uint64_t rs = boot.record_size;

  KAVEX_TRY_ASSIGN(Bytes record0, read_volume(vol, saturating_mul(boot.mft_lcn, cluster), rs,
                                              boot.bytes_per_sector));
  KAVEX_TRY(apply_fixups(record0, FIXUP_STRIDE));
  std::optional<detail::ParsedRecord> mft =
      detail::parse_record(record0, 0, detail::ParseOptions{false, true, 0, false});
  if (!mft) return Error::other(std::string(err_record0_not_file));

  std::vector<DataRun> runs = table_runs(vol, boot, *mft, notes);
  if (runs.empty()) return Error::other("$MFT has no data runs; cannot enumerate");
  const std::uint64_t table_records = mft->rec.data_size / rs;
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
  return Table{std::move(vol), boot, std::move(runs)};
}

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
  bool over_budget = false;

  // Takes record `number`, whose bytes are changed in place by the update sequence; a slot
  // that is not a file record, is torn or comes after the budget ran out is passed over.
  void keep(std::uint64_t number, std::span<std::uint8_t> bytes) {
    static constexpr detail::ParseOptions WALK_OPTIONS{false, false, MAX_NAMES_PER_RECORD, true};
    if (over_budget) return;
    ++examined;
    if (as_text(bytes.first(layout::RECORD_SIGNATURE.size())) != layout::RECORD_SIGNATURE) return;
    if (!apply_fixups(bytes, FIXUP_STRIDE)) return;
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
            number, Extension{rec.base_record, parsed->sequence, std::move(rec.names),
                              rec.data_size, parsed->has_data});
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
    if (held >
        saturating_add(NAME_BUDGET_FLOOR, saturating_mul(examined, NAME_BUDGET_PER_RECORD))) {
      over_budget = true;
    }
  }
};

// Reads the table's runs in order, in requests of whole clusters, and gives every record
// below the bound to `kept`. Notes count the clusters that could not be read or lie past
// the volume's end. Error::Limit when the names outgrow their budget.
Result<void> walk_table(Table& table, std::uint64_t max_records, Kept& kept,
                        std::vector<std::string>& notes) {
  Volume& vol = table.vol;
  const BootSector& boot = table.boot;
  const std::uint64_t cluster = boot.cluster_size();
  const std::uint64_t rs = boot.record_size;
  // Room for the records the table's first run can hold, up to the bound; a hostile run
  // length or a huge bound reserves no more than RESERVE_RECORDS.
  kept.records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
      {max_records, RESERVE_RECORDS,
       saturating_mul(table.runs.front().clusters, std::max<std::uint64_t>(cluster / rs, 1))})));
  const auto on_record = [&kept](std::uint64_t number, std::span<std::uint8_t> bytes) {
    kept.keep(number, bytes);
  };

  // Requests are whole clusters; a cluster is at most MAX_CLUSTER_SIZE, so one is always
  // allowed even when it is larger than WALK_READ_BYTES.
  const std::uint64_t request_clusters = std::max<std::uint64_t>(WALK_READ_BYTES / cluster, 1);
  // Clusters of the volume, counting a partial last one; without a size, every offset is
  // tried.
  const Result<std::uint64_t> volume_bytes = vol.size();
  const std::uint64_t volume_clusters =
      volume_bytes ? *volume_bytes / cluster + (*volume_bytes % cluster != 0 ? 1 : 0) : U64_MAX;
  RecordAssembler assembler(rs, max_records);
  Bytes buffer;  // one request's bytes, reused
  std::uint64_t unread_clusters = 0;
  std::uint64_t clusters_past_end = 0;
  for (const DataRun& run : table.runs) {
    if (assembler.done() || kept.over_budget) break;
    if (run.lcn == 0) {
      assembler.hole(saturating_mul(run.clusters, cluster));
      continue;
    }
    // Clusters of this run that can still hold a record below the bound and that lie on
    // the volume; the rest of the run is a hole.
    const std::uint64_t wanted = std::min(run.clusters, assembler.remaining() / cluster + 1);
    const std::uint64_t on_volume = run.lcn < volume_clusters ? volume_clusters - run.lcn : 0;
    const std::uint64_t clusters = std::min(wanted, on_volume);
    clusters_past_end = saturating_add(clusters_past_end, wanted - clusters);
    for (std::uint64_t k = 0; k < clusters && !assembler.done() && !kept.over_budget;) {
      const std::uint64_t n = std::min(request_clusters, clusters - k);
      const std::uint64_t offset = saturating_mul(saturating_add(run.lcn, k), cluster);
      Result<ByteView> got =
          detail::read_volume_into(vol, offset, n * cluster, boot.bytes_per_sector, buffer);
      if (!got && n > 1) {
        // Read the request again cluster by cluster, so a bad sector drops only its own.
        for (std::uint64_t j = 0; j < n && !assembler.done(); ++j) {
          Result<ByteView> one = detail::read_volume_into(vol, saturating_add(offset, j * cluster),
                                                          cluster, boot.bytes_per_sector, buffer);
          if (one) assembler.feed(writable(buffer, *one), on_record);
          if (!one) ++unread_clusters;
          assembler.hole(cluster - (one ? one->size() : 0));
        }
      } else {
        if (got) assembler.feed(writable(buffer, *got), on_record);
        if (!got) unread_clusters += n;
        assembler.hole(n * cluster - (got ? got->size() : 0));
      }
      k += n;
    }
    // Clusters past the bound or the volume's end are not read, but still count for the
    // record numbers.
    if (clusters < run.clusters) assembler.hole(saturating_mul(run.clusters - clusters, cluster));
  }
  if (kept.over_budget) {
    return Error::limit("file names in the $MFT exceed their budget of " +
                        std::to_string(NAME_BUDGET_FLOOR) + " bytes and " +
                        std::to_string(NAME_BUDGET_PER_RECORD) + " bytes per record");
  }
  if (unread_clusters > 0) {
    notes.push_back(std::to_string(unread_clusters) +
                    " clusters of the $MFT cannot be read; the records in them are left out");
  }
  if (clusters_past_end > 0) {
    notes.push_back(std::to_string(clusters_past_end) +
                    " clusters of the $MFT lie past the volume's end; the records there are "
                    "left out");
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
    const std::uint64_t reference = number | (std::uint64_t{ext.sequence} << 48);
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

// The paths of the records, under the volume's mount point when it is mounted.
Result<std::vector<InventoryEntry>> inventory_paths(std::string_view volume,
                                                    const RecordMap& records) {
  std::string prefix = volume_prefix(volume);
  if (std::optional<platform::MountInfo> mount = platform::find_mount(std::string(volume))) {
    prefix = mount->mount_point;
  }
  std::optional<std::vector<InventoryEntry>> paths =
      build_paths_bounded(records, prefix, PATH_SEPARATOR, INVENTORY_TEXT_BUDGET);
  if (!paths) {
    return Error::limit("paths of the $MFT exceed " + std::to_string(INVENTORY_TEXT_BUDGET) +
                        " bytes");
  }
  return std::move(*paths);
}

}  // namespace

// The whole reading as one sequence: find the table, walk it, join the extension records
// to their bases, build the paths. Each phase adds its notes in that order.
Result<Inventory> enumerate(std::string_view volume, std::uint64_t max_records) {
  Inventory inventory;
  KAVEX_TRY_ASSIGN(Table table, open_table(volume, max_records, inventory.notes));
  Kept kept;
  KAVEX_TRY(walk_table(table, max_records, kept, inventory.notes));
  join_extensions(table, kept, inventory.notes);
  KAVEX_TRY_ASSIGN(inventory.entries, inventory_paths(volume, kept.records));
  return inventory;
}

namespace {

// The inventory of build_paths, or none when its path text would exceed `text_budget`
// bytes.
std::optional<std::vector<InventoryEntry>> build_paths_bounded(const RecordMap& records,
                                                               std::string_view prefix,
                                                               char separator,
                                                               std::uint64_t text_budget) {
  // What is known of a directory once resolved: whether its chain reaches the root without
  // a loop or a gap, how many names its path has (saturating), the bytes of its path below
  // the root (saturating), and its parent and name for building paths.
  struct Dir {
    bool ok = false;
    std::uint64_t depth = 0;
    std::uint64_t length = 0;
    std::uint64_t parent = 0;
    const std::string* name = nullptr;
  };
  std::unordered_map<std::uint64_t, Dir> dirs;
  dirs[ROOT_RECORD] = Dir{true, 0, 0, ROOT_RECORD, nullptr};

  // Resolves `start` and its unresolved ancestors. Whether a chain reaches the root does not
  // depend on where it was entered, so every record met is remembered: each record is
  // resolved once, and the work over all files is linear in the records.
  std::vector<std::uint64_t> chain;
  std::unordered_set<std::uint64_t> on_chain;
  const auto resolve = [&](std::uint64_t start) -> const Dir& {
    chain.clear();
    on_chain.clear();
    std::uint64_t at = start;
    bool failed = false;
    // Each pass adds a record not on the chain yet, so the passes end within the map's size.
    while (dirs.find(at) == dirs.end()) {
      const auto it = records.find(at);
      const FileName* name = it == records.end() ? nullptr : chosen_name(it->second);
      if (name == nullptr || !on_chain.insert(at).second) {
        failed = true;
        break;
      }
      chain.push_back(at);
      at = name->parent;
    }
    Dir above = failed ? Dir{} : dirs[at];
    for (std::size_t i = chain.size(); i-- > 0;) {
      Dir here;
      if (above.ok) {
        const FileName* name = chosen_name(records.at(chain[i]));
        here = Dir{true, saturating_add(above.depth, 1),
                   saturating_add(saturating_add(above.length, name->name.size()), 1), name->parent,
                   &name->name};
      }
      dirs[chain[i]] = here;
      above = here;
    }
    return dirs[start];
  };

  std::string base(prefix);
  if (base.empty() || base.back() != separator) base += separator;

  // Listed names: (record, name), in map order; the paths are built once all are known to
  // fit the budget.
  struct Listed {
    const FileRecord* rec;
    const FileName* name;
    std::uint64_t parent;
  };
  std::vector<Listed> listed;
  std::uint64_t total = 0;
  for (const auto& [number, rec] : records) {
    if (!rec.in_use || rec.is_dir) continue;
    if (rec.base_record != 0 && rec.base_record != number) continue;
    const FileName* chosen = chosen_name(rec);
    if (chosen == nullptr) continue;
    bool any_non_dos = false;
    for (const FileName& fn : rec.names)
      any_non_dos = any_non_dos || fn.name_space != NAMESPACE_DOS;
    for (const FileName& fn : rec.names) {
      if (any_non_dos ? fn.name_space == NAMESPACE_DOS : &fn != chosen) continue;
      const Dir dir = resolve(fn.parent);  // a copy: the map may grow below
      if (!dir.ok || dir.depth + 1 > MAX_PATH_NAMES) continue;
      // A file met again among its own ancestors is a loop, however the chain ends.
      const auto self = dirs.find(number);
      if (self != dirs.end() && self->second.ok) {
        bool loop = false;
        std::uint64_t at = fn.parent;
        for (std::uint64_t steps = 0; at != ROOT_RECORD && steps < MAX_PATH_NAMES; ++steps) {
          if (at == number) loop = true;
          at = dirs[at].parent;
        }
        if (loop) continue;
      }
      const std::uint64_t length = base.size() + dir.length + fn.name.size();
      total = saturating_add(total, length);
      if (total > text_budget) return std::nullopt;
      listed.push_back({&rec, &fn, fn.parent});
    }
  }

  std::vector<InventoryEntry> out;
  out.reserve(listed.size());
  std::vector<const std::string*> names;
  for (const Listed& item : listed) {
    names.clear();
    // A resolved chain reaches the root within MAX_PATH_NAMES steps.
    std::size_t steps = 0;
    for (std::uint64_t at = item.parent; at != ROOT_RECORD && steps++ < MAX_PATH_NAMES;) {
      const Dir& dir = dirs[at];
      names.push_back(dir.name);
      at = dir.parent;
    }
    InventoryEntry entry;
    entry.path = base;
    for (std::size_t i = names.size(); i-- > 0;) {
      entry.path += *names[i];
      entry.path += separator;
    }
    entry.path += item.name->name;
    entry.size = item.rec->data_size;
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const InventoryEntry& a, const InventoryEntry& b) {
    return a.path != b.path ? a.path < b.path : a.size < b.size;
  });
  return out;
}

}  // namespace

std::vector<InventoryEntry> build_paths(const RecordMap& records, std::string_view prefix,
                                        char separator) {
  return std::move(*build_paths_bounded(records, prefix, separator, U64_MAX));
}

}  // namespace kavex::mft
