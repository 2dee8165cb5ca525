// The quarantine store.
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
// most a temporary file or a copy without a record, which nothing lists. Restore mirrors
// this: the content goes to a temporary file beside the destination, which is flushed and
// renamed into place, and its folder flushed, before the item is removed.
#include "kavex/quarantine.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/durable.hpp"
#include "platform/fault.hpp"
#include "platform/file.hpp"
#include "platform/file_meta.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"

namespace kavex::quarantine {
namespace {

namespace fs = std::filesystem;
// Each step of add and restore is announced to the fault seam, where a test may stop the
// process or act on the source; a step that fails ends the operation there with its error.
namespace fault = platform::fault;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The record's keys in declaration order.
enum class Field : std::uint8_t {
  Id,
  OriginalPath,
  Sha256,
  Size,
  Detection,
  Verdict,
  Authority,
  QuarantinedAt,
  Key,
};
inline constexpr std::array<std::string_view, ENTRY_FIELDS> FIELD_NAMES = {
    "id",      "original_path", "sha256",         "size", "detection",
    "verdict", "authority",     "quarantined_at", "key"};
static_assert(static_cast<std::size_t>(Field::Key) + 1 == ENTRY_FIELDS, "one name per field");
inline constexpr std::string_view ENTRY_EXPECTATION = "struct QuarantineEntry";
inline constexpr std::string_view ENTRY_ARRAY_EXPECTATION =
    "struct QuarantineEntry with 9 elements";
// The extension that marks a record file in a listing, without its dot.
inline constexpr std::string_view RECORD_EXT_WORD = "json";

Error json_error(std::string_view message) { return Error::other("json: " + std::string(message)); }

bool is_plausible_id(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

Error implausible_id(std::string_view id) {
  return Error::other("refusing implausible quarantine id " + std::string(id));
}

// A short description of an unexpected JSON value for type errors.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return json_error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

// Non-negative integers that fit in 64 bits; larger ones were parsed as floating point.
Result<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return json_error("invalid value: integer `" + v.dump() + "`, expected u64");
  }
  return invalid_type(v, "u64");
}

// Stores one value into its field, or the type error of the value.
Result<void> read_field(QuarantineEntry& e, Field field, const Json& v) {
  auto text = [&v](std::string& out) -> Result<void> {
    KAVEX_TRY_ASSIGN(out, read_string(v));
    return {};
  };
  auto number = [&v](std::uint64_t& out) -> Result<void> {
    KAVEX_TRY_ASSIGN(out, read_u64(v));
    return {};
  };
  switch (field) {
    case Field::Id:
      return text(e.id);
    case Field::OriginalPath:
      return text(e.original_path);
    case Field::Sha256:
      return text(e.sha256);
    case Field::Size:
      return number(e.size);
    case Field::Detection:
      return text(e.detection);
    case Field::Verdict:
      return text(e.verdict);
    case Field::Authority:
      return text(e.authority);
    case Field::QuarantinedAt:
      return number(e.quarantined_at);
    case Field::Key:
      return text(e.key);
  }
  return {};
}

std::optional<std::size_t> field_index(std::string_view name) {
  for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
    if (FIELD_NAMES[i] == name) return i;
  }
  return std::nullopt;
}

// The value of one field, as both JSON forms write it.
OrderedJson field_value(const QuarantineEntry& e, Field field) {
  switch (field) {
    case Field::Id:
      return e.id;
    case Field::OriginalPath:
      return e.original_path;
    case Field::Sha256:
      return e.sha256;
    case Field::Size:
      return e.size;
    case Field::Detection:
      return e.detection;
    case Field::Verdict:
      return e.verdict;
    case Field::Authority:
      return e.authority;
    case Field::QuarantinedAt:
      return e.quarantined_at;
    case Field::Key:
      return e.key;
  }
  return nullptr;
}

// The record as an object whose keys keep declaration order, named by FIELD_NAMES.
OrderedJson to_ordered(const QuarantineEntry& e) {
  OrderedJson j = OrderedJson::object();
  for (std::size_t i = 0; i < ENTRY_FIELDS; ++i) {
    j[std::string(FIELD_NAMES[i])] = field_value(e, static_cast<Field>(i));
  }
  return j;
}

