// The publish layout writer and the publisher's file helpers.
#include "kavex/publish.hpp"

#include <vector>

#include "platform/durable.hpp"
#include "platform/file.hpp"
#include "platform/file_meta.hpp"

namespace kavex::publish {
namespace {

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

}  // namespace

Result<manifest::Manifest> write_layout(const std::string& out_dir, ByteView database,
                                        std::string_view secret_key, std::uint32_t serial,
                                        std::uint32_t min_serial, std::uint64_t created,
                                        std::uint64_t validity, std::uint64_t chunk_size) {
  // One cut serves both the manifest and the chunk files, so they cannot disagree.
  std::vector<Sha256Digest> leaves;
  const std::vector<manifest::Chunk> chunks = manifest::split_chunks(database, chunk_size, leaves);
  manifest::Manifest published = manifest::Manifest::build(
      database, chunks, leaves, serial, min_serial, created, validity, chunk_size);
  const Bytes manifest_bytes = published.to_json();
  // A bad key ends the call here, before anything is created.
  KAVEX_TRY_ASSIGN(const std::string signature, manifest::sign(secret_key, manifest_bytes));

  const std::string chunk_dir = inside(out_dir, manifest::CHUNKS_DIR);
  KAVEX_TRY(platform::create_directories_synced(chunk_dir));

  platform::ReplaceOptions chunk_options;
  chunk_options.sync_parent = false;  // one flush of the folder after the last chunk
  bool wrote_chunk = false;
  for (const manifest::Chunk& chunk : chunks) {
    const std::string file =
        inside(chunk_dir, chunk.hash + std::string(manifest::CHUNK_FILE_SUFFIX));
    // A name that exists holds that chunk: it was written complete under a temporary
    // name and renamed, by this run (a repeated chunk) or an earlier one.
    if (name_exists(file)) continue;
    KAVEX_TRY(platform::replace_file_durably(file, chunk.data, chunk_options));
    wrote_chunk = true;
  }
  // The chunks' names must be durable before a manifest that lists them is.
  if (wrote_chunk) KAVEX_TRY(platform::sync_directory(chunk_dir));

  KAVEX_TRY(
      platform::replace_file_durably(inside(out_dir, manifest::MANIFEST_FILE), manifest_bytes));
  KAVEX_TRY(platform::replace_file_durably(inside(out_dir, manifest::SIGNATURE_FILE),
                                           as_bytes(signature)));
  return published;
}

Result<Bytes> read_input_file(const std::string& path) { return files::read_file(path); }

Result<void> write_secret_key_file(const std::string& path, std::string_view key_text) {
  platform::ReplaceOptions options;
  options.owner_only = true;
  return platform::replace_file_durably(path, as_bytes(key_text), options);
}

}  // namespace kavex::publish
