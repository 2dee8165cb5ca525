// One update from a published channel, end to end in the library: reuse of the installed
// database's chunks, the outcome's counters and message, and every refusal of a channel
// that is not exactly what the key holder published, each leaving the installed database
// untouched and nothing written.
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/db.hpp"
#include "kavex/manifest.hpp"
#include "kavex/publish.hpp"
#include "kavex/update.hpp"

#include "platform/lock.hpp"
#include "support/test_support.hpp"

namespace kavex::update {
namespace {

namespace fs = std::filesystem;
using kavex::testing::read_file;
using kavex::testing::TempDir;
using kavex::testing::write_file;

constexpr std::uint64_t NOW = 1800000000;
constexpr std::uint64_t DAY = 86400;
constexpr std::uint64_t CHUNK_REQUEST = 4096;

// A valid database image with `serial` and `payload` pseudo-random bytes in one section.
Bytes make_db(std::uint32_t serial, std::size_t payload, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes names(payload);
  for (auto& b : names) b = static_cast<std::uint8_t>(rng());
  db::DbWriter w(1700000000, serial);
  w.put(db::SectionKind::Names, std::move(names));
  return *std::move(w).finish();
}

// The same payload as make_db(serial, payload, seed) with a few bytes in the middle
// changed: most chunks stay the same.
Bytes make_db_edited(std::uint32_t serial, std::size_t payload, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes names(payload);
  for (auto& b : names) b = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i < 16; ++i) names[payload / 2 + i] ^= 0x5A;
  db::DbWriter w(1700000000, serial);
  w.put(db::SectionKind::Names, std::move(names));
  return *std::move(w).finish();
}

struct Keys {
  manifest::KeyPair pair;
  manifest::PinnedKeys pinned;
};

Keys make_keys() {
  Result<manifest::KeyPair> pair = manifest::generate_keypair();
  EXPECT_TRUE(pair.has_value());
  Result<manifest::PinnedKeys> pinned =
      manifest::parse_pinned_keys(pair->public_key, pair->public_key);
  EXPECT_TRUE(pinned.has_value());
  return {*pair, *pinned};
}

std::string text(ByteView b) { return std::string(as_text(b)); }

// Counts what the installer asks of a source.
class CountingSource final : public UpdateSource {
 public:
  explicit CountingSource(UpdateSource& inner) : inner_(inner) {}
  Result<SignedManifest> manifest() override {
    ++manifests;
    return inner_.manifest();
  }
  Result<Bytes> chunk(std::string_view name) override {
    ++chunks;
    return inner_.chunk(name);
  }
  int manifests = 0;
  int chunks = 0;

 private:
  UpdateSource& inner_;
};

class UpdateRun : public ::testing::Test {
 protected:
  Keys keys = make_keys();
  TempDir dir;
  std::string db_path = (dir / "db/kavex.kdb").string();
  std::string channel = (dir / "channel").string();

  manifest::Manifest publish(ByteView image, std::uint32_t serial, std::uint32_t min_serial = 1,
                             std::uint64_t created = NOW, std::uint64_t validity = 14 * DAY,
                             const std::string& secret = {}) {
    Result<manifest::Manifest> m =
        publish::write_layout(channel, image, secret.empty() ? keys.pair.secret : secret, serial,
                              min_serial, created, validity, CHUNK_REQUEST);
    EXPECT_TRUE(m.has_value()) << m.error().to_string();
    return *m;
  }

  // Writes a hand-made manifest text, signed with the test key, over the channel's.
  void sign_manifest_text(const std::string& json) {
    write_file(fs::path(channel) / "manifest.json", json);
    Result<std::string> sig = manifest::sign(keys.pair.secret, as_bytes(json));
    ASSERT_TRUE(sig.has_value());
    write_file(fs::path(channel) / "manifest.json.sig", *sig);
  }