// Reads a whole store file (a record). Anything but a regular file is refused on the
// opened descriptor: a FIFO or device placed in the store could block forever or never end.
Result<Bytes> read_regular_file(const fs::path& path) { return files::read_file(path.string()); }

std::string shown(const fs::path& path) { return utf8_lossy(path.string()); }

// An operating-system error about `path`, shown as "{path}: {os error}" like the program's
// other path errors; errors of other kinds pass unchanged.
Error at_path(const fs::path& path, Error error) {
  if (error.kind() != Error::Kind::Io) return error;
  return Error::other(shown(path) + ": " + error.message());
}

template <class T>
Result<T> at_path(const fs::path& path, Result<T> result) {
  if (result.has_value()) return result;
  return at_path(path, std::move(result).error());
}

// Whether a step failed only because the name it was to create is taken.
bool name_taken(const Result<void>& result) {
  return !result.has_value() && platform::is_already_exists(result.error());
}

bool same_file(const platform::FileMeta& a, const platform::FileMeta& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Removes the item files an unfinished add created, unless the add completed. Paths are
// recorded as they come into being and updated when a file is renamed.
class ItemCleanup {
 public:
  explicit ItemCleanup(fs::path items) : items_(std::move(items)) {}
  ~ItemCleanup() {
    if (created_.empty()) return;
    for (const fs::path& p : created_) (void)platform::remove_file(p.string());
    (void)platform::sync_directory(items_.string());
  }
  ItemCleanup(const ItemCleanup&) = delete;
  ItemCleanup& operator=(const ItemCleanup&) = delete;
  void created(fs::path p) { created_.push_back(std::move(p)); }
  void moved(const fs::path& from, fs::path to) {
    for (fs::path& p : created_) {
      if (p == from) p = std::move(to);
    }
  }
  void keep() { created_.clear(); }

 private:
  fs::path items_;
  std::vector<fs::path> created_;
};

Result<Key> decode_key(const QuarantineEntry& entry) {
  const std::optional<Bytes> key_bytes =
      entry.key.size() == KEY_HEX_LEN ? from_hex(entry.key) : std::nullopt;
  if (!key_bytes || key_bytes->size() != KEY_LEN) {
    return Error::other("quarantine metadata has a malformed key");
  }
  Key key{};
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  return key;
}

// An item's stored copy, open for decoding piece by piece.
struct Payload {
  fs::path path;
  files::RegularFile file;
  Key key;
};

// Opens the copy of `entry` (errors name its path) and decodes its key, in that order.
Result<Payload> open_payload(const fs::path& store, const QuarantineEntry& entry) {
  // The id names the file to read, so a record edited to point outside the store is
  // refused like an implausible id typed by the user.
  if (!is_plausible_id(entry.id)) return implausible_id(entry.id);
  fs::path path = item_paths(store, entry.id).first;
  KAVEX_TRY_ASSIGN(files::RegularFile file, at_path(path, files::RegularFile::open(path.string())));
  KAVEX_TRY_ASSIGN(const Key key, decode_key(entry));
  return Payload{std::move(path), std::move(file), key};
}

// Decodes the copy in pieces of COPY_PIECE_BYTES, handing each to `sink`, and returns the
// digest of the decoded content. Reads no more than the size the open saw.
template <class Sink>
Result<Sha256Digest> decode_payload(Payload& payload, Bytes& piece, Sink&& sink) {
  Sha256 hasher;
  const std::uint64_t size = payload.file.size();
  std::uint64_t done = 0;
  // Each pass reads at least one byte or ends, so the size bounds the loop.
  while (done < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
    KAVEX_TRY_ASSIGN(const std::size_t got,
                     at_path(payload.path, payload.file.read_full(std::span(piece.data(), want))));
    if (got == 0) break;
    const std::span<std::uint8_t> part(piece.data(), got);
    apply_keystream(payload.key, part, done);
    hasher.update(part);
    KAVEX_TRY(sink(ByteView(part)));
    done += got;
  }
  return hasher.finish();
}

Error could_not_remove(const std::string& id, const Error& why) {
  return Error::other("a verified copy was stored as " + id +
                      ", but the original could not be removed: " + why.message() +
                      ". The file is still in place.");
}

Error record_kept(const fs::path& dest, std::string_view id, const Error& why) {
  return Error::other(shown(dest) + " was restored, but quarantine item " + std::string(id) +
                      " could not be removed (" + why.to_string() +
                      "); it is still listed and still holds its copy");
}

Error changed_while_added(const fs::path& source) {
  return Error::other(shown(source) +
                      " changed while it was being quarantined; it was left in place and "
                      "nothing was stored");
}

}  // namespace

