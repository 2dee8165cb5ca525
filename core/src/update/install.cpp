// The atomic install. The new database is written under path + ".tmp" and flushed; the
// previous one gets a second name, path + ".bak" (a hard link), and the new file is then
// renamed over the path, which replaces the old name in one step. So the path names a
// complete database at every moment: the old one until the rename, the new one after it,
// and a crash at any point leaves one of the two. The folder is flushed after the rename
// so a power cut cannot bring the old name back. Where the file system has no hard links
// the previous file is renamed to ".bak" instead, which leaves a short moment without a
// file at the path.
#include <filesystem>

#include "kavex/db.hpp"
#include "kavex/update.hpp"

#include "platform/durable.hpp"
#include "platform/file.hpp"
#include "platform/file_meta.hpp"
#include "platform/os_error.hpp"
#include "update/install_fs.hpp"

namespace kavex::update {
namespace detail {

Result<void> FileSystemOps::create_directories(const std::string& dir) {
  return platform::create_directories_synced(dir);
}
Result<void> FileSystemOps::write_synced(const std::string& path, ByteView bytes) {
  // A leftover of an earlier install goes first; the new file is then created exclusively,
  // so a link or anything else put at the name is never written through.
  if (Result<void> removed = platform::remove_file(path);
      !removed && !platform::is_not_found(removed.error())) {
    return removed;
  }
  return platform::write_new_file_synced(path, bytes);
}
bool FileSystemOps::exists(const std::string& path) {
  return platform::file_meta(path, files::Links::Read).has_value();
}
Result<void> FileSystemOps::remove(const std::string& path) { return platform::remove_file(path); }
Result<void> FileSystemOps::link(const std::string& from, const std::string& to) {
  return platform::link_file(from, to);
}
Result<void> FileSystemOps::rename(const std::string& from, const std::string& to) {
  return platform::rename_replacing(from, to);
}
Result<void> FileSystemOps::sync_dir(const std::string& dir) {
  return platform::sync_directory(dir);
}

std::optional<std::uint32_t> image_serial(ByteView image) {
  if (!db::verify_content_hash(image)) return std::nullopt;
  Result<db::Database> database = db::Database::parse(image);
  if (!database) return std::nullopt;
  return database->serial();
}

Result<void> install_atomically(const std::string& path, ByteView bytes, InstallFs& fs) {
  const std::string tmp = path + std::string(TMP_SUFFIX);
  const std::string bak = path + std::string(BAK_SUFFIX);
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) KAVEX_TRY(fs.create_directories(parent));
  const std::string folder = platform::parent_dir(path);

  // A failed write or flush leaves the partial ".tmp" behind; the next install truncates it.
  KAVEX_TRY(fs.write_synced(tmp, bytes));

  const bool existed = fs.exists(path);
  if (existed) {
    (void)fs.remove(bak);
    if (fs.link(path, bak).has_value()) {
      if (Result<void> moved = fs.rename(tmp, path); !moved) {
        (void)fs.remove(bak);
        (void)fs.remove(tmp);
        return moved;
      }
    } else {
      KAVEX_TRY(fs.rename(path, bak));
      if (Result<void> moved = fs.rename(tmp, path); !moved) {
        (void)fs.rename(bak, path);
        (void)fs.remove(tmp);
        return moved;
      }
    }
  } else if (Result<void> moved = fs.rename(tmp, path); !moved) {
    (void)fs.remove(tmp);
    return moved;
  }
  // A folder that cannot be flushed at all (EINVAL) is a file system without the notion;
  // any other failure means the rename may not survive a power cut, and is reported.
  if (Result<void> synced = fs.sync_dir(folder);
      !synced && !platform::is_flush_unsupported(synced.error())) {
    return synced;
  }

  Result<void> verified = verify_installed(path);
  if (verified) return {};
  if (existed) {
    (void)fs.rename(bak, path);
  } else {
    (void)fs.remove(path);
  }
  (void)fs.sync_dir(folder);
  return Error::other("installed database failed verification and was rolled back: " +
                      verified.error().to_string());
}

}  // namespace detail

std::optional<std::uint32_t> installed_serial(const std::string& path) {
  files::ReadBuffer image;
  if (!files::read_file_into(path, image)) return std::nullopt;
  return detail::image_serial(image);
}

Result<void> verify_installed(const std::string& path) {
  files::ReadBuffer image;
  KAVEX_TRY(files::read_file_into(path, image));
  KAVEX_TRY(db::verify_content_hash(image));
  KAVEX_TRY(db::Database::parse(image));
  return {};
}

Result<void> install_atomically(const std::string& path, ByteView bytes) {
  detail::FileSystemOps fs;
  return detail::install_atomically(path, bytes, fs);
}

}  // namespace kavex::update