  Result<UpdateOutcome> update(bool force = false, std::uint64_t now = NOW) {
    OfflineDirSource source(channel);
    return run(db_path, keys.pinned, source, now, force);
  }
};

TEST_F(UpdateRun, FreshInstallThenAlreadyThenForced) {
  const Bytes v1 = make_db(3, 200000);
  const manifest::Manifest m = publish(v1, 3);
  ASSERT_GT(m.chunks.size(), 10u);

  OfflineDirSource folder(channel);
  CountingSource source(folder);
  Result<UpdateOutcome> first = run(db_path, keys.pinned, source, NOW, false);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(first->installed);
  EXPECT_EQ(first->previous_serial, 0u);
  EXPECT_EQ(first->serial, 3u);
  EXPECT_EQ(first->chunks, m.chunks.size());
  EXPECT_EQ(first->reused, 0u);
  EXPECT_EQ(first->fetched, m.chunks.size());
  EXPECT_EQ(first->bytes_fetched, v1.size());
  EXPECT_EQ(first->message, "installed serial 3 (" + std::to_string(m.chunks.size()) +
                                " chunks: 0 reused, " + std::to_string(m.chunks.size()) +
                                " fetched, " + std::to_string(v1.size()) +
                                " bytes over the network)");
  EXPECT_EQ(read_file(db_path), text(v1));
  EXPECT_FALSE(fs::exists(db_path + ".bak"));
  EXPECT_EQ(source.chunks, static_cast<int>(m.chunks.size()));

  const auto stamp = fs::last_write_time(db_path);
  CountingSource again_source(folder);
  Result<UpdateOutcome> again = run(db_path, keys.pinned, again_source, NOW, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->message, "already at serial 3; nothing to do");
  EXPECT_FALSE(again->installed);
  EXPECT_EQ(again->fetched + again->reused + again->bytes_fetched, 0u);
  EXPECT_EQ(again_source.manifests, 1);
  EXPECT_EQ(again_source.chunks, 0);
  EXPECT_EQ(fs::last_write_time(db_path), stamp);
  EXPECT_FALSE(fs::exists(db_path + ".bak"));

  Result<UpdateOutcome> forced = update(true);
  ASSERT_TRUE(forced.has_value()) << forced.error().to_string();
  EXPECT_TRUE(forced->installed);
  EXPECT_EQ(forced->previous_serial, 3u);
  EXPECT_EQ(forced->reused, m.chunks.size());
  EXPECT_EQ(forced->fetched, 0u);
  EXPECT_EQ(forced->bytes_fetched, 0u);
  EXPECT_EQ(read_file(db_path), text(v1));
  EXPECT_EQ(read_file(db_path + ".bak"), text(v1));
}

TEST_F(UpdateRun, NewerSerialFetchesOnlyChangedChunks) {
  const Bytes v1 = make_db(3, 400000, 9);
  publish(v1, 3);
  ASSERT_TRUE(update().has_value());
  const Bytes v2 = make_db_edited(4, 400000, 9);
  const manifest::Manifest m2 = publish(v2, 4);

  // What must travel: the new chunks that the installed database does not hold.
  std::set<std::string> have;
  const Result<std::vector<manifest::Chunk>> old_chunks = manifest::split_chunks(v1, m2.chunk_size);
  ASSERT_TRUE(old_chunks.has_value());
  for (const manifest::Chunk& c : *old_chunks) have.insert(c.hash);
  std::uint64_t want_fetched = 0;
  std::uint64_t want_bytes = 0;
  const Result<std::vector<manifest::Chunk>> new_chunks = manifest::split_chunks(v2, m2.chunk_size);
  ASSERT_TRUE(new_chunks.has_value());
  for (const manifest::Chunk& c : *new_chunks) {
    if (!have.contains(c.hash)) {
      ++want_fetched;
      want_bytes += c.data.size();
    }
  }
  ASSERT_GE(want_fetched, 1u);
  ASSERT_LE(want_fetched, 4u);

  Result<UpdateOutcome> r = update();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->previous_serial, 3u);
  EXPECT_EQ(r->fetched, want_fetched);
  EXPECT_EQ(r->reused, m2.chunks.size() - want_fetched);
  EXPECT_EQ(r->bytes_fetched, want_bytes);
  EXPECT_EQ(read_file(db_path), text(v2));
  EXPECT_EQ(read_file(db_path + ".bak"), text(v1));
}

