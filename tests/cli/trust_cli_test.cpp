// Runs `kavex trust`: the four lines per path, every word taken as a path, and the error
// for no path. On this platform files answer Unsigned and non-files Unavailable.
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

TEST(TrustCommand, FourLinesPerPathInTheOrderGiven) {
  TempDir t;
  write_file(t / "tool.exe", "MZ not really signed");
  write_file(t / "archive.zip", "PK");
  // A name that is not UTF-8 is used as the bytes it is and printed with U+FFFD.
  write_file(t / "bad\xFF.exe", "MZ");
  const auto r = run_kavex(
      {"trust", "--json", "tool.exe", "archive.zip::inner.exe", ".", "bad\xFF.exe"}, t.path());
  EXPECT_EQ(r.out, block("--json", "Unsigned", "Unavailable", "no") +
                       block("tool.exe", "Unsigned", "Unsigned", "no") +
                       block("archive.zip::inner.exe", "Unsigned", "Unavailable", "no") +
                       block(".", "Unsigned", "Unavailable", "no") +
                       block("bad\xEF\xBF\xBD.exe", "Unsigned", "Unsigned", "no"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A pseudo file that reads on for gigabytes is answered without reading it: there are no
// catalogs on this platform that could list its hash. Run under a time limit, so a check
// that reads it again fails instead of stalling the suite.
TEST(TrustCommand, CatalogCheckNeverReadsTheFile) {
  const auto r = run_program("/usr/bin/timeout", {"20", KAVEX_EXE, "trust", "/proc/self/pagemap"});
  EXPECT_EQ(r.out, block("/proc/self/pagemap", "Unsigned", "Unsigned", "no"));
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
                         "Unsigned", "Unsigned", "no") +
                       block("back\\\\n\\u202eslash", "Unsigned", "Unsigned", "no"));
  EXPECT_EQ(r.out.find("attested:           YES\n"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace kavex::cli
