// The manifest record: building it from a database, its byte form, the parser that reads
// it back from untrusted bytes, and the checks a client applies before and while it
// fetches chunks.
#include "kavex/manifest.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace kavex::manifest {
namespace {

using nlohmann::json;

// The largest value a 32-bit serial field can hold.
constexpr std::uint64_t MAX_SERIAL = std::numeric_limits<std::uint32_t>::max();

std::string num(std::uint64_t n) { return std::to_string(n); }

Error missing_field(std::string_view key) {
  return Error::trust("manifest is missing the '" + std::string(key) + "' field");
}

// The member's value when it is a JSON number without fraction or exponent from 0 to
// 2^64 - 1. The JSON library keeps such numbers unsigned; negative ones are signed and
// fractions, exponents and numbers beyond 64 bits are floating point, so all of those
// count as missing.
std::optional<std::uint64_t> u64_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

Result<std::uint64_t> json_u64_field(const json& object, std::string_view key) {
  const std::optional<std::uint64_t> v = u64_member(object, key);
  if (!v) return missing_field(key);
  return *v;
}

Result<std::string> json_string_field(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return missing_field(key);
  return it->get<std::string>();
}

Result<std::string> chunk_entry_to_string(const json& entry) {
  if (!entry.is_string()) return Error::trust("chunk entry is not a string");
  return entry.get<std::string>();
}

// A serial member as 32 bits. A larger value is refused rather than cut to its low bits,
// which could turn a far-future serial into an old one.
Result<std::uint32_t> serial_field(const json& object, std::string_view key) {
  KAVEX_TRY_ASSIGN(const std::uint64_t v, json_u64_field(object, key));
  if (v > MAX_SERIAL) {
    return Error::trust("manifest " + std::string(key) + " " + num(v) +
                        " does not fit in 32 bits (at most " + num(MAX_SERIAL) + ")");
  }
  return static_cast<std::uint32_t>(v);
}

Result<Manifest> parse_object(const json& doc) {
  if (!doc.is_object() || doc.empty()) return missing_field("format");
  const std::optional<std::uint64_t> format = u64_member(doc, "format");
  if (!format) return missing_field("format");
  if (*format != MANIFEST_FORMAT) {
    return Error::trust("manifest format " + num(*format) +
                        " is not supported by this build (expected " + num(MANIFEST_FORMAT) + ")");
  }
  Manifest m;
  const auto chunks = doc.find("chunks");
  if (chunks == doc.end() || !chunks->is_array()) {
    return Error::trust("manifest is missing the 'chunks' array");
  }
  m.chunks.reserve(chunks->size());
  for (const json& entry : *chunks) {  // bounded by the array's size
    KAVEX_TRY_ASSIGN(std::string text, chunk_entry_to_string(entry));
    m.chunks.push_back(std::move(text));
  }
  KAVEX_TRY_ASSIGN(m.serial, serial_field(doc, "serial"));
  KAVEX_TRY_ASSIGN(m.min_serial, serial_field(doc, "min_serial"));
  KAVEX_TRY_ASSIGN(m.created, json_u64_field(doc, "created"));
  KAVEX_TRY_ASSIGN(m.expires, json_u64_field(doc, "expires"));
  KAVEX_TRY_ASSIGN(m.db_size, json_u64_field(doc, "db_size"));
  KAVEX_TRY_ASSIGN(m.db_sha256, json_string_field(doc, "db_sha256"));
  KAVEX_TRY_ASSIGN(m.chunk_size, json_u64_field(doc, "chunk_size"));
  KAVEX_TRY_ASSIGN(m.merkle_root, json_string_field(doc, "merkle_root"));
  m.format = MANIFEST_FORMAT;
  return m;
}

}  // namespace

Result<Manifest> Manifest::build(ByteView database, std::uint32_t serial, std::uint32_t min_serial,
                                 std::uint64_t created, std::uint64_t validity,
                                 std::uint64_t chunk_size) {
  std::vector<Sha256Digest> leaves;
  KAVEX_TRY_ASSIGN(const std::vector<Chunk> chunks, split_chunks(database, chunk_size, leaves));
  return build(database, chunks, leaves, serial, min_serial, created, validity, chunk_size);
}

Result<Manifest> Manifest::build(ByteView database, std::span<const Chunk> chunks,
                                 std::span<const Sha256Digest> leaves, std::uint32_t serial,
                                 std::uint32_t min_serial, std::uint64_t created,
                                 std::uint64_t validity, std::uint64_t chunk_size) {
  KAVEX_TRY_ASSIGN(const Sha256Digest db_digest, sha256(database));
  KAVEX_TRY_ASSIGN(const Sha256Digest root, manifest::merkle_root(leaves));
  Manifest m;
  m.format = MANIFEST_FORMAT;
  m.serial = serial;
  m.min_serial = min_serial;
  m.created = created;
  m.expires = created + validity;  // modulo 2^64, as the caller chose the numbers
  m.db_size = database.size();
  m.db_sha256 = to_hex(db_digest);
  m.chunk_size = chunk_size;
  m.merkle_root = to_hex(root);
  m.chunks.reserve(chunks.size());
  for (const Chunk& c : chunks) m.chunks.push_back(c.hash);
  return m;
}

