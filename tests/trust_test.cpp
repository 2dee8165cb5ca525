/*
 * Checks how signature verdicts are reached, by running the trust functions and the cache against
 * a scripted backend and comparing both the verdict and the recorded calls. A test sets fields on
 * the fake, calls the embedded check, the catalog check or the cache that combines them, then
 * reads the log for the order of steps and releases. The cache tests add real files in a temporary
 * folder, because a path that names no file is answered before the backend is asked. The last test
 * runs the same functions on the platform's own backend.
 */
#include "kavex/trust.hpp"

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/bytes.hpp"

#include "platform/signature_check.hpp"
#include "support/test_support.hpp"

namespace kavex::trust {
namespace {

using kavex::testing::TempDir;
using kavex::testing::write_file;
using platform::CatalogMember;
using platform::Handle;

// The three handles differ so that a log line shows which one was passed: swapped arguments would
// give "size 11 22" where the tests expect "size 22 11".
constexpr Handle FILE_HANDLE = 11;
constexpr Handle ADMIN_HANDLE = 22;
constexpr Handle CATALOG_HANDLE = 33;

// Answers each step as scripted and writes every call to a log, so tests see which steps
// ran, in which order, and what was released.
class FakeBackend : public platform::SignatureBackend {
 public:
  // The defaults describe an unsigned file that no catalog lists, with every step succeeding. A
  // test therefore sets just the fields in which its case differs.
  std::uint32_t embedded_status = platform::VERIFY_NO_SIGNATURE;
  bool open_ok = true;
  bool acquire_ok = true;
  std::uint32_t size = 4;
  bool hash_ok = true;
  bool catalog_found = false;
  bool catalog_info_ok = true;
  std::uint32_t member_status = platform::VERIFY_SUCCESS;
  bool catalogs = true;
  // Runs inside verify_embedded, after the call is logged and before its status is returned, so a
  // test can act while a check is in progress.
  std::function<void()> during_embedded;

  std::vector<std::string> log;
  std::optional<CatalogMember> member;
  std::string member_hash;

