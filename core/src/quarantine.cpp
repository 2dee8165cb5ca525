// The quarantine store.
//
// An item is two files named after its id: the content XORed with a keystream derived
// from a fresh random key, and a JSON record holding the key and where the file came
// from. The keystream is not meant as strong encryption; it keeps the stored copy from
// being recognised, run or scanned as what it was, and every item has its own key.
//
// Durability decides the order of an add: the copy is created exclusively, written and
// flushed; then the record; then the items folder itself is flushed so both names survive
// a power cut; then the copy is read back and its digest compared with the digest of what
// was read from the source. Only after all of that is the source deleted. A failure at any
// earlier point removes the item files this add created and leaves the source alone, so an
// add either completes or changes nothing. Restore mirrors this: the destination is
// written, flushed and its folder flushed before the item is removed.
#include "kavex/quarantine.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/durable.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"

namespace kavex::quarantine {
namespace {

namespace fs = std::filesystem;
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
inline constexpr std::string_view ENTRY_EXPECTATION = "struct QuarantineEntry";
inline constexpr std::string_view ENTRY_ARRAY_EXPECTATION =
    "struct QuarantineEntry with 9 elements";
// Bytes hashed per keystream block: the key, then the block counter.
inline constexpr std::size_t KEYSTREAM_INPUT = KEY_LEN + sizeof(std::uint64_t);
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

OrderedJson to_ordered(const QuarantineEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["id"] = e.id;
  j["original_path"] = e.original_path;
  j["sha256"] = e.sha256;
  j["size"] = e.size;
  j["detection"] = e.detection;
  j["verdict"] = e.verdict;
  j["authority"] = e.authority;
  j["quarantined_at"] = e.quarantined_at;
  j["key"] = e.key;
  return j;
}

// Reads a file only when it is a regular file (links followed): a FIFO or device placed in
// the store or named as a source could block forever or never end.
Result<Bytes> read_regular_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) return Error::io_errno(ec.value());
  if (st.type() == fs::file_type::directory) return Error::io_errno(EISDIR);
  if (st.type() != fs::file_type::regular) return Error::io("not a regular file");
  return platform::read_file(path.string());
}

// Removes the item files an unfinished add created, unless the add completed.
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
  void keep() { created_.clear(); }

 private:
  fs::path items_;
  std::vector<fs::path> created_;
};

}  // namespace

