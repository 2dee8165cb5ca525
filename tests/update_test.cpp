// The folder update source, the chunk-name check, and the atomic installer: its files on
// success, its roll-back, odd things at its file names, a disk with room for two copies,
// and what the database path holds when any file operation fails or when the process is
// stopped at any of them.
#include "kavex/update.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/db.hpp"

#include "platform/durable.hpp"
#include "platform/fault.hpp"
#include "support/test_support.hpp"

namespace kavex::update {
namespace {

namespace fs = std::filesystem;
using kavex::testing::read_file;
using kavex::testing::TempDir;
using kavex::testing::TinyTmpfs;
using kavex::testing::write_file;

// A valid database image with `serial` and `payload` random bytes in one section.
Bytes make_db(std::uint32_t serial, std::size_t payload, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes names(payload);
  for (auto& b : names) b = static_cast<std::uint8_t>(rng());
  db::DbWriter w(1700000000, serial);
  w.put(db::SectionKind::Names, std::move(names));
  return *std::move(w).finish();
}

std::string text(const Bytes& b) { return std::string(as_text(b)); }

TEST(ChunkName, SixtyFourHexDigitsOfEitherCaseOnly) {
  const std::string lower(64, 'a');
  for (const std::string& name :
       {lower, std::string(64, 'F'), std::string(32, '0') + std::string(32, 'c'),
        std::string("0123456789abcdefABCDEF") + std::string(42, '9')}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(check_chunk_name(name).has_value());
  }
  for (const std::string& name :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
        std::string(63, 'a') + "/", std::string(62, 'a') + "..", std::string(63, 'a') + ".",
        std::string(63, 'a') + "\\", std::string(63, 'a') + std::string(1, '\0'), std::string(),
        std::string(32, 'a') + "\xc3\xa4" + std::string(30, 'a')}) {
    SCOPED_TRACE(name);
    Result<void> r = check_chunk_name(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Trust);
    EXPECT_EQ(r.error().to_string(),
              "trust verification failed: refusing implausible chunk name " + name);
  }
}

TEST(OfflineDirSource, ManifestBytesAsStoredAndTrimmedSignature) {
  TempDir dir;
  write_file(dir / "manifest.json", std::string("{ \"x\": 1 }\n"));
  write_file(dir / "manifest.json.sig", std::string("\t abc\xe2\x80\x83\r\n"));  // em space
  OfflineDirSource source(dir.path().string());
  Result<SignedManifest> m = source.manifest();
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(text(m->bytes), "{ \"x\": 1 }\n");
  EXPECT_EQ(m->signature, "abc");

  write_file(dir / "manifest.json.sig", std::string("ab\xff"));
  Result<SignedManifest> bad = source.manifest();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Io);
  EXPECT_EQ(bad.error().to_string(), "io: stream did not contain valid UTF-8");

  fs::remove(dir / "manifest.json.sig");
  Result<SignedManifest> missing = source.manifest();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "io: " + (dir / "manifest.json.sig").string() +
                                             ": No such file or directory (os error 2)");
}

TEST(OfflineDirSource, ChunksByCheckedNameOnly) {
  TempDir dir;
  const std::string name(64, 'A');
  write_file(dir / "chunks" / (name + ".bin"), std::string("piece"));
  // A file that a path built from an unchecked name would reach.
  write_file(dir / "secret.bin", std::string("not a chunk"));
  OfflineDirSource source(dir.path().string());
  Result<Bytes> chunk = source.chunk(name);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().to_string();
  EXPECT_EQ(text(*chunk), "piece");

  const std::string traversal = "../secret";
  Result<Bytes> refused = source.chunk(traversal);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "trust verification failed: refusing implausible chunk name ../secret");

  Result<Bytes> absent = source.chunk(std::string(64, 'b'));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), Error::Kind::Io);
}

