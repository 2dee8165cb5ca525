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
#include <limits>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/anchored.hpp"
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

// The record as an object whose keys keep declaration order, named by FIELD_NAMES, then
// the optional members that are set.
OrderedJson to_ordered(const QuarantineEntry& e) {
  OrderedJson j = OrderedJson::object();
  for (std::size_t i = 0; i < ENTRY_FIELDS; ++i) {
    j[std::string(FIELD_NAMES[i])] = field_value(e, static_cast<Field>(i));
  }
  if (e.original_path_hex) j[std::string(PATH_HEX_FIELD)] = *e.original_path_hex;
  if (e.mode) j[std::string(MODE_FIELD)] = *e.mode;
  if (e.owner) j[std::string(OWNER_FIELD)] = *e.owner;
  if (e.group) j[std::string(GROUP_FIELD)] = *e.group;
  return j;
}

bool is_extra_field(std::string_view name) {
  return name == PATH_HEX_FIELD || name == MODE_FIELD || name == OWNER_FIELD || name == GROUP_FIELD;
}

// An optional number member no larger than `most`; absent stays none.
Result<void> read_optional_u32(const Json& doc, std::string_view name, std::uint32_t most,
                               std::optional<std::uint32_t>& out) {
  const auto it = doc.find(std::string(name));
  if (it == doc.end()) return {};
  KAVEX_TRY_ASSIGN(const std::uint64_t n, read_u64(*it));
  if (n > most) {
    return json_error("invalid value: integer `" + it->dump() + "` for `" + std::string(name) +
                      "`, expected at most " + std::to_string(most));
  }
  out = static_cast<std::uint32_t>(n);
  return {};
}