TEST_F(UpdateRun, CorruptInstalledFileCountsAsNoneButItsChunksAreReused) {
  Bytes v1 = make_db(3, 200000);
  publish(v1, 3);
  Bytes corrupt = v1;
  corrupt[corrupt.size() - 1] ^= 1;  // breaks the content hash and the last chunk
  write_file(db_path, corrupt);
  Result<UpdateOutcome> r = update();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->previous_serial, 0u);
  EXPECT_EQ(r->fetched, 1u);
  EXPECT_EQ(r->reused, r->chunks - 1);
  EXPECT_EQ(read_file(db_path), text(v1));
}

// The database's lock: while another update holds it the update ends at once and touches
// nothing; a lock file left by a killed update is no obstacle; the lock file goes at the
// end of every update, whatever its result.
TEST_F(UpdateRun, SecondUpdateOfOneDatabaseIsRefusedWhileTheFirstRuns) {
  const Bytes v1 = make_db(3, 50000);
  write_file(db_path, v1);
  publish(make_db(4, 50000, 4), 4);
  const std::string lock_path = db_path + ".lock";
  {
    Result<std::optional<platform::FileLock>> held = platform::FileLock::try_acquire(lock_path);
    ASSERT_TRUE(held.has_value() && held->has_value());
    OfflineDirSource folder(channel);
    CountingSource source(folder);
    Result<UpdateOutcome> r = run(db_path, keys.pinned, source, NOW, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "another update of " + db_path + " is running (it holds " +
                                         lock_path + "); try again once it has finished");
    EXPECT_EQ(source.manifests, 0);
    EXPECT_EQ(read_file(db_path), text(v1));
    // A second taker in the same process is refused too: the lock is per open file.
    Result<std::optional<platform::FileLock>> again = platform::FileLock::try_acquire(lock_path);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
  EXPECT_FALSE(fs::exists(lock_path));  // the holder removed it

  write_file(lock_path, std::string());  // left by a killed update: nobody holds it
  Result<UpdateOutcome> r = update();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->serial, 4u);
  EXPECT_FALSE(fs::exists(lock_path));
}

// A database path that is a symbolic link (here two, one relative) stands for the file it
// leads to: that file is locked and replaced, the link stays a link, and an update through
// the link and one through the real name take the same lock.
TEST_F(UpdateRun, SymlinkedDatabaseIsUpdatedThroughTheLinkUnderOneLock) {
  const Bytes v1 = make_db(3, 50000);
  const Bytes v2 = make_db(4, 50000, 4);
  const fs::path real = dir / "real/a.kdb";
  write_file(real, v1);
  fs::create_directories(fs::path(db_path).parent_path());
  fs::create_symlink("real/a.kdb", dir / "hop.kdb");
  fs::create_symlink(dir / "hop.kdb", db_path);
  publish(v2, 4);
  {
    SCOPED_TRACE("the real file's lock is held");
    const std::string lock_path = real.string() + ".lock";
    Result<std::optional<platform::FileLock>> held = platform::FileLock::try_acquire(lock_path);
    ASSERT_TRUE(held.has_value() && held->has_value());
    Result<UpdateOutcome> r = update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "another update of " + real.string() +
                                         " is running (it holds " + lock_path +
                                         "); try again once it has finished");
  }
  Result<UpdateOutcome> r = update();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->previous_serial, 3u);
  EXPECT_TRUE(fs::is_symlink(db_path));
  EXPECT_TRUE(fs::is_symlink(dir / "hop.kdb"));
  EXPECT_EQ(read_file(real), text(v2));
  EXPECT_EQ(read_file(real.string() + ".bak"), text(v1));
  EXPECT_FALSE(fs::exists(db_path + ".bak"));
}

using kavex::testing::can_switch_user;
constexpr uid_t NOBODY = kavex::testing::NOBODY_ID;

// Runs `program` with `args` as the user and group nobody.
kavex::testing::RunResult as_nobody(const std::string& program, std::vector<std::string> args) {
  return kavex::testing::run_as_nobody(program, std::move(args));
}

