// The atomic install. The new database is written under path + ".tmp" and flushed; the
// previous one gets a second name, path + ".bak", and the new file is then renamed over the
// path, which replaces the old name in one step. So the path names a complete database at
// every moment: the old one until the rename, the new one after it, and a crash at any
// point leaves one of the two. The backup is a hard link where the file system and the
// kernel allow one; where a link is refused for any reason (no hard links there, or a
// kernel that lets only a file's owner link it while another user updates), the backup is
// a flushed copy of the previous file instead, so no install ever moves the database away
// from its path. The new file keeps the replaced one's owner, group and permission bits
// (the owner and group as far as the process may give them). The folder is flushed after
// the rename so a power cut cannot bring the old name back. The backup of the update
// before is removed before the new file is written, so the disk never holds three copies.
// A directory at the path or at the backup's name is refused before anything is written:
// it is nothing an update may move aside.
#include "kavex/db.hpp"
#include "kavex/update.hpp"

#include "platform/durable.hpp"
#include "platform/fault.hpp"
#include "platform/file.hpp"
#include "platform/file_meta.hpp"
#include "platform/os_error.hpp"
#include "update/install_detail.hpp"

namespace kavex::update {
namespace {

using detail::about;

namespace fault = platform::fault;

// The install's file operations, each announced to the fault seam before it runs; a step
// that fails is the operation's result, and the operation does not run.
namespace ops {

Result<void> create_folder(const std::string& dir) {
  return fault::guarded(fault::Step::InstallCreateFolder, dir,
                        [&] { return platform::create_directories_synced(dir); });
}

// Removes a leftover at `path` of an earlier install; none is fine.
Result<void> remove_leftover(const std::string& path) {
  if (Result<void> removed = platform::remove_file(path);
      !removed && !platform::is_not_found(removed.error())) {
    return removed;
  }
  return {};
}

// Creates or truncates `path`, writes `bytes` and flushes them to the device; the file gets
// `attributes` when given, the defaults for new files otherwise.
Result<void> write_synced(const std::string& path, ByteView bytes,
                          const std::optional<platform::FileAttributes>& attributes) {
  return fault::guarded(fault::Step::InstallWrite, path, [&]() -> Result<void> {
    // A leftover of an earlier install goes first; the new file is then created
    // exclusively, so a link or anything else put at the name is never written through.
    KAVEX_TRY(remove_leftover(path));
    if (attributes) return platform::write_new_file_synced(path, bytes, *attributes);
    return platform::write_new_file_synced(path, bytes);
  });
}

// A flushed copy of the file at `from` under the new name `to`, with `attributes`.
Result<void> copy_synced(const std::string& from, const std::string& to,
                         const platform::FileAttributes& attributes) {
  return fault::guarded(fault::Step::InstallWrite, to, [&]() -> Result<void> {
    KAVEX_TRY(remove_leftover(to));
    return platform::copy_new_file_synced(from, to, attributes);
  });
}

Result<void> remove(const std::string& path) {
  return fault::guarded(fault::Step::InstallRemove, path,
                        [&] { return platform::remove_file(path); });
}

// A second name `to` for the file at `from`.
Result<void> link(const std::string& from, const std::string& to) {
  return fault::guarded(fault::Step::InstallLink, from,
                        [&] { return platform::link_file(from, to); });
}

// Renames, replacing an existing `to` in one step.
Result<void> rename(const std::string& from, const std::string& to) {
  return fault::guarded(fault::Step::InstallRename, from,
                        [&] { return platform::rename_replacing(from, to); });
}

Result<void> sync_folder(const std::string& dir) {
  return fault::guarded(fault::Step::InstallSyncFolder, dir,
                        [&] { return platform::sync_directory(dir); });
}

}  // namespace ops

// What is at `path` (a link itself, not its target); none when its metadata cannot be read.
std::optional<platform::FileMeta> look(const std::string& path) {
  Result<platform::FileMeta> meta = platform::file_meta(path, files::Links::Read);
  if (!meta) return std::nullopt;
  return *std::move(meta);
}

}  // namespace

namespace detail {

Error about(const std::string& path, Error error) {
  if (error.kind() != Error::Kind::Io) return error;
  return Error::io(path + ": " + error.message());
}

std::optional<std::uint32_t> image_serial(ByteView image) {
  if (!db::verify_content_hash(image)) return std::nullopt;
  const std::uint32_t serial = header_serial(image);
  if (serial == 0) return std::nullopt;
  return serial;
}

std::uint32_t header_serial(ByteView image) {
  Result<db::Database> database = db::Database::parse(image);
  return database ? database->serial() : 0;
}

Result<std::optional<platform::FileMeta>> check_targets(const std::string& path) {
  const std::optional<platform::FileMeta> current = look(path);
  if (current && current->directory) {
    return Error::other(path + " is a directory, not a database file; refusing to replace it");
  }
  const std::string bak = path + std::string(BAK_SUFFIX);
  if (const std::optional<platform::FileMeta> backup = look(bak); backup && backup->directory) {
    return Error::other(bak +
                        " is a directory; the previous database is kept under that name, "
                        "so it must be a file or absent");
  }
  return current;
}

}  // namespace detail

namespace {

// The names one install uses, and what it knows of the file it replaces.
struct Install {
  std::string path;
  std::string tmp;
  std::string bak;
  std::string folder;
  bool had_previous = false;
  std::optional<platform::FileAttributes> attributes;  // of a regular file replaced
};

// Refuses what may not be replaced, creates a missing folder and removes the backup of
// the update before: from here on the disk holds at most the installed database and one
// more copy. The installed database is not touched.
Result<Install> prepare(const std::string& path) {
  Install in;
  in.path = path;
  in.tmp = path + std::string(TMP_SUFFIX);
  in.bak = path + std::string(BAK_SUFFIX);
  in.folder = platform::parent_dir(path);
  KAVEX_TRY_ASSIGN(const std::optional<platform::FileMeta> current, detail::check_targets(path));
  in.had_previous = current.has_value();
  if (current && current->regular) {
    Result<platform::FileAttributes> attributes = platform::attributes_of(path);
    if (!attributes) return about(path, std::move(attributes).error());
    in.attributes = *attributes;
  }
  if (!current) {
    if (Result<void> made = ops::create_folder(in.folder); !made) {
      return about(in.folder, std::move(made).error());
    }
  }
  if (Result<void> removed = ops::remove(in.bak);
      !removed && !platform::is_not_found(removed.error())) {
    return about(in.bak, std::move(removed).error());
  }
  return in;
}

// Gives the previous database its second name: a hard link, or where any link is refused,
// a flushed copy. When neither can be made the new file goes again and the path stays
// untouched: the database is never moved away from it.
Result<void> keep_previous(const Install& in) {
  Result<void> linked = ops::link(in.path, in.bak);
  if (linked) return {};
  // Only a regular file is copied; anything else at the path keeps the link's answer.
  Result<void> copied = std::move(linked);
  if (in.attributes) copied = ops::copy_synced(in.path, in.bak, *in.attributes);
  if (!copied) {
    (void)ops::remove(in.tmp);
    return about(in.bak, std::move(copied).error());
  }
  return {};
}

// Renames the new file over the path, in one step.
Result<void> swap_in(const Install& in) {
  if (Result<void> moved = ops::rename(in.tmp, in.path); !moved) {
    if (in.had_previous) (void)ops::remove(in.bak);
    (void)ops::remove(in.tmp);
    return about(in.path, std::move(moved).error());
  }
  return {};
}

// A folder that cannot be flushed at all is on a file system without the notion. Any
// other failure means the rename may not survive a power cut; the new database is in
// place all the same, so the failure is told beside a successful install.
std::string flush_folder(const Install& in) {
  Result<void> synced = ops::sync_folder(in.folder);
  if (synced || platform::is_flush_unsupported(synced.error())) return {};
  return "flushing the folder " + in.folder + " failed (" + synced.error().to_string() +
         "); the new database is in place and verified, but a power cut may bring back the "
         "previous one";
}

// Reads the installed file back; one that fails is replaced by the previous database again
// (or removed when there was none).
Result<void> verify_or_roll_back(const Install& in) {
  Result<void> verified = verify_installed(in.path);
  if (verified) return {};
  const std::string why = verified.error().to_string();
  if (in.had_previous) {
    if (Result<void> restored = ops::rename(in.bak, in.path); !restored) {
      return Error::other("installed database failed verification: " + why + "; restoring " +
                          in.bak + " to " + in.path + " failed too (" +
                          restored.error().to_string() + "), so " + in.path +
                          " holds the new file and " + in.bak + " the previous database");
    }
  } else if (Result<void> removed = ops::remove(in.path);
             !removed && !platform::is_not_found(removed.error())) {
    return Error::other("installed database failed verification: " + why + "; removing " + in.path +
                        " failed too (" + removed.error().to_string() + ")");
  }
  (void)ops::sync_folder(in.folder);
  return Error::other("installed database failed verification and was rolled back: " + why);
}

}  // namespace

Result<InstallReport> install_atomically(const std::string& path, ByteView bytes) {
  KAVEX_TRY_ASSIGN(const Install in, prepare(path));
  // A failed write or flush leaves no ".tmp" behind.
  if (Result<void> written = ops::write_synced(in.tmp, bytes, in.attributes); !written) {
    return about(in.tmp, std::move(written).error());
  }
  if (in.had_previous) KAVEX_TRY(keep_previous(in));
  KAVEX_TRY(swap_in(in));
  InstallReport report;
  report.warning = flush_folder(in);
  KAVEX_TRY(verify_or_roll_back(in));
  return report;
}

std::optional<std::uint32_t> installed_serial(const std::string& path) {
  files::ReadBuffer image;
  if (!files::read_file_into(path, image)) return std::nullopt;
  return detail::image_serial(image);
}

Result<void> verify_installed(const std::string& path) {
  files::ReadBuffer image;
  if (Result<files::FileStamp> read = files::read_file_into(path, image); !read) {
    return about(path, std::move(read).error());
  }
  KAVEX_TRY(db::verify_content_hash(image));
  KAVEX_TRY(db::Database::parse(image));
  return {};
}

}  // namespace kavex::update