// The members records gained later; a record without them reads as before.
Result<void> read_extras(QuarantineEntry& e, const Json& doc) {
  if (const auto it = doc.find(std::string(PATH_HEX_FIELD)); it != doc.end()) {
    KAVEX_TRY_ASSIGN(e.original_path_hex, read_string(*it));
  }
  KAVEX_TRY(read_optional_u32(doc, MODE_FIELD, platform::MODE_BITS, e.mode));
  KAVEX_TRY(
      read_optional_u32(doc, OWNER_FIELD, std::numeric_limits<std::uint32_t>::max(), e.owner));
  KAVEX_TRY(
      read_optional_u32(doc, GROUP_FIELD, std::numeric_limits<std::uint32_t>::max(), e.group));
  return {};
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
  KAVEX_TRY_ASSIGN(Sha256 hasher, Sha256::create());
  const std::uint64_t size = payload.file.size();
  std::uint64_t done = 0;
  // Each pass reads at least one byte or ends, so the size bounds the loop.
  while (done < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
    KAVEX_TRY_ASSIGN(const std::size_t got,
                     at_path(payload.path, payload.file.read_full(std::span(piece.data(), want))));
    if (got == 0) break;
    const std::span<std::uint8_t> part(piece.data(), got);
    KAVEX_TRY(apply_keystream(payload.key, part, done));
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

Error already_exists(const fs::path& dest) {
  return Error::other(shown(dest) + " already exists; refusing to overwrite it (use --force)");
}

Error changed_while_added(const fs::path& source) {
  return Error::other(shown(source) +
                      " changed while it was being quarantined; it was left in place and "
                      "nothing was stored");
}

}  // namespace

Result<void> apply_keystream(const Key& key, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  if (buffer.empty()) return {};
  // One hash per 32 bytes dominates the cost of an add, so the key is absorbed once and
  // each block starts from a copy of that state instead of hashing all 40 bytes anew.
  KAVEX_TRY_ASSIGN(Sha256 keyed, Sha256::create());
  keyed.update(key);
  KAVEX_TRY_ASSIGN(Sha256 block_hash, Sha256::create());
  std::array<std::uint8_t, sizeof(std::uint64_t)> counter{};
  std::uint64_t block = offset / KEYSTREAM_BLOCK;
  // A buffer that starts inside a block uses that block's keystream from its position on.
  auto skip = static_cast<std::size_t>(offset % KEYSTREAM_BLOCK);
  for (std::size_t off = 0; off < buffer.size(); ++block) {
    for (std::size_t i = 0; i < counter.size(); ++i) {
      counter[i] = static_cast<std::uint8_t>(block >> (8 * i));
    }
    KAVEX_TRY(block_hash.resume_from(keyed));
    block_hash.update(counter);
    const Sha256Digest stream = block_hash.finish();
    const std::size_t len = std::min(KEYSTREAM_BLOCK - skip, buffer.size() - off);
    for (std::size_t i = 0; i < len; ++i) buffer[off + i] ^= stream[skip + i];
    off += len;
    skip = 0;
  }
  return {};
}

Result<std::string> QuarantineEntry::to_json_pretty() const {
  try {
    return to_ordered(*this).dump(2);
  } catch (const Json::exception& e) {
    return Error::from_json(e);
  }
}

Result<std::string> entries_to_json(std::span<const QuarantineEntry> entries) {
  try {
    OrderedJson array = OrderedJson::array();
    for (const QuarantineEntry& e : entries) array.push_back(to_ordered(e));
    return array.dump();
  } catch (const Json::exception& e) {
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
    const std::string& name = parsed.get_ref<const std::string&>();
    const auto index = field_index(name);
    if (!index) return is_extra_field(name);
    if (seen[*index] && !duplicate) duplicate = std::string(FIELD_NAMES[*index]);
    seen[*index] = true;
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(bytes.begin(), bytes.end(), callback);
  } catch (const Json::exception& e) {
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
    KAVEX_TRY(read_extras(entry, doc));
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

// The file being added, open through the folder that holds it.
struct Source {
  fs::path given;           // as the caller named it, for messages
  std::string absolute;     // the path the record keeps
  platform::DirFd parent;   // reached from "/" without following a link
  std::string name;         // its name in `parent`
  files::RegularFile file;  // open since before the copy
  platform::NodeInfo node;  // mode, owner, group and links when it was opened
};

Error link_refused() {
  return Error::other("a symbolic link is not quarantined; name the file it points to");
}

Error linked_folder(const fs::path& path, const std::string& link, std::string_view what) {
  return Error::other(utf8_lossy(link) + " is a symbolic link; links among the folders of " +
                      shown(path) + " are not followed, so " + std::string(what));
}

Error not_the_scanned(const fs::path& source) {
  return Error::other(shown(source) +
                      " is no longer the file that was scanned; it was left in place and "
                      "nothing was stored");
}

// Opens the file to add through its folder. Removing a symbolic link would leave the file
// it points to in place while the add reported success, so a final link is refused and both
// stay as they are; a link among the folders is refused too, as whoever can write the folder
// above it could point it anywhere between the scan and the removal.
Result<Source> open_source(const fs::path& source) {
  KAVEX_TRY_ASSIGN(std::string absolute, at_path(source, platform::absolute_path(source.string())));
  KAVEX_TRY_ASSIGN(platform::Anchored at, at_path(source, platform::open_parent(absolute, false)));
  if (!at.link.empty()) return linked_folder(source, at.link, "nothing was quarantined");
  if (const Result<platform::NodeInfo> node = platform::node_at(at.parent, at.name);
      node && node->symlink) {
    return link_refused();
  }
  Result<files::RegularFile> opened =
      files::RegularFile::open_at(at.parent.get(), at.name, files::Links::Read);
  if (!opened) {
    if (platform::is_link_refused(opened.error())) return link_refused();
    return at_path(source, std::move(opened).error());
  }
  KAVEX_TRY_ASSIGN(const platform::NodeInfo node,
                   at_path(source, platform::node_at(at.parent, at.name)));
  if (node.device != opened->stamp().device || node.inode != opened->stamp().inode) {
    return changed_while_added(source);
  }
  return Source{source,  std::move(absolute),       std::move(at.parent),
                at.name, std::move(opened).value(), node};
}

// Reads the source one piece at a time, hashing each piece, transforming it with the key
// and appending it to the temporary copy, which is flushed at the end. Returns the digest
// of what was read, which is exactly the size the open saw.
Result<Sha256Digest> copy_source(Source& src, const Key& key, platform::NewFileAt& copy,
                                 const fs::path& items, Bytes& piece) {
  const std::uint64_t size = src.file.size();
  const std::string temp_path = (items / copy.temp_name()).string();
  KAVEX_TRY_ASSIGN(Sha256 hasher, Sha256::create());
  std::uint64_t total = 0;
  // Each pass reads at least one byte or ends. A read past the size the open saw (one byte
  // more is asked for at the end) means the file grew, so the loop is bounded by that size.
  for (;;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size + 1 - total));
    KAVEX_TRY_ASSIGN(const std::size_t got,
                     at_path(src.given, src.file.read_full(std::span(piece.data(), want))));
    if (got == 0) break;
    if (got > size - total) return changed_while_added(src.given);
    const std::span<std::uint8_t> part(piece.data(), got);
    hasher.update(part);
    KAVEX_TRY(apply_keystream(key, part, total));
    KAVEX_TRY(at_path(items, copy.write(part)));
    total += got;
    KAVEX_TRY(fault::reached(fault::Step::QuarantinePieceCopied, temp_path));
  }
  if (total != size) return changed_while_added(src.given);
  KAVEX_TRY(at_path(items, copy.flush()));
  KAVEX_TRY(fault::reached(fault::Step::QuarantineCopyWritten, temp_path));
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
    // A record made meanwhile by another add: the copy moves on to the next name. The
    // record holds the key, so it is created readable by its owner alone.
    Result<void> written = platform::write_new_file_synced(record_path.string(), as_bytes(record),
                                                           platform::PRIVATE_FILE_MODE);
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
// was read: the same file at the same name in the same folder, not written to since it was
// opened (`before`). Whatever happens, the item is kept unless the source was changed
// meanwhile.
Result<Added> remove_source(const Source& src, const files::FileStamp& before,
                            QuarantineEntry entry, ItemCleanup& cleanup) {
  KAVEX_TRY_ASSIGN(const files::FileStamp now, at_path(src.given, src.file.restat()));
  Result<platform::NodeInfo> at_name = platform::node_at(src.parent, src.name);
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
    return changed_while_added(src.given);
  }
  cleanup.keep();
  Added added{std::move(entry), 0, {}};
  if (!same_name) {
    // Removed untouched by someone else since it was read: the copy holds it.
    if (!at_name && now == before) return added;
    // Another file took the name, or the file was changed and removed: what is there now
    // is not what was read and stays untouched, and the file that was read may exist
    // nowhere else, so its verified copy is kept.
    return Error::other(shown(src.given) +
                        " was replaced or removed while it was being quarantined; nothing was "
                        "deleted, and the copy of the file that was read is kept as " +
                        kept_as);
  }
  // Other names of the file keep its content reachable after this one is gone.
  added.other_links = at_name->links > 0 ? at_name->links - 1 : 0;
  KAVEX_TRY(fault::reached(fault::Step::QuarantineVerified, src.given.native()));

  if (auto removed = platform::unlink_at(src.parent, src.name); !removed) {
    // Gone already (removed by someone else a moment ago): the copy holds it.
    if (platform::is_not_found(removed.error())) return added;
    return could_not_remove(kept_as, removed.error());
  }
  KAVEX_TRY(fault::reached(fault::Step::QuarantineSourceRemoved, src.given.native()));
  return added;
}

// The record of a file about to be added, without its digest, size and id. The record's
// text can fail only on the caller's words, so it is tried before anything is written: a
// JSON failure leaves nothing to clean up.
Result<QuarantineEntry> new_entry(const Source& src, std::string_view detection,
                                  std::string_view verdict, std::string_view authority,
                                  std::uint64_t quarantined_at, const Key& key) {
  QuarantineEntry entry;
  entry.original_path = utf8_lossy(src.absolute);
  entry.original_path_hex = to_hex(as_bytes(src.absolute));
  entry.detection = std::string(detection);
  entry.verdict = std::string(verdict);
  entry.authority = std::string(authority);
  entry.quarantined_at = quarantined_at;
  entry.key = to_hex(key);
  entry.mode = src.node.mode;
  entry.owner = src.node.owner;
  entry.group = src.node.group;
  KAVEX_TRY(entry.to_json_pretty());
  return entry;
}

// Whether the file the scan saw is the file open now.
bool is_scanned_file(const std::optional<Scanned>& scanned, const files::FileStamp& open) {
  return !scanned || (scanned->device == open.device && scanned->inode == open.inode);
}

}  // namespace

