// Paths of the files of a table, built from the parent references of their $FILE_NAME
// attributes without ever holding a whole path.
//
// Each folder's chain is resolved once and remembered (its parent and name), so a volume
// of n files costs O(n + folders) look-ups however deep it is. A chain that meets a record
// already on it loops, and one that reaches a record not in the map or without a name is
// broken. A parent reference carries the sequence number of the record it names; a record
// that is free, is not a folder, or has moved on to another sequence number is no longer
// that folder (it was deleted, and its record perhaps reused for another), so the chain is
// stale there. The files below a broken or stale chain are left out and counted, never
// placed under a folder they were not in. Depth alone never leaves a file out: the loop
// guard bounds every chain by the records of the table.
//
// Entries are put in path order without building paths: below one folder, a file is keyed
// by its name and a subfolder by its name followed by the separator (every path below it
// starts so), and a depth-first visit of the folders with their children in key order
// yields the paths in byte order. A path is then built on demand from its folder's chain,
// or, for a visit of the whole listing, kept up to date from one entry to the next.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kavex/mft.hpp"

#include "mft/detail.hpp"

namespace kavex::mft {
namespace {

using Folders = std::unordered_map<std::uint64_t, Listing::Folder>;

// What is known of a record met on a folder chain: resolved up to the root; broken (the
// chain loops, or reaches a record not read or without a name); or stale (a parent
// reference on it names a record that no longer holds that folder).
enum class Chain : std::uint8_t { Ok, Broken, Stale };

// Resolves the folder chains of a record map, remembering each record met.
class Resolver {
 public:
  explicit Resolver(const RecordMap& records) : records_(records) {
    state_[ROOT_RECORD] = Chain::Ok;
  }

  // Whether the folder `link` names (and every folder above it) reaches the root; the
  // folders of a chain that does enter `folders`.
  Chain resolve(const FileName& link, Folders& folders) {
    chain_.clear();
    on_chain_.clear();
    Chain end = link_state(link);
    std::uint64_t at = link.parent;
    // Each pass adds a record not on the chain yet, so the passes end within the map's size.
    while (end == Chain::Ok && state_.find(at) == state_.end()) {
      const FileName* name = detail::chosen_name(records_.at(at));
      if (name == nullptr || !on_chain_.insert(at).second) {
        end = Chain::Broken;
        break;
      }
      chain_.push_back(at);
      end = link_state(*name);
      at = name->parent;
    }
    if (end == Chain::Ok) end = state_.at(at);
    for (const std::uint64_t number : chain_) {
      state_[number] = end;
      if (end == Chain::Ok) {
        const FileName* name = detail::chosen_name(records_.at(number));
        folders[number] = Listing::Folder{name->parent, &name->name};
      }
    }
    // Every record of the chain shares its end.
    return end;
  }

 private:
  // Whether the record a parent reference names holds that folder now. A record not read
  // breaks the chain; one that is free, is not a folder or carries another sequence number
  // was the folder once and has been deleted, perhaps reused: following it would place
  // the name in a folder it was never in. The root, when it was not read, is taken as it
  // is: it is never deleted.
  Chain link_state(const FileName& link) const {
    const auto it = records_.find(link.parent);
    if (it == records_.end()) return link.parent == ROOT_RECORD ? Chain::Ok : Chain::Broken;
    const FileRecord& parent = it->second;
    if (!parent.in_use || !parent.is_dir || parent.sequence != link.parent_sequence) {
      return Chain::Stale;
    }
    return Chain::Ok;
  }

