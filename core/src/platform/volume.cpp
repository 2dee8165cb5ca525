#include "platform/volume.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "platform/file.hpp"

namespace kavex::platform {
namespace {

constexpr const char* MOUNTINFO = "/proc/self/mountinfo";
constexpr const char* SYS_BLOCK = "/sys/block";
// Directory entries of /sys/block examined at most when looking for loop devices.
constexpr std::size_t MAX_BLOCK_DEVICES = 4096;
// Lines of the mount table examined at most.
constexpr std::size_t MAX_MOUNT_LINES = 1 << 20;

// The text of a mount-table field with its octal escapes (\040 for a space, \011, \012,
// \134) undone.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1];
      const char b = field[i + 2];
      const char c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) out.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The canonical path of `path`, or none.
std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The first line of a small text file, without its line feed.
std::optional<std::string> read_line(const std::string& path) {
  Result<Bytes> bytes = files::read_file(path);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  const std::size_t nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return text;
}

// "major:minor" of a device number, as the mount table writes it.
std::string device_text(dev_t dev) {
  return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

// The devices ("major:minor") of the loop devices backed by `file` from its first byte.
std::vector<std::string> loop_devices_of(const std::string& file) {
  std::vector<std::string> out;
  Result<DirReader> dir = DirReader::open(SYS_BLOCK);
  if (!dir) return out;
  // A failed listing ends it like its end does: the devices found so far are the answer.
  for (std::size_t seen = 0; seen < MAX_BLOCK_DEVICES; ++seen) {
    Result<std::optional<std::string>> next = dir->next();
    if (!next || !next->has_value()) break;
    const std::string& name = **next;
    if (name.rfind("loop", 0) != 0) continue;
    const std::string base = std::string(SYS_BLOCK) + "/" + name;
    const std::optional<std::string> backing = read_line(base + "/loop/backing_file");
    if (!backing || backing->empty()) continue;
    const std::optional<std::string> offset = read_line(base + "/loop/offset");
    if (offset && *offset != "0") continue;
    const std::optional<std::string> backing_canonical = canonical(*backing);
    if (*backing != file && (!backing_canonical || *backing_canonical != file)) continue;
    if (std::optional<std::string> dev = read_line(base + "/dev")) out.push_back(*dev);
  }
  return out;
}

}  // namespace

Result<VolumeFile> VolumeFile::open(const std::string& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Error::io_errno(errno);
  VolumeFile file(std::move(fd));
  struct stat st {};
  if (::fstat(file.fd_.get(), &st) != 0) return Error::io_errno(errno);
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
    return Error::other(path + ": " + NOT_A_VOLUME);
  }
  return file;
}

Result<std::size_t> VolumeFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > max_offset || out.size() > max_offset - offset) return Error::io_errno(EINVAL);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n =
        ::pread(fd_.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_errno(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::uint64_t> VolumeFile::size() const {
  const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  if (end < 0) return Error::io_errno(errno);
  return static_cast<std::uint64_t>(end);
}

namespace {

// One line of the mount table.
struct MountLine {
  std::string device;  // "major:minor"
  std::string root;    // the folder of the file system the mount shows
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// The lines of the mount table, in its order; none when it cannot be read.
std::optional<std::vector<MountLine>> mount_lines() {
  Result<Bytes> table = files::read_file(MOUNTINFO);
  if (!table) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(table->data()), table->size());
  std::vector<MountLine> out;
  std::size_t start = 0;
  for (std::size_t lines = 0; start < text.size() && lines < MAX_MOUNT_LINES; ++lines) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> f = split_spaces(text.substr(start, end - start));
    start = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source options
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 6 || dash + 2 >= f.size()) continue;
    out.push_back(MountLine{std::string(f[2]), unescape(f[3]), unescape(f[4]),
                            unescape(f[dash + 1]), unescape(f[dash + 2])});
  }
  return out;
}

// What identifies the volume `path` names in the mount table: its devices and its real
// path. None when it is neither a block device nor a regular file.
struct VolumeKey {
  std::vector<std::string> devices;
  std::optional<std::string> resolved;
};

std::optional<VolumeKey> volume_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  VolumeKey key;
  key.resolved = canonical(path);
  if (S_ISBLK(st.st_mode)) {
    key.devices.push_back(device_text(st.st_rdev));
  } else if (S_ISREG(st.st_mode) && key.resolved) {
    key.devices = loop_devices_of(*key.resolved);
  } else {
    return std::nullopt;
  }
  return key;
}

bool shows_volume(const MountLine& line, const VolumeKey& key) {
  for (const std::string& dev : key.devices) {
    if (line.device == dev) return true;
  }
  if (!key.resolved || line.source.empty() || line.source.front() != '/') return false;
  const std::optional<std::string> source = canonical(line.source);
  return line.source == *key.resolved || (source && *source == *key.resolved);
}

// True when `path` is `dir` or lies below it, by whole names.
bool is_within(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// The mount that shows `real_path`: the longest mount point above it; of equal ones the
// last mounted, which covers the others. None when no mount point is above it.
const MountLine* holder_of(const std::vector<MountLine>& lines, const std::string& real_path) {
  const MountLine* holder = nullptr;
  for (const MountLine& line : lines) {
    if (!is_within(real_path, line.mount_point)) continue;
    if (holder == nullptr || line.mount_point.size() >= holder->mount_point.size()) holder = &line;
  }
  return holder;
}

MountInfo info_of(const MountLine& line) {
  return MountInfo{line.mount_point, line.fs_type, line.root, line.source};
}

}  // namespace

std::optional<MountInfo> find_mount(const std::string& path) {
  const std::optional<VolumeKey> key = volume_key(path);
  if (!key) return std::nullopt;
  const std::optional<std::vector<MountLine>> lines = mount_lines();
  if (!lines) return std::nullopt;
  for (const MountLine& line : *lines) {
    if (line.root != "/") continue;  // a folder of the volume, not its root
    if (shows_volume(line, *key)) return info_of(line);
  }
  return std::nullopt;
}

std::optional<MountInfo> mount_holding(const std::string& volume, const std::string& real_path) {
  const std::optional<VolumeKey> key = volume_key(volume);
  const std::optional<std::vector<MountLine>> lines = mount_lines();
  if (!key || !lines) return std::nullopt;
  const MountLine* holder = holder_of(*lines, real_path);
  if (holder == nullptr || !shows_volume(*holder, *key)) return std::nullopt;
  return info_of(*holder);
}

std::optional<MountInfo> mount_showing(const std::string& real_path) {
  const std::optional<std::vector<MountLine>> lines = mount_lines();
  if (!lines) return std::nullopt;
  const MountLine* holder = holder_of(*lines, real_path);
  if (holder == nullptr) return std::nullopt;
  return info_of(*holder);
}

std::optional<std::string> real_folder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return canonical(path);
}

bool is_elevated() { return ::geteuid() == 0; }

}  // namespace kavex::platform