Result<Added> add_file(const fs::path& store, const fs::path& source, std::string_view detection,
                       std::string_view verdict, std::string_view authority,
                       std::uint64_t quarantined_at, const std::optional<Scanned>& scanned) {
  const fs::path items = store / ITEMS_DIR;
  KAVEX_TRY(at_path(store, platform::make_private_dir(store.string())));
  KAVEX_TRY(at_path(items, platform::make_private_dir(items.string())));
  KAVEX_TRY_ASSIGN(std::vector<std::string> warnings, secure_store(store));
  KAVEX_TRY(fault::reached(fault::Step::QuarantineSourceOpening, source.native()));
  KAVEX_TRY_ASSIGN(Source src, open_source(source));
  const files::FileStamp before = src.file.stamp();
  if (!is_scanned_file(scanned, before)) return not_the_scanned(source);

  // A failing random source ends the add here, before any item file exists.
  Key key{};
  KAVEX_TRY(platform::fill_random(key));
  KAVEX_TRY_ASSIGN(QuarantineEntry entry,
                   new_entry(src, detection, verdict, authority, quarantined_at, key));

  // The copy is written under a temporary name in `items` while the source is read, one
  // piece at a time, and is named after the content's digest once that is known.
  KAVEX_TRY_ASSIGN(const platform::DirFd items_dir,
                   at_path(items, platform::DirFd::open(items.string())));
  KAVEX_TRY_ASSIGN(platform::NewFileAt copy,
                   at_path(items, platform::NewFileAt::create(items_dir, "copy")));
  Bytes piece(COPY_PIECE_BYTES);
  KAVEX_TRY_ASSIGN(const Sha256Digest digest, copy_source(src, key, copy, items, piece));
  // Content other than what the scan read did not get its verdict; the unnamed copy goes.
  if (scanned && digest != scanned->sha256) return not_the_scanned(source);
  entry.sha256 = to_hex(digest);
  entry.size = before.size;
  const std::string base_id =
      std::to_string(quarantined_at) + "-" + entry.sha256.substr(0, ID_DIGEST_DIGITS);

  ItemCleanup cleanup(items);
  KAVEX_TRY(name_item(store, base_id, items / copy.release(), entry, cleanup));
  KAVEX_TRY(at_path(items, platform::sync_directory(items.string())));
  KAVEX_TRY(fault::reached(fault::Step::QuarantineRecordWritten, items.native()));

  KAVEX_TRY(verify_copy(store, entry, digest, piece));
  KAVEX_TRY_ASSIGN(Added added, remove_source(src, before, std::move(entry), cleanup));
  added.warnings = std::move(warnings);
  return added;
}

