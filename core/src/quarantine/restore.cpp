// Restoring an item: the content goes to a temporary file beside the destination, which is
// flushed and renamed into place, and its folder flushed, before the item is removed. The
// destination's folders are reached from "/" without following a link, and without a
// destination the path is the one the record keeps, which the list showed.
#include <optional>
#include <string>

#include "kavex/quarantine.hpp"

#include "platform/anchored.hpp"
#include "platform/fault.hpp"
#include "platform/file_meta.hpp"
#include "platform/os_error.hpp"
#include "quarantine/store.hpp"

namespace kavex::quarantine {
namespace {

namespace fs = std::filesystem;
// Each step of a restore is announced to the fault seam, where a test may stop the process.
namespace fault = platform::fault;
using detail::at_path;
using detail::shown;
using detail::Store;

Error record_kept(const fs::path& dest, std::string_view id, const Error& why) {
  return Error::other(shown(dest) + " was restored, but quarantine item " + std::string(id) +
                      " could not be removed (" + why.to_string() +
                      "); it is still listed and still holds its copy");
}

Error already_exists(const fs::path& dest) {
  return Error::other(shown(dest) + " already exists; refusing to overwrite it (use --force)");
}

Error own_file(const fs::path& dest, std::string_view id) {
  return Error::other(shown(dest) + " is a file of quarantine item " + std::string(id) +
                      " itself; restore it to another place");
}

// True when `dest` names one of the item's own files: the same path, or the same file
// through another name (a hard link, a symbolic link, another spelling of the path).
bool is_item_file(const fs::path& dest, const Store& store, std::string_view id) {
  const std::optional<std::string> dest_abs = platform::normal_absolute_path(dest.string());
  for (const std::string& name : {detail::payload_name(id), detail::record_name(id)}) {
    const std::optional<std::string> own_abs =
        platform::normal_absolute_path((store.items / name).string());
    if (dest_abs && own_abs && *dest_abs == *own_abs) return true;
    const Result<platform::NodeInfo> own = platform::node_at(store.items_dir, name);
    if (!own) continue;
    for (const files::Links links : {files::Links::Read, files::Links::Follow}) {
      const Result<platform::FileMeta> meta = platform::file_meta(dest.string(), links);
      if (meta && meta->device == own->device && meta->inode == own->inode) return true;
    }
  }
  return false;
}

// The destination's folder, reached (and made where missing) without following a link,
// and its last name; refused when something is at that name and `force` is not given, and
// always when that is a folder or one of the item's own files.
Result<platform::Anchored> open_destination(const fs::path& dest, const Store& store,
                                            std::string_view id, bool force) {
  KAVEX_TRY_ASSIGN(platform::Anchored at,
                   at_path(dest, platform::open_parent(dest.string(), true)));
  if (!at.link.empty()) return detail::linked_folder(dest, at.link, "nothing was restored");
  if (!at.folders.empty() && at.folders.back() == store.items_id &&
      (at.name == detail::payload_name(id) || at.name == detail::record_name(id))) {
    return own_file(dest, id);
  }
  // Anything at the name counts, a dangling link included: writing through it would
  // create a file wherever the link points.
  if (const Result<platform::NodeInfo> there = platform::node_at(at.parent, at.name); there) {
    if (there->directory) {
      return Error::other(shown(dest) + " is a folder; name the file to restore to");
    }
    if (!force) return already_exists(dest);
  }
  return at;
}

// Writes the decoded content to a temporary file in the destination's folder, with the
// recorded owner, group and mode, and renames it to the destination once it is complete,
// flushed and matches the recorded digest: a full disk or a kill leaves the destination as
// it was. Until then the file is readable by its owner alone.
Result<void> write_restored(const fs::path& dest, const platform::Anchored& at, bool force,
                            const QuarantineEntry& entry, detail::Payload& payload) {
  KAVEX_TRY_ASSIGN(platform::NewFileAt out,
                   at_path(dest, platform::NewFileAt::create(at.parent, at.name)));
  Bytes piece(COPY_PIECE_BYTES);
  KAVEX_TRY_ASSIGN(
      const Sha256Digest digest,
      detail::decode_payload(payload, piece, [&out, &dest](ByteView part) -> Result<void> {
        return at_path(dest, out.write(part));
      }));
  if (to_hex(digest) != entry.sha256) {
    return Error::other("quarantined item " + entry.id +
                        " does not match its recorded hash; the store is corrupt and nothing "
                        "was written");
  }
  KAVEX_TRY(
      at_path(dest, out.set_owner_and_mode(entry.owner, entry.group,
                                           entry.mode.value_or(platform::default_file_mode()))));
  KAVEX_TRY(at_path(dest, out.flush()));
  KAVEX_TRY(fault::reached(fault::Step::QuarantineRestoreWritten,
                           (dest.parent_path() / out.temp_name()).string()));
  if (auto committed = out.commit(at.name, force); !committed) {
    if (!force && detail::name_taken(committed)) return already_exists(dest);
    return at_path(dest, std::move(committed).error());
  }
  return fault::reached(fault::Step::QuarantineRestoreCommitted, dest.native());
}

}  // namespace

Result<fs::path> restore(const fs::path& store, std::string_view id,
                         const std::optional<fs::path>& destination, bool force) {
  if (!detail::is_plausible_id(id)) return detail::implausible_id(id);
  KAVEX_TRY_ASSIGN(const Store opened, detail::open_store(store, false));
  KAVEX_TRY_ASSIGN(const QuarantineEntry entry, detail::load_record(opened, id));
  KAVEX_TRY_ASSIGN(detail::Payload payload, detail::open_payload(opened, entry));
  // A record whose two paths disagree is refused whatever the destination: it was not
  // written by an add, and its mode and owner are as little to be trusted as its paths.
  KAVEX_TRY_ASSIGN(const fs::path recorded, restore_path(entry));
  const fs::path dest = destination ? *destination : recorded;
  // Writing over the item's own copy or record and then removing the item would destroy
  // the content it just wrote.
  if (is_item_file(dest, opened, id)) return own_file(dest, id);
  KAVEX_TRY_ASSIGN(const platform::Anchored at, open_destination(dest, opened, id, force));
  KAVEX_TRY(write_restored(dest, at, force, entry, payload));

  // The record goes first: an interrupted removal leaves a copy without a record, which
  // nothing lists, rather than a listed item whose copy is gone. A record that cannot be
  // removed keeps the item listed, so the restore is not a success; the copy stays with
  // it, and the file written stays in place.
  const std::string record = detail::record_name(id);
  const fs::path record_path = opened.items / record;
  if (Result<void> removed = platform::unlink_at(opened.items_dir, record);
      !removed && !platform::is_not_found(removed.error())) {
    return record_kept(dest, id, at_path(record_path, std::move(removed).error()));
  }
  KAVEX_TRY(fault::reached(fault::Step::QuarantineRestoreRecordGone, record_path.native()));
  (void)platform::unlink_at(opened.items_dir, detail::payload_name(id));
  (void)platform::sync_dir(opened.items_dir);
  return dest;
}

}  // namespace kavex::quarantine
