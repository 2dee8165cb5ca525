// Runs `kavex trust`: the four lines per path, every word taken as a path, and the error
// for no path. This platform cannot check signatures and has no catalogs, and says so; a
// path that is no readable file is named as such and makes the status 3.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kavex::cli {
namespace {

using kavex::testing::run_kavex;
using kavex::testing::run_program;
using kavex::testing::TempDir;
using kavex::testing::write_file;

std::string block(const std::string& path, const std::string& embedded, const std::string& catalog,
                  const std::string& attested) {
  return path + "\n  embedded signature: " + embedded + "\n  catalog signature:  " + catalog +
         "\n  attested:           " + attested + "\n";
}

TEST(TrustCommand, NoPathIsAnError) {
  const auto r = run_kavex({"trust"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kavex: trust needs at least one path\n");
  EXPECT_EQ(r.status, 3);
}

inline const std::string NO_VERIFIER = "not checked: this system cannot check code signatures";
inline const std::string NO_CATALOGS = "not checked: this system has no signature catalogs";

std::string checked(const std::string& path) { return block(path, NO_VERIFIER, NO_CATALOGS, "no"); }

std::string not_checked(const std::string& path, const std::string& why) {
  return block(path, "not checked: " + why, "not checked: " + why, "no");
}

TEST(TrustCommand, FourLinesPerPathInTheOrderGiven) {
  TempDir t;
  write_file(t / "tool.exe", "MZ not really signed");
  write_file(t / "--json", "a file of that name");
  // A name that is not UTF-8 is used as the bytes it is and printed with U+FFFD.
  write_file(t / "bad\xFF.exe", "MZ");
  const auto r = run_kavex({"trust", "--json", "tool.exe", "bad\xFF.exe"}, t.path());
  EXPECT_EQ(r.out, checked("--json") + checked("tool.exe") + checked("bad\xEF\xBF\xBD.exe"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// `kavex trust` said "Unsigned" alike for a signed file it cannot check and for a path that
// does not exist. It says this system cannot check signatures, and names what is not a file
// to check; every path is still shown, and the status is 3.
TEST(TrustCommand, RegressionMissingPathAndUncheckableSignatureLookedUnsigned) {
  TempDir t;
  write_file(t / "tool.exe", "MZ");
  const auto r =
      run_kavex({"trust", "missing.exe", "archive.zip::inner.exe", ".", "tool.exe"}, t.path());
  EXPECT_EQ(r.out, not_checked("missing.exe", "the path is missing") +
                       not_checked("archive.zip::inner.exe",
                                   "the path is missing (an archive member is no file on disk)") +
                       not_checked(".", "Is a directory (os error 21)") + checked("tool.exe"));
  EXPECT_EQ(r.err,
            "kavex: cannot check missing.exe: the path is missing\n"
            "kavex: cannot check archive.zip::inner.exe: the path is missing (an archive member "
            "is no file on disk)\n"
            "kavex: cannot check .: Is a directory (os error 21)\n");
  EXPECT_EQ(r.status, 3);
}

// A pseudo file that reads on for gigabytes is answered without reading it: there are no
// catalogs on this platform that could list its hash. Run under a time limit, so a check
// that reads it again fails instead of stalling the suite.
TEST(TrustCommand, CatalogCheckNeverReadsTheFile) {
  const auto r = run_program("/usr/bin/timeout", {"20", KAVEX_EXE, "trust", "/proc/self/pagemap"});
  EXPECT_EQ(r.out, checked("/proc/self/pagemap"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// File names were printed raw: a name holding a line feed and escape sequences forged a
// whole "attested: YES" block. Names are escaped as the scan report escapes them.
TEST(TrustCommand, RegressionRawNameForgedAnAttestedBlock) {
  TempDir t;
  const std::string forged =
      "x\n  embedded signature: Trusted\n  catalog signature:  Unavailable\n  attested:        "
      "   YES\x1b[8m";
  write_file(t / forged, "MZ");
  write_file(t / "back\\n\u202eslash", "MZ");
  const auto r = run_kavex({"trust", forged, "back\\n\u202eslash"}, t.path());
  EXPECT_EQ(r.out, block("x\\n  embedded signature: Trusted\\n  catalog signature:  "
                         "Unavailable\\n  attested:           YES\\x1b[8m",
                         NO_VERIFIER, NO_CATALOGS, "no") +
                       checked("back\\\\n\\u202eslash"));
  EXPECT_EQ(r.out.find("attested:           YES\n"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace kavex::cli
