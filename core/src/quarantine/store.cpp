// The store: opening and checking it, reading its records and copies, listing and purging.
//
// A store holds the only copy of files that were deleted, and restore writes back whatever
// mode, owner and path a record names. So a store is used only when nobody but this
// process's user and root can have put anything into it: its folder and its `items` folder
// must belong to one of the two and must not be writable by anyone else, and no symbolic
// link that another user owns may lead to it. Each operation opens the store once, checks
// the folders on their descriptors, and then reaches every item file relative to the
// `items` descriptor it checked, so a folder renamed or swapped after the check is never
// the one used. A store this user owns that is wider than private (left by an earlier
// version) is narrowed; a folder the store did not make, or one of another user, keeps its
// mode.
#include "quarantine/store.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "kavex/quarantine.hpp"

#include "platform/fault.hpp"
#include "platform/file.hpp"
#include "platform/os_error.hpp"

namespace kavex::quarantine {
namespace detail {
namespace {

// The extension that marks a record file in a listing, without its dot.
inline constexpr std::string_view RECORD_EXT_WORD = "json";
// Octal digits of a mode in messages.
inline constexpr int MODE_DIGITS = 4;

std::string octal(std::uint32_t mode) {
  std::string out(MODE_DIGITS, '0');
  for (int i = MODE_DIGITS - 1; i >= 0 && mode != 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + (mode & 07));
    mode >>= 3;
  }
  return out;
}

Error not_owned(const fs::path& part, std::uint32_t owner) {
  return Error::other("quarantine store " + shown(part) + " belongs to user " +
                      std::to_string(owner) +
                      "; a store must belong to you or to root, so it was not used");
}

Error written_by_others(const fs::path& part, const platform::NodeInfo& node) {
  return Error::other("quarantine store " + shown(part) + " can be written by other users (mode " +
                      octal(node.mode) + ", owner user " + std::to_string(node.owner) +
                      "); a store must be private to its owner, so it was not used");
}

Error untrusted_link(const std::string& link, std::uint32_t owner) {
  return Error::other(utf8_lossy(link) + " is a symbolic link owned by user " +
                      std::to_string(owner) +
                      "; a quarantine store is not reached through another user's link");
}

Error not_a_folder(const fs::path& part) {
  return Error::other(shown(part) + " is not a folder; a quarantine store is a folder");
}

// Refuses a store folder of another user, or one others can write that this process may
// not narrow; narrows what it may (`may_narrow`: a folder the store made, of this process's
// user), and warns of what others can still read of a folder it may not change.
Result<void> check_part(const fs::path& part, const platform::DirFd& dir,
                        const platform::NodeInfo& node, bool may_narrow,
                        std::vector<std::string>& warnings) {
  if (!platform::is_trusted_owner(node.owner)) return not_owned(part, node.owner);
  if ((node.mode & platform::NOT_OWNER_BITS) == 0) return {};
  const bool own = node.owner == platform::effective_user();
  if (may_narrow && own) return at_path(part, platform::make_dir_private(dir));
  if ((node.mode & platform::NOT_OWNER_WRITE_BITS) != 0) return written_by_others(part, node);
  // A folder of this user that the store did not make holds the private `items` folder:
  // its being readable exposes no item.
  if (!own) {
    warnings.push_back(shown(part) + " can be read by other users and belongs to user " +
                       std::to_string(node.owner) + ", so it was not made private");
  }
  return {};
}

// Narrows the files of an `items` folder that others could enter: files written by this
// version are private from the start, so only such a folder has its files looked at.
void narrow_files(const Store& store) {
  Result<std::vector<std::string>> names = platform::list_names(store.items_dir);
  if (!names) return;
  for (const std::string& name : *names) {
    (void)platform::make_own_file_private(store.items_dir, name);
  }
}

Result<void> open_items(Store& out, bool create) {
  Result<platform::TrustedDir> items =
      platform::open_subdir(out.dir, std::string(ITEMS_DIR), create, platform::PRIVATE_DIR_MODE);
  if (!items) {
    if (platform::is_not_found(items.error()) && !create) return {};
    if (const auto node = platform::node_at(out.dir, std::string(ITEMS_DIR)); node) {
      if (node->symlink) {
        return Error::other(shown(out.items) +
                            " is a symbolic link; a quarantine store's folders are never links");
      }
      if (!node->directory) return not_a_folder(out.items);
    }
    return at_path(out.items, std::move(items).error());
  }
  out.has_items = true;
  out.items_dir = std::move(items->dir);
  out.items_id = platform::NodeId{items->node.device, items->node.inode};
  const bool wider = (items->node.mode & platform::NOT_OWNER_BITS) != 0;
  KAVEX_TRY(check_part(out.items, out.items_dir, items->node, true, out.warnings));
  if (wider && items->node.owner == platform::effective_user()) narrow_files(out);
  return {};
}

Result<QuarantineEntry> parse_record(const Store& store, const std::string& name) {
  KAVEX_TRY_ASSIGN(const Bytes text, read_store_file(store, name));
  return QuarantineEntry::from_json(text);
}

Result<Key> decode_key(const QuarantineEntry& entry) {
  const std::optional<Bytes> key_bytes =
      entry.key.size() == KEY_HEX_LEN ? from_hex(entry.key) : std::nullopt;
  if (!key_bytes || key_bytes->size() != KEY_LEN) {
    return Error::other("quarantine metadata has a malformed key");
  }
  Key key{};
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  return key;
}

Error implausible_record(const fs::path& record, std::string_view id) {
  return Error::other(shown(record) + " holds the implausible id " + std::string(id) +
                      "; it is not listed and cannot be restored or purged");
}

}  // namespace

std::string shown(const fs::path& path) { return utf8_lossy(path.string()); }

Error at_path(const fs::path& path, Error error) {
  if (error.kind() != Error::Kind::Io) return error;
  return Error::other(shown(path) + ": " + error.message());
}

bool name_taken(const Result<void>& result) {
  return !result.has_value() && platform::is_already_exists(result.error());
}

Error linked_folder(const fs::path& path, const std::string& link, std::string_view what) {
  return Error::other(utf8_lossy(link) + " is a symbolic link; links among the folders of " +
                      shown(path) + " are not followed, so " + std::string(what));
}

bool is_plausible_id(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

Error implausible_id(std::string_view id) {
  return Error::other("refusing implausible quarantine id " + std::string(id));
}

std::string payload_name(std::string_view id) {
  return std::string(id) + std::string(PAYLOAD_EXTENSION);
}

std::string record_name(std::string_view id) {
  return std::string(id) + std::string(RECORD_EXTENSION);
}

Result<Store> open_store(const fs::path& store, bool create) {
  Store out;
  out.path = store;
  out.items = store / ITEMS_DIR;
  // An empty path would make the current folder the store.
  if (store.empty()) return Error::other("the quarantine store's path is empty");
  Result<platform::TrustedDir> opened =
      platform::open_trusted_dir(store.string(), create, platform::PRIVATE_DIR_MODE);
  if (!opened) {
    if (platform::is_not_found(opened.error()) && !create) return out;
    return at_path(store, std::move(opened).error());
  }
  if (opened->not_a_folder) return not_a_folder(store);
  if (!opened->untrusted_link.empty()) {
    return untrusted_link(opened->untrusted_link, opened->link_owner);
  }
  out.exists = true;
  out.dir = std::move(opened->dir);
  out.dir_id = platform::NodeId{opened->node.device, opened->node.inode};
  // The store folder is narrowed only when it is a store: made now, or holding an `items`
  // folder of this user, which only a store has.
  const Result<platform::NodeInfo> items = platform::node_at(out.dir, std::string(ITEMS_DIR));
  const bool is_store =
      opened->created || (items && items->directory && items->owner == platform::effective_user());
  KAVEX_TRY(check_part(store, out.dir, opened->node, is_store, out.warnings));
  KAVEX_TRY(open_items(out, create));
  return out;
}

std::optional<Error> foreign_file(const Store& store, const std::string& name) {
  const Result<platform::NodeInfo> node = platform::node_at(store.items_dir, name);
  if (!node || platform::is_trusted_owner(node->owner)) return std::nullopt;
  return Error::other(shown(store.items / name) + " belongs to user " +
                      std::to_string(node->owner) +
                      "; a quarantine store's files must belong to you or to root");
}

Result<Bytes> read_store_file(const Store& store, const std::string& name) {
  const fs::path path = store.items / name;
  if (std::optional<Error> foreign = foreign_file(store, name)) return std::move(*foreign);
  KAVEX_TRY_ASSIGN(const platform::NodeInfo node,
                   at_path(path, platform::node_at(store.items_dir, name)));
  KAVEX_TRY_ASSIGN(
      files::RegularFile file,
      at_path(path, files::RegularFile::open_at(store.items_dir.get(), name, files::Links::Read)));
  if (file.stamp().device != node.device || file.stamp().inode != node.inode) {
    return Error::other(shown(path) + " changed while it was read");
  }
  Bytes content(static_cast<std::size_t>(file.size()));
  KAVEX_TRY_ASSIGN(const std::size_t got, at_path(path, file.read_full(content)));
  content.resize(got);
  return content;
}

Result<QuarantineEntry> load_record(const Store& store, std::string_view id) {
  if (!is_plausible_id(id)) return implausible_id(id);
  const Error absent = Error::other("no quarantine entry with id " + std::string(id));
  // No add makes an empty id; "items/.json" is never a record.
  if (id.empty() || !store.has_items) return absent;
  // A record of another user is named as such: it is there, but not to be trusted.
  if (std::optional<Error> foreign = foreign_file(store, record_name(id))) {
    return std::move(*foreign);
  }
  auto text = read_store_file(store, record_name(id));
  if (!text) return absent;
  return QuarantineEntry::from_json(*text);
}

Result<Payload> open_payload(const Store& store, const QuarantineEntry& entry) {
  // The id names the file to read, so a record edited to point outside the store is
  // refused like an implausible id typed by the user.
  if (!is_plausible_id(entry.id) || entry.id.empty()) return implausible_id(entry.id);
  const std::string name = payload_name(entry.id);
  fs::path path = store.items / name;
  if (std::optional<Error> foreign = foreign_file(store, name)) return std::move(*foreign);
  KAVEX_TRY_ASSIGN(
      files::RegularFile file,
      at_path(path, files::RegularFile::open_at(store.items_dir.get(), name, files::Links::Read)));
  KAVEX_TRY_ASSIGN(const Key key, decode_key(entry));
  return Payload{std::move(path), std::move(file), key};
}

}  // namespace detail

namespace fs = std::filesystem;
using detail::open_store;
using detail::Store;

std::pair<fs::path, fs::path> item_paths(const fs::path& store, std::string_view id) {
  const fs::path items = store / ITEMS_DIR;
  return {items / detail::payload_name(id), items / detail::record_name(id)};
}

Result<QuarantineEntry> load_entry(const fs::path& store, std::string_view id) {
  if (!detail::is_plausible_id(id)) return detail::implausible_id(id);
  KAVEX_TRY_ASSIGN(const Store opened, open_store(store, false));
  return detail::load_record(opened, id);
}

Result<Bytes> read_payload(const fs::path& store, const QuarantineEntry& entry) {
  KAVEX_TRY_ASSIGN(const Store opened, open_store(store, false));
  if (!opened.has_items) {
    return detail::at_path(opened.items / detail::payload_name(entry.id), Error::io_errno(ENOENT));
  }
  KAVEX_TRY_ASSIGN(detail::Payload payload, detail::open_payload(opened, entry));
  Bytes content;
  Bytes piece(COPY_PIECE_BYTES);
  KAVEX_TRY(decode_payload(payload, piece, [&content](ByteView part) -> Result<void> {
    content.insert(content.end(), part.begin(), part.end());
    return {};
  }));
  return content;
}

Result<std::vector<std::string>> secure_store(const fs::path& store) {
  KAVEX_TRY_ASSIGN(Store opened, open_store(store, false));
  return std::move(opened.warnings);
}

Result<std::optional<StoreIdentity>> find_store(const fs::path& store) {
  KAVEX_TRY_ASSIGN(const Store opened, open_store(store, false));
  if (!opened.exists) return std::optional<StoreIdentity>();
  return std::optional<StoreIdentity>(StoreIdentity{opened.dir_id.device, opened.dir_id.inode});
}

Result<Listing> list_items(const fs::path& store) {
  Listing out;
  KAVEX_TRY_ASSIGN(Store opened, open_store(store, false));
  out.store_exists = opened.exists;
  out.warnings = std::move(opened.warnings);
  if (!opened.has_items) return out;
  KAVEX_TRY_ASSIGN(const std::vector<std::string> names,
                   detail::at_path(opened.items, platform::list_names(opened.items_dir)));
  for (const std::string& name : names) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != detail::RECORD_EXT_WORD) {
      continue;
    }
    // A record of another user is not skipped in silence: someone put it there.
    if (std::optional<Error> foreign = detail::foreign_file(opened, name)) {
      out.warnings.push_back(foreign->message());
      continue;
    }
    Result<QuarantineEntry> entry = detail::parse_record(opened, name);
    if (!entry) continue;
    // An id that no operation accepts would list an item nothing can act on.
    if (entry->id.empty() || !detail::is_plausible_id(entry->id)) {
      out.warnings.push_back(detail::implausible_record(opened.items / name, entry->id).message());
      continue;
    }
    // The list shows the path a restore would write; a record that cannot say which is not
    // listed.
    if (Result<fs::path> path = restore_path(*entry); !path) {
      out.warnings.push_back(path.error().message());
      continue;
    }
    out.entries.push_back(std::move(entry).value());
  }
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const QuarantineEntry& a, const QuarantineEntry& b) {
                     return a.quarantined_at < b.quarantined_at;
                   });
  return out;
}

Result<std::vector<QuarantineEntry>> list(const fs::path& store) {
  KAVEX_TRY_ASSIGN(Listing listing, list_items(store));
  return std::move(listing.entries);
}

Result<void> purge(const fs::path& store, std::string_view id) {
  if (!detail::is_plausible_id(id)) return detail::implausible_id(id);
  KAVEX_TRY_ASSIGN(const Store opened, open_store(store, false));
  KAVEX_TRY(detail::load_record(opened, id));
  const std::string payload = detail::payload_name(id);
  const std::string record = detail::record_name(id);
  KAVEX_TRY(
      detail::at_path(opened.items / payload, platform::unlink_at(opened.items_dir, payload)));
  KAVEX_TRY(detail::at_path(opened.items / record, platform::unlink_at(opened.items_dir, record)));
  // The item is gone either way; a failed flush of the folder changes nothing for it.
  (void)platform::sync_dir(opened.items_dir);
  return {};
}

}  // namespace kavex::quarantine