// Another user owns a folder in a shared folder and turns it into a link to a folder of
// root's. Root's update of a database in that folder would replace root's unrelated file of
// the same name and destroy its backup; the link is refused wherever it stands on the path
// (a folder, a folder reached through another link, the last name), naming it and its
// owner, before anything is locked, fetched or written. Root's own links are followed.
TEST_F(UpdateRun, LinkAmongTheFoldersOwnedByAnotherUserIsRefused) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv";
  const Bytes root_file = make_db(7, 50000, 7);
  const Bytes root_backup = make_db(6, 50000, 6);
  const fs::path root_folder = dir / "root-only";
  write_file(root_folder / "kavex.kdb", root_file);
  write_file(root_folder / "kavex.kdb.bak", root_backup);
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(shared.c_str(), 01777);  // like the temporary folder
  // nobody's folder, then nobody's link in its place.
  ASSERT_EQ(as_nobody("/bin/mkdir", {(shared / "mine").string()}).status, 0);
  ASSERT_EQ(as_nobody("/bin/rmdir", {(shared / "mine").string()}).status, 0);
  ASSERT_EQ(as_nobody("/bin/ln", {"-s", root_folder.string(), (shared / "mine").string()}).status,
            0);
  // Root's own links to nobody's link, as a folder and as the last name.
  fs::create_symlink(shared, dir / "root-link");
  fs::create_symlink(shared / "mine" / "kavex.kdb", dir / "root-file-link.kdb");
  publish(make_db(9, 50000, 9), 9);
  const std::string refused = (shared / "mine").string() +
                              " is a symbolic link owned by another user (uid 65534); refusing "
                              "to follow it. Name the folder it leads to instead.";
  struct Case {
    std::string db;
  };
  const Case cases[] = {
      {(shared / "mine" / "kavex.kdb").string()},
      {(shared / "mine" / "." / "kavex.kdb").string()},
      {(dir / "root-link" / "mine" / "kavex.kdb").string()},
      {(dir / "root-file-link.kdb").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    OfflineDirSource folder(channel);
    CountingSource source(folder);
    Result<UpdateOutcome> r = run(c.db, keys.pinned, source, NOW, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Other);
    EXPECT_EQ(r.error().to_string(), refused);
    EXPECT_EQ(source.manifests, 0);
  }
  // Compared as a whole, so a failure does not print the databases.
  EXPECT_TRUE(read_file(root_folder / "kavex.kdb") == text(root_file));
  EXPECT_TRUE(read_file(root_folder / "kavex.kdb.bak") == text(root_backup));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_folder), fs::directory_iterator()), 2);

  // The same folder made root's own link is followed: the file it leads to is updated.
  fs::remove(shared / "mine");
  fs::create_symlink(root_folder, shared / "mine");
  Result<UpdateOutcome> r = run((dir / "root-link" / "mine" / "kavex.kdb").string(), keys.pinned,
                                *std::make_unique<OfflineDirSource>(channel), NOW, false);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->serial, 9u);
  EXPECT_TRUE(read_file(root_folder / "kavex.kdb.bak") == text(root_file));
  EXPECT_TRUE(fs::is_symlink(shared / "mine"));
}

TEST_F(UpdateRun, FolderAtTheDatabasePathIsRefusedBeforeAnythingIsFetched) {
  publish(make_db(4, 50000, 4), 4);
  fs::create_directories(db_path);
  OfflineDirSource folder(channel);
  CountingSource source(folder);
  Result<UpdateOutcome> r = run(db_path, keys.pinned, source, NOW, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            db_path + " is a directory, not a database file; refusing to replace it");
  EXPECT_EQ(source.manifests, 0);
  EXPECT_TRUE(fs::is_directory(db_path));
  EXPECT_FALSE(fs::exists(db_path + ".tmp"));
}

