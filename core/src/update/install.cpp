// The atomic install. The new database is written under path + ".tmp" and flushed; the
// previous one gets a second name, path + ".bak" (a hard link), and the new file is then
// renamed over the path, which replaces the old name in one step. So the path names a
// complete database at every moment: the old one until the rename, the new one after it,
// and a crash at any point leaves one of the two. The folder is flushed after the rename
// so a power cut cannot bring the old name back. Only where the file system has no hard
// links is the previous file renamed to ".bak" instead, which leaves a short moment
// without a file at the path; any other failure to link ends the install with the path
// untouched. The backup of the update before is removed before the new file is written,
// so the disk never holds three copies. A directory at the path or at the backup's name
// is refused before anything is written: it is nothing an update may move aside.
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

// Creates or truncates `path`, writes `bytes` and flushes them to the device; the file gets
// exactly `permissions` when given, the default for new files otherwise.
Result<void> write_synced(const std::string& path, ByteView bytes,
                          std::optional<std::uint32_t> permissions) {
  return fault::guarded(fault::Step::InstallWrite, path, [&]() -> Result<void> {
    // A leftover of an earlier install goes first; the new file is then created
    // exclusively, so a link or anything else put at the name is never written through.
    if (Result<void> removed = platform::remove_file(path);
        !removed && !platform::is_not_found(removed.error())) {
      return removed;
    }
    if (permissions) return platform::write_new_file_synced(path, bytes, *permissions);
    return platform::write_new_file_synced(path, bytes);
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

Result<InstallReport> install_atomically(const std::string& path, ByteView bytes) {
  const std::string tmp = path + std::string(TMP_SUFFIX);
  const std::string bak = path + std::string(BAK_SUFFIX);
  KAVEX_TRY_ASSIGN(const std::optional<platform::FileMeta> current, detail::check_targets(path));
  const std::string folder = platform::parent_dir(path);
  if (!current) {
    if (Result<void> made = ops::create_folder(folder); !made) {
      return about(folder, std::move(made).error());
    }
  }

  // The backup of the update before goes first: from here on the disk holds at most the
  // installed database and one more copy. The installed database is not touched.
  if (Result<void> removed = ops::remove(bak);
      !removed && !platform::is_not_found(removed.error())) {
    return about(bak, std::move(removed).error());
  }
  // The new file takes the replaced one's permissions, so a database only its owner may
  // read stays so. A failed write or flush leaves no ".tmp" behind.
  std::optional<std::uint32_t> permissions;
  if (current && current->regular) permissions = current->permissions;
  if (Result<void> written = ops::write_synced(tmp, bytes, permissions); !written) {
    return about(tmp, std::move(written).error());
  }

  if (current) {
    if (Result<void> linked = ops::link(path, bak); linked) {
      if (Result<void> moved = ops::rename(tmp, path); !moved) {
        (void)ops::remove(bak);
        (void)ops::remove(tmp);
        return about(path, std::move(moved).error());
      }
    } else if (platform::is_link_unsupported(linked.error())) {
      if (Result<void> aside = ops::rename(path, bak); !aside) {
        (void)ops::remove(tmp);
        return about(path, std::move(aside).error());
      }
      if (Result<void> moved = ops::rename(tmp, path); !moved) {
        (void)ops::rename(bak, path);
        (void)ops::remove(tmp);
        return about(path, std::move(moved).error());
      }
    } else {
      // Anything else (the backup's name taken again meanwhile, an I/O error) ends the
      // install with the path untouched: moving the database aside would leave it empty.
      (void)ops::remove(tmp);
      return about(bak, std::move(linked).error());
    }
  } else if (Result<void> moved = ops::rename(tmp, path); !moved) {
    (void)ops::remove(tmp);
    return about(path, std::move(moved).error());
  }

  InstallReport report;
  // A folder that cannot be flushed at all is on a file system without the notion.
  // Any other failure means the rename may not survive a power cut; the new database is
  // in place all the same, so the failure is reported beside a successful install.
  if (Result<void> synced = ops::sync_folder(folder);
      !synced && !platform::is_flush_unsupported(synced.error())) {
    report.warning = "flushing the folder " + folder + " failed (" + synced.error().to_string() +
                     "); the new database is in place and verified, but a power cut may bring "
                     "back the previous one";
  }

  Result<void> verified = verify_installed(path);
  if (verified) return report;
  const std::string why = verified.error().to_string();
  if (current) {
    if (Result<void> restored = ops::rename(bak, path); !restored) {
      return Error::other("installed database failed verification: " + why + "; restoring " + bak +
                          " to " + path + " failed too (" + restored.error().to_string() +
                          "), so " + path + " holds the new file and " + bak +
                          " the previous database");
    }
  } else if (Result<void> removed = ops::remove(path);
             !removed && !platform::is_not_found(removed.error())) {
    return Error::other("installed database failed verification: " + why + "; removing " + path +
                        " failed too (" + removed.error().to_string() + ")");
  }
  (void)ops::sync_folder(folder);
  return Error::other("installed database failed verification and was rolled back: " + why);
}

std::optional<std::uint32_t> installed_serial(const std::string& path) {
  files::ReadBuffer image;
  if (!files::read_file_into(path, image)) return std::nullopt;
  return detail::image_serial(image);
}

Result<void> verify_installed(const std::string& path) {
  files::ReadBuffer image;
  if (Result<void> read = files::read_file_into(path, image); !read) {
    return about(path, std::move(read).error());
  }
  KAVEX_TRY(db::verify_content_hash(image));
  KAVEX_TRY(db::Database::parse(image));
  return {};
}

}  // namespace kavex::update
