// The publish layout writer and the publisher's file helpers. A publication never lowers
// the serial of a channel already in its folder, and every file error names its file.
#include "kavex/publish.hpp"

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/durable.hpp"
#include "platform/file.hpp"
#include "platform/file_meta.hpp"

namespace kavex::publish {
namespace {

// The text of the error for an output folder that names something else.
constexpr std::string_view NOT_A_FOLDER_TEXT = "not a directory; the channel needs a folder";
// The most of an existing manifest read to learn its serial: what a client would accept.
constexpr std::uint64_t MANIFEST_READ_LIMIT = 16777216;

// Whether something already answers to `path` (its metadata can be read, following a
// symbolic link).
bool name_exists(const std::string& path) {
  return platform::file_meta(path, files::Links::Follow).has_value();
}

// `name` inside the folder `dir` (the name alone for an empty folder).
std::string inside(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == files::PATH_SEPARATOR) return dir + std::string(name);
  return dir + files::PATH_SEPARATOR + std::string(name);
}

// An I/O error with the file it concerns ("{path}: {text}"); other kinds are their own.
Error about(const std::string& path, Error error) {
  if (error.kind() != Error::Kind::Io) return error;
  return Error::io(path + ": " + error.message());
}

// The output folder must be a folder, or not exist yet.
Result<void> check_out_dir(const std::string& out_dir) {
  if (out_dir.empty()) return {};
  Result<platform::FileMeta> meta = platform::file_meta(out_dir, files::Links::Follow);
  if (meta && !meta->directory) return Error::io(out_dir + ": " + std::string(NOT_A_FOLDER_TEXT));
  return {};
}

// Refuses to publish `serial` over a channel in `out_dir` whose manifest is newer: every
// client already at that serial would refuse the older channel as a rollback. Republishing
// the same serial (to renew the expiry) and a higher one pass; a folder without a readable
// manifest holds no channel to protect.
Result<void> check_no_downgrade(const std::string& out_dir, std::uint32_t serial) {
  const Result<Bytes> bytes =
      platform::read_file_limited(inside(out_dir, manifest::MANIFEST_FILE), MANIFEST_READ_LIMIT);
  if (!bytes) return {};
  const Result<manifest::Manifest> existing = manifest::Manifest::parse(*bytes);
  if (!existing || existing->serial <= serial) return {};
  const std::string newer = std::to_string(existing->serial);
  return Error::other(out_dir + " holds a channel at serial " + newer + "; publishing serial " +
                      std::to_string(serial) + " over it would make every client at serial " +
                      newer + " refuse the channel as a rollback. Publish serial " + newer +
                      " or higher there, or publish into another folder.");
}

}  // namespace

Result<manifest::Manifest> write_layout(const std::string& out_dir, ByteView database,
                                        std::string_view secret_key, std::uint32_t serial,
                                        std::uint32_t min_serial, std::uint64_t created,
                                        std::uint64_t validity, std::uint64_t chunk_size) {
  // One cut serves both the manifest and the chunk files, so they cannot disagree.
  std::vector<Sha256Digest> leaves;
  KAVEX_TRY_ASSIGN(const std::vector<manifest::Chunk> chunks,
                   manifest::split_chunks(database, chunk_size, leaves));
  KAVEX_TRY_ASSIGN(manifest::Manifest published,
                   manifest::Manifest::build(database, chunks, leaves, serial, min_serial, created,
                                             validity, chunk_size));
  const Bytes manifest_bytes = published.to_json();
  // A bad key ends the call here, before anything is created.
  KAVEX_TRY_ASSIGN(const std::string signature, manifest::sign(secret_key, manifest_bytes));

  KAVEX_TRY(check_out_dir(out_dir));
  KAVEX_TRY(check_no_downgrade(out_dir, serial));

  const std::string chunk_dir = inside(out_dir, manifest::CHUNKS_DIR);
  if (Result<void> made = platform::create_directories_synced(chunk_dir); !made) {
    return about(chunk_dir, std::move(made).error());
  }

  platform::ReplaceOptions chunk_options;
  chunk_options.sync_parent = false;  // one flush of the folder after the last chunk
  bool wrote_chunk = false;
  for (const manifest::Chunk& chunk : chunks) {
    const std::string file =
        inside(chunk_dir, chunk.hash + std::string(manifest::CHUNK_FILE_SUFFIX));
    // A name that exists holds that chunk: it was written complete under a temporary
    // name and renamed, by this run (a repeated chunk) or an earlier one.
    if (name_exists(file)) continue;
    if (Result<void> written = platform::replace_file_durably(file, chunk.data, chunk_options);
        !written) {
      return about(file, std::move(written).error());
    }
    wrote_chunk = true;
  }
  // The chunks' names must be durable before a manifest that lists them is.
  if (wrote_chunk) {
    if (Result<void> synced = platform::sync_directory(chunk_dir); !synced) {
      return about(chunk_dir, std::move(synced).error());
    }
  }
  const std::string manifest_file = inside(out_dir, manifest::MANIFEST_FILE);
  if (Result<void> written = platform::replace_file_durably(manifest_file, manifest_bytes);
      !written) {
    return about(manifest_file, std::move(written).error());
  }
  const std::string signature_file = inside(out_dir, manifest::SIGNATURE_FILE);
  if (Result<void> written = platform::replace_file_durably(signature_file, as_bytes(signature));
      !written) {
    return about(signature_file, std::move(written).error());
  }
  return published;
}

Result<Bytes> read_input_file(const std::string& path) {
  return platform::read_file_limited(path, DATABASE_LIMIT);
}

Result<void> write_secret_key_file(const std::string& path, std::string_view key_text) {
  // Anything at the name, even a dangling link, is refused before a key is written.
  if (Result<platform::FileMeta> meta = platform::file_meta(path, files::Links::Read); meta) {
    if (meta->directory) return Error::other(path + std::string(KEY_PATH_IS_FOLDER_TEXT));
    return Error::other(path + std::string(KEY_FILE_EXISTS_TEXT));
  }
  KAVEX_TRY_ASSIGN(platform::AtomicFile file,
                   platform::AtomicFile::create(platform::parent_dir(path),
                                                std::filesystem::path(path).filename().string(),
                                                platform::Access::OwnerOnly));
  KAVEX_TRY(file.write(as_bytes(key_text)));
  // A file that appeared at the name meanwhile is not replaced either.
  Result<void> committed = file.commit(path, platform::Replace::Never);
  if (!committed && committed.error().os_code() == EEXIST) {
    return Error::other(path + std::string(KEY_FILE_EXISTS_TEXT));
  }
  return committed;
}

}  // namespace kavex::publish