  std::uint32_t verify_embedded(const std::string& path) override {
    log.push_back("embedded " + path);
    if (during_embedded) during_embedded();
    return embedded_status;
  }
  std::optional<Handle> open_file(const std::string& path) override {
    log.push_back("open " + path);
    return open_ok ? std::optional<Handle>(FILE_HANDLE) : std::nullopt;
  }
  // Leaves no log entry, so the expected logs say nothing about when or how often this is asked.
  bool has_catalogs() const override { return catalogs; }
  std::optional<Handle> acquire_context() override {
    log.push_back("acquire");
    return acquire_ok ? std::optional<Handle>(ADMIN_HANDLE) : std::nullopt;
  }
  std::uint32_t hash_size(Handle admin, Handle file) override {
    log.push_back("size " + std::to_string(admin) + " " + std::to_string(file));
    return size;
  }
  // The buffer is filled even when hash_ok is false, so a caller that ignored the result would
  // carry on with a plausible hash, and the extra "find" entry would show it.
  bool hash_file(Handle, Handle, std::span<std::uint8_t> out) override {
    log.push_back("hash " + std::to_string(out.size()));
    // The bytes count up from 0xA0, so the default size 4 gives a0a1a2a3. For 128 bytes the cast
    // wraps: index 96 would be 0x100 and is stored as 0x00.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
    return hash_ok;
  }
  std::optional<Handle> find_catalog(Handle, ByteView hash) override {
    log.push_back("find " + to_hex(hash));
    return catalog_found ? std::optional<Handle>(CATALOG_HANDLE) : std::nullopt;
  }
  std::optional<std::string> catalog_file(Handle catalog) override {
    log.push_back("catalog_file " + std::to_string(catalog));
    return catalog_info_ok ? std::optional<std::string>("sys.cat") : std::nullopt;
  }
  std::uint32_t verify_catalog_member(const CatalogMember& m) override {
    log.push_back("verify_member");
    // The copied record still holds a view of the caller's hash, not the bytes. Tests must read
    // member_hash after the call, not member->hash.
    member = m;
    member_hash = to_hex(m.hash);  // the span is valid only during the call
    return member_status;
  }
  void release_catalog(Handle admin, Handle catalog) override {
    log.push_back("release_catalog " + std::to_string(admin) + " " + std::to_string(catalog));
  }
  void release_context(Handle admin) override {
    log.push_back("release_context " + std::to_string(admin));
  }
  void close_file(Handle file) override { log.push_back("close " + std::to_string(file)); }
};

TEST(TrustStatus, DisplayIsTheBareName) {
  EXPECT_EQ(to_string(TrustStatus::Trusted), "Trusted");
  EXPECT_EQ(to_string(TrustStatus::NotTrusted), "NotTrusted");
  EXPECT_EQ(to_string(TrustStatus::Unsigned), "Unsigned");
  EXPECT_EQ(to_string(TrustStatus::Unavailable), "Unavailable");
}

TEST(EmbeddedSignature, MapsVerificationStatus) {
  // Zero is Trusted, three particular codes are Unsigned, and the other nonzero codes tried are
  // NotTrusted. The plain 1 shows that an unfamiliar status falls on the NotTrusted side.
  const std::vector<std::pair<std::uint32_t, TrustStatus>> cases = {
      {0, TrustStatus::Trusted},
      {0x800B0100, TrustStatus::Unsigned},
      {0x800B0112, TrustStatus::Unsigned},
      {0x800B0113, TrustStatus::Unsigned},
      {0x800B0111, TrustStatus::NotTrusted},
      {0x800B0101, TrustStatus::NotTrusted},
      {0x80096010, TrustStatus::NotTrusted},
      {1, TrustStatus::NotTrusted},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    // A new backend for each code starts with an empty log, so the single entry expected below
    // proves that this check opens no file and asks for no catalog.
    FakeBackend backend;
    backend.embedded_status = code;
    EXPECT_EQ(embedded_signature("f.exe", backend), expected);
    EXPECT_EQ(backend.log, std::vector<std::string>{"embedded f.exe"});
  }
}

TEST(CatalogSignature, EachFailingStepReleasesWhatWasAcquiredInOrder) {
  // The log holds the complete list of expected calls, so an extra, missing or reordered step
  // fails the case just as a wrong status does.
  struct Case {
    const char* name;
    std::function<void(FakeBackend&)> script;
    TrustStatus expected;
    std::vector<std::string> log;
  };
  const std::vector<std::string> through_hash = {"open f", "acquire", "size 22 11", "hash 4"};
  // Appends a case's own calls to a copy of the shared prefix, for cases that get as far as
  // hashing. Cases that stop earlier spell out their whole log.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = through_hash;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"open fails",
       [](FakeBackend& b) { b.open_ok = false; },
       TrustStatus::Unavailable,
       {"open f"}},
      {"no catalogs on this system: the file is opened, never hashed",
       [](FakeBackend& b) { b.catalogs = false; },
       TrustStatus::Unsigned,
       {"open f", "close 11"}},
      {"no catalogs and the open fails",
       [](FakeBackend& b) {
         b.catalogs = false;
         // With both switched off the failed open decides: the answer is Unavailable, not
         // Unsigned, and there is no close because no handle was obtained.
         b.open_ok = false;
       },
       TrustStatus::Unavailable,
       {"open f"}},
      {"context fails",
       [](FakeBackend& b) { b.acquire_ok = false; },
       TrustStatus::Unavailable,
       {"open f", "acquire", "close 11"}},
      {"hash size 0",
       [](FakeBackend& b) { b.size = 0; },
       TrustStatus::Unavailable,
       {"open f", "acquire", "size 22 11", "release_context 22", "close 11"}},
      {"hash size 129",
       [](FakeBackend& b) { b.size = 129; },
       TrustStatus::Unavailable,
       {"open f", "acquire", "size 22 11", "release_context 22", "close 11"}},
      {"hash fails", [](FakeBackend& b) { b.hash_ok = false; }, TrustStatus::Unavailable,
       with({"release_context 22", "close 11"})},
      {"no catalog", [](FakeBackend&) {}, TrustStatus::Unsigned,
       with({"find a0a1a2a3", "release_context 22", "close 11"})},
      {"catalog info fails",
       [](FakeBackend& b) {
         // The catalog handle exists by the time its file name cannot be read, so it must be
         // released as well. Releases run in reverse order of acquisition: catalog 33, context 22,
         // file 11.
         b.catalog_found = true;
         b.catalog_info_ok = false;
       },
       TrustStatus::Unavailable,
       with({"find a0a1a2a3", "catalog_file 33", "release_catalog 22 33", "release_context 22",
             "close 11"})},
      {"member verified", [](FakeBackend& b) { b.catalog_found = true; }, TrustStatus::Trusted,
       with({"find a0a1a2a3", "catalog_file 33", "verify_member", "release_catalog 22 33",
             "release_context 22", "close 11"})},
      {"member fails verification",
       [](FakeBackend& b) {
         b.catalog_found = true;
         // The same code means Unsigned in the embedded check. Here a catalog already lists the
         // hash, so a member that fails verification is NotTrusted whatever the code.
         b.member_status = platform::VERIFY_NO_SIGNATURE;
       },
       TrustStatus::NotTrusted,
       with({"find a0a1a2a3", "catalog_file 33", "verify_member", "release_catalog 22 33",
             "release_context 22", "close 11"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    c.script(backend);
    EXPECT_EQ(catalog_signature("f", backend), c.expected);
    EXPECT_EQ(backend.log, c.log);
  }
}

TEST(CatalogSignature, MemberRecordCarriesTheCatalogTagFileAndHash) {
  FakeBackend backend;
  backend.catalog_found = true;
  // The buffer must hold all 128 bytes, which give the 256 hex digits checked below; 129 is
  // refused in the table above.
  backend.size = 128;  // the largest size accepted
  ASSERT_EQ(catalog_signature("dir/f.dll", backend), TrustStatus::Trusted);
  ASSERT_TRUE(backend.member.has_value());
  const CatalogMember& m = *backend.member;
  EXPECT_EQ(m.catalog_path, "sys.cat");
  EXPECT_EQ(m.member_path, "dir/f.dll");
  EXPECT_EQ(m.file, FILE_HANDLE);
  EXPECT_EQ(m.admin, ADMIN_HANDLE);
  EXPECT_EQ(backend.member_hash.size(), 256u);
  EXPECT_EQ(backend.member_hash.substr(0, 8), "a0a1a2a3");
  std::string upper = backend.member_hash;
  // The tag is the whole hash in upper-case hex, while to_hex writes lower case. The cast to
  // unsigned char is needed because toupper is undefined for negative char values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(m.member_tag, upper);
}

// Each test gets its own folder holding f.exe. The file has to exist for the cache to reach the
// backend; the fake itself reads none of its contents.
class TrustCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_ / "f.exe", "MZ"); }
  std::string file() const { return (dir_ / "f.exe").native(); }
  TempDir dir_;
};