// The manifest is checked again just before the install, at the time then: one that
// expired while its chunks were fetched is refused, and nothing is written.
TEST_F(UpdateRun, ManifestThatExpiresDuringTheFetchIsNotInstalled) {
  const Bytes v1 = make_db(3, 50000);
  write_file(db_path, v1);
  const manifest::Manifest m = publish(make_db(4, 50000, 4), 4, 1, NOW, 60);
  std::uint64_t now = NOW;
  OfflineDirSource folder(channel);
  // Each chunk takes the clock ten seconds further, as a slow mirror would.
  class SlowSource final : public UpdateSource {
   public:
    SlowSource(UpdateSource& inner, std::uint64_t& clock) : inner_(inner), clock_(clock) {}
    Result<SignedManifest> manifest() override { return inner_.manifest(); }
    Result<Bytes> chunk(std::string_view name) override {
      clock_ += 10;
      return inner_.chunk(name);
    }

   private:
    UpdateSource& inner_;
    std::uint64_t& clock_;
  } source(folder, now);
  ASSERT_GT(m.chunks.size() * 10, 60u);
  Result<UpdateOutcome> r = run(
      db_path, keys.pinned, source, [&now] { return now; }, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "trust verification failed: manifest expired at " + std::to_string(NOW + 60) +
                " (now " + std::to_string(now) +
                "). A mirror may be freezing you on a stale database; refusing to trust it.");
  EXPECT_EQ(read_file(db_path), text(v1));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(fs::path(db_path).parent_path())) {
    beside.push_back(e.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"kavex.kdb"});
}

// The header's serial counts only when the file passes its content hash, also where it is
// checked only because it would refuse the manifest or make the update unnecessary.
TEST_F(UpdateRun, DamagedFileNamingANewerOrEqualSerialCountsAsNone) {
  for (const std::uint32_t named : {3u, 5u}) {
    SCOPED_TRACE(named);
    Bytes damaged = make_db(named, 50000, named);
    damaged[damaged.size() - 1] ^= 1;
    write_file(db_path, damaged);
    const Bytes v3 = make_db(3, 50000, 3);
    publish(v3, 3);
    Result<UpdateOutcome> r = update();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->installed);
    EXPECT_EQ(r->previous_serial, 0u);
    EXPECT_EQ(read_file(db_path), text(v3));
  }
}

TEST_F(UpdateRun, RollbackRefusedUnlessForced) {
  const Bytes v5 = make_db(5, 50000, 5);
  write_file(db_path, v5);
  publish(make_db(3, 50000, 3), 3);
  Result<UpdateOutcome> r = update();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "trust verification failed: manifest serial 3 is older than the installed "
            "database's serial 5. Refusing a rollback to a weaker signature set.");
  EXPECT_EQ(read_file(db_path), text(v5));
  Result<UpdateOutcome> forced = update(true);
  ASSERT_TRUE(forced.has_value()) << forced.error().to_string();
  EXPECT_EQ(forced->serial, 3u);
  EXPECT_EQ(forced->previous_serial, 5u);
}

TEST_F(UpdateRun, ExpiredManifestAtTheInstalledSerialReportsTheExpiry) {
  const Bytes v3 = make_db(3, 50000);
  write_file(db_path, v3);
  publish(v3, 3, 1, NOW - 20 * DAY, 14 * DAY);
  Result<UpdateOutcome> r = update();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "trust verification failed: manifest expired at " + std::to_string(NOW - 6 * DAY) +
                " (now " + std::to_string(NOW) +
                "). A mirror may be freezing you on a stale database; refusing to trust it.");
}

// The refusal of a signature that does not match its manifest, which a client also meets
// when it fetches while the channel is being published again.
const std::string SIGNATURE_MISMATCH =
    "trust verification failed: manifest signature does not verify against either pinned "
    "key. The database was not published by the holder of the signing key, or it has been "
    "altered in transit. The channel may also be in the middle of a publication (its manifest "
    "already rewritten, its signature not yet): if so, try again once it has finished.";

// A signed manifest for a `db_size`-byte database listing `chunks` (1 KiB chunk size).
std::string manifest_text(std::uint64_t db_size, const std::vector<std::string>& chunks) {
  const std::string zeros(64, '0');
  std::string list;
  for (const std::string& c : chunks) list += (list.empty() ? "\"" : ",\"") + c + "\"";
  return "{\"chunk_size\":1024,\"chunks\":[" + list + "],\"created\":" + std::to_string(NOW) +
         ",\"db_sha256\":\"" + zeros + "\",\"db_size\":" + std::to_string(db_size) +
         ",\"expires\":" + std::to_string(NOW + DAY) + ",\"format\":1,\"merkle_root\":\"" + zeros +
         "\",\"min_serial\":1,\"serial\":4}";
}

