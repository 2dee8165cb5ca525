// Quarantine store: a plain directory whose `items` folder holds, per item, the file's
// content transformed by a keystream of the item's own key (`<id>.qbin`) and its record
// (`<id>.json`). There is no index and no lock; the items are the record files present.
// Every operation takes the store path, borrows its text arguments for the call and
// returns owned results. Add and restore move content in pieces of COPY_PIECE_BYTES, so
// a file of any size the disk can hold goes in and comes back out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavex/bytes.hpp"
#include "kavex/error.hpp"

namespace kavex::quarantine {

// The store the commands use when none is named, relative to the current directory.
inline constexpr std::string_view DEFAULT_QUARANTINE_DIR = "kavex-quarantine";
// The folder inside the store that holds the item files.
inline constexpr std::string_view ITEMS_DIR = "items";
inline constexpr std::string_view PAYLOAD_EXTENSION = ".qbin";
inline constexpr std::string_view RECORD_EXTENSION = ".json";
// Length of an item's key in bytes, and of its text in hexadecimal digits.
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t KEY_HEX_LEN = 2 * KEY_LEN;
// Bytes of content covered by one keystream block (one SHA-256 of key || counter).
inline constexpr std::size_t KEYSTREAM_BLOCK = 32;
// Hexadecimal digits of the content digest that follow the time in an id.
inline constexpr std::size_t ID_DIGEST_DIGITS = 16;
// The number of values of the array form of a record.
inline constexpr std::size_t ENTRY_FIELDS = 9;
// Bytes read, transformed, written and verified at a time by add and restore.
inline constexpr std::size_t COPY_PIECE_BYTES = std::size_t{1} << 20;
static_assert(COPY_PIECE_BYTES % KEYSTREAM_BLOCK == 0, "a piece is whole keystream blocks");
// The highest suffix of an id taken by an earlier item of the same content and second
// ("{time}-{digits}-2" and so on); a store holding that many is refused further copies.
inline constexpr std::uint64_t MAX_ID_SUFFIX = 1'000'000;

using Key = std::array<std::uint8_t, KEY_LEN>;

// One item's record. The fields are in declaration order, which is also the key order of
// both JSON forms.
struct QuarantineEntry {
  std::string id;                    // "{quarantined_at}-{first 16 digits of sha256}[-{n}]"
  std::string original_path;         // the source path as the caller gave it, as UTF-8 text
  std::string sha256;                // of the original content, 64 lower-case hex digits
  std::uint64_t size = 0;            // of the original content, in bytes
  std::string detection;             // supplied by the caller, not interpreted
  std::string verdict;               // supplied by the caller, not interpreted
  std::string authority;             // supplied by the caller, not interpreted
  std::uint64_t quarantined_at = 0;  // seconds since 1970-01-01 UTC
  std::string key;                   // the keystream key, 64 lower-case hex digits

  // The store form: a two-space indented object, one field per line, no final line feed.
  // A JSON error (text that is not valid UTF-8) is Error::Other "json: {}".
  Result<std::string> to_json_pretty() const;
  // Reads an object (keys in any order, unknown keys ignored) or an array of exactly the
  // nine values. Errors are Error::Other "json: {}" with the reader's message.
  static Result<QuarantineEntry> from_json(ByteView bytes);

  friend bool operator==(const QuarantineEntry&, const QuarantineEntry&) = default;
};

// The list form: one compact array of the entries, in the given order.
Result<std::string> entries_to_json(std::span<const QuarantineEntry> entries);

// Moves `source` into the store: the copy is written and flushed, its record written and
// flushed, the copy read back and compared, the source checked to be still the file that
// was read, and only then is the source deleted. Any failure before the deletion leaves
// the source where it was and no item behind; a failed deletion keeps both item files and
// is reported as such. When the id is taken by an item of the same content and second,
// the next free suffix "-2", "-3", ... is added. Errors of the file system name the path
// they concern ("{path}: {os error}").
Result<QuarantineEntry> add(const std::filesystem::path& store, const std::filesystem::path& source,
                            std::string_view detection, std::string_view verdict,
                            std::string_view authority, std::uint64_t quarantined_at);

// Every readable record, oldest first; records with equal times keep the listing order.
// A store without an `items` folder is empty.
Result<std::vector<QuarantineEntry>> list(const std::filesystem::path& store);

// Writes the item's content back, to `destination` or else to its original path, and
// removes the item once the written file is flushed. The content goes to a temporary file
// in the destination's folder that is renamed into place, so the destination is either
// untouched or complete. A destination that is one of the item's own files is refused.
// Returns the path written. When the item's record cannot be removed afterwards, the item
// stays listed with its copy and the result is an error that says the file was restored.
Result<std::filesystem::path> restore(const std::filesystem::path& store, std::string_view id,
                                      const std::optional<std::filesystem::path>& destination,
                                      bool force);

// Destroys the item: the copy first, then its record.
Result<void> purge(const std::filesystem::path& store, std::string_view id);

// The record of the item `id`; the id is checked before any file is touched.
Result<QuarantineEntry> load_entry(const std::filesystem::path& store, std::string_view id);

// The original content of the item, decoded with the record's key, whole in memory.
Result<Bytes> read_payload(const std::filesystem::path& store, const QuarantineEntry& entry);

// The paths of `<id>.qbin` and `<id>.json` in the store's items folder.
std::pair<std::filesystem::path, std::filesystem::path> item_paths(
    const std::filesystem::path& store, std::string_view id);

// XORs `buffer` with the key's keystream: block n of 32 bytes uses SHA-256 of the key
// followed by n as a little-endian u64. Its own inverse. `offset` is the position of
// buffer[0] in the content, so a content may be transformed piece by piece.
void apply_keystream(const Key& key, std::span<std::uint8_t> buffer, std::uint64_t offset = 0);

}  // namespace kavex::quarantine
