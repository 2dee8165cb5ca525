// Adding a file to the store.
//
// An item is two files named after its id: the content XORed with a keystream derived
// from a fresh random key, and a JSON record holding the key and where the file came
// from. The keystream is not meant as strong encryption; it keeps the stored copy from
// being recognised, run or scanned as what it was, and every item has its own key.
//
// Durability decides the order of an add. The source is opened once and read in pieces;
// each piece is hashed, transformed and appended to a temporary file in `items`, so memory
// stays at one piece whatever the file's size. The flushed copy then takes its item name
// without ever replacing one (a taken id gets the next free suffix), the record is written
// exclusively and flushed, and the items folder is flushed so both names survive a power
// cut. The copy is read back and its digest compared with the digest of what was read;
// then the source, still open, must show the same size and modification time as when it
// was opened, and its name must still lead to it. Only after all of that is the source
// deleted. A failure at any earlier point removes the item files this add created and
// leaves the source alone, so an add either completes or changes nothing; a kill leaves at
// most a temporary file or a copy without a record, which nothing lists.
//
// The source is reached from "/" one folder at a time without following a link, and a
// file inside the store itself is refused: adding a record or copy would take it out of
// its own item.
#include <algorithm>
#include <string>

#include "kavex/quarantine.hpp"

#include "platform/anchored.hpp"
#include "platform/durable.hpp"
#include "platform/fault.hpp"
#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "quarantine/store.hpp"

namespace kavex::quarantine {
namespace {

namespace fs = std::filesystem;
// Each step of an add is announced to the fault seam, where a test may stop the process or
// act on the source; a step that fails ends the operation there with its error.
namespace fault = platform::fault;
using detail::at_path;
using detail::shown;
using detail::Store;

// Removes the item files an unfinished add created, unless the add completed. Names are
// recorded as they come into being and updated when a file is renamed.
class ItemCleanup {
 public:
  explicit ItemCleanup(const platform::DirFd& items) : items_(items) {}
  ~ItemCleanup() {
    if (created_.empty()) return;
    for (const std::string& name : created_) (void)platform::unlink_at(items_, name);
    (void)platform::sync_dir(items_);
  }
  ItemCleanup(const ItemCleanup&) = delete;
  ItemCleanup& operator=(const ItemCleanup&) = delete;
  void created(std::string name) { created_.push_back(std::move(name)); }
  void moved(const std::string& from, const std::string& to) {
    for (std::string& name : created_) {
      if (name == from) name = to;
    }
  }
  void keep() { created_.clear(); }