void apply_keystream(const Key& key, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  if (buffer.empty()) return;
  // One hash per 32 bytes dominates the cost of an add, so the key is absorbed once and
  // each block starts from a copy of that state instead of hashing all 40 bytes anew.
  Sha256 keyed;
  keyed.update(key);
  Sha256 block_hash;
  std::array<std::uint8_t, sizeof(std::uint64_t)> counter{};
  std::uint64_t block = offset / KEYSTREAM_BLOCK;
  // A buffer that starts inside a block uses that block's keystream from its position on.
  auto skip = static_cast<std::size_t>(offset % KEYSTREAM_BLOCK);
  for (std::size_t off = 0; off < buffer.size(); ++block) {
    for (std::size_t i = 0; i < counter.size(); ++i) {
      counter[i] = static_cast<std::uint8_t>(block >> (8 * i));
    }
    block_hash.resume_from(keyed);
    block_hash.update(counter);
    const Sha256Digest stream = block_hash.finish();
    const std::size_t len = std::min(KEYSTREAM_BLOCK - skip, buffer.size() - off);
    for (std::size_t i = 0; i < len; ++i) buffer[off + i] ^= stream[skip + i];
    off += len;
    skip = 0;
  }
}

Result<std::string> QuarantineEntry::to_json_pretty() const {
  try {
    return to_ordered(*this).dump(2);
  } catch (const std::exception& e) {
    return Error::from_json(e);
  }
}

Result<std::string> entries_to_json(std::span<const QuarantineEntry> entries) {
  try {
    OrderedJson array = OrderedJson::array();
    for (const QuarantineEntry& e : entries) array.push_back(to_ordered(e));
    return array.dump();
  } catch (const std::exception& e) {
    return Error::from_json(e);
  }
}

Result<QuarantineEntry> QuarantineEntry::from_json(ByteView bytes) {
  // The library keeps the last value of a repeated key, so repeats of the record's fields
  // are caught while parsing. Only keys of the outermost object (depth 1) are fields;
  // values of unknown keys are dropped unread.
  std::optional<std::string> duplicate;
  std::array<bool, ENTRY_FIELDS> seen{};
  const Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key || depth != 1) return true;
    const auto index = field_index(parsed.get_ref<const std::string&>());
    if (!index) return false;
    if (seen[*index] && !duplicate) duplicate = std::string(FIELD_NAMES[*index]);
    seen[*index] = true;
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(bytes.begin(), bytes.end(), callback);
  } catch (const std::exception& e) {
    return Error::from_json(e);
  }

  QuarantineEntry entry;
  if (doc.is_object()) {
    if (duplicate) return json_error("duplicate field `" + *duplicate + "`");
    for (std::size_t i = 0; i < ENTRY_FIELDS; ++i) {
      const auto it = doc.find(std::string(FIELD_NAMES[i]));
      if (it == doc.end()) continue;
      KAVEX_TRY(read_field(entry, static_cast<Field>(i), *it));
    }
    for (std::size_t i = 0; i < ENTRY_FIELDS; ++i) {
      if (!doc.contains(std::string(FIELD_NAMES[i]))) {
        return json_error("missing field `" + std::string(FIELD_NAMES[i]) + "`");
      }
    }
    return entry;
  }
  if (doc.is_array()) {
    const std::size_t n = doc.size();
    for (std::size_t i = 0; i < ENTRY_FIELDS && i < n; ++i) {
      KAVEX_TRY(read_field(entry, static_cast<Field>(i), doc[i]));
    }
    if (n != ENTRY_FIELDS) {
      return json_error("invalid length " + std::to_string(n) + ", expected " +
                        std::string(ENTRY_ARRAY_EXPECTATION));
    }
    return entry;
  }
  return invalid_type(doc, ENTRY_EXPECTATION);
}