Result<QuarantineEntry> add(const fs::path& store, const fs::path& source,
                            std::string_view detection, std::string_view verdict,
                            std::string_view authority, std::uint64_t quarantined_at) {
  KAVEX_TRY_ASSIGN(Added added, add_file(store, source, detection, verdict, authority,
                                         quarantined_at, std::nullopt));
  return std::move(added.entry);
}

namespace {

// Makes `path` private when others can reach it, and tells whether they could; a warning
// when that fails.
bool tighten(const fs::path& path, files::Links links, std::vector<std::string>& warnings) {
  const Result<platform::FileMeta> meta = platform::file_meta(path.string(), links);
  if (!meta || !(meta->regular || meta->directory)) return false;
  if ((meta->permissions & platform::NOT_OWNER_BITS) == 0) return false;
  if (Result<void> done = platform::make_private(path.string(), links); !done) {
    warnings.push_back(shown(path) + " can be read by other users and could not be made private (" +
                       done.error().message() + ")");
  }
  return true;
}

Error implausible_record(const fs::path& record, std::string_view id) {
  return Error::other(shown(record) + " holds the implausible id " + std::string(id) +
                      "; it is not listed and cannot be restored or purged");
}

}  // namespace

Result<std::vector<std::string>> secure_store(const fs::path& store) {
  std::vector<std::string> warnings;
  if (!platform::file_meta(store.string(), files::Links::Follow)) return warnings;
  // The store folder is whatever the caller named, a link included; what lies in it is
  // the store's own and is never reached through a link.
  tighten(store, files::Links::Follow, warnings);
  const fs::path items = store / ITEMS_DIR;
  const Result<platform::FileMeta> meta = platform::file_meta(items.string(), files::Links::Read);
  // Files made by this version are private from the start, so only a folder that others
  // could enter has its files looked at: each use costs no listing of the whole store.
  if (!meta || !meta->directory || !tighten(items, files::Links::Read, warnings)) return warnings;
  Result<platform::DirReader> reader = platform::DirReader::open(items.string());
  if (!reader) return warnings;
  // The loop ends with the listing.
  for (;;) {
    Result<std::optional<std::string>> next = reader->next();
    if (!next || !*next) break;
    tighten(items / **next, files::Links::Read, warnings);
  }
  return warnings;
}

