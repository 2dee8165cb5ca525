// Runs `kavex keygen` and `kavex publish` in a temporary folder: the key reports and key
// files, the order of publish's checks and its refusals, the report lines against the
// channel on disk, and a second publication that writes no chunk again.
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/bytes.hpp"
#include "kavex/db.hpp"
#include "kavex/manifest.hpp"

#include "support/test_support.hpp"

namespace kavex::cli {
namespace {

namespace fs = std::filesystem;
using kavex::testing::read_file;
using kavex::testing::run_kavex;
using kavex::testing::RunResult;
using kavex::testing::TempDir;
using kavex::testing::write_file;

// SECRET and PUBLIC are one key pair: a file holding SECRET must yield PUBLIC, and expect_report
// checks signatures made with SECRET against PUBLIC. Change both together.
const std::string SECRET = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
const std::string PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The refusal for a key file whose text is anything but one key. The tests put the file's name in
// front of it, since the user has to learn which file is wrong.
const std::string BAD_KEY = "trust verification failed: signing key is not 64 hex characters";

// Everything keygen prints after its first line. That first line depends on --out: it shows the
// secret key or names the file written, so each test puts its own in front of this tail.
std::string key_report_tail(const std::string& public_key) {
  return "public key: " + public_key +
         "\n\nBuild clients with this key pinned:\n  KAVEX_PUBKEY_PRIMARY=" + public_key +
         " scripts/build release\n\nKeep the secret key offline. It is the only thing standing "
         "between a mirror\noperator and the ability to ship signatures to every installed "
         "client.\n";
}

// regex_match has to cover the whole text, so a trailing newline, an uppercase digit or a 65th
// character makes this false.
bool is_key_text(const std::string& text) {
  return std::regex_match(text, std::regex("[0-9a-f]{64}"));
}

// Returns the permission bits together with set-user-id, set-group-id and sticky; the mask 07777
// drops the file type.
mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a stat that fails yields mode 0 and the comparison with 0600 fails, instead
  // of reading leftover memory.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A database of serial 12 built by the program itself.
void make_db(const TempDir& tmp, const std::string& name = "sigs.kdb") {
  // The commands below use bare file names because the program runs with the temporary folder as
  // its working directory.
  write_file(tmp / "r.kavex",
             "rule Sample {\n  strings:\n    $a = \"sample-text\"\n  condition:\n    $a\n}\n");
  const RunResult r =
      run_kavex({"db", "build", "--rules", "r.kavex", "--serial", "12", "--out", name}, tmp.path());
  // A failed ASSERT returns from this helper alone, so the calling test still goes on to its next
  // line.
  ASSERT_EQ(r.status, 0) << r.err;
}

// The stray word is passed over in silence and the unknown option draws a warning on stderr;
// neither changes the exit status or the report on stdout.
TEST(KeygenCli, PrintsANewPairWithItsBuildLine) {
  TempDir tmp;
  const RunResult r = run_kavex({"keygen", "positional", "--unknown"}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "kavex: warning: keygen has no option --unknown; it is ignored (see `kavex help`)\n");
  std::smatch m;
  // ASSERT, because the captures in m are used below. The closing [^]* matches any character
  // including newlines, which a dot would not.
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("secret key: ([0-9a-f]{64})\n"
                                          "public key: ([0-9a-f]{64})\n[^]*")));
  // The pattern above serves to pull out the two random keys; here the whole output is rebuilt
  // from them and compared character by character.
  EXPECT_EQ(r.out, "secret key: " + m[1].str() + "\n" + key_report_tail(m[2].str()));
  // Derives the public key again from the printed secret key, so a report that pairs two unrelated
  // keys fails.
  EXPECT_EQ(*manifest::public_key_of(m[1].str()), m[2].str());
  // Without --out the secret key goes to stdout and no file may be left behind.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(KeygenCli, OutWritesANewFileOwnerOnly) {
  TempDir tmp;
  const RunResult r = run_kavex({"keygen", "--out", "signing.key"}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string secret = read_file(tmp / "signing.key");
  // Stops here if the file holds anything but the bare 64 characters, because the next checks
  // dereference the result of public_key_of on this text.
  ASSERT_TRUE(is_key_text(secret));
  EXPECT_EQ(mode_of(tmp / "signing.key"), 0600u);
  EXPECT_EQ(r.out, "secret key written to signing.key\n" +
                       key_report_tail(*manifest::public_key_of(secret)));
  // One entry in the folder means that no temporary file stays beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  // The --out=value form is read like the two-word form, and a missing parent folder is an error
  // rather than a folder to create.
  const RunResult failed = run_kavex({"keygen", "--out=no-dir/k.key"}, tmp.path());
  EXPECT_EQ(failed.status, 3);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "kavex: no-dir/k.key: No such file or directory (os error 2)\n");
  const RunResult no_value = run_kavex({"keygen", "--out"}, tmp.path());
  EXPECT_EQ(no_value.err, "kavex: --out needs a value\n");
}

