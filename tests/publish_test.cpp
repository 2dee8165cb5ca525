// The publish layout writer: the channel it lays out, what a second publication into the
// same folder rewrites and what it leaves, a bad key that touches nothing, a crash at any
// step that leaves no partial file under a final name, and the secret key file's mode.
#include "kavex/publish.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/bytes.hpp"
#include "kavex/manifest.hpp"

#include "platform/fault.hpp"
#include "support/test_support.hpp"

namespace kavex::publish {
namespace {

namespace fs = std::filesystem;
using kavex::testing::read_file;
using kavex::testing::TempDir;
using kavex::testing::write_file;

// RFC 8032's first test key pair.
const std::string SECRET = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::uint64_t CHUNK = 4096;
constexpr std::uint64_t CREATED = 1700000000;
constexpr std::uint64_t VALIDITY = 14 * 86400;

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(rng() >> 24);
  return b;
}

// Every name under `dir` (relative, recursively) with its inode, so a test can tell a file
// left alone from one written anew.
std::map<std::string, ino_t> listing(const fs::path& dir) {
  std::map<std::string, ino_t> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    names[fs::relative(it->path(), dir).string()] = st.st_ino;
  }
  return names;
}

Result<manifest::Manifest> publish(const fs::path& out, ByteView db, std::uint32_t serial) {
  return write_layout(out.string(), db, SECRET, serial, 1, CREATED + serial, VALIDITY, CHUNK);
}

// Answers every step of writing a file (partly written, flushed, renamed) with `answer`,
// while installed.
class WriteSteps final : public platform::fault::Injector {
 public:
  explicit WriteSteps(std::function<Result<void>()> answer) : answer_(std::move(answer)) {}
  Result<void> at(platform::fault::Step step, const std::string&) override {
    using platform::fault::Step;
    switch (step) {
      case Step::ReplacePartlyWritten:
      case Step::ReplaceFlushed:
      case Step::ReplaceRenamed:
        return answer_();
      default:
        return {};
    }
  }

 private:
  std::function<Result<void>()> answer_;
};

// Checks that `out` holds a complete channel for `m` and nothing but its files (and older
// chunk files), as a client would read it.
void expect_channel(const fs::path& out, const manifest::Manifest& m) {
  const std::string bytes = read_file(out / "manifest.json");
  EXPECT_EQ(bytes, std::string(as_text(m.to_json())));
  const std::string sig = read_file(out / "manifest.json.sig");
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
  const manifest::PinnedKeys keys = *manifest::parse_pinned_keys(PUBLIC, PUBLIC);
  EXPECT_TRUE(manifest::verify_signature(keys, as_bytes(bytes), sig).has_value());
  for (const std::string& hash : m.chunks) {
    const std::string chunk = read_file(out / "chunks" / (hash + ".bin"));
    EXPECT_EQ(to_hex(*sha256(as_bytes(chunk))), hash);
  }
}

TEST(WriteLayout, LaysOutASignedChannel) {
  TempDir tmp;
  const fs::path out = tmp / "mirror" / "channel";  // missing ancestors are made
  const Bytes db = random_bytes(300000, 1);
  Result<manifest::Manifest> m = publish(out, db, 5);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(*m, *manifest::Manifest::build(db, 5, 1, CREATED + 5, VALIDITY, CHUNK));
  ASSERT_GT(m->chunks.size(), 10u);
  expect_channel(out, *m);
  // Nothing else: no temporary file stays behind.
  std::set<std::string> expected = {"chunks", "manifest.json", "manifest.json.sig"};
  for (const std::string& h : m->chunks) expected.insert("chunks/" + h + ".bin");
  std::set<std::string> found;
  for (const auto& [name, ino] : listing(out)) found.insert(name);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(read_file(out / "manifest.json.sig").back() != '\n', true);
}

TEST(WriteLayout, SecondPublicationRewritesOnlyManifestAndSignature) {
  TempDir tmp;
  const fs::path out = tmp / "channel";
  const Bytes db = random_bytes(200000, 2);
  ASSERT_TRUE(publish(out, db, 1).has_value());
  const auto first = listing(out);
  const std::string first_manifest = read_file(out / "manifest.json");
  Result<manifest::Manifest> again = publish(out, db, 2);
  ASSERT_TRUE(again.has_value());
  const auto second = listing(out);
  ASSERT_EQ(first.size(), second.size());
  for (const auto& [name, ino] : first) {
    SCOPED_TRACE(name);
    ASSERT_EQ(second.count(name), 1u);
    if (name.rfind("manifest.json", 0) == 0) {
      EXPECT_NE(second.at(name), ino);  // written anew
    } else {
      EXPECT_EQ(second.at(name), ino);  // left alone
    }
  }
  EXPECT_NE(read_file(out / "manifest.json"), first_manifest);
  expect_channel(out, *again);
}

