// Roots are examined when the walker is made: the ones that are not directories go
// straight into the queue of events, directory roots onto a list walked first to last.
// The walk then keeps one level per directory of the current path, each with its open
// directory, its listing read one entry per step, and the names of the subdirectories the
// listing found. A pull reads entries of the deepest level until one gives an event; once
// its listing has ended, the level's subdirectories are entered last found first, each
// opened relative to its parent's descriptor, and a level whose subdirectories are all
// done is closed. The events therefore come in the same order as if every directory were
// listed whole and its subdirectories pushed on one stack, while the walker holds only the
// open directories of one path (one descriptor per level, bounded by the depth limit) and
// the names of subdirectories still to enter. No path is resolved whole after the roots,
// so the length of a path never stops the walk.
//
// Cycles (a followed link to an ancestor, a directory named twice) are caught by identity:
// a directory is entered only when its (device, inode) pair is new. Symbolic links are the
// reparse points of this platform: skipped unless the options say to follow them, except
// a root, which is followed as the user named it. A directory on a kernel pseudo file
// system is not entered from another file system: proc and sysfs files block readers or
// never end.
#include "kavex/walk.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "kavex/bytes.hpp"

#include "platform/file.hpp"
#include "platform/file_meta.hpp"

namespace kavex::walk {
namespace {

using files::Links;

// Bytes from here up belong to multi-byte UTF-8 sequences.
constexpr unsigned char FIRST_NON_ASCII = 0x80;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < FIRST_NON_ASCII; });
}

// Splits a path into the components that skip matching compares: "/" for an absolute path,
// then every name between separators. Empty names (from doubled or trailing separators)
// and "." are left out, so "./data//tmp/" and "data/tmp" compare equal; ".." is kept.
template <class Out>
void split_components(std::string_view path, Out& out) {
  static constexpr char ROOT[] = {files::PATH_SEPARATOR, '\0'};
  if (!path.empty() && path.front() == files::PATH_SEPARATOR) out.emplace_back(ROOT);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(files::PATH_SEPARATOR, start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
}

std::string depth_reason(std::uint32_t max_depth) {
  return "maximum depth " + std::to_string(max_depth) + " reached";
}

std::string size_reason(std::uint64_t size) {
  return std::to_string(size) + " bytes is over the size limit";
}

// The path of `name` inside the folder `dir`.
std::string child_path(const std::string& dir, const std::string& name) {
  std::string child = dir;
  if (!child.empty() && child.back() != files::PATH_SEPARATOR) child += files::PATH_SEPARATOR;
  child += name;
  return child;
}

}  // namespace

struct OpenDirectory {
  platform::DirReader reader;
  std::uint64_t device = 0;
};

// A subdirectory a listing found, to be entered once the listing has ended.
struct FoundDirectory {
  std::string name;
  bool followed = false;  // reached through a symbolic link
};

struct Walker::Level {
  std::shared_ptr<OpenDirectory> dir;
  std::string path;
  std::uint32_t depth = 0;
  bool listed = false;                  // the listing has ended
  std::vector<FoundDirectory> subdirs;  // entered last first once listed
  std::vector<std::string> components;  // of path, split only when a skip list is given
};

Result<files::RegularFile> WalkEvent::open() const {
  const Links links = followed ? Links::Follow : Links::Read;
  if (!parent) return files::RegularFile::open(path, links);
  return files::RegularFile::open_at(parent->reader.fd(), name, links);
}

std::string extension_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return {};
  const std::string_view ext = file_name.substr(dot + 1);
  // Most extensions are ASCII, whose full lower-casing is the ASCII one.
  if (is_ascii(ext)) return ascii_lower(ext);
  std::optional<std::string> lowered = utf8_to_lower(ext);
  return lowered ? std::move(*lowered) : std::string();
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  Result<platform::FileMeta> meta = platform::file_meta(path, Links::Follow);
  if (!meta) return std::nullopt;
  return FileIdentity{meta->device, meta->inode};
}

