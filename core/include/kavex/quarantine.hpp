// Quarantine store: a plain directory whose `items` folder holds, per item, the file's
// content transformed by a keystream of the item's own key (`<id>.qbin`) and its record
// (`<id>.json`). There is no index and no lock; the items are the record files present.
// Every operation takes the store path, borrows its text arguments for the call and
// returns owned results. Add and restore move content in pieces of COPY_PIECE_BYTES, so
// a file of any size the disk can hold goes in and comes back out. The store is private to
// its owner: folders 0700, files 0600; a store that others could have written to is never
// used, as restore writes back whatever path, mode and owner a record names.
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

// The names of the record's members beyond the nine of every record; records written
// before them lack them and still list and restore.
inline constexpr std::string_view PATH_HEX_FIELD = "original_path_hex";
inline constexpr std::string_view MODE_FIELD = "mode";
inline constexpr std::string_view OWNER_FIELD = "owner";
inline constexpr std::string_view GROUP_FIELD = "group";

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
  // The exact bytes of the absolute original path, as hexadecimal digits: original_path
  // cannot hold names that are not UTF-8.
  std::optional<std::string> original_path_hex;
  std::optional<std::uint32_t> mode;   // the file's permission bits (07777)
  std::optional<std::uint32_t> owner;  // the file's owning user id
  std::optional<std::uint32_t> group;  // the file's group id

  // The store form: a two-space indented object, one field per line, no final line feed;
  // the nine fields, then the optional members that are set.
  // A JSON error (text that is not valid UTF-8) is Error::Other "json: {}".
  Result<std::string> to_json_pretty() const;
  // Reads an object (keys in any order, unknown keys ignored) or an array of exactly the
  // nine values. Errors are Error::Other "json: {}" with the reader's message.
  static Result<QuarantineEntry> from_json(ByteView bytes);

  friend bool operator==(const QuarantineEntry&, const QuarantineEntry&) = default;
};

// The list form: one compact array of the entries, in the given order.
Result<std::string> entries_to_json(std::span<const QuarantineEntry> entries);

// The path a restore without a destination writes, which the list shows: the exact bytes
// of original_path_hex when the record keeps them, else original_path. A record whose two
// paths disagree, or whose exact bytes are malformed, is refused, naming its id.
Result<std::filesystem::path> restore_path(const QuarantineEntry& entry);

// What the scan saw of a file it decided on: the digest of the content it read and the
// file its descriptor showed.
struct Scanned {
  Sha256Digest sha256{};
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The store's folder as the file system knows it, so that a walk of a tree holding it can
// pass over it whatever path reaches it.
struct StoreIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// A completed add.
struct Added {
  QuarantineEntry entry;
  // Hard links to the file under other names, which still reach its content.
  std::uint64_t other_links = 0;
  // Parts of the store that others can read and that could not be made private.
  std::vector<std::string> warnings;
  // The store folder the item went into.
  StoreIdentity store;
};

// Moves `source` into the store: the copy is written and flushed, its record written and
// flushed, the copy read back and compared, the source checked to be still the file that
// was read, and only then is the source deleted. Any failure before the deletion leaves
// the source where it was and no item behind; a failed deletion keeps both item files and
// is reported as such. When the id is taken by an item of the same content and second,
// the next free suffix "-2", "-3", ... is added. Errors of the file system name the path
// they concern ("{path}: {os error}").
//
// The source is reached from "/" one folder at a time without following a link in any
// component (".." steps up from the folder reached, never from a link), and removed through
// the folder that was checked; a link on the way is refused, naming it, and so is a file
// inside the store itself. The store is checked as secure_store does. The record keeps the absolute
// path (its exact bytes too), the permission bits, the owner and the group. With `scanned`, only
// the file the scan saw is taken: another file at the name, or content other than what the scan
// read, is refused with nothing moved.
Result<Added> add_file(const std::filesystem::path& store, const std::filesystem::path& source,
                       std::string_view detection, std::string_view verdict,
                       std::string_view authority, std::uint64_t quarantined_at,
                       const std::optional<Scanned>& scanned);

// add_file without a scan's expectations, giving the entry alone.
Result<QuarantineEntry> add(const std::filesystem::path& store, const std::filesystem::path& source,
                            std::string_view detection, std::string_view verdict,
                            std::string_view authority, std::uint64_t quarantined_at);

// What a listing found.
struct Listing {
  bool store_exists = false;  // the store folder is there (its `items` folder may not be)
  std::vector<QuarantineEntry> entries;
  // Records that cannot be acted on by their id (an implausible one), left out of entries.
  std::vector<std::string> warnings;
};

// Every readable record, oldest first; records with equal times keep the listing order.
// A store without an `items` folder is empty.
Result<Listing> list_items(const std::filesystem::path& store);
// list_items' entries alone.
Result<std::vector<QuarantineEntry>> list(const std::filesystem::path& store);

// Opens and checks the store as every operation does, and returns the warnings of that
// check: the parts others can read that could not be made private. A store, or its `items`
// folder, that belongs to another user than this process's or root, that others can write
// and this process may not narrow, or that is reached through a symbolic link another user
// owns, is refused with an error naming it and its owner. A store of this process's user
// that is wider than private is narrowed (the store folder only when it holds an `items`
// folder, so a folder the store did not make keeps its mode). A store that does not exist
// gives no warnings.
Result<std::vector<std::string>> secure_store(const std::filesystem::path& store);

// Opens and checks the store as secure_store does and gives its folder's identity; none
// when the store does not exist.
Result<std::optional<StoreIdentity>> find_store(const std::filesystem::path& store);

// Writes the item's content back, to `destination` or else to its original path (the exact
// bytes when the record keeps them), with its recorded permission bits and, when this
// process may set them, its owner and group; and
// removes the item once the written file is flushed. The content goes to a temporary file
// in the destination's folder that is renamed into place, so the destination is either
// untouched or complete. A destination that is one of the item's own files is refused.
// Returns the path written. When the item's record cannot be removed afterwards, the item
// stays listed with its copy and the result is an error that says the file was restored.
// The destination's folders are reached without following links: a link among them is
// refused, naming it; `force` allows replacing the final name only.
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
// buffer[0] in the content, so a content may be transformed piece by piece. Fails only
// when the digest context cannot be allocated (buffer then unchanged or partly XORed).
Result<void> apply_keystream(const Key& key, std::span<std::uint8_t> buffer,
                             std::uint64_t offset = 0);

}  // namespace kavex::quarantine
