// The update command end to end: a test build of kavex that pins a key whose secret is a
// fixture publishes channels with its own publish command and updates from them over HTTP
// (python3 -m http.server on 127.0.0.1) and from a folder. The shipped build pins no key.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/db.hpp"
#include "kavex/update.hpp"

#include "cmd_update_keys.hpp"
#include "pinned_key.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace kavex::cli {
namespace {

namespace fs = std::filesystem;
using kavex::testing::fixture;
using kavex::testing::fixture_server_args;
using kavex::testing::read_file;
using kavex::testing::run_program;
using kavex::testing::RunResult;
using kavex::testing::ServerProcess;
using kavex::testing::TempDir;
using kavex::testing::write_file;

const std::string SIGNATURE_REFUSAL =
    "kavex: trust verification failed: manifest signature does not verify against either "
    "pinned key. The database was not published by the holder of the signing key, or it has "
    "been altered in transit. The channel may also be in the middle of a publication (its "
    "manifest already rewritten, its signature not yet): if so, try again once it has "
    "finished.\n";

RunResult pinned(const std::vector<std::string>& args, const fs::path& cwd = {}) {
  return run_program(KAVEX_PINNED_EXE, args, cwd);
}

// A database file with `serial` and pseudo-random content; `edit` changes 16 bytes in the
// middle, so most chunks stay the same.
std::vector<std::uint8_t> make_db(std::uint32_t serial, bool edit = false) {
  std::mt19937 rng(77);
  Bytes names(300000);
  for (auto& b : names) b = static_cast<std::uint8_t>(rng());
  if (edit) {
    for (std::size_t i = 0; i < 16; ++i) names[150000 + i] ^= 0x33;
  }
  db::DbWriter w(1700000000, serial);
  w.put(db::SectionKind::Names, std::move(names));
  return *std::move(w).finish();
}

void publish(const fs::path& db, const fs::path& out, const std::string& key_file) {
  RunResult r = pinned({"publish", "--db", db.string(), "--key", key_file, "--out", out.string(),
                        "--chunk-size", "4096"});
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string test_key() { return fixture("update/test_signing.key").string(); }

struct Counts {
  std::uint64_t chunks = 0, reused = 0, fetched = 0, bytes = 0;
};

Counts counts_of(const std::string& line) {
  static const std::regex pattern(
      R"(installed serial \d+ \((\d+) chunks: (\d+) reused, (\d+) fetched, (\d+) bytes over the network\)\n[\s\S]*)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(line, m, pattern)) << line;
  if (m.size() != 5) return {};
  return {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4])};
}

TEST(UpdateCli, ShippedBuildPinsNoKeyAndRefuses) {
  if (PINNED_PUBKEY_PRIMARY != std::string(64, '0')) GTEST_SKIP() << "this build pins a key";
  TempDir dir;
  RunResult r = kavex::testing::run_kavex({"update", "--offline-dir", dir.path().string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kavex: this build has no pinned update key (it was built without "
            "KAVEX_PUBKEY_PRIMARY), so no update can be verified. Rebuild with the key set, or "
            "use `kavex db build` to compile a database locally.\n");
}

// A build without a key and a build whose key text does not parse are told apart.
TEST(UpdateCli, PinnedKeyTexts) {
  const std::string valid = read_file(fixture("update/test_signing.pub"));
  struct Case {
    std::string text;
    std::string error;  // "" when the keys are taken
  };
  const std::vector<Case> cases = {
      {std::string(64, '0'),
       "this build has no pinned update key (it was built without KAVEX_PUBKEY_PRIMARY), so no "
       "update can be verified. Rebuild with the key set, or use `kavex db build` to compile a "
       "database locally."},
      {std::string(64, 'z'),
       "the update key pinned into this build does not parse (trust verification failed: public "
       "key is not 64 hex characters: " +
           std::string(64, 'z') +
           "), so no update can be verified. Rebuild with KAVEX_PUBKEY_PRIMARY set to the "
           "publisher's 64-digit public key."},
      {valid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<manifest::PinnedKeys> keys = pinned_update_keys(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
      EXPECT_EQ(keys->primary, keys->secondary);
      EXPECT_NE(keys->primary, manifest::KeyBytes{});
    } else {
      ASSERT_FALSE(keys.has_value());
      EXPECT_EQ(keys.error().to_string(), c.error);
    }
  }
}

TEST(UpdateCli, NeedsASource) {
  RunResult r = pinned({"update", "--db", "x.kdb"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kavex: update needs --url <base> or --offline-dir <dir>\n");
}

TEST(UpdateCli, FromHttpAgainForcedThenNewerFromAFolder) {
  TempDir dir;
  write_file(dir / "v1.kdb", make_db(3));
  write_file(dir / "v2.kdb", make_db(4, true));
  const fs::path channel = dir / "channel";
  publish(dir / "v1.kdb", channel, test_key());
  ServerProcess server("python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                   "--directory", channel.string()});
  const std::string db = (dir / "local/kavex.kdb").string();

  // Trailing slashes of the base are dropped.
  RunResult first = pinned({"update", "--url", server.url() + "//", "--db", db});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const Counts c1 = counts_of(first.out);
  EXPECT_EQ(first.out, "installed serial 3 (" + std::to_string(c1.chunks) + " chunks: 0 reused, " +
                           std::to_string(c1.chunks) + " fetched, " +
                           std::to_string(fs::file_size(dir / "v1.kdb")) +
                           " bytes over the network)\n  " + db + " -> serial 3\n");
  EXPECT_EQ(read_file(db), read_file(dir / "v1.kdb"));
  EXPECT_FALSE(fs::exists(db + ".bak"));

  RunResult again = pinned({"update", "--url", server.url(), "--db", db});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "already at serial 3; nothing to do\n");

  RunResult forced = pinned({"update", "--url", server.url(), "--db", db, "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "installed serial 3 (" + std::to_string(c1.chunks) +
                            " chunks: " + std::to_string(c1.chunks) +
                            " reused, 0 fetched, 0 bytes over the network)\n  " + db +
                            " -> serial 3\n");

  publish(dir / "v2.kdb", channel, test_key());
  // With both sources the folder is used; the URL points nowhere.
  RunResult newer = pinned(
      {"update", "--url", "http://127.0.0.1:1", "--offline-dir", channel.string(), "--db", db});
  ASSERT_EQ(newer.status, 0) << newer.err;
  const Counts c2 = counts_of(newer.out);
  EXPECT_GE(c2.fetched, 1u);
  EXPECT_LE(c2.fetched, 3u);
  EXPECT_EQ(c2.reused + c2.fetched, c2.chunks);
  EXPECT_LT(c2.bytes * 10, fs::file_size(dir / "v2.kdb"));
  EXPECT_EQ(read_file(db), read_file(dir / "v2.kdb"));
  EXPECT_EQ(read_file(db + ".bak"), read_file(dir / "v1.kdb"));

  // Without --db the database is kavex.kdb in the current folder.
  fs::create_directory(dir / "cwd");
  RunResult here = pinned({"update", "--offline-dir", channel.string()}, dir / "cwd");
  ASSERT_EQ(here.status, 0) << here.err;
  EXPECT_TRUE(here.out.ends_with("\n  kavex.kdb -> serial 4\n")) << here.out;
  EXPECT_EQ(read_file(dir / "cwd/kavex.kdb"), read_file(dir / "v2.kdb"));
}

TEST(UpdateCli, RollbackAnotherKeyAndEndlessMirrorRefusedAndTheBaseTrimmed) {
  TempDir dir;
  write_file(dir / "v5.kdb", make_db(5));
  write_file(dir / "v3.kdb", make_db(3));
  const std::string db = (dir / "kavex.kdb").string();
  publish(dir / "v5.kdb", dir / "ch5", test_key());
  ASSERT_EQ(pinned({"update", "--offline-dir", (dir / "ch5").string(), "--db", db}).status, 0);

  publish(dir / "v3.kdb", dir / "ch3", test_key());
  RunResult rollback = pinned({"update", "--offline-dir", (dir / "ch3").string(), "--db", db});
  EXPECT_EQ(rollback.status, 3);
  EXPECT_EQ(rollback.out, "");
  EXPECT_EQ(rollback.err,
            "kavex: trust verification failed: manifest serial 3 is older than the installed "
            "database's serial 5. Refusing a rollback to a weaker signature set.\n");

  ASSERT_EQ(pinned({"keygen", "--out", (dir / "other.key").string()}).status, 0);
  write_file(dir / "v6.kdb", make_db(6));
  publish(dir / "v6.kdb", dir / "other", (dir / "other.key").string());
  RunResult other = pinned({"update", "--offline-dir", (dir / "other").string(), "--db", db});
  EXPECT_EQ(other.status, 3);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, SIGNATURE_REFUSAL);

  ServerProcess server("python3", fixture_server_args(dir.path().string()));
  // The base's trailing slashes are dropped; at the installed serial only the manifest and
  // its signature are asked for.
  RunResult same = pinned({"update", "--url", server.url() + "/files/ch5//", "--db", db});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "already at serial 5; nothing to do\n");
  auto probe = update::HttpSource::open(server.url());
  ASSERT_TRUE(probe.has_value());
  Result<Bytes> log = update::http_get_limited(**probe, "log", 4096);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(as_text(*log), "/files/ch5/manifest.json\n/files/ch5/manifest.json.sig\n");

  RunResult endless = pinned({"update", "--url", server.url() + "/endless", "--db", db});
  EXPECT_EQ(endless.status, 3);
  EXPECT_EQ(endless.err, "kavex: limit reached: " + server.url() +
                             "/endless/manifest.json exceeded the 16777216 byte limit\n");

  EXPECT_EQ(read_file(db), read_file(dir / "v5.kdb"));
  EXPECT_FALSE(fs::exists(db + ".tmp"));
}

// Whether the build runs under the address sanitizer, which reserves more address space
// than any small limit allows.
constexpr bool UNDER_ADDRESS_SANITIZER =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// The pinned program with `args`, its address space limited to `kib` KiB (ulimit -v).
RunResult pinned_within(std::uint64_t kib, const std::vector<std::string>& args) {
  std::vector<std::string> words = {
      "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"", KAVEX_PINNED_EXE};
  words.insert(words.end(), args.begin(), args.end());
  return run_program("/bin/sh", words);
}

// An update of 64 KiB chunks over HTTP needs memory for what the chunks hold, not for the
// largest chunk a mirror may send: it runs in 150000 KiB of address space, as the same
// update from a folder does.
TEST(UpdateCli, HttpUpdateOfSmallChunksFitsInLittleAddressSpace) {
  if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "the address sanitizer needs more address space";
  constexpr std::uint64_t ADDRESS_SPACE_KIB = 150000;
  TempDir dir;
  write_file(dir / "v1.kdb", make_db(1));
  RunResult published = pinned({"publish", "--db", (dir / "v1.kdb").string(), "--key", test_key(),
                                "--out", (dir / "ch").string(), "--chunk-size", "65536"});
  ASSERT_EQ(published.status, 0) << published.err;
  ServerProcess server("python3", fixture_server_args(dir.path().string()));
  for (const bool over_http : {false, true}) {
    SCOPED_TRACE(over_http ? "over HTTP" : "from a folder");
    const std::string db = (dir / (over_http ? "http.kdb" : "folder.kdb")).string();
    const std::vector<std::string> source =
        over_http ? std::vector<std::string>{"--url", server.url() + "/files/ch"}
                  : std::vector<std::string>{"--offline-dir", (dir / "ch").string()};
    std::vector<std::string> args = {"update", "--db", db};
    args.insert(args.end(), source.begin(), source.end());
    RunResult r = pinned_within(ADDRESS_SPACE_KIB, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(db), read_file(dir / "v1.kdb"));
  }
}

// The least address space, to a MiB, in which `update` (which must fail below 16 MiB and
// succeed in 1 GiB) succeeds.
std::uint64_t least_address_space_kib(const std::function<bool(std::uint64_t kib)>& update) {
  constexpr std::uint64_t MIB_KIB = 1024;
  std::uint64_t fails = 16 * MIB_KIB;
  std::uint64_t succeeds = 1024 * MIB_KIB;
  EXPECT_FALSE(update(fails));
  EXPECT_TRUE(update(succeeds));
  while (succeeds - fails > MIB_KIB) {  // halves the gap each time: about ten runs
    const std::uint64_t middle = fails + (succeeds - fails) / 2;
    (update(middle) ? succeeds : fails) = middle;
  }
  return succeeds;
}

// A mirror that sends one chunk without end, or as a decompression bomb, costs the update
// at most the chunk limit and 32 MiB beyond what an ordinary update from the same channel
// needs: the body's room stops growing at the limit without holding a second large buffer
// beside it. Measured as address space (ulimit -v), which counts every byte set aside, not
// only those touched.
TEST(UpdateCli, EndlessChunkCostsTheLimitAndAtMost32MiBMore) {
  if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "the address sanitizer needs more address space";
  TempDir dir;
  write_file(dir / "v1.kdb", make_db(1));
  RunResult published = pinned({"publish", "--db", (dir / "v1.kdb").string(), "--key", test_key(),
                                "--out", (dir / "ch").string()});
  ASSERT_EQ(published.status, 0) << published.err;
  ServerProcess server("python3", fixture_server_args(dir.path().string()));
  const std::string db = (dir / "kavex.kdb").string();
  const auto update = [&](std::uint64_t kib, const std::string& mode) {
    fs::remove(db);
    return pinned_within(kib, {"update", "--db", db, "--url", server.url() + "/channel/" + mode});
  };
  const std::uint64_t ordinary_kib = least_address_space_kib(
      [&](std::uint64_t kib) { return update(kib, "late/0/ch").status == 0; });
  constexpr std::uint64_t MORE_KIB = (update::CHUNK_LIMIT + 32 * 1048576) / 1024;
  for (const std::string mode : {"endless/0/ch", "bomb/200/ch"}) {
    SCOPED_TRACE(mode);
    const RunResult r = update(ordinary_kib + MORE_KIB, mode);
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.err.starts_with("kavex: limit reached: " + server.url() + "/channel/" + mode +
                                  "/chunks/"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with(".bin exceeded the 134217728 byte limit\n")) << r.err;
  }
}

// `nobody` turns its folder in a shared folder into a link to a folder of root's; root's
// `update --db` of a database in it is refused, naming the link and its owner, and root's
// file of that name and its backup stay as they were.
TEST(UpdateCli, DbFolderLinkOfAnotherUserIsRefused) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root, setpriv";
  const auto as_nobody = [](const std::vector<std::string>& words) {
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    args.insert(args.end(), words.begin(), words.end());
    return run_program("/usr/bin/setpriv", args).status;
  };
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  write_file(dir / "v1.kdb", make_db(1));
  publish(dir / "v1.kdb", dir / "ch", test_key());
  write_file(dir / "root/kavex.kdb", "root's own file of that name");
  write_file(dir / "root/kavex.kdb.bak", "and its backup");
  fs::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 01777);
  const std::string link = (dir / "shared/mine").string();
  ASSERT_EQ(as_nobody({"/bin/ln", "-s", (dir / "root").string(), link}), 0);
  const RunResult r = pinned(
      {"update", "--offline-dir", (dir / "ch").string(), "--db", link + "/kavex.kdb", "--force"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kavex: " + link +
                       " is a symbolic link owned by another user (uid 65534); refusing to "
                       "follow it. Name the folder it leads to instead.\n");
  EXPECT_EQ(read_file(dir / "root/kavex.kdb"), "root's own file of that name");
  EXPECT_EQ(read_file(dir / "root/kavex.kdb.bak"), "and its backup");
  EXPECT_FALSE(fs::exists(dir / "root/kavex.kdb.lock"));
}

// A base URL with a password in it: the password never reaches a message.
TEST(UpdateCli, UrlPasswordIsNeverPrinted) {
  TempDir dir;
  ServerProcess server("python3", fixture_server_args(dir.path().string()));
  const std::string with_password = "http://reader:s3cr3t-pw@" + server.url().substr(7);
  for (const std::string path : {"/files/none", "/endless"}) {
    SCOPED_TRACE(path);
    RunResult r =
        pinned({"update", "--url", with_password + path, "--db", (dir / "k.kdb").string()});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("http://reader:***@127.0.0.1:"), std::string::npos) << r.err;
  }
}

// Two real updates of one database started together, for a few rounds: a slow mirror's
// older serial against a folder's newer one, then two identical updates. Meanwhile the
// path is read again and again: it always holds a complete database, and its serial never
// goes down. Each update installs, finds nothing to do, is refused at once because the
// other holds the database's lock, or (the older one, started after the newer one was in)
// refuses the rollback.
TEST(UpdateCli, TwoUpdatesAtOnceNeverLowerTheSerialNorEmptyThePath) {
  TempDir dir;
  const std::string db = (dir / "kavex.kdb").string();
  constexpr std::uint32_t ROUNDS = 4;
  // Serial s in the folder "ch{s}", one chunk each (the default chunk size).
  for (std::uint32_t s = 1; s <= 2 * ROUNDS + 1; ++s) {
    const fs::path image = dir / ("v" + std::to_string(s) + ".kdb");
    write_file(image, make_db(s));
    RunResult r = pinned({"publish", "--db", image.string(), "--key", test_key(), "--out",
                          (dir / ("ch" + std::to_string(s))).string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_EQ(pinned({"update", "--offline-dir", (dir / "ch1").string(), "--db", db}).status, 0);
  ServerProcess server("python3", fixture_server_args(dir.path().string()));
  const std::string busy = "kavex: another update of " + db + " is running (it holds " + db +
                           ".lock); try again once it has finished\n";

  std::uint32_t highest = 1;
  for (std::uint32_t round = 1; round <= ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const bool identical = round % 2 == 0;
    const std::string rollback =
        "kavex: trust verification failed: manifest serial " + std::to_string(2 * round) +
        " is older than the installed "
        "database's serial " +
        std::to_string(2 * round + 1) + ". Refusing a rollback to a weaker signature set.\n";
    const std::string older = "ch" + std::to_string(2 * round);
    const std::string newer = "ch" + std::to_string(2 * round + 1);
    const std::vector<std::string> slow = {"update", "--url",
                                           server.url() + "/channel/late/0.5/" + older, "--db", db};
    const std::vector<std::string> fast = {"update", "--offline-dir", (dir / newer).string(),
                                           "--db", db};
    RunResult results[2];
    std::atomic<int> running = 2;
    std::thread first([&] {
      results[0] = pinned(identical ? fast : slow);
      --running;
    });
    std::thread second([&] {
      results[1] = pinned(fast);
      --running;
    });
    int reads = 0;
    bool intact = true;
    while (running > 0) {
      const std::optional<std::uint32_t> serial = update::installed_serial(db);
      intact = intact && serial.has_value() && *serial >= highest;
      if (serial) highest = std::max(highest, *serial);
      ++reads;
    }
    first.join();
    second.join();
    EXPECT_TRUE(intact) << "the path was missing, torn or older after " << reads << " reads";
    int installs = 0;
    for (const RunResult& r : results) {
      if (r.status == 0) {
        EXPECT_EQ(r.err, "");
        installs += r.out.starts_with("installed serial ") ? 1 : 0;
      } else {
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(r.err == busy || (!identical && r.err == rollback)) << r.err;
      }
    }
    EXPECT_GE(installs, 1);
    const std::optional<std::uint32_t> final_serial = update::installed_serial(db);
    ASSERT_TRUE(final_serial.has_value());
    EXPECT_GE(*final_serial, highest);
    highest = *final_serial;
  }
  EXPECT_FALSE(fs::exists(db + ".lock"));
}

}  // namespace
}  // namespace kavex::cli