// A key pinned into every client is lost for good when a typo overwrites it: keygen writes
// over nothing, not a file, not a link (which it would write through or replace), not a
// folder, and says which name it refused.
TEST(KeygenCli, OutOverAnExistingNameIsRefusedAndLeftAlone) {
  TempDir tmp;
  write_file(tmp / "signing.key", SECRET);
  ::chmod((tmp / "signing.key").c_str(), 0600);
  write_file(tmp / "target", "a file a link leads to\n");
  fs::create_symlink("target", tmp / "link.key");
  // The target does not exist, so a check that follows links would call this name free; the link
  // itself has to count as an existing name.
  fs::create_symlink("nowhere", tmp / "dangling.key");
  fs::create_directory(tmp / "keys");
  // The common end of the message for a file and for both links; a folder gets a message of its
  // own.
  const std::string exists =
      " already exists; a secret key is never written over a file (a signing key pinned into "
      "clients cannot be replaced). Remove the file first or name another one.\n";
  struct Case {
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"signing.key", "kavex: signing.key" + exists},
      {"link.key", "kavex: link.key" + exists},
      {"dangling.key", "kavex: dangling.key" + exists},
      {"keys", "kavex: keys is a folder; name the file to write the secret key to\n"},
      {"keys/", "kavex: keys/ is a folder; name the file to write the secret key to\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const RunResult r = run_kavex({"keygen", "--out", c.out}, tmp.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The contents are compared as well as the names, since a file that was emptied or rewritten
  // would still exist.
  EXPECT_EQ(read_file(tmp / "signing.key"), SECRET);
  EXPECT_EQ(read_file(tmp / "target"), "a file a link leads to\n");
  EXPECT_TRUE(fs::is_symlink(tmp / "link.key"));
  EXPECT_TRUE(fs::is_symlink(tmp / "dangling.key"));
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_TRUE(fs::is_empty(tmp / "keys"));
  // The five entries are signing.key, target, link.key, dangling.key and keys; a sixth would be a
  // leftover of a refused run.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 5);
}

TEST(KeygenCli, PublicOfAStoredSecretKey) {
  TempDir tmp;
  // Spaces before the key and a Windows line end after it are trimmed, so a key file touched by an
  // editor still works.
  write_file(tmp / "good.key", "  " + SECRET + "\r\n");
  // One character short: 63 instead of 64.
  write_file(tmp / "short.key", SECRET.substr(0, 63));
  // The byte E9 opens a three-byte UTF-8 sequence, so on its own it is invalid text. This is
  // reported as an encoding error, not as a bad key.
  write_file(tmp / "latin1.key", "\xE9");
  write_file(tmp / "empty.key", "");
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"keygen", "--public-of", "good.key"}, 0, PUBLIC + "\n", ""},
      // With --out nothing is generated and no file written.
      {{"keygen", "--out", "new.key", "--public-of=good.key"}, 0, PUBLIC + "\n", ""},
      // A file that holds no key is named.
      {{"keygen", "--public-of", "short.key"}, 3, "", "kavex: short.key: " + BAD_KEY + "\n"},
      {{"keygen", "--public-of", "empty.key"}, 3, "", "kavex: empty.key: " + BAD_KEY + "\n"},
      {{"keygen", "--public-of", "gone.key"},
       3,
       "",
       "kavex: gone.key: No such file or directory (os error 2)\n"},
      {{"keygen", "--public-of", "latin1.key"},
       3,
       "",
       "kavex: latin1.key: file is not valid UTF-8 text\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    const RunResult r = run_kavex(c.words, tmp.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(tmp / "new.key"));
}

