// Runs `kavex scan` on archives from which the common tools extract the synthetic marker but
// a scan used to report CLEAN with no note: a ZIP behind a 7z, gzip, tar or CAB archive,
// ZIP64, end records whose count hides entries, local headers that disagree with the
// directory, a DEFLATE stream broken off, tar extensions and v7 tar, compressed formats the
// scanner does not open. The archives are made by tests/fixtures/evasions/make.sh with the
// stock tools (a byte edit where no tool makes the case). Each either has the marker found
// inside a member, or carries a note and counts as partly examined.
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

const std::string MARKER_RULE = "Kavex.Test.Marker";

class ScanEvasions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const RunResult made =
        run_program("/bin/sh", {fixture("evasions/make.sh").string(), dir_->path().string()});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The events of `kavex scan --json --all file`, and its exit status.
  struct Scan {
    std::vector<json> events;
    int status = -1;
    json summary() const { return events.empty() ? json() : events.back(); }
    // The finding of `path`, or null.
    json finding(const std::string& path) const {
      for (const json& f : events_of(events, "finding")) {
        if (f["path"] == path) return f;
      }
      return json();
    }
    // The notes of the file's own line (a finding's or a clean file's).
    json file_notes(const std::string& file) const {
      for (const json& e : events) {
        if (e.value("path", "") == file && e.contains("notes")) return e["notes"];
      }
      return json::array();
    }
  };
  static Scan scan(const std::string& file) {
    const RunResult r = run_kavex({"scan", "--json", "--all", file}, dir_->path());
    return Scan{json_lines(r.out), r.status};
  }

  static TempDir* dir_;
};
TempDir* ScanEvasions::dir_ = nullptr;

// The marker lay in a member the scan never opened, and the file was CLEAN with no note.
TEST_F(ScanEvasions, RegressionMembersEveryExtractorOpensWereNeverScanned) {
  struct Case {
    std::string file;
    std::string member;  // the member in which the marker must be found
  };
  const std::string long_name = "dir-" + std::string(120, '0') + "/marker.txt";
  const std::vector<Case> cases = {
      {"zip-after-7z.7z", "marker.txt"},
      {"zip-after-gz.gz", "marker.txt"},
      {"zip-after-tar.tar", "marker.txt"},
      {"zip-after-cab.cab", "marker.txt"},
      {"zip64.zip", "marker.txt"},
      {"zip64-streamed.zip", "-"},
      {"count-zero.zip", "marker.txt"},
      {"count-short.zip", "marker.txt"},
      {"central-stored.zip", "long.txt"},
      {"central-folder.zip", "marker.txt"},
      {"v7.tar", "marker.txt"},
      {"type-7.tar", "marker.txt"},
      {"base-256.tar", "marker.txt"},
      {"pax-size.tar", "marker.txt"},
      {"pax-path.tar", long_name},
      {"gnu-longname.tar", long_name},
      {"sparse-gnu.tar", "sparse.bin"},
      {"sparse-pax.tar", "sparse.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Scan s = scan(c.file);
    EXPECT_EQ(s.status, 2);
    const json member = s.finding(c.file + "::" + c.member);
    ASSERT_FALSE(member.is_null());
    EXPECT_EQ(member["name"], MARKER_RULE);
    // Nothing was cut short: whatever was odd about the archive is a remark, not a note.
    EXPECT_EQ(s.summary()["partly_examined"], 0);
  }
}

// The decoded part of the member was thrown away with a "failed to inflate" note.
TEST_F(ScanEvasions, RegressionBrokenDeflateStreamLostWhatItHadDecoded) {
  const Scan s = scan("cut-deflate.zip");
  EXPECT_EQ(s.status, 2);
  const json member = s.finding("cut-deflate.zip::long.txt");
  ASSERT_FALSE(member.is_null());
  EXPECT_EQ(member["name"], MARKER_RULE);
  ASSERT_EQ(member["notes"].size(), 1u);
  EXPECT_EQ(member["notes"][0].get<std::string>().rfind("zip: member 'long.txt' failed to inflate "
                                                        "after ",
                                                        0),
            0u);
  EXPECT_EQ(s.summary()["partly_examined"], 1);
}

// Compressed formats without a decoder were CLEAN with no word.
TEST_F(ScanEvasions, RegressionUnopenedCompressionWasSilentlyClean) {
  struct Case {
    std::string file;
    std::string word;
  };
  const std::vector<Case> cases = {
      {"marker.txt.xz", "xz"},     {"marker.tar.xz", "xz"},    {"marker.txt.bz2", "bzip2"},
      {"marker.tar.bz2", "bzip2"}, {"marker.txt.zst", "zstd"}, {"marker.tar.zst", "zstd"},
      {"marker.txt.lzma", "lzma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Scan s = scan(c.file);
    EXPECT_EQ(s.file_notes(c.file),
              json::array({c.word + ": compressed data in a format that is not opened; its "
                                    "content was not examined"}));
    EXPECT_EQ(s.summary()["partly_examined"], 1);
  }
}

// An empty gzip was "stream failed to decompress" and counted as partly examined.
TEST_F(ScanEvasions, RegressionEmptyGzipWasAFailedStream) {
  const Scan s = scan("empty.gz");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.file_notes("empty.gz"), json::array());
  EXPECT_EQ(s.summary()["partly_examined"], 0);
  EXPECT_EQ(s.summary()["clean"], 1);
}

}  // namespace
}  // namespace kavex::cli
