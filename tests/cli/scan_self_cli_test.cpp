// The program scanned with its own built-in baseline: the executable, where it stands or
// copied anywhere, is clean, and a quarantine run over its folder leaves it in place.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kavex {
namespace {

namespace fs = std::filesystem;
using testing::run_kavex;

const std::string kBaselineHeader = "kavex 0.1.0 — database: <built-in baseline>\n";
const std::string kOneClean = "  infected 0   suspicious 0   clean 1\n";

TEST(ScanSelf, ExecutableScansCleanWithTheBaseline) {
  testing::TempDir tmp;  // no kavex.kdb here: the baseline is used
  const fs::path copy = tmp / "elsewhere" / "renamed.bin";
  fs::create_directories(copy.parent_path());
  fs::copy_file(KAVEX_EXE, copy);
  for (const std::string& exe : {std::string(KAVEX_EXE), copy.string()}) {
    SCOPED_TRACE(exe);
    const testing::RunResult r = run_kavex({"scan", exe}, tmp.path());
    EXPECT_TRUE(r.err.starts_with(kBaselineHeader)) << r.err;
    EXPECT_NE(r.out.find(kOneClean), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("INFECTED"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
  }
}

TEST(ScanSelf, QuarantineOfItsFolderLeavesTheExecutableInPlace) {
  testing::TempDir tmp;
  const fs::path copy = tmp / "bin" / "kavex";
  fs::create_directories(copy.parent_path());
  fs::copy_file(KAVEX_EXE, copy);
  const testing::RunResult r =
      run_kavex({"scan", "--quarantine", "--quarantine-dir", "store", "bin"}, tmp.path());
  EXPECT_TRUE(r.err.starts_with(kBaselineHeader)) << r.err;
  EXPECT_NE(r.out.find(kOneClean), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_TRUE(testing::read_file(copy) == testing::read_file(KAVEX_EXE));
  EXPECT_TRUE(!fs::exists(tmp / "store") || fs::is_empty(tmp / "store"));
}

}  // namespace
}  // namespace kavex