Walker::Walker(std::vector<std::string> roots, WalkOptions options) : options_(std::move(options)) {
  for (const std::string& skip : options_.skip) {
    std::vector<std::string> parts;
    split_components(skip, parts);
    skip_components_.push_back(std::move(parts));
  }
  for (std::string& root : roots) {
    Result<platform::FileMeta> meta = platform::file_meta(root, Links::Read);
    if (!meta) {
      pending_.push_back(WalkEvent::unreadable(std::move(root), meta.error().message()));
      continue;
    }
    // A root is taken as the user named it: a link is followed to what it names. A link
    // that leads nowhere stays a file of its own size, and its open says why it fails.
    if (meta->symlink) {
      if (Result<platform::FileMeta> target = platform::file_meta(root, Links::Follow)) {
        meta = std::move(target);
      }
    }
    const std::optional<FileIdentity> identity = file_identity(root);
    if (!root_volume_ && identity) root_volume_ = identity->volume_serial;
    if (meta->directory) {
      if (identity) visited_.insert(*identity);
      root_dirs_.push_back(std::move(root));
    } else {
      pending_.push_back(WalkEvent::file(std::move(root), meta->size));
    }
  }
  std::reverse(root_dirs_.begin(), root_dirs_.end());
}

Walker::~Walker() = default;
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;

std::optional<WalkEvent> Walker::next() {
  // Every pass reads one entry of a listing, enters or refuses one directory, or closes
  // one level; a directory is entered only under an identity not seen before, so the
  // passes end with the tree.
  for (;;) {
    if (!pending_.empty()) {
      WalkEvent event = std::move(pending_.front());
      pending_.pop_front();
      return event;
    }
    if (levels_.empty()) {
      if (root_dirs_.empty()) return std::nullopt;
      std::string root = std::move(root_dirs_.back());
      root_dirs_.pop_back();
      enter_root(std::move(root));
      continue;
    }
    Level& level = levels_.back();
    if (!level.listed) {
      examine_entry(level);
    } else if (level.subdirs.empty()) {
      levels_.pop_back();
    } else {
      enter_subdirectory(level);
    }
  }
}

void Walker::skip_directory(SkippedDirectory skipped) {
  for (const SkippedDirectory& known : options_.skip_directories) {
    if (known.identity == skipped.identity) return;
  }
  options_.skip_directories.push_back(std::move(skipped));
}

void Walker::enter_root(std::string path) {
  Result<platform::DirReader> reader = platform::DirReader::open(path);
  if (!reader) {
    pending_.push_back(WalkEvent::unreadable(std::move(path), reader.error().message()));
    return;
  }
  Result<platform::FileMeta> meta = reader->self_meta();
  Level level;
  level.dir =
      std::make_shared<OpenDirectory>(OpenDirectory{std::move(*reader), meta ? meta->device : 0});
  level.path = std::move(path);
  if (!skip_components_.empty()) split_components(level.path, level.components);
  levels_.push_back(std::move(level));
}

void Walker::enter_subdirectory(Level& parent) {
  const FoundDirectory found = std::move(parent.subdirs.back());
  parent.subdirs.pop_back();
  std::string path = child_path(parent.path, found.name);
  const std::uint32_t depth = parent.depth + 1;
  if (depth > options_.max_depth) {
    pending_.push_back(WalkEvent::skipped(std::move(path), depth_reason(options_.max_depth)));
    return;
  }
  Result<platform::DirReader> reader = platform::DirReader::open_at(
      parent.dir->reader, found.name, found.followed ? Links::Follow : Links::Read);
  if (!reader) {
    pending_.push_back(WalkEvent::unreadable(std::move(path), reader.error().message()));
    return;
  }
  Result<platform::FileMeta> meta = reader->self_meta();
  const std::uint64_t device = meta ? meta->device : parent.dir->device;
  // Only a mount point changes the file system; the question is asked there alone.
  if (device != parent.dir->device && reader->on_kernel_pseudo_file_system()) {
    pending_.push_back(WalkEvent::skipped(std::move(path), std::string(REASON_PSEUDO_FS)));
    return;
  }
  Level level;
  level.dir = std::make_shared<OpenDirectory>(OpenDirectory{std::move(*reader), device});
  level.path = std::move(path);
  level.depth = depth;
  if (!skip_components_.empty()) {
    level.components = parent.components;
    level.components.push_back(found.name);
  }
  // May move the parent: it is not used after this.
  levels_.push_back(std::move(level));
}

