// The record of a quarantined item and its two JSON forms, and the keystream that
// transforms an item's content.
//
// The reader is strict about the nine members every record has (a repeated or missing one
// is an error naming it) and lenient about the rest: unknown members are ignored, so a
// newer record still reads. The members added later are optional; a record without them
// restores to its readable path as before.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kavex/quarantine.hpp"

#include "platform/anchored.hpp"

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
static_assert(static_cast<std::size_t>(Field::Key) + 1 == ENTRY_FIELDS, "one name per field");
inline constexpr std::string_view ENTRY_EXPECTATION = "struct QuarantineEntry";
inline constexpr std::string_view ENTRY_ARRAY_EXPECTATION =
    "struct QuarantineEntry with 9 elements";

Error json_error(std::string_view message) { return Error::other("json: " + std::string(message)); }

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

Result<fs::path> restore_path(const QuarantineEntry& entry) {
  if (!entry.original_path_hex) return fs::path(entry.original_path);
  const std::optional<Bytes> bytes = from_hex(*entry.original_path_hex);
  if (!bytes || bytes->empty() || std::find(bytes->begin(), bytes->end(), 0) != bytes->end()) {
    return Error::other("quarantine record " + entry.id + " has a malformed " +
                        std::string(PATH_HEX_FIELD));
  }
  std::string path(bytes->begin(), bytes->end());
  // The list shows one path and the restore writes the other: a record where they differ
  // was not written by an add, and would restore somewhere the user was never shown.
  if (utf8_lossy(path) != entry.original_path) {
    return Error::other("quarantine record " + entry.id + " holds two different paths (" +
                        std::string(PATH_HEX_FIELD) +
                        " is not original_path); it was not written by kavex and is refused");
  }
  return fs::path(std::move(path));
}

}  // namespace kavex::quarantine