std::pair<fs::path, fs::path> item_paths(const fs::path& store, std::string_view id) {
  const fs::path items = store / ITEMS_DIR;
  return {items / (std::string(id) + std::string(PAYLOAD_EXTENSION)),
          items / (std::string(id) + std::string(RECORD_EXTENSION))};
}

Result<QuarantineEntry> load_entry(const fs::path& store, std::string_view id) {
  if (!is_plausible_id(id)) return implausible_id(id);
  const Error absent = Error::other("no quarantine entry with id " + std::string(id));
  // No add makes an empty id; "items/.json" is never a record.
  if (id.empty()) return absent;
  auto text = read_regular_file(item_paths(store, id).second);
  if (!text) return absent;
  return QuarantineEntry::from_json(*text);
}

Result<Bytes> read_payload(const fs::path& store, const QuarantineEntry& entry) {
  KAVEX_TRY_ASSIGN(Payload payload, open_payload(store, entry));
  Bytes content;
  Bytes piece(COPY_PIECE_BYTES);
  KAVEX_TRY(decode_payload(payload, piece, [&content](ByteView part) -> Result<void> {
    content.insert(content.end(), part.begin(), part.end());
    return {};
  }));
  return content;
}

namespace {

// Opens the file to add. Removing a symbolic link would leave the file it points to in
// place while the add reported success, so a link is refused and both stay as they are.
// The open refuses a final link too, so a link put in place after this look is refused
// just the same.
Result<files::RegularFile> open_source(const fs::path& source) {
  const Error link_refused =
      Error::other("a symbolic link is not quarantined; name the file it points to");
  if (const Result<platform::FileMeta> meta =
          platform::file_meta(source.string(), files::Links::Read);
      meta && meta->symlink) {
    return link_refused;
  }
  Result<files::RegularFile> opened = files::RegularFile::open(source.string(), files::Links::Read);
  if (!opened) {
    if (platform::is_link_refused(opened.error())) return link_refused;
    return at_path(source, std::move(opened).error());
  }
  return opened;
}

// Reads the source one piece at a time, hashing each piece, transforming it with the key
// and appending it to the temporary copy, which is flushed at the end. Returns the digest
// of what was read, which is exactly the size the open saw.
Result<Sha256Digest> copy_source(files::RegularFile& src, const fs::path& source, const Key& key,
                                 platform::AtomicFile& copy, const fs::path& items, Bytes& piece) {
  const std::uint64_t size = src.size();
  Sha256 hasher;
  std::uint64_t total = 0;
  // Each pass reads at least one byte or ends. A read past the size the open saw (one byte
  // more is asked for at the end) means the file grew, so the loop is bounded by that size.
  for (;;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size + 1 - total));
    KAVEX_TRY_ASSIGN(const std::size_t got,
                     at_path(source, src.read_full(std::span(piece.data(), want))));
    if (got == 0) break;
    if (got > size - total) return changed_while_added(source);
    const std::span<std::uint8_t> part(piece.data(), got);
    hasher.update(part);
    apply_keystream(key, part, total);
    KAVEX_TRY(at_path(items, copy.write(part)));
    total += got;
    KAVEX_TRY(fault::reached(fault::Step::QuarantinePieceCopied, copy.temp_path()));
  }
  if (total != size) return changed_while_added(source);
  KAVEX_TRY(at_path(items, copy.flush()));
  KAVEX_TRY(fault::reached(fault::Step::QuarantineCopyWritten, copy.temp_path()));
  return hasher.finish();
}

