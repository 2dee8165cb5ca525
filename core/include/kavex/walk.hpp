// Walker: turns the paths a user names into a stream of events, one at a time: a file to
// scan (with the size its metadata gave), a path left out by a filter or limit, or a path
// that could not be examined. It owns its options and a copy of every path; nothing is
// borrowed. No file is opened during the walk: only metadata is read, and a directory is
// open only while the one call that lists it runs. Paths are byte strings, never converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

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
// Prefix of the Unreadable reason of a link that cannot be followed.
inline constexpr std::string_view DANGLING_LINK_PREFIX = "dangling link: ";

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

  static WalkOptions defaults() { return {}; }
};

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

// The identity of what `path` names, following links; none when it cannot be read.
std::optional<FileIdentity> file_identity(const std::string& path);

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

  static WalkEvent file(std::string path, std::uint64_t size) {
    return {Kind::File, std::move(path), size, {}};
  }
  static WalkEvent unreadable(std::string path, std::string reason) {
    return {Kind::Unreadable, std::move(path), 0, std::move(reason)};
  }
  static WalkEvent skipped(std::string path, std::string reason) {
    return {Kind::Skipped, std::move(path), 0, std::move(reason)};
  }
  friend bool operator==(const WalkEvent&, const WalkEvent&) = default;
};

// Pull-driven walk over the roots. Events come in this order: first those of the roots
// that are not directories (and of roots that could not be examined), in root order; then
// the directories depth-first, all events of one listing before the next directory is
// listed. The walk never fails: every problem is an event, and the walk goes on.
class Walker {
 public:
  // Examines every root now; no filter applies to roots, and a root that is a symbolic
  // link is handed out as a file with the link's own size.
  Walker(std::vector<std::string> roots, WalkOptions options);

  // The next event; none once the walk is over, and for every call after that.
  std::optional<WalkEvent> next();

  // The number of File events produced from directory listings (file roots not counted).
  std::uint64_t files() const { return files_; }
  // The file system of the first root whose identity could be read.
  std::optional<std::uint64_t> root_volume() const { return root_volume_; }
  const WalkOptions& options() const { return options_; }

 private:
  void list_directory(const std::string& dir, std::uint32_t depth);
  bool skipped_by_list(const std::vector<std::string_view>& dir_components,
                       std::string_view name) const;

  std::optional<std::uint64_t> root_volume_;
  std::vector<std::pair<std::string, std::uint32_t>> stack_;  // last listed next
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
