// The access-tier probe, the directory-walk inventory and the comparison of two
// inventories. The probe only opens and closes; the walk inventory is the file-tree
// walker's file events, so both sides of a comparison see the same tree rules.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/mft.hpp"
#include "kavex/walk.hpp"

#include "mft/detail.hpp"
#include "platform/volume.hpp"

namespace kavex::mft {
namespace {

constexpr std::string_view NTFS = "NTFS";
constexpr std::string_view UNKNOWN = "unknown";
// Mount types whose driver reads NTFS: the kernel's, and the FUSE block-device type that
// ntfs-3g mounts a device with.
constexpr std::string_view NTFS_MOUNT_TYPES[] = {"ntfs", "ntfs3", "fuseblk", "fuse.ntfs-3g",
                                                 "fuse.lowntfs-3g"};
// Mount types that say only that a FUSE program serves the files: the volume's own boot
// sector tells what it holds.
constexpr std::string_view FUSE_MOUNT_TYPES[] = {"fuse", "fuseblk"};

bool is_one_of(std::string_view text, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// True when the volume opens and its first bytes are an NTFS boot sector.
std::optional<bool> boot_sector_says_ntfs(std::string_view volume) {
  Result<Volume> vol = open_volume(volume);
  if (!vol) return std::nullopt;
  Result<Bytes> boot = read_volume(*vol, 0, BOOT_SECTOR_SIZE, BOOT_SECTOR_SIZE);
  if (!boot) return std::nullopt;
  const std::optional<ByteView> oem = subspan(*boot, layout::BOOT_OEM, layout::OEM_ID.size());
  return oem && as_text(*oem) == layout::OEM_ID;
}

bool sort_entries(const InventoryEntry& a, const InventoryEntry& b) {
  return a.path != b.path ? a.path < b.path : a.size < b.size;
}

}  // namespace

std::string_view to_string(Tier tier) {
  switch (tier) {
    case Tier::RawMft:
      return "raw $MFT";
    case Tier::ShadowCopy:
      return "shadow copy";
    case Tier::DirectoryWalk:
      return "directory walk";
  }
  return "directory walk";
}

namespace {

// The file system a mount holds: NTFS for the NTFS drivers; for a FUSE mount, whatever
// the boot sector of its source says when that can be read, since FUSE serves any file
// system (the device type of ntfs-3g counts as NTFS when it cannot).
std::string filesystem_of(const platform::MountInfo& mount, std::string_view source) {
  if (is_one_of(mount.fs_type, FUSE_MOUNT_TYPES)) {
    const std::optional<bool> ntfs = boot_sector_says_ntfs(source);
    if (ntfs) return *ntfs ? std::string(NTFS) : mount.fs_type;
  }
  if (is_one_of(mount.fs_type, NTFS_MOUNT_TYPES)) return std::string(NTFS);
  return mount.fs_type;
}

// What to say of a folder given as the volume: where it lies, and what to give instead.
// The folder can be walked; only a device or an image file has a table to read.
TierReport folder_report(std::string_view folder, const std::string& real) {
  TierReport report;
  report.tier = Tier::DirectoryWalk;
  report.filesystem = std::string(UNKNOWN);
  const std::string what = std::string(folder) + " is a folder, not a volume";
  constexpr std::string_view walked = ". The folder itself can be walked and scanned.";
  const std::optional<platform::MountInfo> mount = platform::mount_showing(real);
  if (!mount) {
    report.reason = what + "; give an NTFS block device or image file" + std::string(walked);
    return report;
  }
  report.filesystem = filesystem_of(*mount, mount->source);
  const std::string where = real == mount->mount_point
                                ? "the mount point of " + mount->source
                                : "on " + mount->source + ", mounted at " + mount->mount_point;
  if (report.filesystem == NTFS) {
    report.reason = what + ": it is " + where + ", an NTFS volume; give " + mount->source +
                    " to read its $MFT" + std::string(walked);
  } else {
    report.reason = what + ": it is " + where + " (" + report.filesystem +
                    "), which the raw $MFT reader does not read; give an NTFS block device or "
                    "image file" +
                    std::string(walked);
  }
  return report;
}

}  // namespace

std::string filesystem_name(std::string_view volume) {
  // A drive text names no file here; the working folder is not looked at.
  if (detail::is_drive_text(volume)) return std::string(UNKNOWN);
  const std::optional<platform::MountInfo> mount = platform::find_mount(std::string(volume));
  if (mount) return filesystem_of(*mount, volume);
  return boot_sector_says_ntfs(volume).value_or(false) ? std::string(NTFS) : std::string(UNKNOWN);
}

// What follows a refused raw read here: there are no shadow copies to fall back on.
constexpr std::string_view NO_SHADOW_COPY_TEXT =
    "; this system has no shadow copies, so folders are walked";

// The raw reader needs only to read the device or image file: root can, and so can its
// owner or a member of its group (disk, for most devices). So the tier follows from opening
// the volume for reading, never from the rights of the process alone.
TierReport tier(std::string_view volume) {
  const bool elevated = platform::is_elevated();
  // A volume that is not there has neither a table nor a shadow copy to read: say what is
  // true whatever the rights.
  if (detail::is_drive_text(volume)) {
    TierReport report;
    report.elevated = elevated;
    report.filesystem = std::string(UNKNOWN);
    report.reason = "drive letter " + std::string(volume) + " " + std::string(err_drive_text) +
                    "; folders can still be walked and scanned";
    return report;
  }
  if (const std::optional<std::string> real = platform::real_folder(std::string(volume))) {
    TierReport report = folder_report(volume, *real);
    report.elevated = elevated;
    return report;
  }
  TierReport report;
  report.elevated = elevated;
  report.filesystem = filesystem_name(volume);
  report.tier = Tier::DirectoryWalk;
  if (Result<Volume> vol = open_volume(volume); !vol) {
    report.reason = vol.error().kind() == Error::Kind::Io
                        ? "the volume cannot be opened for reading (" + vol.error().to_string() +
                              "); the raw $MFT reader needs read access to the device or image file"
                        : vol.error().to_string() +
                              "; the raw $MFT reader reads a block device or an "
                              "image file";
    report.reason += ". Folders can still be walked and scanned.";
    return report;
  }
  if (ascii_lower(report.filesystem) == "ntfs") {
    report.tier = Tier::RawMft;
    report.reason =
        "the volume can be opened for reading and holds NTFS; reading the $MFT "
        "directly";
    return report;
  }
  // This system keeps no shadow copies, so a volume the raw reader cannot read is walked.
  report.reason = "volume is " + report.filesystem +
                  ", not NTFS; the raw $MFT reader does not apply" +
                  std::string(NO_SHADOW_COPY_TEXT);
  return report;
}

namespace {

// Paths the walk did not list, of one kind: how many, and the first of them.
struct Unlisted {
  std::uint64_t count = 0;
  std::string first;
  void add(const std::string& path) {
    if (count++ == 0) first = path;
  }
};

// A note for paths the walk left out, naming the first.
void note_unlisted(const Unlisted& u, std::string_view what, std::vector<std::string>& notes) {
  if (u.count == 0) return;
  notes.push_back(std::to_string(u.count) + " " + std::string(what) + ", the first " + u.first +
                  "; the files below them are not compared");
}

}  // namespace

WalkInventory walk_tree(const std::string& directory) {
  WalkInventory out;
  walk::WalkOptions options = walk::WalkOptions::defaults();
  // The raw side has no depth limit; the walker's cycle guard bounds this one.
  options.max_depth = std::numeric_limits<std::uint32_t>::max();
  // Another file system mounted below the folder hides the volume's files there and shows
  // its own: neither is the volume's, so the walk stops at its mount point.
  options.one_filesystem = true;
  walk::Walker walker({directory}, options);
  Unlisted unreadable;
  Unlisted skipped;
  while (std::optional<walk::WalkEvent> event = walker.next()) {
    if (event->kind == walk::WalkEvent::Kind::File) {
      out.entries.push_back(InventoryEntry{std::move(event->path), event->size});
    } else if (event->kind == walk::WalkEvent::Kind::Unreadable) {
      unreadable.add(event->path + " (" + event->reason + ")");
    } else if (event->reason == walk::REASON_OTHER_VOLUME ||
               event->reason == walk::REASON_PSEUDO_FS) {
      out.mount_points.push_back(std::move(event->path));
    } else if (event->reason != walk::REASON_LINK && event->reason != walk::REASON_SPECIAL) {
      // Links and devices are entries the raw side lists as files: a difference line says
      // so. Anything else skipped is a folder whose files were not looked at.
      skipped.add(event->path + " (" + event->reason + ")");
    }
  }
  note_unlisted(unreadable, "paths cannot be read through the walk", out.notes);
  note_unlisted(skipped, "folders are not entered by the walk", out.notes);
  std::sort(out.mount_points.begin(), out.mount_points.end());
  for (const std::string& at : out.mount_points) {
    out.notes.push_back("the walk stops at " + at +
                        ", where another file system is mounted; the files below it are "
                        "compared on neither side");
  }
  std::sort(out.entries.begin(), out.entries.end(), sort_entries);
  return out;
}

std::vector<InventoryEntry> walk_inventory(const std::string& directory,
                                           std::vector<std::string>& notes) {
  WalkInventory walked = walk_tree(directory);
  notes.insert(notes.end(), walked.notes.begin(), walked.notes.end());
  return std::move(walked.entries);
}

std::vector<InventoryEntry> walk_inventory(const std::string& directory) {
  std::vector<std::string> notes;
  return walk_inventory(directory, notes);
}

std::vector<std::string> diff(const std::vector<InventoryEntry>& raw,
                              const std::vector<InventoryEntry>& walk) {
  std::map<std::string_view, std::uint64_t> raw_sizes;
  std::map<std::string_view, std::uint64_t> walk_sizes;
  for (const InventoryEntry& e : raw) raw_sizes[e.path] = e.size;
  for (const InventoryEntry& e : walk) walk_sizes[e.path] = e.size;
  std::vector<std::string> lines;
  for (const auto& [path, size] : walk_sizes) {
    const auto it = raw_sizes.find(path);
    if (it == raw_sizes.end()) {
      lines.push_back("MISSING from raw $MFT: " + std::string(path) + " (" + std::to_string(size) +
                      " bytes)");
    } else if (it->second != size) {
      lines.push_back("SIZE MISMATCH " + std::string(path) + ": raw=" + std::to_string(it->second) +
                      " walk=" + std::to_string(size));
    }
  }
  for (const auto& [path, size] : raw_sizes) {
    if (walk_sizes.find(path) == walk_sizes.end()) {
      lines.push_back("only in raw $MFT (may be locked/hidden, not necessarily an error): " +
                      std::string(path));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

namespace {

constexpr std::string_view MISSING = "MISSING from raw $MFT: ";
constexpr std::string_view ONLY_IN_RAW =
    "only in raw $MFT (may be locked/hidden, not necessarily an error): ";

std::string missing_line(std::string_view path, std::uint64_t size) {
  return std::string(MISSING) + std::string(path) + " (" + std::to_string(size) + " bytes)";
}

std::string mismatch_line(std::string_view path, std::uint64_t raw, std::uint64_t walk) {
  return "SIZE MISMATCH " + std::string(path) + ": raw=" + std::to_string(raw) +
         " walk=" + std::to_string(walk);
}

// The path a mount shows for a file of the volume (`rel`, below the volume's root), when
// the mount shows it; none when it lies outside the mount's folder.
std::optional<std::string> shown_at(std::string_view rel, const DiffPlace& place, char sep) {
  std::string_view rest = rel;
  if (!place.root.empty()) {
    if (!path_is_under(rel, place.root, sep) || rel.size() == place.root.size()) {
      return std::nullopt;
    }
    rest.remove_prefix(place.root.size() + (place.root.back() == sep ? 0 : 1));
  }
  std::string out = place.at;
  if (out.empty() || out.back() != sep) out += sep;
  out += rest;
  return out;
}

// The merge of the raw paths, met in path order, with the walk's sorted paths.
class Merge {
 public:
  Merge(const std::vector<InventoryEntry>& walk, std::size_t keep) : walk_(walk), keep_(keep) {}

  // One raw path; a path met again replaces the one before (the last occurrence counts).
  void raw(std::string path, std::uint64_t size) {
    if (pending_ && pending_->path != path) flush();
    pending_ = InventoryEntry{std::move(path), size};
    ++raw_files_;
  }

  DiffSummary finish() {
    if (pending_) flush();
    for (; next_ < walk_.size(); ++next_) {
      missing_.push_back(missing_line(walk_[next_].path, walk_[next_].size));
    }
    std::sort(missing_.begin(), missing_.end());
    std::sort(mismatched_.begin(), mismatched_.end());
    DiffSummary out;
    out.raw_files = raw_files_;
    out.differences = missing_.size() + mismatched_.size() + only_in_raw_;
    for (std::vector<std::string>* lines : {&missing_, &mismatched_, &only_lines_}) {
      for (std::string& line : *lines) {
        if (out.lines.size() < keep_) out.lines.push_back(std::move(line));
      }
    }
    return out;
  }

 private:
  void flush() {
    const InventoryEntry e = std::move(*pending_);
    pending_.reset();
    while (next_ < walk_.size() && walk_[next_].path < e.path) {
      missing_.push_back(missing_line(walk_[next_].path, walk_[next_].size));
      ++next_;
    }
    if (next_ < walk_.size() && walk_[next_].path == e.path) {
      if (walk_[next_].size != e.size) {
        mismatched_.push_back(mismatch_line(e.path, e.size, walk_[next_].size));
      }
      ++next_;
      return;
    }
    // "only in raw" lines sort as their paths do, so the first kept are the first in order.
    if (only_lines_.size() < keep_) only_lines_.push_back(std::string(ONLY_IN_RAW) + e.path);
    ++only_in_raw_;
  }

  const std::vector<InventoryEntry>& walk_;
  std::size_t keep_;
  std::size_t next_ = 0;
  std::optional<InventoryEntry> pending_;
  std::uint64_t raw_files_ = 0;
  std::uint64_t only_in_raw_ = 0;
  std::vector<std::string> missing_;
  std::vector<std::string> mismatched_;
  std::vector<std::string> only_lines_;
};

}  // namespace

Result<DiffPlace> diff_place(std::string_view volume, const std::string& dir, char separator) {
  // The volume is refused here as the reading would refuse it, before anything is read.
  KAVEX_TRY(open_volume(volume));
  const std::string name(volume);
  const std::optional<platform::MountInfo> mount = platform::mount_holding(name, dir);
  if (!mount) {
    // No file of the volume can be below the folder: a comparison would call every file
    // there missing from it.
    std::string text = "--against " + dir + " is not on " + name;
    const std::optional<platform::MountInfo> own = platform::find_mount(name);
    text += own ? " (mounted at " + own->mount_point + ")"
                : ", which is not mounted, so no folder shows its files";
    if (const std::optional<platform::MountInfo> shown = platform::mount_showing(dir)) {
      text += "; the folder lies on " + shown->source + ", mounted at " + shown->mount_point;
    }
    return Error::other(text);
  }
  DiffPlace place{std::string(), mount->mount_point, dir, {}};
  // The mount's folder as the listing spells it: names below the root, no leading "/".
  std::string_view root = mount->root;
  while (!root.empty() && root.front() == separator) root.remove_prefix(1);
  place.root = std::string(root);
  return place;
}

DiffSummary diff_listing(const Listing& raw, const DiffPlace& place,
                         const std::vector<InventoryEntry>& walk, std::size_t keep) {
  Merge merge(walk, keep);
  const char sep = raw.separator();
  raw.for_each([&](std::string_view rel, std::uint64_t size) {
    std::optional<std::string> path = shown_at(rel, place, sep);
    if (!path || !path_is_under(*path, place.dir, sep)) return;
    // Below a mount point the walk did not enter, the volume's files are hidden.
    for (const std::string& skip : place.skip) {
      if (path_is_under(*path, skip, sep)) return;
    }
    merge.raw(std::move(*path), size);
  });
  return merge.finish();
}

}  // namespace kavex::mft