// Gives the flushed copy at `copy_path` its item name and writes the record beside it,
// setting entry.id. The same content added twice within one second gets the same id. An
// earlier item may be the only copy of a deleted file, so it is never overwritten: the copy
// takes the first name whose copy and record are both free, adding "-2", "-3", ... to
// `base_id`. Every file made is recorded in `cleanup`.
Result<void> name_item(const fs::path& store, const std::string& base_id, fs::path copy_path,
                       QuarantineEntry& entry, ItemCleanup& cleanup) {
  cleanup.created(copy_path);
  // Each pass tries the next suffix, so MAX_ID_SUFFIX bounds the loop.
  for (std::uint64_t suffix = 1; suffix <= MAX_ID_SUFFIX; ++suffix) {
    entry.id = suffix == 1 ? base_id : base_id + "-" + std::to_string(suffix);
    const auto [payload_path, record_path] = item_paths(store, entry.id);
    // A name that is there, or that cannot be looked at, counts as taken.
    if (const Result<platform::FileMeta> record =
            platform::file_meta(record_path.string(), files::Links::Read);
        record || !platform::is_not_found(record.error())) {
      continue;
    }
    Result<void> renamed = platform::rename_no_replace(copy_path.string(), payload_path.string());
    if (name_taken(renamed)) continue;
    KAVEX_TRY(at_path(payload_path, std::move(renamed)));
    cleanup.moved(copy_path, payload_path);
    copy_path = payload_path;
    KAVEX_TRY(fault::reached(fault::Step::QuarantineCopyNamed, payload_path.native()));
    KAVEX_TRY_ASSIGN(const std::string record, entry.to_json_pretty());
    // A record made meanwhile by another add: the copy moves on to the next name.
    Result<void> written = platform::write_new_file_synced(record_path.string(), as_bytes(record));
    if (name_taken(written)) continue;
    KAVEX_TRY(at_path(record_path, std::move(written)));
    cleanup.created(record_path);
    return {};
  }
  return Error::other("no free quarantine id is left for " + base_id +
                      "; the original file was left untouched");
}

// Reads the copy back through the key as the record holds it and compares its digest
// with the digest of what was read.
Result<void> verify_copy(const fs::path& store, const QuarantineEntry& entry,
                         const Sha256Digest& digest, Bytes& piece) {
  KAVEX_TRY_ASSIGN(Payload payload, open_payload(store, entry));
  KAVEX_TRY_ASSIGN(const Sha256Digest stored,
                   decode_payload(payload, piece, [](ByteView) -> Result<void> { return {}; }));
  if (stored != digest) {
    return Error::other(
        "quarantine copy failed verification; the original file was left untouched");
  }
  return {};
}

// Deletes the source once its copy is verified, but only when it is still the file that
// was read: the same file at the same name, not written to since it was opened (`before`).
// Whatever happens, the item is kept unless the source was changed meanwhile.
Result<QuarantineEntry> remove_source(const files::RegularFile& src, const files::FileStamp& before,
                                      const fs::path& source, QuarantineEntry entry,
                                      ItemCleanup& cleanup) {
  KAVEX_TRY_ASSIGN(const files::FileStamp now, at_path(source, src.restat()));
  Result<platform::FileMeta> at_name = platform::file_meta(source.string(), files::Links::Read);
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
    return changed_while_added(source);
  }
  cleanup.keep();
  if (!same_name) {
    // Removed untouched by someone else since it was read: the copy holds it.
    if (!at_name && now == before) return entry;
    // Another file took the name, or the file was changed and removed: what is there now
    // is not what was read and stays untouched, and the file that was read may exist
    // nowhere else, so its verified copy is kept.
    return Error::other(shown(source) +
                        " was replaced or removed while it was being quarantined; nothing was "
                        "deleted, and the copy of the file that was read is kept as " +
                        kept_as);
  }
  KAVEX_TRY(fault::reached(fault::Step::QuarantineVerified, source.native()));

  if (auto removed = platform::remove_file(source.string()); !removed) {
    // Gone already (removed by someone else a moment ago): the copy holds it.
    if (platform::is_not_found(removed.error())) return entry;
    return could_not_remove(kept_as, removed.error());
  }
  KAVEX_TRY(fault::reached(fault::Step::QuarantineSourceRemoved, source.native()));
  return entry;
}

}  // namespace