  const RecordMap& records_;
  std::unordered_map<std::uint64_t, Chain> state_;
  std::vector<std::uint64_t> chain_;
  std::unordered_set<std::uint64_t> on_chain_;
};

// The names a file is listed under: every name but a DOS name, or its first name when it
// has only DOS names.
template <class Take>
void listed_names(const FileRecord& rec, Take&& take) {
  const bool any_non_dos = std::any_of(rec.names.begin(), rec.names.end(), [](const FileName& fn) {
    return fn.name_space != NAMESPACE_DOS;
  });
  for (const FileName& fn : rec.names) {
    if (any_non_dos ? fn.name_space == NAMESPACE_DOS : &fn != &rec.names.front()) continue;
    take(fn);
  }
}

// One child of a folder in the visit: a listed name (an item) or a subfolder.
struct Child {
  const std::string* name = nullptr;
  std::uint64_t id = 0;  // the item's index, or the folder's record number
  bool folder = false;
};

// Byte i of a child's key: its name, then the separator for a folder; -1 past the end.
int key_byte(const Child& c, std::size_t i, char separator) {
  if (i < c.name->size()) return static_cast<unsigned char>((*c.name)[i]);
  if (c.folder && i == c.name->size()) return static_cast<unsigned char>(separator);
  return -1;
}

// Key order; equal keys (two names of one file, or copies) by item index, which the caller
// has made size order.
bool key_less(const Child& a, const Child& b, char separator) {
  const std::size_t common = std::min(a.name->size(), b.name->size());
  if (const int c = std::memcmp(a.name->data(), b.name->data(), common); c != 0) return c < 0;
  for (std::size_t i = common;; ++i) {
    const int x = key_byte(a, i, separator);
    const int y = key_byte(b, i, separator);
    if (x != y) return x < y;
    if (x < 0) return a.folder != b.folder ? !a.folder : a.id < b.id;
  }
}

// The children of every folder that holds a listed name somewhere below it.
std::unordered_map<std::uint64_t, std::vector<Child>> children_of(
    const std::vector<Listing::Item>& items, const Folders& folders) {
  std::unordered_map<std::uint64_t, std::vector<Child>> kids;
  std::unordered_set<std::uint64_t> added;  // folders already among their parent's children
  for (std::size_t i = 0; i < items.size(); ++i) {
    kids[items[i].folder].push_back(Child{items[i].name, i, false});
    for (std::uint64_t at = items[i].folder; at != ROOT_RECORD && added.insert(at).second;) {
      const Listing::Folder& f = folders.at(at);
      kids[f.parent].push_back(Child{f.name, at, true});
      at = f.parent;
    }
  }
  return kids;
}

// One level of the visit: the children of one folder, or of several sibling folders that
// share a name (their paths are the same, so their children are visited as one list).
struct Level {
  std::vector<std::uint64_t> folders;
  std::vector<Child> children;
  std::size_t next = 0;
};

// The level of the folders `group`, their children merged in key order.
Level level_of(std::vector<std::uint64_t> group,
               std::unordered_map<std::uint64_t, std::vector<Child>>& kids,
               const std::vector<Listing::Item>& items, char separator) {
  Level level;
  level.folders = std::move(group);
  for (const std::uint64_t f : level.folders) {
    std::vector<Child>& list = kids[f];
    level.children.insert(level.children.end(), list.begin(), list.end());
    list = {};
  }
  std::sort(level.children.begin(), level.children.end(), [&](const Child& a, const Child& b) {
    if (!a.folder && !b.folder && *a.name == *b.name) {
      return items[a.id].size != items[b.id].size ? items[a.id].size < items[b.id].size
                                                  : a.id < b.id;
    }
    return key_less(a, b, separator);
  });
  return level;
}

// The items in path order: a depth-first visit of the folders from the root, each
// folder's children in key order. A name whose own record is one of the folders it lies
// in (a file recorded as its own ancestor) is left out and counted.
std::vector<Listing::Item> in_path_order(const std::vector<Listing::Item>& items,
                                         const Folders& folders, char separator,
                                         std::uint64_t& left_out) {
  std::unordered_map<std::uint64_t, std::vector<Child>> kids = children_of(items, folders);
  std::vector<Listing::Item> out;
  out.reserve(items.size());
  std::vector<Level> stack;
  stack.push_back(level_of({ROOT_RECORD}, kids, items, separator));
  std::unordered_set<std::uint64_t> open = {ROOT_RECORD};
  // Each pass takes one child (a name, or a run of same-named folders) or closes a level;
  // every folder is opened once, since each is the child of one parent.
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      for (const std::uint64_t f : level.folders) open.erase(f);
      stack.pop_back();
      continue;
    }
    const Child c = level.children[level.next++];
    if (c.folder) {
      std::vector<std::uint64_t> group = {c.id};
      while (level.next < level.children.size() && level.children[level.next].folder &&
             *level.children[level.next].name == *c.name) {
        group.push_back(level.children[level.next++].id);
      }
      open.insert(group.begin(), group.end());
      stack.push_back(level_of(std::move(group), kids, items, separator));
    } else if (open.count(items[c.id].record) != 0) {
      ++left_out;
    } else {
      out.push_back(items[c.id]);
    }
  }
  return out;
}

// The prefix with one separator after it.
std::string base_of(std::string_view prefix, char separator) {
  std::string base(prefix);
  if (base.empty() || base.back() != separator) base += separator;
  return base;
}

// Names that cannot be placed: those below a chain that loops or breaks, and those below
// a stale parent reference, with the first of these.
struct Unplaced {
  std::uint64_t broken = 0;
  std::uint64_t stale = 0;
  const std::string* first_stale_name = nullptr;
  std::uint64_t first_stale_record = 0;
};

