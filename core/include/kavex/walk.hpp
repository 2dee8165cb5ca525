// Walker: turns the paths a user names into a stream of events, one at a time: a file to
// scan (with the size its metadata gave), a path left out by a filter or limit, or a path
// that could not be examined. It owns its options and a copy of every path; nothing is
// borrowed. No file is opened during the walk: only metadata is read. Directories are
// opened relative to their parent's open descriptor, one per level of the current path,
// so no path is ever resolved whole and depth is bounded only by the depth limit; a file
// event shares its directory, and opening it relative to that directory reaches the very
// entry the walker examined. Paths are byte strings, never converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kavex/error.hpp"
#include "kavex/files.hpp"

namespace kavex::walk {

// Directories deeper than this below a root are not listed, unless the options say otherwise.
inline constexpr std::uint32_t DEFAULT_MAX_DEPTH = 64;
// The size limit that lets every file through.
inline constexpr std::uint64_t NO_SIZE_LIMIT = std::numeric_limits<std::uint64_t>::max();

// Reasons of Skipped events whose text is fixed. The depth and size reasons carry a number
// and are built by the walker.
inline constexpr std::string_view REASON_SKIP_LIST = "excluded by --skip";
inline constexpr std::string_view REASON_LINK =
    "reparse point or symlink (use --follow-links to traverse)";
inline constexpr std::string_view REASON_OTHER_VOLUME = "on a different filesystem";
inline constexpr std::string_view REASON_CYCLE = "already visited (directory cycle)";
// A device, pipe or socket met inside a directory: reading one could block forever or
// never end, so it is not handed out as a file.
inline constexpr std::string_view REASON_SPECIAL = "not a regular file";
// A directory on an in-memory kernel file system (proc, sysfs, cgroup, debugfs...) reached
// from another file system: its files describe the running system, and reading some of them
// blocks or never ends. Such a directory is walked only when named as a root.
inline constexpr std::string_view REASON_PSEUDO_FS = "kernel pseudo file system";
// Prefix of the Unreadable reason of a link that cannot be followed.
inline constexpr std::string_view DANGLING_LINK_PREFIX = "dangling link: ";

// What makes a file or directory itself, whatever path names it: the file system it lives
// on and its number there.
struct FileIdentity {
  std::uint64_t volume_serial = 0;
  std::uint64_t file_index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const {
    return std::hash<std::uint64_t>()(id.file_index * 0x9E3779B97F4A7C15ULL ^ id.volume_serial);
  }
};

// A directory the walk passes over whatever path reaches it, and the reason its Skipped
// event gives.
struct SkippedDirectory {
  FileIdentity identity;
  std::string reason;
};

// The user's filters. The extension sets hold lower-case texts, compared byte for byte
// with the lower-cased extension of each file found in a directory.
struct WalkOptions {
  std::vector<std::string> skip;      // entries at or below these paths are left out
  std::set<std::string> exclude_ext;  // files with these extensions are left out
  // When present, only files with these extensions, or with none, pass.
  std::optional<std::set<std::string>> include_ext;
  std::uint64_t max_size = NO_SIZE_LIMIT;       // larger files are skipped
  std::uint32_t max_depth = DEFAULT_MAX_DEPTH;  // deeper directories are not listed
  bool follow_links = false;                    // follow symbolic links met inside directories
  bool one_filesystem = false;  // do not descend into directories on another file system
  // Directories met in a listing that are left out by identity (a store the caller writes
  // to inside the tree, for one), with all they hold.
  std::vector<SkippedDirectory> skip_directories;

  static WalkOptions defaults() { return {}; }
};

// The identity of what `path` names, following links; none when it cannot be read.
std::optional<FileIdentity> file_identity(const std::string& path);

// A directory the walk holds open; file events share it with the walker.
struct OpenDirectory;

struct WalkEvent {
  enum class Kind : std::uint8_t {
    File = 0,        // a file to scan; `size` is what its metadata said before any read
    Unreadable = 1,  // a root, entry or directory that could not be examined or listed
    Skipped = 2,     // a path left out by a filter or limit
  };

  Kind kind = Kind::File;
  std::string path;
  std::uint64_t size = 0;  // File only
  std::string reason;      // Unreadable and Skipped only
  // File events found in a directory: the open directory and the entry's name in it; none
  // for a root, which is opened by its path.
  std::shared_ptr<const OpenDirectory> parent;
  std::string name;
  bool followed = false;  // the walker followed a symbolic link to reach the file

  static WalkEvent file(std::string path, std::uint64_t size) {
    return {Kind::File, std::move(path), size, {}, {}, {}, true};
  }
  static WalkEvent unreadable(std::string path, std::string reason) {
    return {Kind::Unreadable, std::move(path), 0, std::move(reason), {}, {}, false};
  }
  static WalkEvent skipped(std::string path, std::string reason) {
    return {Kind::Skipped, std::move(path), 0, std::move(reason), {}, {}, false};
  }

  // Opens a File event's file for reading, as the regular file the walker decided about:
  // relative to its open directory, without following a link unless the walker followed
  // one. Error::Io when it is gone, is no longer a regular file, or became a link.
  Result<files::RegularFile> open() const;
};

// Pull-driven walk over the roots. Events come in this order: first those of the roots
// that are not directories (and of roots that could not be examined), in root order; then
// the directories depth-first, all events of one listing before the next directory is
// listed. The walk never fails: every problem is an event, and the walk goes on.
class Walker {
 public:
  // Examines every root now; no filter applies to roots. A root that is a symbolic link is
  // followed: a link to a directory is walked, a link to a file is handed out with the
  // target's size (a link that leads nowhere with its own).
  Walker(std::vector<std::string> roots, WalkOptions options);
  ~Walker();
  Walker(Walker&&) noexcept;
  Walker& operator=(Walker&&) noexcept;

  // The next event; none once the walk is over, and for every call after that.
  std::optional<WalkEvent> next();

  // Leaves out the directory `skipped` from now on, wherever a listing meets it: a folder
  // the caller made during the walk, such as a store it writes to. A directory already
  // left out is not added again.
  void skip_directory(SkippedDirectory skipped);

  // The number of File events produced from directory listings (file roots not counted).
  std::uint64_t files() const { return files_; }
  const WalkOptions& options() const { return options_; }

 private:
  struct Level;
  // Opens the next directory to list and pushes its level, or queues why it is not.
  void enter_root(std::string path);
  void enter_subdirectory(Level& parent);
  // Examines the next entry of the deepest level's listing.
  void examine_entry(Level& level);
  bool skipped_by_list(const std::vector<std::string>& dir_components, std::string_view name) const;

  std::optional<std::uint64_t> root_volume_;
  std::vector<std::string> root_dirs_;  // directory roots still to walk; the last is next
  std::vector<Level> levels_;           // the directories of the current path, the root first
  std::deque<WalkEvent> pending_;
  WalkOptions options_;
  std::unordered_set<FileIdentity, FileIdentityHash> visited_;
  std::uint64_t files_ = 0;
  // The components of each skip path, split once.
  std::vector<std::vector<std::string>> skip_components_;
};

// The lower-cased extension the filters compare: the name's text after its last ".", when
// that "." is not the name's first character; empty when there is none, when the name ends
// in ".", or when the extension is not valid UTF-8.
std::string extension_of(std::string_view file_name);

}  // namespace kavex::walk