 private:
  const platform::DirFd& items_;  // the store's, which outlives this
  std::vector<std::string> created_;
};

Error could_not_remove(const std::string& id, const Error& why) {
  return Error::other("a verified copy was stored as " + id +
                      ", but the original could not be removed: " + why.message() +
                      ". The file is still in place.");
}

Error changed_while_added(const fs::path& source) {
  return Error::other(shown(source) +
                      " changed while it was being quarantined; it was left in place and "
                      "nothing was stored");
}

// The file being added, open through the folder that holds it.
struct Source {
  fs::path given;           // as the caller named it, for messages
  std::string absolute;     // the path the record keeps
  platform::DirFd parent;   // reached from "/" without following a link
  std::string name;         // its name in `parent`
  files::RegularFile file;  // open since before the copy
  platform::NodeInfo node;  // mode, owner, group and links when it was opened
};

Error link_refused() {
  return Error::other("a symbolic link is not quarantined; name the file it points to");
}

Error not_the_scanned(const fs::path& source) {
  return Error::other(shown(source) +
                      " is no longer the file that was scanned; it was left in place and "
                      "nothing was stored");
}

Error inside_store(const fs::path& source, const Store& store) {
  return Error::other(shown(source) + " lies inside the quarantine store " + shown(store.path) +
                      "; the store's own files are not quarantined");
}

// Opens the file to add through its folder. Removing a symbolic link would leave the file
// it points to in place while the add reported success, so a final link is refused and both
// stay as they are; a link among the folders is refused too, as whoever can write the folder
// above it could point it anywhere between the scan and the removal. ".." steps up from the
// folder reached, never from a link, so the file opened is the one the path leads to.
Result<Source> open_source(const fs::path& source, const Store& store) {
  KAVEX_TRY_ASSIGN(platform::Anchored at,
                   at_path(source, platform::open_parent(source.string(), false)));
  if (!at.link.empty()) {
    return detail::linked_folder(source, at.link, "nothing was quarantined");
  }
  for (const platform::NodeId& folder : at.folders) {
    if (folder == store.dir_id || folder == store.items_id) return inside_store(source, store);
  }
  if (const Result<platform::NodeInfo> node = platform::node_at(at.parent, at.name);
      node && node->symlink) {
    return link_refused();
  }
  Result<files::RegularFile> opened =
      files::RegularFile::open_at(at.parent.get(), at.name, files::Links::Read);
  if (!opened) {
    if (platform::is_link_refused(opened.error())) return link_refused();
    return at_path(source, std::move(opened).error());
  }
  KAVEX_TRY_ASSIGN(const platform::NodeInfo node,
                   at_path(source, platform::node_at(at.parent, at.name)));
  if (node.device != opened->stamp().device || node.inode != opened->stamp().inode) {
    return changed_while_added(source);
  }
  return Source{source,  std::move(at.path),        std::move(at.parent),
                at.name, std::move(opened).value(), node};
}

// Reads the source one piece at a time, hashing each piece, transforming it with the key
// and appending it to the temporary copy, which is flushed at the end. Returns the digest
// of what was read, which is exactly the size the open saw.
Result<Sha256Digest> copy_source(Source& src, const Key& key, platform::NewFileAt& copy,
                                 const fs::path& items, Bytes& piece) {
  const std::uint64_t size = src.file.size();
  const std::string temp_path = (items / copy.temp_name()).string();
  KAVEX_TRY_ASSIGN(Sha256 hasher, Sha256::create());
  std::uint64_t total = 0;
  // Each pass reads at least one byte or ends. A read past the size the open saw (one byte
  // more is asked for at the end) means the file grew, so the loop is bounded by that size.
  for (;;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size + 1 - total));
    KAVEX_TRY_ASSIGN(const std::size_t got,
                     at_path(src.given, src.file.read_full(std::span(piece.data(), want))));
    if (got == 0) break;
    if (got > size - total) return changed_while_added(src.given);
    const std::span<std::uint8_t> part(piece.data(), got);
    hasher.update(part);
    KAVEX_TRY(apply_keystream(key, part, total));
    KAVEX_TRY(at_path(items, copy.write(part)));
    total += got;
    KAVEX_TRY(fault::reached(fault::Step::QuarantinePieceCopied, temp_path));
  }
  if (total != size) return changed_while_added(src.given);
  KAVEX_TRY(at_path(items, copy.flush()));
  KAVEX_TRY(fault::reached(fault::Step::QuarantineCopyWritten, temp_path));
  return hasher.finish();
}

// Gives the flushed copy at `copy_path` its item name and writes the record beside it,
// setting entry.id. The same content added twice within one second gets the same id. An
// earlier item may be the only copy of a deleted file, so it is never overwritten: the copy
// takes the first name whose copy and record are both free, adding "-2", "-3", ... to

// Writes the record `name` in the items folder: under a temporary name, private from the
// start as it holds the key, flushed and then named without replacing anything (EEXIST).
Result<void> write_record(const Store& store, const std::string& name, ByteView text) {
  KAVEX_TRY_ASSIGN(platform::NewFileAt file,
                   platform::NewFileAt::create(store.items_dir, "record"));
  KAVEX_TRY(file.write(text));
  return file.commit(name, false);
}