// The items and folders of `records` in path order.
std::vector<Listing::Item> index_records(const RecordMap& records, char separator, Folders& folders,
                                         Unplaced& unplaced) {
  Resolver resolver(records);
  std::vector<Listing::Item> found;
  for (const auto& entry : records) {
    // Named copies: a lambda cannot capture structured bindings everywhere.
    const std::uint64_t number = entry.first;
    const FileRecord& rec = entry.second;
    if (!rec.in_use || rec.is_dir) continue;
    if (rec.base_record != 0 && rec.base_record != number) continue;
    listed_names(rec, [&](const FileName& fn) {
      const Chain chain = resolver.resolve(fn, folders);
      if (chain == Chain::Ok) {
        found.push_back(Listing::Item{fn.parent, &fn.name, rec.data_size, number});
      } else if (chain == Chain::Broken) {
        ++unplaced.broken;
      } else if (unplaced.stale++ == 0 || number < unplaced.first_stale_record) {
        // The lowest record is the first, whatever order the map gives.
        unplaced.first_stale_name = &fn.name;
        unplaced.first_stale_record = number;
      }
    });
  }
  return in_path_order(found, folders, separator, unplaced.broken);
}

}  // namespace

const FileName* detail::chosen_name(const FileRecord& rec) {
  for (const FileName& fn : rec.names) {
    if (fn.name_space == NAMESPACE_WIN32 || fn.name_space == NAMESPACE_WIN32_AND_DOS) return &fn;
  }
  return rec.names.empty() ? nullptr : &rec.names.front();
}

Listing::Listing(RecordMap records, std::string prefix, char separator)
    : records_(std::move(records)), prefix_(std::move(prefix)), separator_(separator) {
  Unplaced unplaced;
  items_ = index_records(records_, separator_, folders_, unplaced);
  left_out_ = unplaced.broken;
  stale_parent_ = unplaced.stale;
  if (unplaced.first_stale_name != nullptr) first_stale_name_ = *unplaced.first_stale_name;
  first_stale_record_ = unplaced.first_stale_record;
}

void Listing::chain(std::uint64_t folder, std::vector<std::uint64_t>& out) const {
  out.clear();
  // A resolved chain reaches the root within the number of folders.
  for (std::uint64_t at = folder; at != ROOT_RECORD && out.size() <= folders_.size();) {
    out.push_back(at);
    at = folders_.at(at).parent;
  }
  std::reverse(out.begin(), out.end());
}

std::string Listing::relative_path(std::size_t i) const {
  std::vector<std::uint64_t> up;
  chain(items_[i].folder, up);
  std::string out;
  for (const std::uint64_t f : up) {
    out += *folders_.at(f).name;
    out += separator_;
  }
  out += *items_[i].name;
  return out;
}

std::string Listing::path(std::size_t i) const {
  return base_of(prefix_, separator_) + relative_path(i);
}

void Listing::for_each(const std::function<void(std::string_view, std::uint64_t)>& visit) const {
  std::vector<std::uint64_t> open;  // the folders of `path`, from the root down
  std::vector<std::size_t> ends;    // the length of `path` after each of them
  std::unordered_map<std::uint64_t, std::size_t> depth;  // of each open folder
  std::vector<std::uint64_t> up;
  std::string path;
  for (const Item& item : items_) {
    up.clear();
    std::uint64_t at = item.folder;
    while (at != ROOT_RECORD && depth.find(at) == depth.end()) {
      up.push_back(at);
      at = folders_.at(at).parent;
    }
    const std::size_t keep = at == ROOT_RECORD ? 0 : depth[at] + 1;
    while (open.size() > keep) {
      depth.erase(open.back());
      open.pop_back();
      ends.pop_back();
    }
    path.resize(ends.empty() ? 0 : ends.back());
    for (std::size_t k = up.size(); k-- > 0;) {
      path += *folders_.at(up[k]).name;
      path += separator_;
      depth[up[k]] = open.size();
      open.push_back(up[k]);
      ends.push_back(path.size());
    }
    path += *item.name;
    visit(path, item.size);
    path.resize(ends.empty() ? 0 : ends.back());
  }
}

std::vector<InventoryEntry> Listing::entries() const {
  std::vector<InventoryEntry> out;
  out.reserve(items_.size());
  const std::string base = base_of(prefix_, separator_);
  for_each([&](std::string_view rel, std::uint64_t size) {
    out.push_back(InventoryEntry{base + std::string(rel), size});
  });
  return out;
}

std::vector<InventoryEntry> build_paths(const RecordMap& records, std::string_view prefix,
                                        char separator) {
  return Listing(records, std::string(prefix), separator).entries();
}

bool path_is_under(std::string_view path, std::string_view dir, char separator) {
  while (dir.size() > 1 && dir.back() == separator) dir.remove_suffix(1);
  if (dir.empty()) return true;
  if (!path.starts_with(dir)) return false;
  if (path.size() == dir.size() || dir.back() == separator) return true;
  return path[dir.size()] == separator;
}

}  // namespace kavex::mft