// Every refusal: the message, the installed database untouched, nothing written beside it.
TEST_F(UpdateRun, RefusalsLeaveTheInstalledDatabaseUntouched) {
  const Bytes installed = make_db(3, 60000, 3);
  const Bytes next = make_db(4, 60000, 4);
  const Keys stranger = make_keys();
  const std::string zeros(64, '0');
  const std::string empty_root = to_hex(*manifest::merkle_root({}));
  struct Case {
    std::string name;
    std::function<void()> prepare;  // lays out the channel
    std::string error;  // the message; empty: `computed`, set by prepare; ending ": ", its start
  };
  const auto publish_next = [&] { publish(next, 4); };
  std::string computed;
  const std::vector<Case> cases = {
      {"altered chunk",
       [&] {
         const manifest::Manifest m = publish(next, 4);
         const fs::path chunk = fs::path(channel) / "chunks" / (m.chunks[1] + ".bin");
         std::string bytes = read_file(chunk);
         bytes[10] = static_cast<char>(bytes[10] ^ 1);
         write_file(chunk, bytes);
         computed = "trust verification failed: chunk 1 hashes to " +
                    to_hex(*sha256(as_bytes(bytes))) + ", manifest says " + m.chunks[1] +
                    "; the mirror served altered data";
       },
       ""},
      {"altered manifest byte",
       [&] {
         publish_next();
         std::string json = read_file(fs::path(channel) / "manifest.json");
         json[json.find("\"serial\":4") + 9] = '5';
         write_file(fs::path(channel) / "manifest.json", json);
       },
       SIGNATURE_MISMATCH},
      {"another key", [&] { publish(next, 4, 1, NOW, 14 * DAY, stranger.pair.secret); },
       SIGNATURE_MISMATCH},
      {"manifest rewritten by a publication, signature not yet",
       [&] {
         publish(make_db(2, 60000, 2), 2);
         const std::string old_signature = read_file(fs::path(channel) / "manifest.json.sig");
         publish_next();
         write_file(fs::path(channel) / "manifest.json.sig", old_signature);
       },
       SIGNATURE_MISMATCH},
      {"chunks past the declared size",
       [&] {
         // One 64 KiB chunk listed 8 times for a 6400-byte database: the first is refused.
         const std::string big(65536, 'q');
         const std::string name = to_hex(*sha256(as_bytes(big)));
         write_file(fs::path(channel) / "chunks" / (name + ".bin"), big);
         sign_manifest_text(manifest_text(6400, std::vector<std::string>(8, name)));
       },
       "trust verification failed: chunk 0 takes the assembled database to 65536 bytes, past "
       "the 6400 bytes the manifest declares"},
      {"chunks that add up past the declared size",
       [&] {
         const std::string piece(4000, 'p');
         const std::string name = to_hex(*sha256(as_bytes(piece)));
         write_file(fs::path(channel) / "chunks" / (name + ".bin"), piece);
         sign_manifest_text(manifest_text(6400, {name, name, name}));
       },
       "trust verification failed: chunk 1 takes the assembled database to 8000 bytes, past "
       "the 6400 bytes the manifest declares"},
      {"a 40 GB manifest in the folder",
       [&] {
         publish_next();
         fs::resize_file(fs::path(channel) / "manifest.json", 40000000000);
       },
       "limit reached: " + (fs::path(channel) / "manifest.json").string() +
           " is 40000000000 bytes, over the 16777216 byte limit"},
      {"a 40 GB chunk in the folder",
       [&] {
         const manifest::Manifest m = publish(next, 4);
         const fs::path chunk = fs::path(channel) / "chunks" / (m.chunks[0] + ".bin");
         fs::resize_file(chunk, 40000000000);
         computed = "limit reached: " + chunk.string() +
                    " is 40000000000 bytes, over the 134217728 byte limit";
       },
       ""},
      {"expired", [&] { publish(next, 4, 1, NOW - 14 * DAY, 14 * DAY); },
       "trust verification failed: manifest expired at " + std::to_string(NOW) + " (now " +
           std::to_string(NOW) +
           "). A mirror may be freezing you on a stale database; refusing to trust it."},
      {"from the future", [&] { publish(next, 4, 1, NOW + DAY + 1, 14 * DAY); },
       "trust verification failed: manifest is dated " + std::to_string(NOW + DAY + 1) +
           " which is more than a day in the future (now " + std::to_string(NOW) + "); refusing"},
      {"below its own floor", [&] { publish(next, 4, 5); },
       "trust verification failed: manifest serial 4 is below its own floor 5"},
      {"rollback", [&] { publish(make_db(2, 60000, 2), 2); },
       "trust verification failed: manifest serial 2 is older than the installed database's "
       "serial 3. Refusing a rollback to a weaker signature set."},
      {"implausible chunk count",
       [&] {
         std::string list;
         for (int i = 0; i < 13; ++i) list += std::string(i ? "," : "") + "\"" + zeros + "\"";
         sign_manifest_text("{\"chunk_size\":100,\"chunks\":[" + list +
                            "],\"created\":" + std::to_string(NOW) + ",\"db_sha256\":\"" + zeros +
                            "\",\"db_size\":640,\"expires\":" + std::to_string(NOW + DAY) +
                            ",\"format\":1,\"merkle_root\":\"" + zeros +
                            "\",\"min_serial\":1,\"serial\":4}");
       },
       "trust verification failed: manifest declares 13 chunks, which is implausible for a "
       "640-byte database"},
      {"chunk name with a slash",
       [&] {
         write_file(fs::path(channel) / "secret.bin", std::string("x"));
         sign_manifest_text(
             "{\"chunk_size\":1024,\"chunks\":[\"../secret\"],\"created\":" + std::to_string(NOW) +
             ",\"db_sha256\":\"" + zeros +
             "\",\"db_size\":1,\"expires\":" + std::to_string(NOW + DAY) +
             ",\"format\":1,\"merkle_root\":\"" + zeros + "\",\"min_serial\":1,\"serial\":4}");
       },
       "trust verification failed: refusing implausible chunk name ../secret"},
      {"chunk name with dots",
       [&] {
         sign_manifest_text("{\"chunk_size\":1024,\"chunks\":[\"" + std::string(62, 'a') +
                            "..\"],\"created\":" + std::to_string(NOW) + ",\"db_sha256\":\"" +
                            zeros + "\",\"db_size\":1,\"expires\":" + std::to_string(NOW + DAY) +
                            ",\"format\":1,\"merkle_root\":\"" + zeros +
                            "\",\"min_serial\":1,\"serial\":4}");
       },
       "trust verification failed: refusing implausible chunk name " + std::string(62, 'a') + ".."},
      {"header serial disagrees", [&] { publish(make_db(7, 60000, 7), 8); },
       "trust verification failed: database serial 7 disagrees with manifest serial 8"},
      {"empty database", [&] { publish(ByteView(), 4); },
       "malformed signature database: shorter than header"},
      {"database too large to assemble",
       [&] {
         sign_manifest_text(
             "{\"chunk_size\":67108864,\"chunks\":[\"" + zeros +
             "\"],\"created\":" + std::to_string(NOW) + ",\"db_sha256\":\"" + zeros +
             "\",\"db_size\":4611686018427387904,\"expires\":" + std::to_string(NOW + DAY) +
             ",\"format\":1,\"merkle_root\":\"" + zeros + "\",\"min_serial\":1,\"serial\":4}");
       },
       "limit reached: cannot set aside 4611686018427387904 bytes of memory to assemble the "
       "new database: "},
      {"missing chunk",
       [&] {
         const manifest::Manifest m = publish(next, 4);
         const fs::path chunk = fs::path(channel) / "chunks" / (m.chunks.back() + ".bin");
         fs::remove(chunk);
         computed = "io: " + chunk.string() + ": No such file or directory (os error 2)";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(fs::path(db_path).parent_path());
    write_file(db_path, installed);
    c.prepare();
    Result<UpdateOutcome> r = update();
    ASSERT_FALSE(r.has_value());
    if (c.error.empty()) {
      EXPECT_EQ(r.error().to_string(), computed);
    } else if (c.error.ends_with(": ")) {
      EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error);
    } else {
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(read_file(db_path), text(installed));
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(fs::path(db_path).parent_path())) {
      beside.push_back(e.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"kavex.kdb"});
  }
}

}  // namespace
}  // namespace kavex::update