TEST(WriteLayout, NewerDatabaseAddsOnlyNewChunks) {
  TempDir tmp;
  const fs::path out = tmp / "channel";
  Bytes db = random_bytes(200000, 3);
  Result<manifest::Manifest> old = publish(out, db, 1);
  ASSERT_TRUE(old.has_value());
  const auto before = listing(out / "chunks");
  db[100000] ^= 0x55;
  Result<manifest::Manifest> newer = publish(out, db, 2);
  ASSERT_TRUE(newer.has_value());
  const auto after = listing(out / "chunks");
  for (const auto& [name, ino] : before) EXPECT_EQ(after.at(name), ino);  // old ones stay
  std::set<std::string> names(newer->chunks.begin(), newer->chunks.end());
  names.insert(old->chunks.begin(), old->chunks.end());
  EXPECT_EQ(after.size(), names.size());
  EXPECT_GT(after.size(), before.size());
  EXPECT_LT(after.size(), before.size() + 4);
  expect_channel(out, *newer);
}

TEST(WriteLayout, RepeatedChunkWrittenOnceAndExistingNameTrusted) {
  TempDir tmp;
  const fs::path out = tmp / "channel";
  // Four copies of one stretch of bytes cut alike inside each copy.
  const Bytes part = random_bytes(40000, 4);
  Bytes db;
  for (int i = 0; i < 4; ++i) db.insert(db.end(), part.begin(), part.end());
  // A file that already holds the name of the first chunk, with other bytes.
  const std::string first_hash = manifest::split_chunks(db, CHUNK)->front().hash;
  write_file(out / "chunks" / (first_hash + ".bin"), "not the chunk");
  Result<manifest::Manifest> m = publish(out, db, 1);
  ASSERT_TRUE(m.has_value());
  const std::set<std::string> distinct(m->chunks.begin(), m->chunks.end());
  EXPECT_LT(distinct.size(), m->chunks.size());
  EXPECT_EQ(listing(out / "chunks").size(), distinct.size());
  EXPECT_EQ(read_file(out / "chunks" / (first_hash + ".bin")), "not the chunk");
}

TEST(WriteLayout, EmptyDatabasePublishesNoChunk) {
  TempDir tmp;
  Result<manifest::Manifest> m = publish(tmp / "channel", {}, 1);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->chunks.empty());
  EXPECT_TRUE(fs::is_directory(tmp / "channel" / "chunks"));
  expect_channel(tmp / "channel", *m);
}

TEST(WriteLayout, BadKeyLeavesTheFolderUntouched) {
  TempDir tmp;
  const Bytes db = random_bytes(50000, 5);
  const std::string keys[] = {SECRET.substr(0, 63), SECRET + "0", "", SECRET.substr(0, 63) + "g"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    Result<manifest::Manifest> m =
        write_layout((tmp / "new").string(), db, key, 1, 1, CREATED, VALIDITY, CHUNK);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), Error::Kind::Trust);
    EXPECT_EQ(m.error().to_string(),
              "trust verification failed: signing key is not 64 hex characters");
    EXPECT_FALSE(fs::exists(tmp / "new"));
  }
  // An existing, empty folder does not even get its `chunks` folder.
  fs::create_directory(tmp / "empty");
  EXPECT_FALSE(
      write_layout((tmp / "empty").string(), db, SECRET.substr(1), 1, 1, CREATED, VALIDITY, CHUNK)
          .has_value());
  EXPECT_TRUE(fs::is_empty(tmp / "empty"));
}

// Folder failures are Io errors that name the path: an output "folder" that is a file, and
// a `chunks` that is one.
TEST(WriteLayout, FolderOperationFailuresNameThePath) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  write_file(tmp / "out/chunks", "x");
  struct Case {
    fs::path out;
    std::string error;
  };
  const Case cases[] = {
      {tmp / "file",
       "io: " + (tmp / "file").string() + ": not a directory; the channel needs a folder"},
      {tmp / "out", "io: " + (tmp / "out/chunks").string() + ": Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out.string());
    Result<manifest::Manifest> m =
        write_layout(c.out.string(), random_bytes(100, 6), SECRET, 1, 1, 0, 1, CHUNK);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), Error::Kind::Io);
    EXPECT_EQ(m.error().to_string(), c.error);
  }
}