Result<QuarantineEntry> add(const fs::path& store, const fs::path& source,
                            std::string_view detection, std::string_view verdict,
                            std::string_view authority, std::uint64_t quarantined_at) {
  const fs::path items = store / ITEMS_DIR;
  KAVEX_TRY(at_path(items, platform::create_directories_synced(items.string())));
  KAVEX_TRY_ASSIGN(files::RegularFile src, open_source(source));
  const files::FileStamp before = src.stamp();

  // A failing random source ends the add here, before any item file exists.
  Key key{};
  KAVEX_TRY(platform::fill_random(key));

  QuarantineEntry entry;
  entry.original_path = utf8_lossy(source.string());
  entry.detection = std::string(detection);
  entry.verdict = std::string(verdict);
  entry.authority = std::string(authority);
  entry.quarantined_at = quarantined_at;
  entry.key = to_hex(key);
  // The record's text can fail only on the caller's words, so it is tried before anything
  // is written: a JSON failure leaves nothing to clean up.
  KAVEX_TRY(entry.to_json_pretty());

  // The copy is written under a temporary name in `items` while the source is read, one
  // piece at a time, and is named after the content's digest once that is known.
  KAVEX_TRY_ASSIGN(platform::AtomicFile copy,
                   at_path(items, platform::AtomicFile::create(items.string(), "copy")));
  Bytes piece(COPY_PIECE_BYTES);
  KAVEX_TRY_ASSIGN(const Sha256Digest digest, copy_source(src, source, key, copy, items, piece));
  entry.sha256 = to_hex(digest);
  entry.size = before.size;
  const std::string base_id =
      std::to_string(quarantined_at) + "-" + entry.sha256.substr(0, ID_DIGEST_DIGITS);

  ItemCleanup cleanup(items);
  KAVEX_TRY(name_item(store, base_id, copy.release(), entry, cleanup));
  KAVEX_TRY(at_path(items, platform::sync_directory(items.string())));
  KAVEX_TRY(fault::reached(fault::Step::QuarantineRecordWritten, items.native()));

  KAVEX_TRY(verify_copy(store, entry, digest, piece));
  return remove_source(src, before, source, std::move(entry), cleanup);
}

Result<std::vector<QuarantineEntry>> list(const fs::path& store) {
  const fs::path items = store / ITEMS_DIR;
  if (!platform::file_meta(items.string(), files::Links::Follow)) {
    return std::vector<QuarantineEntry>();
  }
  std::vector<QuarantineEntry> entries;
  Result<platform::DirReader> reader = platform::DirReader::open(items.string());
  if (!reader) return at_path(items, std::move(reader).error());
  // The loop ends with the listing; an error while reading it ends the operation.
  for (;;) {
    Result<std::optional<std::string>> next = reader->next();
    if (!next) return at_path(items, std::move(next).error());
    if (!*next) break;
    const std::string& name = **next;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != RECORD_EXT_WORD) {
      continue;
    }
    auto text = read_regular_file(items / name);
    if (!text) continue;
    auto entry = QuarantineEntry::from_json(*text);
    if (!entry) continue;
    entries.push_back(std::move(entry).value());
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const QuarantineEntry& a, const QuarantineEntry& b) {
                     return a.quarantined_at < b.quarantined_at;
                   });
  return entries;
}

namespace {

// True when `dest` names one of the item's own files: the same path, or the same file
// through another name (a hard link, a symbolic link, another spelling of the path).
bool is_item_file(const fs::path& dest, const fs::path& payload_path, const fs::path& record_path) {
  const std::optional<std::string> dest_abs = platform::normal_absolute_path(dest.string());
  for (const fs::path& own : {payload_path, record_path}) {
    const std::optional<std::string> own_abs = platform::normal_absolute_path(own.string());
    if (dest_abs && own_abs && *dest_abs == *own_abs) return true;
    const Result<platform::FileMeta> own_meta =
        platform::file_meta(own.string(), files::Links::Read);
    if (!own_meta) continue;
    for (const files::Links links : {files::Links::Read, files::Links::Follow}) {
      const Result<platform::FileMeta> dest_meta = platform::file_meta(dest.string(), links);
      if (dest_meta && same_file(*dest_meta, *own_meta)) return true;
    }
  }
  return false;
}

}  // namespace

