// The manifest record: its byte form, building it from a database, the parser's integer
// and string rules with every refusal in order, the policy checks at their boundaries,
// and the checks of single chunks and of the assembled database.
#include "kavex/manifest.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavex/bytes.hpp"

namespace kavex::manifest {
namespace {

// Four different values of the right length, so that swapped fields or reordered chunks show up in
// a comparison.
const std::string H1(64, 'a');
const std::string H2(64, 'b');
const std::string H3(64, 'c');
const std::string H4(64, 'd');

// A record that passes validate at the time 1700000000 with nothing installed; it expires 1209600
// seconds, or 14 days, after its creation. The tests change a copy. format is not set here, so it
// comes from the record's own default, which the byte form test expects to be 1.
Manifest sample() {
  Manifest m;
  m.serial = 7;
  m.min_serial = 1;
  m.created = 1700000000;
  m.expires = 1701209600;
  m.db_size = 5000;
  m.db_sha256 = H3;
  m.chunk_size = 1048576;
  m.merkle_root = H4;
  m.chunks = {H1, H2};
  return m;
}

// The members of sample() as JSON texts; a test replaces or drops some and joins the rest.
std::map<std::string, std::string> sample_members() {
  // The values are raw JSON text, quotes included, so a test can put in a value of the wrong type.
  // The map sorts its keys by byte, which is also the order in which to_json writes them.
  return {{"chunk_size", "1048576"}, {"chunks", "[\"" + H1 + "\",\"" + H2 + "\"]"},
          {"created", "1700000000"}, {"db_sha256", "\"" + H3 + "\""},
          {"db_size", "5000"},       {"expires", "1701209600"},
          {"format", "1"},           {"merkle_root", "\"" + H4 + "\""},
          {"min_serial", "1"},       {"serial", "7"}};
}

// Nothing is escaped: keys must be plain and values must already be the JSON text wanted, valid or
// not.
std::string join(const std::map<std::string, std::string>& members) {
  std::string text = "{";
  for (const auto& [key, value] : members) {
    // The length is above 1 once something follows the opening brace, so the first member gets no
    // comma before it.
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + value;
  }
  return text + "}";
}

// Gets the expected text by running the same input through the library, so the tests do not hold
// its wording. If the input parses after all, the returned text makes the comparison fail and
// shows what was read.
std::string json_error(const std::string& text) {
  try {
    const nlohmann::json parsed = nlohmann::json::parse(text);
    return "(parsed " + parsed.dump() + ")";
  } catch (const nlohmann::json::exception& e) {
    return std::string("json: ") + e.what();
  }
}

TEST(ManifestByteForm, TenMembersInByteOrderCompactWithoutLineEnd) {
  const Bytes bytes = sample().to_json();
  const std::string expected = "{\"chunk_size\":1048576,\"chunks\":[\"" + H1 + "\",\"" + H2 +
                               "\"],\"created\":1700000000,\"db_sha256\":\"" + H3 +
                               "\",\"db_size\":5000,\"expires\":1701209600,\"format\":1,"
                               "\"merkle_root\":\"" +
                               H4 + "\",\"min_serial\":1,\"serial\":7}";
  EXPECT_EQ(as_text(bytes), expected);
  // Ties the hand-written members to sample(). Later tests edit these members and still compare
  // with sample(), which only works while the two agree.
  EXPECT_EQ(join(sample_members()), expected);
  Result<Manifest> back = Manifest::parse(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample());

  // An empty list and a zero serial are written out and not left off; parse would refuse a record
  // without them. The closing brace in the second search also shows that serial comes last.
  Manifest none = sample();
  none.chunks.clear();
  none.serial = 0;
  EXPECT_NE(as_text(none.to_json()).find("\"chunks\":[],"), std::string::npos);
  EXPECT_NE(as_text(none.to_json()).find("\"serial\":0}"), std::string::npos);
}

TEST(ManifestBuild, DescribesTheDatabaseAsCut) {
  Bytes db(20000);
  std::mt19937 rng(2);
  for (std::uint8_t& b : db) b = static_cast<std::uint8_t>(rng() >> 24);
  // In order: serial 9, min_serial 3, created 1000, a lifetime of 86400 seconds and a requested
  // chunk size of 100.
  const Manifest m = *Manifest::build(db, 9, 3, 1000, 86400, 100);
  // The request must be the one given to build, or the cuts and hashes would not line up.
  const std::vector<Chunk> chunks = *split_chunks(db, 100);
  // A request of 100 is raised to a target of 1024, whose chunks hold at most 2048 bytes, so 20000
  // bytes give at least 10. More than one is needed for the root to differ from a lone leaf.
  ASSERT_GT(chunks.size(), 1u);
  ASSERT_EQ(m.chunks.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(m.chunks[i], chunks[i].hash);
  EXPECT_EQ(m.merkle_root, to_hex(*merkle_root(*leaf_digests(chunks))));
  EXPECT_EQ(m.db_sha256, to_hex(*sha256(db)));
  EXPECT_EQ(m.db_size, 20000u);
  EXPECT_EQ(m.chunk_size, 100u);  // the request, not the clamped target
  EXPECT_EQ(m.format, 1u);
  EXPECT_EQ(m.serial, 9u);
  EXPECT_EQ(m.min_serial, 3u);
  EXPECT_EQ(m.created, 1000u);
  // The expiry is created plus the lifetime: 1000 + 86400.
  EXPECT_EQ(m.expires, 87400u);
  // The record says 100 while the pieces were cut for 1024; validate must still accept what build
  // makes.
  EXPECT_TRUE(m.validate(0, 1000).has_value());
  EXPECT_EQ(*Manifest::parse(m.to_json()), m);

  // An empty database still gives a full record: no chunks, the hash of zero bytes and the fixed
  // root for zero leaves. The lifetime of 2 takes created past the top: 2^64 - 1 + 2 leaves 1.
  const Manifest empty = *Manifest::build({}, 1, 1, UINT64_MAX, 2, 1048576);
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_EQ(empty.db_size, 0u);
  EXPECT_EQ(empty.db_sha256, to_hex(*sha256({})));
  EXPECT_EQ(empty.merkle_root, to_hex(*sha256(as_bytes("kavex-empty-merkle"))));
  EXPECT_EQ(empty.expires, 1u);  // plain 64-bit addition
}

TEST(ManifestParse, AnyLayoutOfTheSameMembersGivesTheSameRecord) {
  // substr(1) drops the opening brace of the joined members, so that other members can be put in
  // front of them. In the second text serial is thus first 3 and then 7, and sample() expects 7.
  const std::string texts[] = {
      // Reordered and indented.
      "{\n  \"serial\": 7,\n  \"min_serial\": 1,\n  \"merkle_root\": \"" + H4 +
          "\",\n  \"format\": 1,\n  \"expires\": 1701209600,\n  \"db_size\": 5000,\n"
          "  \"db_sha256\": \"" +
          H3 + "\",\n  \"created\": 1700000000,\n  \"chunks\": [ \"" + H1 + "\" , \"" + H2 +
          "\" ],\n  \"chunk_size\": 1048576\n}\n",
      // An extra member, and a key given twice counting with its last value.
      "{\"note\":{\"x\":[1.5,null]},\"serial\":3," + join(sample_members()).substr(1),
      // Escapes in strings are decoded.
      "{\"db_sha256\":\"\\u0063" + H3.substr(1) + "\"," + join(sample_members()).substr(1),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The text after << is evaluated only when the check fails, so error() is not called on a good
    // result.
    Result<Manifest> m = Manifest::parse(as_bytes(text));
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(*m, sample());
  }
  // Chunk entries are kept as written, whatever their form.
  auto members = sample_members();
  // parse asks only that each entry is a string. An entry that is no proper hash comes to light in
  // verify_chunk, where it matches no data.
  members["chunks"] = "[\"ABC\",\"\"]";
  EXPECT_EQ(Manifest::parse(as_bytes(join(members)))->chunks,
            (std::vector<std::string>{"ABC", ""}));
  // An empty array counts as present. Whether it suits the database size is left to validate.
  members["chunks"] = "[]";
  EXPECT_TRUE(Manifest::parse(as_bytes(join(members)))->chunks.empty());
}

TEST(ManifestParse, RefusalsInOrder) {
  // Builds a manifest text from the sample with some members changed: a value replaces the member
  // or adds a new one, and nullopt removes it.
  const auto with = [](std::map<std::string, std::optional<std::string>> changes) {
    auto members = sample_members();
    for (const auto& [key, value] : changes) {
      if (value) {
        members[key] = *value;
      } else {
        members.erase(key);
      }
    }
    return join(members);
  };
  // An absent member and one of the wrong type get the same text. Only the chunks array has
  // wording of its own.
  const auto missing = [](const std::string& key) {
    return "manifest is missing the '" + key + "' field";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // Entries with two defects fix the order of the checks: format before chunks, chunks before
  // serial, serial before created, db_sha256 before chunk_size. Numbers count only if written as
  // unsigned integers, so 1.0 and 1e0 are refused, and so is 18446744073709551616, which is 2^64
  // and one past the 64-bit range. A top-level value that is no object is reported as a missing
  // format.
  const std::vector<Case> cases = {
      {"[]", missing("format")},
      {"{}", missing("format")},
      {"7", missing("format")},
      {"\"manifest\"", missing("format")},
      {with({{"format", std::nullopt}}), missing("format")},
      {with({{"format", "1.0"}}), missing("format")},
      {with({{"format", "1e0"}}), missing("format")},
      {with({{"format", "-1"}}), missing("format")},
      {with({{"format", "\"1\""}}), missing("format")},
      {with({{"format", "true"}}), missing("format")},
      {with({{"format", "null"}}), missing("format")},
      {with({{"format", "18446744073709551616"}}), missing("format")},
      {with({{"format", "2"}}), "manifest format 2 is not supported by this build (expected 1)"},
      {with({{"format", "0"}}), "manifest format 0 is not supported by this build (expected 1)"},
      {with({{"format", "18446744073709551615"}}),
       "manifest format 18446744073709551615 is not supported by this build (expected 1)"},
      // The format is checked before anything else.
      {with({{"format", "2"}, {"chunks", std::nullopt}}),
       "manifest format 2 is not supported by this build (expected 1)"},
      {with({{"chunks", std::nullopt}}), "manifest is missing the 'chunks' array"},
      {with({{"chunks", "\"" + H1 + "\""}}), "manifest is missing the 'chunks' array"},
      {with({{"chunks", "{}"}}), "manifest is missing the 'chunks' array"},
      {with({{"chunks", "[\"" + H1 + "\",5]"}}), "chunk entry is not a string"},
      {with({{"chunks", "[null]"}, {"serial", std::nullopt}}), "chunk entry is not a string"},
      {with({{"serial", "-1"}}), missing("serial")},
      {with({{"serial", "7.0"}}), missing("serial")},
      {with({{"serial", std::nullopt}, {"created", std::nullopt}}), missing("serial")},
      {with({{"min_serial", "[1]"}}), missing("min_serial")},
      {with({{"created", "1e9"}}), missing("created")},
      {with({{"expires", "\"1701209600\""}}), missing("expires")},
      {with({{"db_size", "99999999999999999999"}}), missing("db_size")},
      {with({{"db_sha256", "5"}}), missing("db_sha256")},
      {with({{"db_sha256", std::nullopt}, {"chunk_size", std::nullopt}}), missing("db_sha256")},
      {with({{"chunk_size", "false"}}), missing("chunk_size")},
      {with({{"merkle_root", "null"}}), missing("merkle_root")},
      {with({{"merkle_root", std::nullopt}, {"Merkle_root", "\"" + H4 + "\""}}),
       missing("merkle_root")},
      // Serials are 32-bit; a larger value is refused, never cut to its low bits.
      {with({{"serial", "4294967296"}}),
       "manifest serial 4294967296 does not fit in 32 bits (at most 4294967295)"},
      {with({{"min_serial", "18446744073709551615"}}),
       "manifest min_serial 18446744073709551615 does not fit in 32 bits (at most 4294967295)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Manifest> m = Manifest::parse(as_bytes(c.text));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), Error::Kind::Trust);
    EXPECT_EQ(m.error().to_string(), "trust verification failed: " + c.message);
  }
  // The largest 32-bit value, 2^32 - 1, is still accepted for both serials; 4294967296 in the
  // table above is the first one refused.
  auto top = sample_members();
  top["serial"] = "4294967295";
  top["min_serial"] = "4294967295";
  EXPECT_EQ(Manifest::parse(as_bytes(join(top)))->serial, 4294967295u);
}

TEST(ManifestParse, BytesThatAreNotOneJsonValue) {
  // Nothing at all, plain words, a text cut short, words or a second value after a complete one,
  // and a byte that is not valid UTF-8.
  const std::string texts[] = {"",
                               "not json",
                               "{\"format\":1",
                               join(sample_members()) + " x",
                               join(sample_members()) + "{}",
                               "\xFF"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Result<Manifest> m = Manifest::parse(as_bytes(text));
    ASSERT_FALSE(m.has_value());
    // Text that is not JSON is of kind Other, while JSON with unfit contents is of kind Trust, so
    // a caller can tell the two apart.
    EXPECT_EQ(m.error().kind(), Error::Kind::Other);
    EXPECT_EQ(m.error().to_string(), json_error(text));
  }
  // White space after the value is fine.
  EXPECT_TRUE(Manifest::parse(as_bytes(join(sample_members()) + " \n")).has_value());
}

// The JSON library stops at a NUL byte; what follows one must not be ignored, or two
// verifiers of one signed text could read different manifests out of it.
TEST(ManifestParse, NulByteAnywhereIsRefused) {
  const std::string good = join(sample_members());
  // The NUL is built with std::string(1, '\0') because a string made from a literal would end at
  // it. The last text puts it first, where the parser would otherwise meet an empty input.
  const std::string texts[] = {
      good + std::string(1, '\0'),        good + std::string(1, '\0') + "<html>mirror page</html>",
      good + std::string(1, '\0') + good, good + " " + std::string(1, '\0') + "\n",
      std::string(1, '\0') + good,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(text.find('\0')));
    Result<Manifest> m = Manifest::parse(as_bytes(text));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), Error::Kind::Other);
    // Positions count from 1, so a NUL at index 0 is reported as byte 1. The wording is written
    // out here because it is not taken from the library.
    EXPECT_EQ(m.error().to_string(), "json: parse error at byte " +
                                         std::to_string(text.find('\0') + 1) +
                                         ": unexpected NUL byte; a JSON text holds none");
  }
}

TEST(ManifestValidate, PolicyChecksAtTheirBoundaries) {
  // Equal to the creation time in sample(), so the offsets in the table can be read from either.
  const std::uint64_t now = 1700000000;
  struct Case {
    std::string name;
    // A plain function pointer, which a lambda without captures converts to. The cases therefore
    // write their times out in full and cannot use now.
    void (*change)(Manifest&);
    std::uint32_t installed;
    std::string message;  // empty: passes
  };
  // A manifest is good only while now is below expires, so equality is refused; created may be up
  // to 86400 seconds ahead, that second included. With two faults, expiry is reported before a
  // future date and the floor before a rollback. The chunk count is limited by size: 10240 bytes
  // hold 10 quarters of 4096, and 13 chunks are too many. For a chunk size of 100 a quarter would
  // be 25 bytes and would let 13 chunks through for 640 bytes, so small sizes use a larger floor.
  const Case cases[] = {
      {"valid", [](Manifest&) {}, 0, ""},
      {"expires now", [](Manifest& m) { m.expires = 1700000000; }, 0,
       "manifest expired at 1700000000 (now 1700000000). A mirror may be freezing you on a "
       "stale database; refusing to trust it."},
      {"expires a second later", [](Manifest& m) { m.expires = 1700000001; }, 0, ""},
      {"created a day ahead", [](Manifest& m) { m.created = 1700086400; }, 0, ""},
      {"created a day and a second ahead", [](Manifest& m) { m.created = 1700086401; }, 0,
       "manifest is dated 1700086401 which is more than a day in the future (now 1700000000); "
       "refusing"},
      {"expired and from the future", [](Manifest& m) { m.created = UINT64_MAX, m.expires = 0; }, 0,
       "manifest expired at 0 (now 1700000000). A mirror may be freezing you on a stale "
       "database; refusing to trust it."},
      {"serial at its floor", [](Manifest& m) { m.min_serial = 7; }, 0, ""},
      {"serial below its floor", [](Manifest& m) { m.min_serial = 8; }, 0,
       "manifest serial 7 is below its own floor 8"},
      {"serial equal to the installed one", [](Manifest&) {}, 7, ""},
      {"older serial", [](Manifest&) {}, 8,
       "manifest serial 7 is older than the installed database's serial 8. Refusing a rollback "
       "to a weaker signature set."},
      {"installed 0 never refuses", [](Manifest& m) { m.serial = 0, m.min_serial = 0; }, 0, ""},
      {"floor before rollback", [](Manifest& m) { m.min_serial = 8; }, 9,
       "manifest serial 7 is below its own floor 8"},
      {"largest chunk size", [](Manifest& m) { m.chunk_size = 67108864; }, 0, ""},
      {"chunk size past the largest", [](Manifest& m) { m.chunk_size = 67108865; }, 0,
       "implausible chunk size 67108865"},
      {"chunk size 0", [](Manifest& m) { m.chunk_size = 0; }, 0, "implausible chunk size 0"},
      {"empty database, no chunks", [](Manifest& m) { m.db_size = 0, m.chunks.clear(); }, 0, ""},
      {"empty database with chunks", [](Manifest& m) { m.db_size = 0; }, 0,
       "empty database must have no chunks"},
      {"database without chunks", [](Manifest& m) { m.chunks.clear(); }, 0,
       "manifest lists no chunks for a non-empty database"},
      {"640 bytes in 12 chunks of 100",
       [](Manifest& m) { m.chunk_size = 100, m.db_size = 640, m.chunks.assign(12, "x"); }, 0, ""},
      {"640 bytes in 13 chunks of 100",
       [](Manifest& m) { m.chunk_size = 100, m.db_size = 640, m.chunks.assign(13, "x"); }, 0,
       "manifest declares 13 chunks, which is implausible for a 640-byte database"},
      {"a quarter of the chunk size is the floor",
       [](Manifest& m) { m.chunk_size = 4096, m.db_size = 10240, m.chunks.assign(13, "x"); }, 0,
       "manifest declares 13 chunks, which is implausible for a 10240-byte database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each case, so that changes do not pile up.
    Manifest m = sample();
    c.change(m);
    const Result<void> r = m.validate(c.installed, now);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      // A passing case has no error to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Trust);
    EXPECT_EQ(r.error().to_string(), "trust verification failed: " + c.message);
  }
  // A current time at the top of the range does not wrap the tolerance around.
  Manifest late = sample();
  // The expiry must lie above the current time, or the expiry check would answer first. Now is
  // 2^64 - 3, and adding 86400 in 64 bits would wrap to 86397, which would make this creation time
  // look far in the future.
  late.expires = UINT64_MAX;
  late.created = UINT64_MAX - 1;
  EXPECT_TRUE(late.validate(0, UINT64_MAX - 2).has_value());
}

TEST(ManifestVerify, ChunksAndTheAssembledDatabase) {
  Bytes db(9000);
  std::mt19937 rng(1);
  for (std::uint8_t& b : db) b = static_cast<std::uint8_t>(rng() >> 24);
  const Manifest m = *Manifest::build(db, 2, 1, 0, 100, 1024);
  const std::vector<Chunk> chunks = *split_chunks(db, 1024);
  // Chunks hold at most 2048 bytes at this target, so 9000 bytes give at least 5. The checks below
  // need chunks 0 and 1 to exist.
  ASSERT_GE(chunks.size(), 3u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_TRUE(m.verify_chunk(i, chunks[i].data).has_value());
  }
  // Gives a fixed text for a pass, so that data accepted by mistake shows up as a mismatch and
  // error() is not read on a good result.
  const auto trust_text = [](const Result<void>& r) {
    return r.has_value() ? std::string("(passed)") : r.error().to_string();
  };
  const std::string prefix = "trust verification failed: ";
  // The index equal to the count is the first one out of range. The data is genuine, so only the
  // index can be the cause.
  EXPECT_EQ(trust_text(m.verify_chunk(chunks.size(), chunks[0].data)),
            prefix + "chunk index " + std::to_string(chunks.size()) + " is out of range");
  // Genuine bytes in the wrong place are refused as well: each chunk is compared with the entry at
  // its own index.
  EXPECT_EQ(trust_text(m.verify_chunk(1, chunks[0].data)),
            prefix + "chunk 1 hashes to " + chunks[0].hash + ", manifest says " + chunks[1].hash +
                "; the mirror served altered data");
  // An entry in upper case never matches, even for the right bytes.
  Manifest upper = m;
  // Just the first entry is changed. The computed hash is lower case and the two are compared as
  // text, so the message shows the same digits in two cases.
  for (char& c : upper.chunks[0])
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(trust_text(upper.verify_chunk(0, chunks[0].data)),
            prefix + "chunk 0 hashes to " + chunks[0].hash + ", manifest says " + upper.chunks[0] +
                "; the mirror served altered data");

  // The caller supplies the leaves in chunk order; the order is part of what the root covers.
  const std::vector<Sha256Digest> leaves = *leaf_digests(chunks);
  EXPECT_TRUE(m.verify_assembled(db, leaves).has_value());
  Bytes longer = db;
  longer.push_back(0);
  // The size is checked first. The hash and the empty leaf list would not match either, yet the
  // message is about the length.
  EXPECT_EQ(trust_text(m.verify_assembled(longer, {})),
            prefix + "assembled database is 9001 bytes, manifest says 9000");
  Bytes altered = db;
  // One flipped bit keeps the length at 9000, so the size check passes and the hash is reported,
  // ahead of the root that the empty leaf list would fail.
  altered[5] ^= 1;
  EXPECT_EQ(trust_text(m.verify_assembled(altered, {})),
            prefix + "assembled database does not match the manifest's sha256");
  std::vector<Sha256Digest> swapped = leaves;
  // The database is unchanged, so size and hash pass and the root alone can fail. It also shows
  // that the root is built from the leaves handed in, since leaves computed again from the
  // database would match.
  std::swap(swapped[0], swapped[1]);
  EXPECT_EQ(trust_text(m.verify_assembled(db, swapped)),
            prefix + "assembled database does not match the signed Merkle root");
}

}  // namespace
}  // namespace kavex::manifest