// Each command here fails, and the message shows which check came first. Several cases hold more
// than one mistake on purpose, to pin that order.
TEST(PublishCli, RefusalsInOrderPrintNothingElse) {
  TempDir tmp;
  make_db(tmp);
  write_file(tmp / "signing.key", SECRET + "\n");
  // Dropping the first digit leaves 63 characters, too few for a key.
  write_file(tmp / "short.key", SECRET.substr(1));
  write_file(tmp / "not-a-db", "plain text, not a database");
  write_file(tmp / "huge.kdb", "");
  // The size alone exceeds the limit of 4294967296 bytes, so the refusal can be tested without
  // writing 40 GB to disk.
  fs::resize_file(tmp / "huge.kdb", 40000000000);  // sparse
  write_file(tmp / "a-file", "x");
  const std::string image = read_file(tmp / "sigs.kdb");
  // One byte missing at the end is enough for the content hash to fail.
  write_file(tmp / "cut.kdb", image.substr(0, image.size() - 1));
  // The expected wording is taken from the library at run time, so this test checks that publish
  // passes the message on and does not fix its text.
  const Result<void> cut_check = db::verify_content_hash(as_bytes(read_file(tmp / "cut.kdb")));
  // The case table below calls error() on this result, which is valid only when the check has
  // failed.
  ASSERT_FALSE(cut_check.has_value());
  const Result<void> text_check = db::verify_content_hash(as_bytes("plain text, not a database"));
  std::string not_db_message;
  // The text is refused either by the hash check, whose message publish prefixes with the file
  // name, or, if that check lets it through, by the parser, whose message is expected as it
  // stands.
  if (!text_check.has_value()) {
    not_db_message = "not-a-db: " + text_check.error().to_string();
  } else {
    const auto parsed = db::Database::parse(as_bytes(std::string("plain text, not a database")));
    not_db_message = parsed.error().to_string();
  }
  // A complete set of valid options. Each case built on it adds one or two options, so the refusal
  // must come from those.
  const std::vector<std::string> ok = {"--db", "sigs.kdb", "--key", "signing.key", "--out", "ch"};
  // Builds the publish command from the valid options followed by the extra ones.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> words = {"publish"};
    words.insert(words.end(), ok.begin(), ok.end());
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // Cases with the absent key file k show what is checked before the key: a damaged, missing or
  // oversized database is reported although k is missing too. With x and y both wrong, --serial is
  // reported first. Serials end at 4294967295, the largest 32-bit unsigned number, and a chunk at
  // 67108864 bytes, which is 64 MiB. Numbers are echoed as typed, so 0_0 is read as zero but shown
  // as 0_0.
  const Case cases[] = {
      {{"publish"}, "publish needs --db <file>"},
      {{"publish", "--key", "k", "--out", "o"}, "publish needs --db <file>"},
      {{"publish", "--db", "sigs.kdb", "--out", "o"}, "publish needs --key <file>"},
      {{"publish", "--db", "sigs.kdb", "--key", "k"}, "publish needs --out <dir>"},
      {{"publish", "--db", "missing.kdb", "--key", "k", "--out", "ch"},
       "missing.kdb: No such file or directory (os error 2)"},
      {{"publish", "--db", "cut.kdb", "--key", "k", "--out", "ch"},
       "cut.kdb: " + cut_check.error().to_string()},
      {{"publish", "--db", "not-a-db", "--key", "k", "--out", "ch"}, not_db_message},
      {{"publish", "--db", "sigs.kdb", "--key", "k", "--out", "ch"},
       "k: No such file or directory (os error 2)"},
      {with({"--serial", "4294967296"}), "--serial must be at most 4294967295, got 4294967296"},
      {with({"--min-serial=99_999_999_999"}),
       "--min-serial must be at most 4294967295, got 99_999_999_999"},
      {with({"--serial", "x", "--min-serial", "y"}), "--serial expects a number, got x"},
      // A channel whose manifest names another serial than the database's header would be
      // refused by every client.
      {with({"--serial", "13"}),
       "--serial 13 disagrees with the serial 12 in the header of sigs.kdb; every client would "
       "refuse the channel. Build the database with the serial to publish, or leave --serial "
       "out."},
      {with({"--valid-days", "1.5"}), "--valid-days expects a number, got 1.5"},
      {with({"--chunk-size", "-1"}), "--chunk-size expects a number, got -1"},
      {with({"--chunk-size", "0"}), "--chunk-size must be from 1 to 67108864, got 0"},
      {with({"--chunk-size", "67108865"}), "--chunk-size must be from 1 to 67108864, got 67108865"},
      {with({"--valid-days", "18446744073709551615"}), "--valid-days must be at most "},
      // A key file that holds no key is named.
      {{"publish", "--db", "sigs.kdb", "--key", "short.key", "--out", "ch"},
       "short.key: " + BAD_KEY},
      {{"publish", "--db", "sigs.kdb", "--key", "not-a-db", "--out", "ch"}, "not-a-db: " + BAD_KEY},
      // Channels that every client would refuse: a floor above the serial, no validity.
      {with({"--min-serial", "13"}),
       "--min-serial 13 is above the serial 12 being published; every client would refuse the "
       "channel as below its own floor. Give a floor of at most 12."},
      {with({"--serial", "12", "--min-serial=4294967295"}),
       "--min-serial 4294967295 is above the serial 12 being published; every client would "
       "refuse the channel as below its own floor. Give a floor of at most 12."},
      {with({"--valid-days", "0"}),
       "--valid-days 0 makes a channel that has expired the moment it is published; every "
       "client would refuse it. Give at least 1."},
      {with({"--valid-days", "0_0"}),
       "--valid-days 0_0 makes a channel that has expired the moment it is published; every "
       "client would refuse it. Give at least 1."},
      {{"publish", "--db", "huge.kdb", "--key", "k", "--out", "ch"},
       "limit reached: huge.kdb is 40000000000 bytes, over the 4294967296 byte limit"},
      {{"publish", "--db", "sigs.kdb", "--key", "signing.key", "--out", "a-file"},
       "io: a-file: not a directory; the channel needs a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = run_kavex(c.words, tmp.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("kavex: " + c.message)) << r.err;
    // A message that ends in a space is just the beginning of the expected text: the upper bound
    // of --valid-days follows it and is not fixed here. The others must be the entire stderr.
    if (c.message.back() != ' ') {
      EXPECT_EQ(r.err, "kavex: " + c.message + "\n");
    }
    // A refusal must come before the channel folder is made, or a failed run would leave half a
    // channel.
    EXPECT_FALSE(fs::exists(tmp / "ch"));
  }
}

// The report's numbers read back from the channel it describes.
void expect_report(const RunResult& r, const fs::path& out, const std::string& out_word,
                   std::uint32_t serial, std::uint64_t days) {
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string bytes = read_file(out / "manifest.json");
  const Result<manifest::Manifest> m = manifest::Manifest::parse(as_bytes(bytes));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->serial, serial);
  // A day is 86400 seconds, so the default of 14 days puts expires 1209600 seconds after created.
  EXPECT_EQ(m->expires, m->created + days * 86400);
  // out_word is the folder as typed on the command line, which the report repeats; out is where
  // the test finds it. The hash at the end is taken over the manifest's bytes on disk, not over a
  // parsed copy.
  EXPECT_EQ(r.out, "published serial " + std::to_string(serial) + " to " + out_word +
                       "\n  db_sha256:   " + m->db_sha256 + "\n  merkle_root: " + m->merkle_root +
                       "\n  chunks:      " + std::to_string(m->chunks.size()) +
                       "\n  expires:     " + std::to_string(m->expires) + " (in " +
                       std::to_string(days) +
                       " days)\n\nPublish the manifest hash in your "
                       "release notes so third parties can verify it:\n  " +
                       to_hex(*sha256(as_bytes(bytes))) + "\n");
  // PUBLIC fills both places, so the signature must come from SECRET whichever of the two is
  // tried.
  const manifest::PinnedKeys keys = *manifest::parse_pinned_keys(PUBLIC, PUBLIC);
  EXPECT_TRUE(
      manifest::verify_signature(keys, as_bytes(bytes), read_file(out / "manifest.json.sig"))
          .has_value());
}