Bytes Manifest::to_json() const {
  // The library's objects keep their keys sorted byte-wise, which is the order the byte
  // form asks for; the compact dump writes no white space.
  json doc = json::object();
  doc["chunk_size"] = chunk_size;
  doc["chunks"] = chunks;
  doc["created"] = created;
  doc["db_sha256"] = db_sha256;
  doc["db_size"] = db_size;
  doc["expires"] = expires;
  doc["format"] = format;
  doc["merkle_root"] = merkle_root;
  doc["min_serial"] = min_serial;
  doc["serial"] = serial;
  // Invalid UTF-8 in a parsed entry becomes U+FFFD instead of an exception, so this
  // cannot fail.
  const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

Result<Manifest> Manifest::parse(ByteView bytes) {
  // The JSON library takes a NUL byte for the end of the text and ignores what follows it.
  // What was signed must read the same to every verifier, and no JSON text holds a NUL
  // (not even inside a string), so one is refused like any other byte after the value.
  if (const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0}); nul != bytes.end()) {
    return Error::json("parse error at byte " +
                       num(static_cast<std::uint64_t>(nul - bytes.begin()) + 1) +
                       ": unexpected NUL byte; a JSON text holds none");
  }
  json doc;
  try {
    doc = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    return Error::from_json(e);
  }
  try {
    return parse_object(doc);
  } catch (const json::exception& e) {
    return Error::from_json(e);
  }
}

Result<void> Manifest::validate(std::uint32_t installed_serial, std::uint64_t now) const {
  if (now >= expires) {
    return Error::trust("manifest expired at " + num(expires) + " (now " + num(now) +
                        "). A mirror may be freezing you on a stale database; refusing to "
                        "trust it.");
  }
  // A current time near 2^64 would make the tolerance wrap; no date is that far ahead.
  const std::uint64_t latest =
      now > std::numeric_limits<std::uint64_t>::max() - FUTURE_TOLERANCE_SECS
          ? std::numeric_limits<std::uint64_t>::max()
          : now + FUTURE_TOLERANCE_SECS;
  if (created > latest) {
    return Error::trust("manifest is dated " + num(created) +
                        " which is more than a day in the future (now " + num(now) + "); refusing");
  }
  if (serial < min_serial) {
    return Error::trust("manifest serial " + num(serial) + " is below its own floor " +
                        num(min_serial));
  }
  if (installed_serial != 0 && serial < installed_serial) {
    return Error::trust("manifest serial " + num(serial) +
                        " is older than the installed database's serial " + num(installed_serial) +
                        ". Refusing a rollback to a weaker signature set.");
  }
  if (chunk_size == 0 || chunk_size > MAX_CHUNK_SIZE) {
    return Error::trust("implausible chunk size " + num(chunk_size));
  }
  if (db_size == 0 && !chunks.empty()) return Error::trust("empty database must have no chunks");
  if (db_size > 0 && chunks.empty()) {
    return Error::trust("manifest lists no chunks for a non-empty database");
  }
  const std::uint64_t floor = std::max(chunk_size / 4, MIN_PLAUSIBLE_CHUNK);
  if (chunks.size() > db_size / floor + 2) {
    return Error::trust("manifest declares " + num(chunks.size()) +
                        " chunks, which is implausible for a " + num(db_size) + "-byte database");
  }
  return {};
}

Result<void> Manifest::verify_chunk(std::uint64_t index, ByteView bytes) const {
  if (index >= chunks.size()) return Error::trust("chunk index " + num(index) + " is out of range");
  KAVEX_TRY_ASSIGN(const Sha256Digest digest, sha256(bytes));
  const std::string actual = to_hex(digest);
  const std::string& expected = chunks[static_cast<std::size_t>(index)];
  if (actual != expected) {
    return Error::trust("chunk " + num(index) + " hashes to " + actual + ", manifest says " +
                        expected + "; the mirror served altered data");
  }
  return {};
}

Result<void> Manifest::verify_assembled(ByteView database,
                                        std::span<const Sha256Digest> leaves) const {
  if (database.size() != db_size) {
    return Error::trust("assembled database is " + num(database.size()) + " bytes, manifest says " +
                        num(db_size));
  }
  KAVEX_TRY_ASSIGN(const Sha256Digest digest, sha256(database));
  if (to_hex(digest) != db_sha256) {
    return Error::trust("assembled database does not match the manifest's sha256");
  }
  KAVEX_TRY_ASSIGN(const Sha256Digest root, manifest::merkle_root(leaves));
  if (to_hex(root) != merkle_root) {
    return Error::trust("assembled database does not match the signed Merkle root");
  }
  return {};
}

}  // namespace kavex::manifest