Result<fs::path> restore(const fs::path& store, std::string_view id,
                         const std::optional<fs::path>& destination, bool force) {
  KAVEX_TRY_ASSIGN(const QuarantineEntry entry, load_entry(store, id));
  KAVEX_TRY_ASSIGN(Payload payload, open_payload(store, entry));
  const auto [payload_path, record_path] = item_paths(store, id);

  const fs::path dest = destination ? *destination : fs::path(entry.original_path);
  // Writing over the item's own copy or record and then removing the item would destroy
  // the content it just wrote.
  if (is_item_file(dest, payload_path, record_path)) {
    return Error::other(shown(dest) + " is a file of quarantine item " + std::string(id) +
                        " itself; restore it to another place");
  }
  // Anything at the name counts, a dangling link included: writing through it would
  // create a file wherever the link points.
  const Error taken =
      Error::other(shown(dest) + " already exists; refusing to overwrite it (use --force)");
  if (platform::file_meta(dest.string(), files::Links::Read) && !force) return taken;
  const fs::path parent = dest.parent_path();
  if (!parent.empty()) {
    KAVEX_TRY(at_path(parent, platform::create_directories_synced(parent.string())));
  }

  // The content goes to a temporary file beside the destination, which takes the
  // destination's name only when it is complete, flushed and matches the recorded digest:
  // a full disk or a kill leaves the destination as it was.
  KAVEX_TRY_ASSIGN(platform::AtomicFile out,
                   at_path(dest, platform::AtomicFile::create(platform::parent_dir(dest.string()),
                                                              dest.filename().string())));
  Bytes piece(COPY_PIECE_BYTES);
  KAVEX_TRY_ASSIGN(const Sha256Digest digest,
                   decode_payload(payload, piece, [&out, &dest](ByteView part) -> Result<void> {
                     return at_path(dest, out.write(part));
                   }));
  if (to_hex(digest) != entry.sha256) {
    return Error::other("quarantined item " + std::string(id) +
                        " does not match its recorded hash; the store is corrupt and nothing "
                        "was written");
  }
  KAVEX_TRY(at_path(dest, out.flush()));
  KAVEX_TRY(fault::reached(fault::Step::QuarantineRestoreWritten, out.temp_path()));
  if (auto committed =
          out.commit(dest.string(), force ? platform::Replace::Allowed : platform::Replace::Never);
      !committed) {
    if (!force && name_taken(committed)) return taken;
    return at_path(dest, std::move(committed).error());
  }
  KAVEX_TRY(fault::reached(fault::Step::QuarantineRestoreCommitted, dest.native()));

  // The record goes first: an interrupted removal leaves a copy without a record, which
  // nothing lists, rather than a listed item whose copy is gone. A record that cannot be
  // removed keeps the item listed, so the restore is not a success; the copy stays with
  // it, and the file written stays in place.
  if (Result<void> removed = platform::remove_file(record_path.string());
      !removed && !platform::is_not_found(removed.error())) {
    return record_kept(dest, id, at_path(record_path, std::move(removed).error()));
  }
  KAVEX_TRY(fault::reached(fault::Step::QuarantineRestoreRecordGone, record_path.native()));
  (void)platform::remove_file(payload_path.string());
  (void)platform::sync_directory((store / ITEMS_DIR).string());
  return dest;
}

Result<void> purge(const fs::path& store, std::string_view id) {
  KAVEX_TRY(load_entry(store, id));
  const auto [payload_path, record_path] = item_paths(store, id);
  KAVEX_TRY(at_path(payload_path, platform::remove_file(payload_path.string())));
  KAVEX_TRY(at_path(record_path, platform::remove_file(record_path.string())));
  // The item is gone either way; a failed flush of the folder changes nothing for it.
  (void)platform::sync_directory((store / ITEMS_DIR).string());
  return {};
}

}  // namespace kavex::quarantine
