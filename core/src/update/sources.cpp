// The chunk-name check both sources share, and the channel in a local folder, whose files
// are held to the same byte limits as a mirror's: each is read whole into memory, and a
// folder can hold a file of any size.
#include <filesystem>

#include "kavex/update.hpp"

#include "platform/durable.hpp"
#include "platform/file.hpp"
#include "update/install_detail.hpp"

namespace kavex::update {
namespace {

bool is_ascii_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<void> check_chunk_name(std::string_view name) {
  bool plausible = name.size() == CHUNK_NAME_LEN;
  for (std::size_t i = 0; plausible && i < name.size(); ++i) {
    plausible = is_ascii_hex_digit(name[i]);
  }
  if (!plausible) return Error::trust("refusing implausible chunk name " + std::string(name));
  return {};
}

namespace {

// The whole file, at most `limit` bytes, or an error that names it.
Result<Bytes> read_named(const std::string& path, std::uint64_t limit) {
  Result<Bytes> bytes = platform::read_file_limited(path, limit);
  if (!bytes) return detail::about(path, std::move(bytes).error());
  return bytes;
}

}  // namespace

Result<SignedManifest> OfflineDirSource::manifest() {
  const std::filesystem::path dir(dir_);
  KAVEX_TRY_ASSIGN(Bytes bytes,
                   read_named((dir / manifest::MANIFEST_FILE).string(), MANIFEST_LIMIT));
  KAVEX_TRY_ASSIGN(Bytes signature,
                   read_named((dir / manifest::SIGNATURE_FILE).string(), SIGNATURE_LIMIT));
  const std::string_view text = as_text(signature);
  if (!is_valid_utf8(text)) return Error::io(std::string(NOT_UTF8_TEXT));
  return SignedManifest{std::move(bytes), std::string(trim_unicode_space(text))};
}

Result<Bytes> OfflineDirSource::chunk(std::string_view name) {
  KAVEX_TRY(check_chunk_name(name));
  const std::filesystem::path file = std::filesystem::path(dir_) / manifest::CHUNKS_DIR /
                                     (std::string(name) + std::string(manifest::CHUNK_FILE_SUFFIX));
  return read_named(file.string(), CHUNK_LIMIT);
}

}  // namespace kavex::update