void apply_keystream(const Key& key, std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return;
  // One hash per 32 bytes dominates the cost of an add, so the key is absorbed once and
  // each block starts from a copy of that state instead of hashing all 40 bytes anew.
  EVP_MD_CTX* keyed = EVP_MD_CTX_new();
  EVP_MD_CTX* block_ctx = EVP_MD_CTX_new();
  bool fast = keyed != nullptr && block_ctx != nullptr &&
              EVP_DigestInit_ex(keyed, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(keyed, key.data(), key.size()) == 1;
  std::array<std::uint8_t, KEYSTREAM_INPUT> input{};
  std::copy(key.begin(), key.end(), input.begin());
  std::uint64_t block = 0;
  for (std::size_t off = 0; off < buffer.size(); off += KEYSTREAM_BLOCK, ++block) {
    for (std::size_t i = 0; i < sizeof block; ++i) {
      input[KEY_LEN + i] = static_cast<std::uint8_t>(block >> (8 * i));
    }
    Sha256Digest stream{};
    unsigned int len_out = 0;
    fast = fast && EVP_MD_CTX_copy_ex(block_ctx, keyed) == 1 &&
           EVP_DigestUpdate(block_ctx, input.data() + KEY_LEN, sizeof block) == 1 &&
           EVP_DigestFinal_ex(block_ctx, stream.data(), &len_out) == 1 && len_out == stream.size();
    if (!fast) stream = sha256(input);
    const std::size_t len = std::min(KEYSTREAM_BLOCK, buffer.size() - off);
    for (std::size_t i = 0; i < len; ++i) buffer[off + i] ^= stream[i];
  }
  EVP_MD_CTX_free(block_ctx);
  EVP_MD_CTX_free(keyed);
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
  // The id names the file to read, so a record edited to point outside the store is
  // refused like an implausible id typed by the user.
  if (!is_plausible_id(entry.id)) return implausible_id(entry.id);
  KAVEX_TRY_ASSIGN(Bytes content, read_regular_file(item_paths(store, entry.id).first));
  const std::optional<Bytes> key_bytes =
      entry.key.size() == KEY_HEX_LEN ? from_hex(entry.key) : std::nullopt;
  if (!key_bytes || key_bytes->size() != KEY_LEN) {
    return Error::other("quarantine metadata has a malformed key");
  }
  Key key{};
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  apply_keystream(key, content);
  return content;
}

Result<QuarantineEntry> add(const fs::path& store, const fs::path& source,
                            std::string_view detection, std::string_view verdict,
                            std::string_view authority, std::uint64_t quarantined_at) {
  const fs::path items = store / ITEMS_DIR;
  KAVEX_TRY(platform::create_directories_synced(items.string()));
  // Removing a symbolic link would leave the file it points to in place while the add
  // reported success, so a link is refused and both stay as they are.
  std::error_code link_ec;
  if (fs::is_symlink(fs::symlink_status(source, link_ec))) {
    return Error::other("a symbolic link is not quarantined; name the file it points to");
  }
  KAVEX_TRY_ASSIGN(Bytes content, read_regular_file(source));

  const Sha256Digest digest = sha256(content);
  const std::string digest_hex = to_hex(digest);
  const std::string id =
      std::to_string(quarantined_at) + "-" + digest_hex.substr(0, ID_DIGEST_DIGITS);

  // A failing random source ends the add here, before any item file exists.
  Key key{};
  KAVEX_TRY(platform::fill_random(key));

  QuarantineEntry entry;
  entry.id = id;
  entry.original_path = utf8_lossy(source.string());
  entry.sha256 = digest_hex;
  entry.size = content.size();
  entry.detection = std::string(detection);
  entry.verdict = std::string(verdict);
  entry.authority = std::string(authority);
  entry.quarantined_at = quarantined_at;
  entry.key = to_hex(key);
  // The record text is made first, so a JSON failure leaves nothing to clean up.
  KAVEX_TRY_ASSIGN(const std::string record, entry.to_json_pretty());

  apply_keystream(key, content);
  const auto [payload_path, record_path] = item_paths(store, id);
  ItemCleanup cleanup(items);

  // The same content added twice within one second gets the same id. The earlier item
  // may be the only copy of a deleted file, so it is never overwritten.
  if (auto written = platform::write_new_file_synced(payload_path.string(), content); !written) {
    if (written.error().kind() == Error::Kind::Io && written.error().os_code() == EEXIST) {
      return Error::other("quarantine item " + id +
                          " already exists; the original file was left untouched");
    }
    return std::move(written).error();
  }
  cleanup.created(payload_path);
  if (auto written = platform::write_new_file_synced(record_path.string(), as_bytes(record));
      !written) {
    if (written.error().kind() == Error::Kind::Io && written.error().os_code() == EEXIST) {
      return Error::other("quarantine item " + id +
                          " already exists; the original file was left untouched");
    }
    return std::move(written).error();
  }
  cleanup.created(record_path);
  KAVEX_TRY(platform::sync_directory(items.string()));

  KAVEX_TRY_ASSIGN(const Bytes stored, read_payload(store, entry));
  if (sha256(stored) != digest) {
    return Error::other(
        "quarantine copy failed verification; the original file was left untouched");
  }

  cleanup.keep();
  if (auto removed = platform::remove_file(source.string()); !removed) {
    // Gone already (removed by someone else since it was read): nothing is left to do.
    if (removed.error().os_code() == ENOENT) return entry;
    return Error::other("a verified copy was stored as " + id +
                        ", but the original could not be removed: " + removed.error().message() +
                        ". The file is still in place.");
  }
  return entry;
}

Result<std::vector<QuarantineEntry>> list(const fs::path& store) {
  const fs::path items = store / ITEMS_DIR;
  std::error_code ec;
  (void)fs::status(items, ec);
  if (ec) return std::vector<QuarantineEntry>();

  std::vector<QuarantineEntry> entries;
  fs::directory_iterator it(items, ec);
  if (ec) return Error::io_errno(ec.value());
  // The loop ends with the listing; an error while reading it ends the operation.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != RECORD_EXT_WORD) {
      continue;
    }
    auto text = read_regular_file(it->path());
    if (!text) continue;
    auto entry = QuarantineEntry::from_json(*text);
    if (!entry) continue;
    entries.push_back(std::move(entry).value());
  }
  if (ec) return Error::io_errno(ec.value());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const QuarantineEntry& a, const QuarantineEntry& b) {
                     return a.quarantined_at < b.quarantined_at;
                   });
  return entries;
}

Result<fs::path> restore(const fs::path& store, std::string_view id,
                         const std::optional<fs::path>& destination, bool force) {
  KAVEX_TRY_ASSIGN(const QuarantineEntry entry, load_entry(store, id));
  KAVEX_TRY_ASSIGN(const Bytes content, read_payload(store, entry));
  if (to_hex(sha256(content)) != entry.sha256) {
    return Error::other("quarantined item " + std::string(id) +
                        " does not match its recorded hash; the store is corrupt and nothing "
                        "was written");
  }

  const fs::path dest = destination ? *destination : fs::path(entry.original_path);
  // Anything at the name counts, a dangling link included: writing through it would
  // create a file wherever the link points.
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dest, ec);
  if (!ec && st.type() != fs::file_type::not_found && !force) {
    return Error::other(utf8_lossy(dest.string()) +
                        " already exists; refusing to overwrite it (use --force)");
  }
  if (dest.has_parent_path()) {
    KAVEX_TRY(platform::create_directories_synced(dest.parent_path().string()));
  }
  KAVEX_TRY(platform::write_file_synced(dest.string(), content));
  // The restored name must be on the device before the only other copy goes.
  KAVEX_TRY(platform::sync_directory(platform::parent_dir(dest.string())));

  const auto [payload_path, record_path] = item_paths(store, id);
  (void)platform::remove_file(payload_path.string());
  (void)platform::remove_file(record_path.string());
  (void)platform::sync_directory((store / ITEMS_DIR).string());
  return dest;
}

Result<void> purge(const fs::path& store, std::string_view id) {
  KAVEX_TRY(load_entry(store, id));
  const auto [payload_path, record_path] = item_paths(store, id);
  KAVEX_TRY(platform::remove_file(payload_path.string()));
  KAVEX_TRY(platform::remove_file(record_path.string()));
  // The item is gone either way; a failed flush of the folder changes nothing for it.
  (void)platform::sync_directory((store / ITEMS_DIR).string());
  return {};
}

}  // namespace kavex::quarantine
