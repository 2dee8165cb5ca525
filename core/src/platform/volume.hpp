// Raw volumes over POSIX calls: a block device or image file opened read-only and read at
// positions, where it is mounted (from /proc/self/mountinfo, following loop devices to
// their backing files), and whether the process runs with the rights a raw read needs.
// A VolumeFile owns its descriptor and closes it when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kavex/error.hpp"
#include "kavex/files.hpp"

namespace kavex::platform {

class VolumeFile {
 public:
  // Opens `path` read-only without following it into a terminal or blocking on it, and
  // accepts it only when the descriptor is a block device or a regular file. Error::Io
  // with the system's error; Error::Other, the path and NOT_A_VOLUME, when it is anything else.
  static Result<VolumeFile> open(const std::string& path);
  VolumeFile(VolumeFile&& other) noexcept = default;
  VolumeFile& operator=(VolumeFile&&) = delete;
  VolumeFile(const VolumeFile&) = delete;
  VolumeFile& operator=(const VolumeFile&) = delete;
  ~VolumeFile() = default;

  // Reads up to `out.size()` bytes at `offset`, retrying short reads; fewer only at the
  // end of the volume. Error::Io when a read fails or the offset is beyond what a file
  // position can hold.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The volume's length in bytes (the file's size, or the device's), or Error::Io.
  Result<std::uint64_t> size() const;

 private:
  explicit VolumeFile(files::UniqueFd fd) : fd_(std::move(fd)) {}
  files::UniqueFd fd_;
};

// The message of a path that opens but is neither a block device nor a regular file.
inline constexpr const char* NOT_A_VOLUME = "not a block device or an image file";

// Where a volume is mounted: the directory its root appears at, and the mount's type.
struct MountInfo {
  std::string mount_point;
  std::string fs_type;
  std::string root;    // the folder of the volume the mount shows ("/" for the whole)
  std::string source;  // what was mounted, as the mount table says (a device, an image)
};

// The first mount of the whole volume `path` names (a bind mount of a folder inside it does
// not count): a block device by its device number, an image file by a mount of the file
// itself or of a loop device backed by it at offset 0. None when it is not mounted or the
// path cannot be examined.
std::optional<MountInfo> find_mount(const std::string& path);

// The mount that shows `real_path` (a path with links resolved): the one with the longest
// mount point at or above it by whole names, the last mounted among equals. None when that
// mount is not of the volume `volume` names (a block device or an image file), or when the
// mount table cannot be read.
std::optional<MountInfo> mount_holding(const std::string& volume, const std::string& real_path);

// The mount that shows `real_path` (a path with links resolved), whatever it mounts: the
// longest mount point at or above it by whole names, the last mounted among equals. None
// when the mount table cannot be read.
std::optional<MountInfo> mount_showing(const std::string& real_path);

// The real path (links resolved) of the folder `path` names; none when it names no folder.
std::optional<std::string> real_folder(const std::string& path);

// True when the process runs with the effective user id 0.
bool is_elevated();

}  // namespace kavex::platform