TEST(InstalledSerial, OnlyForAnIntactDatabase) {
  TempDir dir;
  const std::string path = (dir / "kavex.kdb").string();
  EXPECT_EQ(installed_serial(path), std::nullopt);
  Bytes image = make_db(42, 5000);
  write_file(path, image);
  EXPECT_EQ(installed_serial(path), std::optional<std::uint32_t>(42));
  EXPECT_TRUE(verify_installed(path).has_value());

  image[image.size() - 1] ^= 1;
  write_file(path, image);
  EXPECT_EQ(installed_serial(path), std::nullopt);
  Result<void> corrupt = verify_installed(path);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().to_string(),
            "malformed signature database: content hash mismatch: database is corrupt or "
            "truncated");

  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(installed_serial(path), std::nullopt);
}

TEST(InstallAtomically, FreshThenReplacedWithTheBackupKept) {
  TempDir dir;
  const std::string path = (dir / "sub/dir/kavex.kdb").string();
  const Bytes v1 = make_db(1, 3000, 1);
  const Bytes v2 = make_db(2, 3000, 2);
  const Bytes v3 = make_db(3, 3000, 3);

  ASSERT_TRUE(install_atomically(path, v1).has_value());  // creates the missing folders
  EXPECT_EQ(read_file(path), text(v1));
  EXPECT_FALSE(fs::exists(path + ".bak"));
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  write_file(path + ".tmp", std::string(100000, 'x'));  // a leftover of an earlier crash
  ASSERT_TRUE(install_atomically(path, v2).has_value());
  EXPECT_EQ(read_file(path), text(v2));
  EXPECT_EQ(read_file(path + ".bak"), text(v1));
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  ASSERT_TRUE(install_atomically(path, v3).has_value());
  EXPECT_EQ(read_file(path), text(v3));
  EXPECT_EQ(read_file(path + ".bak"), text(v2));
  // The backup is a name of its own: replacing the path later does not change it.
  EXPECT_EQ(installed_serial(path + ".bak"), std::optional<std::uint32_t>(2));
}

