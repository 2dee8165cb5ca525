// The access-tier probe, the directory-walk inventory and the comparison of two
// inventories. The probe only opens and closes; the walk inventory is the file-tree
// walker's file events, so both sides of a comparison see the same tree rules.
#include <algorithm>
#include <cstdint>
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

std::string filesystem_name(std::string_view volume) {
  // A drive text names no file here; the working folder is not looked at.
  if (detail::is_drive_text(volume)) return std::string(UNKNOWN);
  const std::optional<platform::MountInfo> mount = platform::find_mount(std::string(volume));
  if (mount) {
    if (is_one_of(mount->fs_type, FUSE_MOUNT_TYPES)) {
      // A FUSE mount may serve any file system; the boot sector decides when it can be
      // read, and the device type of ntfs-3g counts as NTFS when it cannot.
      const std::optional<bool> ntfs = boot_sector_says_ntfs(volume);
      if (ntfs) return *ntfs ? std::string(NTFS) : mount->fs_type;
    }
    if (is_one_of(mount->fs_type, NTFS_MOUNT_TYPES)) return std::string(NTFS);
    return mount->fs_type;
  }
  return boot_sector_says_ntfs(volume).value_or(false) ? std::string(NTFS) : std::string(UNKNOWN);
}

TierReport tier(std::string_view volume) {
  TierReport report;
  report.elevated = platform::is_elevated();
  report.filesystem = filesystem_name(volume);
  if (!report.elevated) {
    report.tier = Tier::DirectoryWalk;
    report.reason =
        "not running elevated; raw volume access and shadow copies both require administrator "
        "rights. Files you can read will still be scanned.";
    return report;
  }
  if (ascii_lower(report.filesystem) == "ntfs") {
    Result<Volume> vol = open_volume(volume);
    if (vol) {
      report.tier = Tier::RawMft;
      report.reason = "elevated on an NTFS volume; reading the $MFT directly";
    } else {
      report.tier = Tier::ShadowCopy;
      report.reason =
          "raw volume open failed (" + vol.error().to_string() + "); falling back to a shadow copy";
    }
    return report;
  }
  report.tier = Tier::ShadowCopy;
  report.reason =
      "volume is " + report.filesystem + ", not NTFS; the raw $MFT reader does not apply";
  return report;
}

std::vector<InventoryEntry> walk_inventory(const std::string& directory) {
  std::vector<InventoryEntry> out;
  walk::Walker walker({directory}, walk::WalkOptions::defaults());
  while (std::optional<walk::WalkEvent> event = walker.next()) {
    if (event->kind != walk::WalkEvent::Kind::File) continue;
    out.push_back(InventoryEntry{utf8_lossy(event->path), event->size});
  }
  std::sort(out.begin(), out.end(), sort_entries);
  return out;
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

}  // namespace kavex::mft