bool Walker::skipped_by_list(const std::vector<std::string>& dir_components,
                             std::string_view name) const {
  const std::size_t child_size = dir_components.size() + 1;
  for (const std::vector<std::string>& skip : skip_components_) {
    if (skip.size() > child_size) continue;
    bool prefix = true;
    for (std::size_t i = 0; i < skip.size() && prefix; ++i) {
      const std::string_view part =
          i < dir_components.size() ? std::string_view(dir_components[i]) : name;
      prefix = skip[i] == part;
    }
    if (prefix) return true;
  }
  return false;
}

void Walker::examine_entry(Level& level) {
  platform::DirReader& reader = level.dir->reader;
  Result<std::optional<std::string>> entry = reader.next();
  // A failed read ends the listing, since a directory stream cannot be resumed past it.
  if (!entry) {
    level.listed = true;
    pending_.push_back(WalkEvent::unreadable(level.path, entry.error().message()));
    return;
  }
  if (!entry->has_value()) {
    level.listed = true;
    return;
  }
  std::string& name = **entry;
  std::string child = child_path(level.path, name);

  if (!skip_components_.empty() && skipped_by_list(level.components, name)) {
    pending_.push_back(WalkEvent::skipped(std::move(child), std::string(REASON_SKIP_LIST)));
    return;
  }
  Result<platform::FileMeta> meta = reader.meta(name, Links::Read);
  if (!meta) {
    pending_.push_back(WalkEvent::unreadable(std::move(child), meta.error().message()));
    return;
  }
  const bool followed = meta->symlink;
  if (meta->symlink) {
    if (!options_.follow_links) {
      pending_.push_back(WalkEvent::skipped(std::move(child), std::string(REASON_LINK)));
      return;
    }
    meta = reader.meta(name, Links::Follow);
    if (!meta) {
      pending_.push_back(WalkEvent::unreadable(
          std::move(child), std::string(DANGLING_LINK_PREFIX) + meta.error().message()));
      return;
    }
  }

  if (meta->directory) {
    // The metadata just read is the directory's own (the link was followed when there
    // was one), so it gives the identity without another call.
    const FileIdentity identity{meta->device, meta->inode};
    const auto left_out =
        std::find_if(options_.skip_directories.begin(), options_.skip_directories.end(),
                     [&identity](const SkippedDirectory& d) { return d.identity == identity; });
    if (left_out != options_.skip_directories.end()) {
      pending_.push_back(WalkEvent::skipped(std::move(child), left_out->reason));
    } else if (options_.one_filesystem && root_volume_ && identity.volume_serial != *root_volume_) {
      pending_.push_back(WalkEvent::skipped(std::move(child), std::string(REASON_OTHER_VOLUME)));
    } else if (!visited_.insert(identity).second) {
      pending_.push_back(WalkEvent::skipped(std::move(child), std::string(REASON_CYCLE)));
    } else {
      level.subdirs.push_back(FoundDirectory{std::move(name), followed});
    }
    return;
  }

  if (!options_.exclude_ext.empty() || options_.include_ext) {
    const std::string ext = extension_of(name);
    if (!options_.exclude_ext.empty() && options_.exclude_ext.contains(ext)) return;
    if (options_.include_ext && !ext.empty() && !options_.include_ext->contains(ext)) return;
  }
  if (!meta->regular) {
    pending_.push_back(WalkEvent::skipped(std::move(child), std::string(REASON_SPECIAL)));
    return;
  }
  if (meta->size > options_.max_size) {
    pending_.push_back(WalkEvent::skipped(std::move(child), size_reason(meta->size)));
    return;
  }
  ++files_;
  WalkEvent event = WalkEvent::file(std::move(child), meta->size);
  event.parent = level.dir;
  event.name = std::move(name);
  event.followed = followed;
  pending_.push_back(std::move(event));
}

}  // namespace kavex::walk