TEST(InstallAtomically, FileThatFailsVerificationIsRolledBack) {
  TempDir dir;
  const std::string path = (dir / "kavex.kdb").string();
  const std::string want =
      "installed database failed verification and was rolled back: malformed signature "
      "database: shorter than header";
  {
    SCOPED_TRACE("no previous database");
    Result<InstallReport> r = install_atomically(path, as_bytes("not a database"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Other);
    EXPECT_EQ(r.error().to_string(), want);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".bak"));
  }
  {
    SCOPED_TRACE("previous database restored");
    const Bytes v1 = make_db(1, 3000);
    ASSERT_TRUE(install_atomically(path, v1).has_value());
    Result<InstallReport> r = install_atomically(path, as_bytes("not a database"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), want);
    EXPECT_EQ(read_file(path), text(v1));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

TEST(InstallAtomically, FolderInTheWayOfTheTemporaryFile) {
  TempDir dir;
  const std::string path = (dir / "kavex.kdb").string();
  const Bytes v1 = make_db(1, 3000);
  write_file(path, v1);
  fs::create_directory(path + ".tmp");
  Result<InstallReport> r = install_atomically(path, make_db(2, 3000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "io: " + path + ".tmp: Is a directory (os error 21)");
  EXPECT_EQ(read_file(path), text(v1));
  EXPECT_FALSE(fs::exists(path + ".bak"));
}

// The display text of install_atomically's result, "" for success; run as the unprivileged
// user "nobody" when the tests run as root, who may write anywhere.
std::string install_as_unprivileged(const std::string& path, ByteView bytes) {
  if (::geteuid() != 0) {
    Result<InstallReport> r = install_atomically(path, bytes);
    return r ? std::string() : r.error().to_string();
  }
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    constexpr uid_t NOBODY = 65534;
    std::string said = "cannot drop privileges";
    if (::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0) {
      Result<InstallReport> r = install_atomically(path, bytes);
      said = r ? std::string() : r.error().to_string();
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return said;
}

TEST(InstallAtomically, ReadOnlyFolder) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path folder = dir / "ro";
  fs::create_directory(folder);
  const std::string path = (folder / "kavex.kdb").string();
  const Bytes v1 = make_db(1, 3000);
  write_file(path, v1);
  ::chmod(folder.c_str(), 0555);
  const std::string said = install_as_unprivileged(path, make_db(2, 3000));
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(said, "io: " + path + ".tmp: Permission denied (os error 13)");
  EXPECT_EQ(read_file(path), text(v1));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_FALSE(fs::exists(path + ".bak"));
}

// Answers the install's file operations, counting them, as operations that fail from a
// given one on. In Kill mode every operation from the Nth on does nothing and fails, as
// after the process was killed (a write that is stopped leaves the first half of `written`
// under its name); in Fail mode only the Nth fails and the installer goes on.
class InstallFaults final : public platform::fault::Injector {
 public:
  enum class Mode { Kill, Fail };
  InstallFaults(Mode mode, int at, ByteView written = {})
      : mode_(mode), at_(at), written_(written) {}
  int count() const { return count_; }
  bool no_links = false;           // every link fails as on a file system without hard links
  int link_errno = 0;              // every link fails with this error, when not 0
  std::string refuse_rename_from;  // renames of this name fail
  std::string refuse_write_to;     // writes of this name fail

  Result<void> at(platform::fault::Step step, const std::string& path) override {
    using platform::fault::Step;
    if (!platform::fault::is_install_step(step)) return {};
    if (fault()) {
      if (step == Step::InstallWrite && mode_ == Mode::Kill) write_half(path);
      return Error::io_errno(EIO);
    }
    if (step == Step::InstallLink) {
      if (no_links) return Error::io_errno(EPERM);
      if (link_errno != 0) return Error::io_errno(link_errno);
    }
    if (step == Step::InstallRename && path == refuse_rename_from) return Error::io_errno(EIO);
    if (step == Step::InstallWrite && path == refuse_write_to) return Error::io_errno(EIO);
    return {};
  }

 private:
  bool fault() {
    const int n = count_++;
    return mode_ == Mode::Kill ? n >= at_ : n == at_;
  }
  // What a write killed halfway leaves: the leftover replaced by half of the new bytes.
  void write_half(const std::string& path) const {
    (void)platform::remove_file(path);
    (void)platform::write_new_file_synced(path, written_.first(written_.size() / 2));
  }
  Mode mode_;
  int at_;
  ByteView written_;
  int count_ = 0;
};

// install_atomically with `faults` answering its file operations.
Result<InstallReport> install_with(InstallFaults& faults, const std::string& path, ByteView bytes) {
  const platform::fault::Scope installed(faults);
  return install_atomically(path, bytes);
}

TEST(InstallAtomically, PathHoldsOldOrNewWhateverOperationFails) {
  const Bytes v1 = make_db(1, 20000, 1);
  const Bytes v2 = make_db(2, 20000, 2);
  for (const bool had_old : {true, false}) {
    for (const bool no_links : {false, true}) {
      for (const InstallFaults::Mode mode :
           {InstallFaults::Mode::Kill, InstallFaults::Mode::Fail}) {
        // Counting pass: how many operations a clean install makes.
        int total = 0;
        {
          TempDir dir;
          const std::string path = (dir / "kavex.kdb").string();
          if (had_old) write_file(path, v1);
          InstallFaults counting(InstallFaults::Mode::Fail, -1);
          counting.no_links = no_links;
          ASSERT_TRUE(install_with(counting, path, v2).has_value());
          total = counting.count();
          // Removing the old backup, writing, naming and flushing at the least: fewer means
          // the operations no longer reach the injector.
          ASSERT_GE(total, 5);
        }
        for (int at = 0; at <= total; ++at) {
          SCOPED_TRACE(std::string(had_old ? "old database, " : "no database, ") +
                       (no_links ? "no hard links, " : "") +
                       (mode == InstallFaults::Mode::Kill ? "killed at op " : "failed op ") +
                       std::to_string(at));
          TempDir dir;
          const std::string path = (dir / "kavex.kdb").string();
          if (had_old) write_file(path, v1);
          InstallFaults faulty(mode, at, v2);
          faulty.no_links = no_links;
          Result<InstallReport> r = install_with(faulty, path, v2);
          const bool exists = fs::exists(path);
          const std::string now = exists ? read_file(path) : std::string();
          if (r.has_value()) {
            EXPECT_EQ(now, text(v2));
          } else {
            // Without hard links the backup is a copy: the old file never leaves the path.
            if (had_old) {
              ASSERT_TRUE(exists);
              EXPECT_TRUE(now == text(v1) || now == text(v2));
            } else {
              EXPECT_TRUE(!exists || now == text(v2));
            }
          }
          // Whatever was left behind, the next install succeeds.
          ASSERT_TRUE(install_atomically(path, v2).has_value());
          EXPECT_EQ(read_file(path), text(v2));
        }
      }
    }
  }
}

// The names an install uses, holding what an earlier run or a user left there: each ends
// with a clear message or a correct install, and a refusal writes nothing.
TEST(InstallAtomically, OddThingsAtItsNames) {
  const Bytes v1 = make_db(1, 3000, 1);
  const Bytes v2 = make_db(2, 3000, 2);
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> prepare;
    std::string error;  // "" for a successful install; "{path}" stands for the path
  };
  const std::vector<Case> cases = {
      {"a folder at the path", [](const std::string& p) { fs::create_directory(p); },
       "{path} is a directory, not a database file; refusing to replace it"},
      {"a folder at the backup's name",
       [&](const std::string& p) {
         write_file(p, v1);
         fs::create_directories(p + ".bak/inside");
       },
       "{path}.bak is a directory; the previous database is kept under that name, so it must "
       "be a file or absent"},
      {"a stale backup",
       [&](const std::string& p) {
         write_file(p, v1);
         write_file(p + ".bak", std::string(5000, 'x'));
       },
       ""},
      {"a symbolic link at the backup's name",
       [&](const std::string& p) {
         write_file(p, v1);
         write_file(p + ".target", std::string("kept"));
         fs::create_symlink(p + ".target", p + ".bak");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir / "kavex.kdb").string();
    c.prepare(path);
    const auto before = fs::exists(path) && fs::is_regular_file(path) ? read_file(path) : "";
    Result<InstallReport> r = install_atomically(path, v2);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(read_file(path), text(v2));
      EXPECT_EQ(read_file(path + ".bak"), text(v1));
      if (fs::exists(path + ".target")) {
        EXPECT_EQ(read_file(path + ".target"), "kept");
      }
    } else {
      ASSERT_FALSE(r.has_value());
      std::string want = c.error;
      want.replace(want.find("{path}"), 6, path);
      EXPECT_EQ(r.error().to_string(), want);
      if (fs::is_regular_file(path)) {
        EXPECT_EQ(read_file(path), before);
      }
      EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
  }
}

TEST(InstallAtomically, ReplacedDatabaseKeepsItsPermissions) {
  TempDir dir;
  const std::string path = (dir / "kavex.kdb").string();
  write_file(path, make_db(1, 3000, 1));
  for (const fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write,
                               fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read}) {
    fs::permissions(path, mode);
    ASSERT_TRUE(install_atomically(path, make_db(2, 3000, 2)).has_value());
    EXPECT_EQ(fs::status(path).permissions(), mode);
  }
}

using kavex::testing::can_switch_user;
constexpr uid_t NOBODY = kavex::testing::NOBODY_ID;

// Runs `program` with `args` as the user and group nobody.
kavex::testing::RunResult as_nobody(const std::string& program, std::vector<std::string> args) {
  return kavex::testing::run_as_nobody(program, std::move(args));
}

// Root updates a database owned by another user: the new file and the backup keep its
// owner, group and permission bits, so its owner can still read it, whether the backup is
// a hard link or a copy.
TEST(InstallAtomically, ReplacedDatabaseKeepsItsOwnerAndGroup) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv";
  const Bytes v1 = make_db(1, 3000, 1);
  const Bytes v2 = make_db(2, 3000, 2);
  for (const bool link_refused : {false, true}) {
    SCOPED_TRACE(link_refused ? "backup copied" : "backup linked");
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = (dir / "kavex.kdb").string();
    write_file(path, v1);
    ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    InstallFaults faults(InstallFaults::Mode::Fail, -1);
    if (link_refused) faults.link_errno = EPERM;
    Result<InstallReport> r = install_with(faults, path, v2);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    for (const std::string& name : {path, path + ".bak"}) {
      SCOPED_TRACE(name);
      struct stat st {};
      ASSERT_EQ(::stat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, NOBODY);
      EXPECT_EQ(st.st_gid, NOBODY);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    const kavex::testing::RunResult read_back = as_nobody("/bin/cat", {path});
    EXPECT_EQ(read_back.status, 0) << read_back.err;
    EXPECT_EQ(read_back.out, text(v2));
  }
}

// With protected hard links (fs.protected_hardlinks=1), a user who may write the folder but
// does not own the database is refused a link to it. Such an update, killed for real at
// each of its file operations, still leaves a whole database at the path every time.
TEST(InstallAtomically, ProtectedHardLinksNeverLeaveThePathWithoutADatabase) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv";
  if (read_file("/proc/sys/fs/protected_hardlinks").substr(0, 1) != "1") {
    GTEST_SKIP() << "needs fs.protected_hardlinks=1";
  }
  const Bytes v1 = make_db(1, 200000, 1);
  const Bytes v2 = make_db(2, 200000, 2);
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path folder = dir / "shared";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), NOBODY, NOBODY), 0);
  const std::string image = (dir / "v2.kdb").string();
  write_file(image, v2);
  ::chmod(image.c_str(), 0644);
  const std::string path = (folder / "kavex.kdb").string();
  // Root's database, readable by all, as an earlier root update left it.
  const auto reset = [&] {
    for (const char* suffix : {"", ".bak", ".tmp"}) fs::remove(path + suffix);
    write_file(path, v1);
    ::chmod(path.c_str(), 0644);
  };

  reset();
  const kavex::testing::RunResult clean = as_nobody(KAVEX_INSTALL_PROBE, {path, image, "-1"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(read_file(path), text(v2));
  EXPECT_EQ(read_file(path + ".bak"), text(v1));
  const int total = std::stoi(clean.out.substr(clean.out.find(' ') + 1));
  ASSERT_GE(total, 5);
  for (int at = 0; at < total; ++at) {
    SCOPED_TRACE("killed at operation " + std::to_string(at));
    reset();
    const kavex::testing::RunResult killed =
        as_nobody(KAVEX_INSTALL_PROBE, {path, image, std::to_string(at)});
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    ASSERT_TRUE(fs::exists(path));
    const std::string now = read_file(path);
    EXPECT_TRUE(now == text(v1) || now == text(v2));
  }
}

// A disk with room for two copies of the database but not three: the backup of the update
// before goes before the new file is written, so every update succeeds.
TEST(InstallAtomically, RoomForTwoCopiesIsEnough) {
  TempDir dir;
  const fs::path disk = dir / "disk";
  fs::create_directory(disk);
  constexpr std::size_t PAYLOAD = 1500000;
  TinyTmpfs tmpfs(disk, 2 * PAYLOAD + PAYLOAD / 2);
  if (!tmpfs.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string path = (disk / "kavex.kdb").string();
  for (std::uint32_t serial = 1; serial <= 4; ++serial) {
    SCOPED_TRACE(serial);
    const Bytes image = make_db(serial, PAYLOAD, serial);
    Result<InstallReport> r = install_atomically(path, image);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(installed_serial(path), std::optional<std::uint32_t>(serial));
  }
  // Three copies do not fit: with the backup kept, the write fails and names its file,
  // and the installed database stays.
  Result<void> third = platform::write_new_file_synced(path + ".extra", make_db(9, PAYLOAD, 9));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(installed_serial(path), std::optional<std::uint32_t>(4));
}

// Link failures other than "no hard links here" end the install with the path untouched;
// a failed roll-back or folder flush is told as what it is.
TEST(InstallAtomically, TruthfulAboutLinksRollBacksAndFlushes) {
  const Bytes v1 = make_db(1, 3000, 1);
  const Bytes v2 = make_db(2, 3000, 2);
  {
    // Whatever the reason a link is refused, the backup is a flushed copy; only when the
    // copy fails too does the install end, with the path untouched.
    struct Case {
      int link_errno;
      bool copy_fails;
    };
    for (const Case c :
         {Case{EEXIST, false}, Case{EPERM, false}, Case{EIO, false}, Case{EPERM, true}}) {
      SCOPED_TRACE("link refused with " + std::to_string(c.link_errno) +
                   (c.copy_fails ? ", copy failing" : ""));
      TempDir dir;
      const std::string path = (dir / "kavex.kdb").string();
      write_file(path, v1);
      InstallFaults faulty(InstallFaults::Mode::Fail, -1);
      faulty.link_errno = c.link_errno;
      if (c.copy_fails) faulty.refuse_write_to = path + ".bak";
      Result<InstallReport> r = install_with(faulty, path, v2);
      EXPECT_FALSE(fs::exists(path + ".tmp"));
      if (c.copy_fails) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "io: " + path + ".bak: Input/output error (os error 5)");
        EXPECT_EQ(read_file(path), text(v1));
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(read_file(path), text(v2));
      EXPECT_EQ(read_file(path + ".bak"), text(v1));
      EXPECT_NE(fs::status(path + ".bak").type(), fs::file_type::symlink);
      EXPECT_EQ(fs::hard_link_count(path), 1u);
    }
  }
  {
    SCOPED_TRACE("a roll-back whose rename fails");
    TempDir dir;
    const std::string path = (dir / "kavex.kdb").string();
    write_file(path, v1);
    InstallFaults faulty(InstallFaults::Mode::Fail, -1);
    faulty.refuse_rename_from = path + ".bak";
    Result<InstallReport> r = install_with(faulty, path, as_bytes("not a database"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "installed database failed verification: malformed signature database: shorter "
              "than header; restoring " +
                  path + ".bak to " + path +
                  " failed too (io: Input/output error (os error 5)), "
                  "so " +
                  path + " holds the new file and " + path + ".bak the previous database");
    EXPECT_EQ(read_file(path + ".bak"), text(v1));
  }
  {
    SCOPED_TRACE("a folder that cannot be flushed");
    TempDir dir;
    const std::string path = (dir / "kavex.kdb").string();
    write_file(path, v1);
    InstallFaults counting(InstallFaults::Mode::Fail, -1);
    ASSERT_TRUE(install_with(counting, path, v2).has_value());
    InstallFaults faulty(InstallFaults::Mode::Fail, counting.count() - 1);  // the flush is the last
    Result<InstallReport> r = install_with(faulty, path, v1);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->warning, "flushing the folder " + dir.path().string() +
                              " failed (io: Input/output error (os error 5)); the new database "
                              "is in place and verified, but a power cut may bring back the "
                              "previous one");
    EXPECT_EQ(read_file(path), text(v1));
  }
}

}  // namespace
}  // namespace kavex::update