// A publication never lowers the serial of the channel in its folder, which every client
// at the newer serial would refuse as a rollback; the same serial (a renewed expiry) and a
// higher one are published.
TEST(WriteLayout, LowerSerialOverANewerChannelIsRefused) {
  const Bytes db = random_bytes(20000, 9);
  struct Case {
    std::uint32_t serial;
    bool published;
  };
  for (const Case c : {Case{4, false}, Case{1, false}, Case{5, true}, Case{6, true}}) {
    SCOPED_TRACE(c.serial);
    TempDir tmp;
    const fs::path out = tmp / "channel";
    ASSERT_TRUE(write_layout(out.string(), db, SECRET, 5, 1, 0, 1, CHUNK).has_value());
    const std::string manifest_before = read_file(out / "manifest.json");
    Result<manifest::Manifest> m = write_layout(out.string(), db, SECRET, c.serial, 1, 7, 1, CHUNK);
    if (c.published) {
      ASSERT_TRUE(m.has_value()) << m.error().to_string();
      EXPECT_EQ(manifest::Manifest::parse(as_bytes(read_file(out / "manifest.json")))->serial,
                c.serial);
      continue;
    }
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().to_string(),
              out.string() + " holds a channel at serial 5; publishing serial " +
                  std::to_string(c.serial) +
                  " over it would make every client at serial 5 refuse the channel as a "
                  "rollback. Publish serial 5 or higher there, or publish into another folder.");
    EXPECT_EQ(read_file(out / "manifest.json"), manifest_before);
  }
}

// A crash at every step of a publication over an older channel: afterwards every final
// name holds a complete file (a chunk its hash, the manifest and the signature one of the
// two publications' bytes), and publishing again completes the new channel.
TEST(WriteLayout, CrashAtAnyStepLeavesNoPartialFileUnderAFinalName) {
  const Bytes old_db = random_bytes(60000, 7);
  Bytes new_db = old_db;
  new_db.insert(new_db.end(), 30000, 0x41);
  for (std::size_t i = 20000; i < 30000; ++i) new_db[i] ^= 0x3C;
  const manifest::Manifest old_m =
      *manifest::Manifest::build(old_db, 1, 1, CREATED + 1, VALIDITY, CHUNK);
  const manifest::Manifest new_m =
      *manifest::Manifest::build(new_db, 2, 1, CREATED + 2, VALIDITY, CHUNK);

  // Count the steps of a clean publication.
  std::size_t steps = 0;
  {
    TempDir tmp;
    ASSERT_TRUE(publish(tmp / "c", old_db, 1).has_value());
    WriteSteps count([&]() -> Result<void> {
      ++steps;
      return {};
    });
    platform::fault::Scope installed(count);
    ASSERT_TRUE(publish(tmp / "c", new_db, 2).has_value());
  }
  ASSERT_GT(steps, 9u);  // new chunks, the manifest and the signature, three steps each

  const std::string old_bytes(as_text(old_m.to_json()));
  const std::string new_bytes(as_text(new_m.to_json()));
  for (std::size_t k = 0; k < steps; ++k) {
    SCOPED_TRACE("crash at step " + std::to_string(k));
    TempDir tmp;
    const fs::path out = tmp / "c";
    ASSERT_TRUE(publish(out, old_db, 1).has_value());
    const std::string old_sig = read_file(out / "manifest.json.sig");
    std::size_t seen = 0;
    WriteSteps crash([&]() -> Result<void> {
      if (seen++ == k) return Error::io("simulated crash");
      return {};
    });
    Result<manifest::Manifest> m = Error::other("not run");
    {
      platform::fault::Scope installed(crash);
      m = publish(out, new_db, 2);
    }
    ASSERT_FALSE(m.has_value());
    // The failure names the file it stopped at.
    EXPECT_TRUE(m.error().message().starts_with(out.string() + "/")) << m.error().message();
    EXPECT_TRUE(m.error().message().ends_with(": simulated crash")) << m.error().message();

    for (const auto& entry : fs::directory_iterator(out / "chunks")) {
      const std::string name = entry.path().filename().string();
      if (name.front() == '.') continue;  // a temporary name, never read by a client
      ASSERT_EQ(name.size(), 68u);
      EXPECT_EQ(to_hex(*sha256(as_bytes(read_file(entry.path())))) + ".bin", name);
    }
    const std::string manifest_now = read_file(out / "manifest.json");
    EXPECT_TRUE(manifest_now == old_bytes || manifest_now == new_bytes);
    const std::string sig_now = read_file(out / "manifest.json.sig");
    EXPECT_EQ(sig_now.size(), 128u);
    // The new signature never stands beside the old manifest.
    if (manifest_now == old_bytes) {
      EXPECT_EQ(sig_now, old_sig);
    }

    Result<manifest::Manifest> retried = publish(out, new_db, 2);
    ASSERT_TRUE(retried.has_value());
    expect_channel(out, new_m);
  }
}

