// Runs `kavex scan` on ZIPs that extracting tools open but the scan used to pass over: a
// central directory that understates or overstates a member's size, and archives with a
// shell stub, a PDF header or an MZ stub in front of them, with offsets as they were or
// corrected by `zip -A`. The archives are made by tests/fixtures/archives/zip_variants.py
// (Python's zipfile, a byte edit, the zip tool); each member holds the synthetic marker.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scan_output.hpp"
#include "support/test_support.hpp"

namespace kavex::cli {
namespace {

namespace fs = std::filesystem;
using kavex::testing::events_of;
using kavex::testing::fixture;
using kavex::testing::json_lines;
using kavex::testing::run_kavex;
using kavex::testing::run_program;
using kavex::testing::RunResult;
using kavex::testing::TempDir;
using nlohmann::json;

// Makes the variants in `dir`.
void make_variants(const fs::path& dir) {
  const RunResult made =
      run_program("/usr/bin/python3", {fixture("archives/zip_variants.py").string(), dir.string()});
  ASSERT_EQ(made.status, 0) << made.err;
}

// The finding events of a JSON scan of `file` and its summary.
struct JsonScan {
  std::vector<json> findings;
  json summary;
  int status = -1;
};
JsonScan scan_json(const fs::path& dir, const std::string& file) {
  const RunResult r = run_kavex({"scan", "--json", file}, dir);
  const std::vector<json> events = json_lines(r.out);
  JsonScan s;
  s.findings = events_of(events, "finding");
  s.summary = events.empty() ? json() : events.back();
  s.status = r.status;
  return s;
}

// The finding whose path is `path`, or null.
json finding_at(const std::vector<json>& findings, const std::string& path) {
  for (const json& f : findings) {
    if (f["path"] == path) return f;
  }
  return json();
}

// The member was skipped as malformed, and the file reported ok with exit status 0.
TEST(ScanZipCli, RegressionMemberWhoseDirectoryLiesAboutItsSizeWasReportedClean) {
  TempDir tmp;
  make_variants(tmp.path());
  struct Case {
    std::string file;
    std::string remark;
  };
  const std::vector<Case> cases = {
      {"understated-deflated.zip",
       "zip: member 'payload.txt' declares 100 bytes but holds 5136; scanned as it is"},
      {"overstated-deflated.zip",
       "zip: member 'payload.txt' declares 9000 bytes but holds 5136; scanned as it is"},
      {"understated-stored.zip",
       "zip: member 'payload.txt' declares 100 bytes but holds 5136; scanned as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const JsonScan s = scan_json(tmp.path(), c.file);
    EXPECT_EQ(s.status, 2);
    const json member = finding_at(s.findings, c.file + "::payload.txt");
    ASSERT_FALSE(member.is_null());
    EXPECT_EQ(member["name"], "Kavex.Test.Marker");
    EXPECT_EQ(member["notes"], json::array({c.remark}));
    // Every byte of the member was scanned: the remark does not make the file partly
    // examined.
    EXPECT_EQ(s.summary["partly_examined"], 0);
  }
}

// An archive with bytes in front of it was never opened: no note, full coverage, CLEAN.
TEST(ScanZipCli, RegressionZipBehindAStubWasNeverOpened) {
  TempDir tmp;
  make_variants(tmp.path());
  for (const std::string kind : {"sh", "pdf", "mz"}) {
    for (const std::string how : {"prefixed", "adjusted"}) {
      const std::string file = kind + "-" + how + ".zip";
      SCOPED_TRACE(file);
      const JsonScan s = scan_json(tmp.path(), file);
      EXPECT_EQ(s.status, 2);
      const json member = finding_at(s.findings, file + "::payload.txt");
      ASSERT_FALSE(member.is_null());
      EXPECT_EQ(member["name"], "Kavex.Test.Marker");
      EXPECT_EQ(s.summary["partly_examined"], 0);
    }
  }
  // Without archives the member is not looked at, whatever leads the file.
  const RunResult r =
      run_kavex({"scan", "--quiet", "--no-archives", "pdf-prefixed.zip"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace kavex::cli