// Gives the flushed copy `copy_name` its item name and writes the record beside it,
// setting entry.id. The same content added twice within one second gets the same id. An
// earlier item may be the only copy of a deleted file, so it is never overwritten: the copy
// takes the first name whose copy and record are both free, adding "-2", "-3", ... to
// `base_id`. Every file made is recorded in `cleanup`.
Result<void> name_item(const Store& store, const std::string& base_id, std::string copy_name,
                       QuarantineEntry& entry, ItemCleanup& cleanup) {
  cleanup.created(copy_name);
  // Each pass tries the next suffix, so MAX_ID_SUFFIX bounds the loop.
  for (std::uint64_t suffix = 1; suffix <= MAX_ID_SUFFIX; ++suffix) {
    entry.id = suffix == 1 ? base_id : base_id + "-" + std::to_string(suffix);
    const std::string payload = detail::payload_name(entry.id);
    const std::string record = detail::record_name(entry.id);
    // A name that is there, or that cannot be looked at, counts as taken.
    if (const Result<platform::NodeInfo> there = platform::node_at(store.items_dir, record);
        there || !platform::is_not_found(there.error())) {
      continue;
    }
    Result<void> renamed = platform::rename_in(store.items_dir, copy_name, payload);
    if (detail::name_taken(renamed)) continue;
    KAVEX_TRY(at_path(store.items / payload, std::move(renamed)));
    cleanup.moved(copy_name, payload);
    copy_name = payload;
    KAVEX_TRY(fault::reached(fault::Step::QuarantineCopyNamed, (store.items / payload).native()));
    KAVEX_TRY_ASSIGN(const std::string text, entry.to_json_pretty());
    // A record made meanwhile by another add: the copy moves on to the next name.
    Result<void> written = write_record(store, record, as_bytes(text));
    if (detail::name_taken(written)) continue;
    KAVEX_TRY(at_path(store.items / record, std::move(written)));
    cleanup.created(record);
    return {};
  }
  return Error::other("no free quarantine id is left for " + base_id +
                      "; the original file was left untouched");
}

// Reads the copy back through the key as the record holds it and compares its digest
// with the digest of what was read.
Result<void> verify_copy(const Store& store, const QuarantineEntry& entry,
                         const Sha256Digest& digest, Bytes& piece) {
  KAVEX_TRY_ASSIGN(detail::Payload payload, detail::open_payload(store, entry));
  KAVEX_TRY_ASSIGN(
      const Sha256Digest stored,
      detail::decode_payload(payload, piece, [](ByteView) -> Result<void> { return {}; }));
  if (stored != digest) {
    return Error::other(
        "quarantine copy failed verification; the original file was left untouched");
  }
  return {};
}

// Deletes the source once its copy is verified, but only when it is still the file that
// was read: the same file at the same name in the same folder, not written to since it was
// opened (`before`). Whatever happens, the item is kept unless the source was changed
// meanwhile.
Result<Added> remove_source(const Source& src, const files::FileStamp& before,
                            QuarantineEntry entry, ItemCleanup& cleanup) {
  KAVEX_TRY_ASSIGN(const files::FileStamp now, at_path(src.given, src.file.restat()));
  Result<platform::NodeInfo> at_name = platform::node_at(src.parent, src.name);
  const std::string kept_as = entry.id;
  if (!at_name && !platform::is_not_found(at_name.error())) {
    cleanup.keep();
    return could_not_remove(kept_as, at_name.error());
  }
  const bool same_name =
      at_name && at_name->device == before.device && at_name->inode == before.inode;
  if (same_name && now != before) {
    // Written to meanwhile: the copy holds an old version and the file the current one, so
    // the file stays and the copy goes.
    return changed_while_added(src.given);
  }
  cleanup.keep();
  Added added{std::move(entry), 0, {}, {}};
  if (!same_name) {
    // Removed untouched by someone else since it was read: the copy holds it.
    if (!at_name && now == before) return added;
    // Another file took the name, or the file was changed and removed: what is there now
    // is not what was read and stays untouched, and the file that was read may exist
    // nowhere else, so its verified copy is kept.
    return Error::other(shown(src.given) +
                        " was replaced or removed while it was being quarantined; nothing was "
                        "deleted, and the copy of the file that was read is kept as " +
                        kept_as);
  }
  // Other names of the file keep its content reachable after this one is gone.
  added.other_links = at_name->links > 0 ? at_name->links - 1 : 0;
  KAVEX_TRY(fault::reached(fault::Step::QuarantineVerified, src.given.native()));

  if (auto removed = platform::unlink_at(src.parent, src.name); !removed) {
    // Gone already (removed by someone else a moment ago): the copy holds it.
    if (platform::is_not_found(removed.error())) return added;
    return could_not_remove(kept_as, removed.error());
  }
  KAVEX_TRY(fault::reached(fault::Step::QuarantineSourceRemoved, src.given.native()));
  return added;
}

