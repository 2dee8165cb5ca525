// The walk of the master file table and the paths built from it.
//
// The $MFT is a file like any other: record n lies at byte n * record_size of its data,
// which the runs of record 0's unnamed $DATA place on the volume. The walk reads those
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
// Paths are built from the parent references of the $FILE_NAME attributes. Each
// directory's path is resolved once and remembered, so a volume of n files and depth d
// costs O(n + directories * d) look-ups rather than O(n * d); a chain that loops, that
// reaches a record not in the map or a nameless one, or that would exceed MAX_PATH_NAMES
// names leaves the file out.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// True when the volume text is a drive letter (C, C: or C:\ and the like).
bool is_drive_text(std::string_view volume) {
  while (!volume.empty() && volume.back() == '\\') volume.remove_suffix(1);
  while (!volume.empty() && volume.back() == ':') volume.remove_suffix(1);
  return volume.size() == 1 &&
         ((volume[0] >= 'A' && volume[0] <= 'Z') || (volume[0] >= 'a' && volume[0] <= 'z'));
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
}

std::uint64_t name_bytes(const FileRecord& rec) {
  std::uint64_t total = 0;
  for (const FileName& fn : rec.names) total += fn.name.size();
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

Volume::Volume(std::unique_ptr<platform::VolumeFile> file) : file_(std::move(file)) {}
Volume::Volume(Volume&&) noexcept = default;
Volume& Volume::operator=(Volume&&) noexcept = default;
Volume::~Volume() = default;

Result<std::size_t> Volume::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  return file_->read_at(offset, out);
}

Result<std::uint64_t> Volume::size() { return file_->size(); }

Result<Volume> open_volume(std::string_view volume) {
  std::string path(volume);
  if (is_drive_text(volume)) path = "\\\\.\\" + volume_prefix(volume);
  KAVEX_TRY_ASSIGN(platform::VolumeFile file, platform::VolumeFile::open(path));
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

Result<std::vector<InventoryEntry>> enumerate(std::string_view volume, std::uint64_t max_records) {
  KAVEX_TRY_ASSIGN(Volume vol, open_volume(volume));
  KAVEX_TRY_ASSIGN(const Bytes boot_bytes, read_volume(vol, 0, BOOT_SECTOR_SIZE, BOOT_SECTOR_SIZE));
  KAVEX_TRY_ASSIGN(const BootSector boot, parse_boot_sector(boot_bytes));
  const std::uint64_t cluster = boot.cluster_size();
  const std::uint64_t rs = boot.record_size;

  KAVEX_TRY_ASSIGN(Bytes record0, read_volume(vol, saturating_mul(boot.mft_lcn, cluster), rs,
                                              boot.bytes_per_sector));
  KAVEX_TRY(apply_fixups(record0, FIXUP_STRIDE));
  std::optional<FileRecord> mft = parse_file_record(record0, 0);
  if (!mft) return Error::other(std::string(err_record0_not_file));
  if (mft->runs.empty()) return Error::other("$MFT has no data runs; cannot enumerate");

  RecordMap records;
  // Room for the records the table's first run can hold, up to the bound; a hostile run
  // length or a huge bound reserves no more than RESERVE_RECORDS.
  records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
      {max_records, RESERVE_RECORDS,
       saturating_mul(mft->runs.front().clusters, std::max<std::uint64_t>(cluster / rs, 1))})));
  std::uint64_t names_total = 0;
  bool over_budget = false;
  const auto on_record = [&](std::uint64_t number, std::span<std::uint8_t> bytes) {
    if (over_budget) return;
    if (as_text(bytes.first(layout::RECORD_SIGNATURE.size())) != layout::RECORD_SIGNATURE) return;
    if (!apply_fixups(bytes, FIXUP_STRIDE)) return;
    std::optional<FileRecord> rec = detail::parse_record(bytes, number, false);
    if (!rec) return;
    trim(*rec);
    names_total += name_bytes(*rec);
    if (names_total > NAME_TEXT_BUDGET) over_budget = true;
    records.insert_or_assign(number, std::move(*rec));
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
  for (const DataRun& run : mft->runs) {
    if (assembler.done() || over_budget) break;
    if (run.lcn == 0) {
      assembler.hole(saturating_mul(run.clusters, cluster));
      continue;
    }
    // Clusters of this run that can still hold a record below the bound and that lie on
    // the volume; the rest of the run is a hole.
    const std::uint64_t wanted = assembler.remaining() / cluster + 1;
    const std::uint64_t on_volume = run.lcn < volume_clusters ? volume_clusters - run.lcn : 0;
    const std::uint64_t clusters = std::min({run.clusters, wanted, on_volume});
    for (std::uint64_t k = 0; k < clusters && !assembler.done() && !over_budget;) {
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
          assembler.hole(cluster - (one ? one->size() : 0));
        }
      } else {
        if (got) assembler.feed(writable(buffer, *got), on_record);
        assembler.hole(n * cluster - (got ? got->size() : 0));
      }
      k += n;
    }
    // Clusters past the bound or the volume's end are not read, but still count for the
    // record numbers.
    if (clusters < run.clusters) assembler.hole(saturating_mul(run.clusters - clusters, cluster));
  }
  if (over_budget) {
    return Error::limit("file names in the $MFT exceed " + std::to_string(NAME_TEXT_BUDGET) +
                        " bytes");
  }

  std::string prefix = volume_prefix(volume);
  if (!is_drive_text(volume)) {
    if (std::optional<platform::MountInfo> mount = platform::find_mount(std::string(volume))) {
      prefix = mount->mount_point;
    }
  }
  std::optional<std::vector<InventoryEntry>> paths =
      build_paths_bounded(records, prefix, PATH_SEPARATOR, INVENTORY_TEXT_BUDGET);
  if (!paths) {
    return Error::limit("paths of the $MFT exceed " + std::to_string(INVENTORY_TEXT_BUDGET) +
                        " bytes");
  }
  return std::move(*paths);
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