TEST(SecretKeyFile, NewFileOwnerOnlyWhateverTheUmask) {
  TempDir tmp;
  const fs::path path = tmp / "signing.key";
  ASSERT_TRUE(write_secret_key_file(path.string(), SECRET).has_value());
  EXPECT_EQ(read_file(path), SECRET);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const mode_t old_mask = ::umask(0277);  // would leave the owner without write access
  ASSERT_TRUE(write_secret_key_file((tmp / "new.key").string(), SECRET).has_value());
  ::umask(old_mask);
  ASSERT_EQ(::stat((tmp / "new.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(listing(tmp.path()).size(), 2u);  // no temporary file stays

  Result<void> failed = write_secret_key_file((tmp / "missing" / "k").string(), SECRET);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_code(), ENOENT);
}

// A signing key overwritten by a typo is lost, and with it every client pinned to it: the
// key file is never written over anything, and what was there stays as it was.
TEST(SecretKeyFile, ExistingNameIsRefusedAndLeftAlone) {
  TempDir tmp;
  const std::string old_key(64, 'a');
  write_file(tmp / "signing.key", old_key);
  fs::create_symlink("signing.key", tmp / "link.key");
  fs::create_directory(tmp / "keys");
  struct Case {
    std::string name;
    std::string_view text;
  };
  const Case cases[] = {{"signing.key", KEY_FILE_EXISTS_TEXT},
                        {"link.key", KEY_FILE_EXISTS_TEXT},
                        {"keys", KEY_PATH_IS_FOLDER_TEXT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (tmp / c.name).string();
    Result<void> refused = write_secret_key_file(path, SECRET);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Error::Kind::Other);
    EXPECT_EQ(refused.error().to_string(), path + std::string(c.text));
  }
  EXPECT_EQ(read_file(tmp / "signing.key"), old_key);
  EXPECT_TRUE(fs::is_symlink(tmp / "link.key"));
  EXPECT_TRUE(fs::is_empty(tmp / "keys"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 3);
}

// Another user who opens the secret key file while it is being written reads the key once
// it is in: so the file must never be open to others, not even for the moment between its
// creation and a later narrowing of its mode. The seam announces the temporary file as soon
// as it exists; there its mode must already be 0600 and, where the test can switch to the
// user nobody for real, nobody cannot open it.
TEST(SecretKeyFile, TemporaryFileIsOwnerOnlyFromItsFirstMoment) {
  class AtCreation final : public platform::fault::Injector {
   public:
    Result<void> at(platform::fault::Step step, const std::string& path) override {
      if (step != platform::fault::Step::TempCreated) return {};
      struct stat st {};
      modes.push_back(::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777);
      if (::geteuid() == 0 && fs::exists("/usr/bin/setpriv")) {
        nobody_read = kavex::testing::run_program(
                          "/usr/bin/setpriv",
                          {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/cat", path})
                          .status == 0;
      }
      return {};
    }
    std::vector<mode_t> modes;
    bool nobody_read = false;
  };
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);  // others may reach the folder, as in a home folder
  const mode_t old_mask = ::umask(022);
  AtCreation watcher;
  Result<void> written;
  {
    const platform::fault::Scope scope(watcher);
    written = write_secret_key_file((tmp / "signing.key").string(), SECRET);
  }
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  ASSERT_EQ(watcher.modes.size(), 1u);
  EXPECT_EQ(watcher.modes[0], 0600u);
  EXPECT_FALSE(watcher.nobody_read);
}

TEST(ReadInputFile, WholeFileOrIo) {
  TempDir tmp;
  write_file(tmp / "db", "abc");
  EXPECT_EQ(*read_input_file((tmp / "db").string()), (Bytes{'a', 'b', 'c'}));
  Result<Bytes> missing = read_input_file((tmp / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

// A file larger than any database to publish (here a sparse 40 GB one) is refused before
// memory is set aside for it, naming the file and the limit.
TEST(ReadInputFile, FileOverTheLimitIsNamedBeforeItIsRead) {
  TempDir tmp;
  write_file(tmp / "huge.kdb", "");
  fs::resize_file(tmp / "huge.kdb", 40000000000);
  Result<Bytes> huge = read_input_file((tmp / "huge.kdb").string());
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().to_string(), "limit reached: " + (tmp / "huge.kdb").string() +
                                          " is 40000000000 bytes, over the 4294967296 byte limit");
}

}  // namespace
}  // namespace kavex::publish