TEST_F(TrustCacheTest, CombinesTheTwoChecks) {
  struct Case {
    const char* name;
    std::function<void(FakeBackend&)> script;
    TrustStatus expected;
    // Whether the catalog check must run. Of the cases below, it is skipped just where the
    // embedded signature is already trusted.
    bool catalog_asked;
  };
  const std::vector<Case> cases = {
      {"embedded trusted skips the catalog", [](FakeBackend& b) { b.embedded_status = 0; },
       TrustStatus::Trusted, false},
      {"catalog trusted", [](FakeBackend& b) { b.catalog_found = true; }, TrustStatus::Trusted,
       true},
      {"unsigned in no catalog", [](FakeBackend&) {}, TrustStatus::Unsigned, true},
      {"unsigned and catalog unavailable", [](FakeBackend& b) { b.open_ok = false; },
       TrustStatus::Unavailable, true},
      {"unsigned and catalog not trusted",
       [](FakeBackend& b) {
         b.catalog_found = true;
         // Any nonzero status would do here; 5 stands for a failure that is not one of the
         // unsigned codes.
         b.member_status = 5;
       },
       TrustStatus::NotTrusted, true},
      {"not trusted beats catalog unsigned", [](FakeBackend& b) { b.embedded_status = 5; },
       TrustStatus::NotTrusted, true},
      {"not trusted beats catalog unavailable",
       [](FakeBackend& b) {
         b.embedded_status = 5;
         b.acquire_ok = false;
       },
       TrustStatus::NotTrusted, true},
      {"not trusted, catalog trusted",
       [](FakeBackend& b) {
         // A trusted catalog entry outweighs a bad embedded signature, whereas in the two cases
         // before this one the embedded NotTrusted outweighs the weaker catalog answers.
         b.embedded_status = 5;
         b.catalog_found = true;
       },
       TrustStatus::Trusted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    c.script(backend);
    // The cases share one path, so each needs its own cache; a shared one would repeat the first
    // case's answer.
    TrustCache cache(backend);
    EXPECT_EQ(cache.check(file()), c.expected);
    ASSERT_FALSE(backend.log.empty());
    EXPECT_EQ(backend.log.front(), "embedded " + file());
    // The embedded check logs one entry, so a longer log means that catalog steps followed it.
    EXPECT_EQ(backend.log.size() > 1, c.catalog_asked);
    // The second question is answered from the cache.
    const std::size_t calls = backend.log.size();
    EXPECT_EQ(cache.check(file()), c.expected);
    EXPECT_EQ(backend.log.size(), calls);
  }
}

TEST_F(TrustCacheTest, PathsThatNameNoFileAreUnavailableWithoutAnyCall) {
  // Two paths use "::" to name a member inside a file, one of them within the existing f.exe, so
  // the file's existence is not enough. The other two are a missing name and a name below a
  // regular file.
  const std::vector<std::string> paths = {
      file() + "::inner.exe",
      "outer.zip::a::b",
      (dir_ / "missing.exe").native(),
      (dir_ / "f.exe" / "below").native(),
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    FakeBackend backend;
    TrustCache cache(backend);
    EXPECT_EQ(cache.check(path), TrustStatus::Unavailable);
    EXPECT_TRUE(backend.log.empty());
  }
}

TEST_F(TrustCacheTest, UnavailableIsCachedLikeAnyOtherAnswer) {
  FakeBackend backend;
  TrustCache cache(backend);
  const std::string later = (dir_ / "later.exe").native();
  EXPECT_EQ(cache.check(later), TrustStatus::Unavailable);
  write_file(later, "MZ");
  // The file exists by now, yet the first answer stands: the cache does not look again for a path
  // it has already answered.
  EXPECT_EQ(cache.check(later), TrustStatus::Unavailable);
  EXPECT_TRUE(backend.log.empty());
}

TEST_F(TrustCacheTest, KeysAreExactPathTexts) {
  FakeBackend backend;
  TrustCache cache(backend);
  // Joining with "." keeps the dot in the text, so this names the same file by a different string.
  // The cache does not normalize paths and runs a full second check.
  const std::string other_text = (dir_ / "." / "f.exe").native();
  EXPECT_EQ(cache.check(file()), TrustStatus::Unsigned);
  const std::size_t one_check = backend.log.size();
  EXPECT_EQ(cache.check(file()), TrustStatus::Unsigned);
  EXPECT_EQ(backend.log.size(), one_check);
  EXPECT_EQ(cache.check(other_text), TrustStatus::Unsigned);
  EXPECT_EQ(backend.log.size(), 2 * one_check);
  // The log counts from zero, so index one_check is the first call of the second check, which
  // passes on the path as it was written.
  EXPECT_EQ(backend.log[one_check], "embedded " + other_text);
}

TEST_F(TrustCacheTest, LockIsNotHeldWhileACheckRuns) {
  FakeBackend backend;
  TrustCache cache(backend);
  write_file(dir_ / "g.exe", "MZ");
  const std::string g = (dir_ / "g.exe").native();
  // While the first check runs, another thread asks the cache about a member path (which
  // needs no backend call). Were the lock held, it would wait until the first check ended.
  std::future<TrustStatus> other;
  bool answered_meanwhile = false;
  backend.during_embedded = [&] {
    // The hook would run again for any further embedded check, and a second start would replace
    // the future. The nested question itself never gets here, since a "::" path makes no backend
    // call.
    if (other.valid()) return;
    // The future lives outside the hook because the destructor of a future from std::async waits
    // for its task. A local one would block here for good if the lock were held.
    other = std::async(std::launch::async, [&] { return cache.check(g + "::m"); });
    // The wait is bounded so that a held lock shows as a failed expectation: after ten seconds the
    // first check goes on, releases the lock, and the other thread can finish.
    answered_meanwhile = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  EXPECT_EQ(cache.check(file()), TrustStatus::Unsigned);
  EXPECT_TRUE(answered_meanwhile);
  EXPECT_EQ(other.get(), TrustStatus::Unavailable);
}

// The backend of this platform has no verifier and no catalogs: files are Unsigned, and
// what cannot be opened as a file is Unavailable to the catalog check.
TEST(SystemBackend, AnswersUnsignedForFilesAndUnavailableForTheRest) {
  TempDir t;
  write_file(t / "f.exe", "MZ payload");
  // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
  // check that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    TrustStatus catalog;
  };
  const std::vector<Case> cases = {
      {(t / "f.exe").native(), TrustStatus::Unsigned},
      {(t / "missing").native(), TrustStatus::Unavailable},
      {t.path().native(), TrustStatus::Unavailable},
      {(t / "pipe").native(), TrustStatus::Unavailable},
      {(t / "f.exe").native() + "::m", TrustStatus::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The embedded answer is Unsigned for every path in the table, even a missing one, so it is
    // the catalog check that tells files from the rest.
    EXPECT_EQ(embedded_signature(c.path), TrustStatus::Unsigned);
    EXPECT_EQ(catalog_signature(c.path), c.catalog);
  }
  // Built without a backend argument, the cache uses the platform's own. The missing path comes
  // out Unavailable although its embedded check alone says Unsigned.
  TrustCache cache;
  EXPECT_EQ(cache.check((t / "f.exe").native()), TrustStatus::Unsigned);
  EXPECT_EQ(cache.check((t / "missing").native()), TrustStatus::Unavailable);
}

}  // namespace
}  // namespace kavex::trust