// The first run relies on the defaults: 14 days, a floor of 1 and chunks of 1 MiB. The second
// changes them on the same channel folder.
TEST(PublishCli, ReportDescribesTheChannelAndRepublishingKeepsChunks) {
  TempDir tmp;
  make_db(tmp);
  write_file(tmp / "signing.key", "\t" + SECRET + "\n");
  // Neither site nor site/channel exists yet; publish creates both.
  const RunResult first = run_kavex(
      {"publish", "--db", "sigs.kdb", "--key", "signing.key", "--out", "site/channel"}, tmp.path());
  expect_report(first, tmp / "site" / "channel", "site/channel", 12, 14);
  const std::string image = read_file(tmp / "sigs.kdb");
  const manifest::Manifest m =
      *manifest::Manifest::parse(as_bytes(read_file(tmp / "site/channel/manifest.json")));
  EXPECT_EQ(m.db_sha256, to_hex(*sha256(as_bytes(image))));
  EXPECT_EQ(m.min_serial, 1u);
  EXPECT_EQ(m.chunk_size, 1048576u);

  // Maps each chunk's file name to its inode number. A chunk replaced by a newly written file
  // would show up with another number, even with equal content.
  std::map<std::string, ino_t> chunks;
  for (const auto& e : fs::directory_iterator(tmp / "site/channel/chunks")) {
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    chunks[e.path().filename().string()] = st.st_ino;
  }
  // The folder holds as many files as the manifest lists chunks, so nothing else lies among them.
  ASSERT_EQ(chunks.size(), m.chunks.size());

  // A plus sign and underscores are allowed in numbers: +1_2 is 12, which agrees with the serial
  // in the database header.
  const RunResult second =
      run_kavex({"publish", "--db=sigs.kdb", "--key=signing.key", "--out=site/channel", "--serial",
                 "+1_2", "--min-serial", "12", "--valid-days", "1", "--chunk-size", "1000"},
                tmp.path());
  expect_report(second, tmp / "site" / "channel", "site/channel", 12, 1);
  const manifest::Manifest again =
      *manifest::Manifest::parse(as_bytes(read_file(tmp / "site/channel/manifest.json")));
  EXPECT_EQ(again.min_serial, 12u);    // a floor equal to the serial is accepted
  EXPECT_EQ(again.chunk_size, 1000u);  // recorded as requested; cut with the floor of 1024
  // More than one chunk proves that the small size took effect, so this run did cut the database
  // differently.
  EXPECT_GT(again.chunks.size(), 1u);
  // Chunks already there are not written again.
  for (const auto& [name, ino] : chunks) {
    struct stat st {};
    // Chunks of the earlier publication must still exist, even where the new manifest no longer
    // lists them.
    ASSERT_EQ(::stat((tmp / "site/channel/chunks" / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, ino);
  }
}

}  // namespace
}  // namespace kavex::cli
