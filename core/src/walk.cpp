// The walker keeps a stack of directories still to list and a queue of events not yet
// handed out. Roots are examined when the walker is made: the ones that are not
// directories go straight into the queue, directory roots onto the stack (reversed at the
// end, so the first is listed first). Each pull that finds the queue empty pops one
// directory, lists it whole, turns every entry into at most one event or one stack push,
// and then hands those events out one by one. So the walker holds one listing's events,
// the unlisted directories and the identities of the directories taken for listing; it
// keeps no directory open between pulls.
//
// Cycles (a followed link to an ancestor, a directory named twice) are caught by identity:
// a directory is pushed only when its (device, inode) pair is new. Symbolic links are the
// reparse points of this platform: skipped unless the options say to follow them.
#include "kavex/walk.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "kavex/bytes.hpp"

#include "platform/file_meta.hpp"

namespace kavex::walk {
namespace {

using platform::Links;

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
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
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

}  // namespace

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
    const std::optional<FileIdentity> identity = file_identity(root);
    if (!root_volume_ && identity) root_volume_ = identity->volume_serial;
    // Read without following, a link is never a directory: a link root is a file here.
    if (meta->directory) {
      if (identity) visited_.insert(*identity);
      stack_.emplace_back(std::move(root), 0);
    } else {
      pending_.push_back(WalkEvent::file(std::move(root), meta->size));
    }
  }
  std::reverse(stack_.begin(), stack_.end());
}

std::optional<WalkEvent> Walker::next() {
  // Every pass pops one directory; a directory is pushed only under an identity not seen
  // before, so the passes end with the tree.
  for (;;) {
    if (!pending_.empty()) {
      WalkEvent event = std::move(pending_.front());
      pending_.pop_front();
      return event;
    }
    if (stack_.empty()) return std::nullopt;
    auto [dir, depth] = std::move(stack_.back());
    stack_.pop_back();
    if (depth > options_.max_depth) {
      pending_.push_back(WalkEvent::skipped(std::move(dir), depth_reason(options_.max_depth)));
      continue;
    }
    list_directory(dir, depth);
  }
}

bool Walker::skipped_by_list(const std::vector<std::string_view>& dir_components,
                             std::string_view name) const {
  const std::size_t child_size = dir_components.size() + 1;
  for (const std::vector<std::string>& skip : skip_components_) {
    if (skip.size() > child_size) continue;
    bool prefix = true;
    for (std::size_t i = 0; i < skip.size() && prefix; ++i) {
      const std::string_view part = i < dir_components.size() ? dir_components[i] : name;
      prefix = skip[i] == part;
    }
    if (prefix) return true;
  }
  return false;
}

void Walker::list_directory(const std::string& dir, std::uint32_t depth) {
  Result<platform::DirReader> reader = platform::DirReader::open(dir);
  if (!reader) {
    pending_.push_back(WalkEvent::unreadable(dir, reader.error().message()));
    return;
  }
  std::vector<std::string_view> dir_components;
  if (!skip_components_.empty()) split_components(dir, dir_components);
  const std::uint32_t child_depth = depth + 1;

  // The listing ends when the directory has no more entries; a failed read also ends it,
  // since a directory stream cannot be resumed past an error.
  for (;;) {
    Result<std::optional<std::string>> entry = reader->next();
    if (!entry) {
      pending_.push_back(WalkEvent::unreadable(dir, entry.error().message()));
      return;
    }
    if (!entry->has_value()) return;
    const std::string& name = **entry;
    std::string child = dir;
    if (!child.empty() && child.back() != '/') child += '/';
    child += name;

    if (!skip_components_.empty() && skipped_by_list(dir_components, name)) {
      pending_.push_back(WalkEvent::skipped(std::move(child), std::string(REASON_SKIP_LIST)));
      continue;
    }
    Result<platform::FileMeta> meta = reader->meta(name, Links::Read);
    if (!meta) {
      pending_.push_back(WalkEvent::unreadable(std::move(child), meta.error().message()));
      continue;
    }
    if (meta->symlink) {
      if (!options_.follow_links) {
        pending_.push_back(WalkEvent::skipped(std::move(child), std::string(REASON_LINK)));
        continue;
      }
      meta = reader->meta(name, Links::Follow);
      if (!meta) {
        pending_.push_back(WalkEvent::unreadable(
            std::move(child), std::string(DANGLING_LINK_PREFIX) + meta.error().message()));
        continue;
      }
    }

    if (meta->directory) {
      // The metadata just read is the directory's own (the link was followed when there
      // was one), so it gives the identity without another call.
      const FileIdentity identity{meta->device, meta->inode};
      if (options_.one_filesystem && root_volume_ && identity.volume_serial != *root_volume_) {
        pending_.push_back(WalkEvent::skipped(std::move(child), std::string(REASON_OTHER_VOLUME)));
      } else if (!visited_.insert(identity).second) {
        pending_.push_back(WalkEvent::skipped(std::move(child), std::string(REASON_CYCLE)));
      } else {
        stack_.emplace_back(std::move(child), child_depth);
      }
      continue;
    }

    if (!options_.exclude_ext.empty() || options_.include_ext) {
      const std::string ext = extension_of(name);
      if (!options_.exclude_ext.empty() && options_.exclude_ext.contains(ext)) continue;
      if (options_.include_ext && !ext.empty() && !options_.include_ext->contains(ext)) continue;
    }
    if (!meta->regular) {
      pending_.push_back(WalkEvent::skipped(std::move(child), std::string(REASON_SPECIAL)));
      continue;
    }
    if (meta->size > options_.max_size) {
      pending_.push_back(WalkEvent::skipped(std::move(child), size_reason(meta->size)));
      continue;
    }
    ++files_;
    pending_.push_back(WalkEvent::file(std::move(child), meta->size));
  }
}

}  // namespace kavex::walk