Result<Listing> list_items(const fs::path& store) {
  Listing out;
  out.store_exists = platform::file_meta(store.string(), files::Links::Follow).has_value();
  const fs::path items = store / ITEMS_DIR;
  if (!platform::file_meta(items.string(), files::Links::Follow)) return out;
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
    // An id that no operation accepts would list an item nothing can act on.
    if (entry->id.empty() || !is_plausible_id(entry->id)) {
      out.warnings.push_back(implausible_record(items / name, entry->id).message());
      continue;
    }
    out.entries.push_back(std::move(entry).value());
  }
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const QuarantineEntry& a, const QuarantineEntry& b) {
                     return a.quarantined_at < b.quarantined_at;
                   });
  return out;
}

Result<std::vector<QuarantineEntry>> list(const fs::path& store) {
  KAVEX_TRY_ASSIGN(Listing listing, list_items(store));
  return std::move(listing.entries);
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

// Where an item goes back to without a destination: the exact bytes of its original path
// when the record keeps them, else its readable original path.
Result<fs::path> original_destination(const QuarantineEntry& entry) {
  if (!entry.original_path_hex) return fs::path(entry.original_path);
  const std::optional<Bytes> bytes = from_hex(*entry.original_path_hex);
  if (!bytes || bytes->empty() || std::find(bytes->begin(), bytes->end(), 0) != bytes->end()) {
    return Error::other("quarantine record " + entry.id + " has a malformed " +
                        std::string(PATH_HEX_FIELD));
  }
  return fs::path(std::string(bytes->begin(), bytes->end()));
}

// The destination's folder, reached (and made where missing) without following a link,
// and its last name; refused when something is at that name and `force` is not given.
Result<platform::Anchored> open_destination(const fs::path& dest, bool force) {
  KAVEX_TRY_ASSIGN(const std::string absolute,
                   at_path(dest, platform::absolute_path(dest.string())));
  KAVEX_TRY_ASSIGN(platform::Anchored at, at_path(dest, platform::open_parent(absolute, true)));
  if (!at.link.empty()) return linked_folder(dest, at.link, "nothing was restored");
  // Anything at the name counts, a dangling link included: writing through it would
  // create a file wherever the link points.
  if (platform::node_at(at.parent, at.name) && !force) return already_exists(dest);
  return at;
}

// Writes the decoded content to a temporary file in the destination's folder, with the
// recorded owner, group and mode, and renames it to the destination once it is complete,
// flushed and matches the recorded digest: a full disk or a kill leaves the destination as
// it was. Until then the file is readable by its owner alone.
Result<void> write_restored(const fs::path& dest, const platform::Anchored& at, bool force,
                            const QuarantineEntry& entry, Payload& payload) {
  KAVEX_TRY_ASSIGN(platform::NewFileAt out,
                   at_path(dest, platform::NewFileAt::create(at.parent, at.name)));
  Bytes piece(COPY_PIECE_BYTES);
  KAVEX_TRY_ASSIGN(const Sha256Digest digest,
                   decode_payload(payload, piece, [&out, &dest](ByteView part) -> Result<void> {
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
    if (!force && name_taken(committed)) return already_exists(dest);
    return at_path(dest, std::move(committed).error());
  }
  return fault::reached(fault::Step::QuarantineRestoreCommitted, dest.native());
}

}  // namespace

Result<fs::path> restore(const fs::path& store, std::string_view id,
                         const std::optional<fs::path>& destination, bool force) {
  KAVEX_TRY_ASSIGN(const QuarantineEntry entry, load_entry(store, id));
  KAVEX_TRY_ASSIGN(Payload payload, open_payload(store, entry));
  const auto [payload_path, record_path] = item_paths(store, id);

  fs::path dest;
  if (destination) {
    dest = *destination;
  } else {
    KAVEX_TRY_ASSIGN(dest, original_destination(entry));
  }
  // Writing over the item's own copy or record and then removing the item would destroy
  // the content it just wrote.
  if (is_item_file(dest, payload_path, record_path)) {
    return Error::other(shown(dest) + " is a file of quarantine item " + std::string(id) +
                        " itself; restore it to another place");
  }
  KAVEX_TRY_ASSIGN(const platform::Anchored at, open_destination(dest, force));
  KAVEX_TRY(write_restored(dest, at, force, entry, payload));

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
