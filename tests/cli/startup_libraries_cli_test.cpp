// Which shared libraries a run of the built program maps, as the system loader reports them
// (LD_DEBUG=files): libarchive and libcurl only when a run meets a 7z or RAR container or
// updates over HTTP; and what a run says when such a library is there but unusable.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/testkit.hpp"

#include "support/test_support.hpp"

namespace kavex::cli {
namespace {

namespace fs = std::filesystem;
using kavex::testing::fixture;
using kavex::testing::run_program;
using kavex::testing::RunResult;
using kavex::testing::TempDir;
using kavex::testing::write_file;

const std::string LIBARCHIVE = "libarchive.so.13";
const std::string LIBCURL = "libcurl.so.4";
// Linked by every program: seen in every run whose loading is reported.
const std::string LIBC = "libc.so.6";
// A port nothing listens on: the request fails at once, after libcurl was loaded.
const std::string NO_SERVER = "http://127.0.0.1:1";

// The names of the libraries the loader mapped, from its LD_DEBUG=files lines
// ("file=libz.so.1 [0];  needed by ..." and "file=... dynamically loaded by ...").
std::set<std::string> loaded_libraries(const std::string& err) {
  static const std::regex line(R"(file=([^ ]+) \[\d+\];  (needed|dynamically loaded) by)");
  std::set<std::string> names;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// Runs `program` with the loader reporting what it maps.
RunResult traced(const std::string& program, const std::vector<std::string>& args,
                 const fs::path& cwd) {
  return run_program(program, args, cwd, {"LD_DEBUG=files"});
}

TEST(StartupLibraries, EachLibraryIsLoadedOnlyByTheRunThatNeedsIt) {
  TempDir tmp;
  write_file(tmp / "small.txt", "hello\n");
  fs::copy_file(fixture("archives/lzma2.7z"), tmp / "lzma2.7z");
  write_file(tmp / "sample.rar", Bytes(testkit::SAMPLE_RAR.begin(), testkit::SAMPLE_RAR.end()));
  write_file(tmp / "r.kavex",
             "rule Fixture.Member {\n  meta:\n    confidence = high\n  strings:\n"
             "    $a = \"kavex-archive-fixture-member-45-bytes\"\n  condition:\n    $a\n}\n");
  ASSERT_EQ(
      run_program(KAVEX_EXE, {"db", "build", "--rules", "r.kavex", "--out", "m.kdb"}, tmp.path())
          .status,
      0);

  struct Case {
    std::string what;
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out_has;  // a text the standard output holds
    std::set<std::string> loaded;
    std::set<std::string> not_loaded;
  };
  const std::vector<Case> cases = {
      {"version", KAVEX_EXE, {"version"}, 0, "kavex 0.1.0", {}, {LIBARCHIVE, LIBCURL}},
      {"text file",
       KAVEX_EXE,
       {"scan", "--quiet", "small.txt"},
       0,
       "clean 1",
       {},
       {LIBARCHIVE, LIBCURL}},
      {"text file, database",
       KAVEX_EXE,
       {"scan", "--db", "m.kdb", "small.txt"},
       0,
       "clean 1",
       {},
       {LIBARCHIVE, LIBCURL}},
      // The member's content is still found inside the 7z and the RAR.
      {"7z",
       KAVEX_EXE,
       {"scan", "--db", "m.kdb", "lzma2.7z"},
       2,
       "Fixture.Member",
       {LIBARCHIVE},
       {LIBCURL}},
      {"rar",
       KAVEX_EXE,
       {"scan", "sample.rar"},
       2,
       "sample.rar::marker.txt",
       {LIBARCHIVE},
       {LIBCURL}},
      {"update over http",
       KAVEX_PINNED_EXE,
       {"update", "--url", NO_SERVER, "--db", (tmp / "u.kdb").string()},
       3,
       "",
       {LIBCURL},
       {LIBARCHIVE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = traced(c.program, c.args, tmp.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    const std::set<std::string> loaded = loaded_libraries(r.err);
    // The loader did report: what the program links is there.
    EXPECT_TRUE(loaded.count(LIBC)) << r.err;
    for (const std::string& lib : c.loaded) EXPECT_TRUE(loaded.count(lib)) << lib;
    for (const std::string& lib : c.not_loaded) EXPECT_FALSE(loaded.count(lib)) << lib;
  }
}

// Stand-ins that define none of the functions first on the search path: the archive cannot
// be opened and says why, so the file is counted as only partly examined instead of clean
// without comment; the update fails naming the library.
TEST(StartupLibraries, AnUnusableLibraryIsReportedWhereItIsNeeded) {
  TempDir tmp;
  fs::copy_file(fixture("archives/lzma2.7z"), tmp / "lzma2.7z");
  write_file(tmp / "sample.rar", Bytes(testkit::SAMPLE_RAR.begin(), testkit::SAMPLE_RAR.end()));
  const std::string stubs = KAVEX_STUB_LIBRARY_DIR;
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + stubs};
  const std::string why = ": undefined symbol: archive_read_new";

  struct Case {
    std::string file;
    int status;  // the RAR sample holds the marker stored: its own bytes match
    std::string note;
  };
  const std::vector<Case> cases = {
      {"lzma2.7z", 0,
       "7z: could not open: cannot load " + LIBARCHIVE + ": " + stubs + "/" + LIBARCHIVE + why},
      {"sample.rar", 2,
       "rar: could not open: cannot load " + LIBARCHIVE + ": " + stubs + "/" + LIBARCHIVE + why},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const RunResult r = run_program(KAVEX_EXE, {"scan", "--all", c.file}, tmp.path(), env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find("\n              note: " + c.note + "\n\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  coverage: 1 file(s) only partly examined\n"), std::string::npos)
        << r.out;
  }

  const RunResult update = run_program(
      KAVEX_PINNED_EXE, {"update", "--url", NO_SERVER, "--db", (tmp / "u.kdb").string()},
      tmp.path(), env);
  EXPECT_EQ(update.status, 3);
  EXPECT_EQ(update.out, "");
  EXPECT_EQ(update.err, "kavex: http client: cannot load " + LIBCURL + ": " + stubs + "/" +
                            LIBCURL + ": undefined symbol: curl_global_init\n");
}

}  // namespace
}  // namespace kavex::cli