// The record of a file about to be added, without its digest, size and id. The record's
// text can fail only on the caller's words, so it is tried before anything is written: a
// JSON failure leaves nothing to clean up.
Result<QuarantineEntry> new_entry(const Source& src, std::string_view detection,
                                  std::string_view verdict, std::string_view authority,
                                  std::uint64_t quarantined_at, const Key& key) {
  QuarantineEntry entry;
  entry.original_path = utf8_lossy(src.absolute);
  entry.original_path_hex = to_hex(as_bytes(src.absolute));
  entry.detection = std::string(detection);
  entry.verdict = std::string(verdict);
  entry.authority = std::string(authority);
  entry.quarantined_at = quarantined_at;
  entry.key = to_hex(key);
  entry.mode = src.node.mode;
  entry.owner = src.node.owner;
  entry.group = src.node.group;
  KAVEX_TRY(entry.to_json_pretty());
  return entry;
}

// Whether the file the scan saw is the file open now.
bool is_scanned_file(const std::optional<Scanned>& scanned, const files::FileStamp& open) {
  return !scanned || (scanned->device == open.device && scanned->inode == open.inode);
}

}  // namespace

Result<Added> add_file(const fs::path& store, const fs::path& source, std::string_view detection,
                       std::string_view verdict, std::string_view authority,
                       std::uint64_t quarantined_at, const std::optional<Scanned>& scanned) {
  KAVEX_TRY_ASSIGN(const Store opened, detail::open_store(store, true));
  KAVEX_TRY(fault::reached(fault::Step::QuarantineSourceOpening, source.native()));
  KAVEX_TRY_ASSIGN(Source src, open_source(source, opened));
  const files::FileStamp before = src.file.stamp();
  if (!is_scanned_file(scanned, before)) return not_the_scanned(source);

  // A failing random source ends the add here, before any item file exists.
  Key key{};
  KAVEX_TRY(platform::fill_random(key));
  KAVEX_TRY_ASSIGN(QuarantineEntry entry,
                   new_entry(src, detection, verdict, authority, quarantined_at, key));

  // The copy is written under a temporary name in `items` while the source is read, one
  // piece at a time, and is named after the content's digest once that is known.
  KAVEX_TRY_ASSIGN(platform::NewFileAt copy,
                   at_path(opened.items, platform::NewFileAt::create(opened.items_dir, "copy")));
  Bytes piece(COPY_PIECE_BYTES);
  KAVEX_TRY_ASSIGN(const Sha256Digest digest, copy_source(src, key, copy, opened.items, piece));
  // Content other than what the scan read did not get its verdict; the unnamed copy goes.
  if (scanned && digest != scanned->sha256) return not_the_scanned(source);
  entry.sha256 = to_hex(digest);
  entry.size = before.size;
  const std::string base_id =
      std::to_string(quarantined_at) + "-" + entry.sha256.substr(0, ID_DIGEST_DIGITS);

  ItemCleanup cleanup(opened.items_dir);
  KAVEX_TRY(name_item(opened, base_id, copy.release(), entry, cleanup));
  KAVEX_TRY(at_path(opened.items, platform::sync_dir(opened.items_dir)));
  KAVEX_TRY(fault::reached(fault::Step::QuarantineRecordWritten, opened.items.native()));

  KAVEX_TRY(verify_copy(opened, entry, digest, piece));
  KAVEX_TRY_ASSIGN(Added added, remove_source(src, before, std::move(entry), cleanup));
  added.warnings = opened.warnings;
  added.store = StoreIdentity{opened.dir_id.device, opened.dir_id.inode};
  return added;
}

Result<QuarantineEntry> add(const fs::path& store, const fs::path& source,
                            std::string_view detection, std::string_view verdict,
                            std::string_view authority, std::uint64_t quarantined_at) {
  KAVEX_TRY_ASSIGN(Added added, add_file(store, source, detection, verdict, authority,
                                         quarantined_at, std::nullopt));
  return std::move(added.entry);
}

}  // namespace kavex::quarantine
