// 7z through libarchive: real archives from 7zz (LZMA2, PPMd, BCJ2, two folders, encrypted
// data and headers), and the visitor's rules driven directly with a scripted reader.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/archive.hpp"
#include "kavex/filetype.hpp"

#include "archive/formats.hpp"
#include "support/archive_test_support.hpp"

namespace kavex::archive {
namespace {

using namespace test_support;

Outcome run(ByteView data, const ArchiveLimits& limits = {},
            std::optional<ArchiveBudget> budget = {}) {
  return extract(data, FileType::SevenZip, limits, std::move(budget));
}

TEST(SevenZip, RealArchives) {
  const Bytes code = load("code.bin");
  struct Case {
    const char* file;
    std::vector<std::string> names;
    std::vector<std::string> contents;
  } cases[] = {
      // Beside an empty file and two directories, which use no allowance.
      {"lzma2.7z", {"dir/sub/inner.txt", "m45.txt"}, {"inner text\n", M45_TEXT}},
      {"ppmd.7z", {"m45.txt"}, {M45_TEXT}},
      {"bcj2.7z", {"code.bin"}, {std::string(code.begin(), code.end())}},
      {"two-folders.7z", {"m45.txt", "second.txt"}, {M45_TEXT, "second member\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Outcome o = run(load(c.file));
    EXPECT_EQ(o.names(), c.names);
    std::vector<std::string> contents;
    for (const Member& m : o.members) contents.push_back(text_of(m.data));
    EXPECT_EQ(contents, c.contents);
    EXPECT_TRUE(o.budget.notes.empty());
    EXPECT_EQ(o.budget.members_left, DEFAULT_MAX_MEMBERS - c.names.size());
  }
}

TEST(SevenZip, MemberLimitAcrossFoldersNotesOnce) {
  Outcome o = run(load("two-folders.7z"), {}, ArchiveBudget{{}, 1000, 1});
  EXPECT_EQ(o.names(), std::vector<std::string>{"m45.txt"});
  EXPECT_EQ(o.budget.notes, Notes{"7z: member limit reached; archive only partially scanned"});
}

TEST(SevenZip, BudgetAndSizeLimitOnRealArchive) {
  // m45.txt costs 45 + 7, second.txt 14 + 10.
  Outcome stop = run(load("two-folders.7z"), {}, ArchiveBudget{{}, 60, 10});
  EXPECT_EQ(stop.names(), std::vector<std::string>{"m45.txt"});
  EXPECT_EQ(stop.budget.notes,
            Notes{"7z: member 'second.txt' does not fit in the remaining decompression budget; "
                  "stopping"});
  ArchiveLimits small;
  small.max_member_size = 20;
  Outcome skip = run(load("two-folders.7z"), small);
  EXPECT_EQ(skip.names(), std::vector<std::string>{"second.txt"});
  EXPECT_EQ(skip.budget.notes,
            Notes{"7z: member 'm45.txt' exceeds the per-member size limit; skipped"});
}

// solid-skip.7z holds 16 MiB of zeros ahead of m45.txt in one solid folder. The reader
// reaches m45.txt only by decoding all the zeros, skipped or not, so that work is charged:
// before, a 300 KB archive of 2 GB of zeros held a scan for seconds outside any budget.
TEST(SevenZip, RegressionSkippedSolidMemberWasDecodedOutsideTheBudget) {
  constexpr std::uint64_t MIB = 1 << 20;
  constexpr std::uint64_t BIG = 16 * MIB;
  ArchiveLimits limits;
  limits.max_member_size = MIB;
  const std::string too_big = "7z: member 'big.bin' exceeds the per-member size limit; skipped";
  struct Case {
    const char* what;
    std::uint64_t budget;
    std::vector<std::string> names;
    Notes notes;
    std::uint64_t bytes_left;
  } cases[] = {
      {"skipped bytes charged", 64 * MIB, {"m45.txt"}, {too_big}, 64 * MIB - BIG - 45 - 7},
      {"budget runs out while skipping",
       8 * MIB,
       {},
       {too_big, "7z: total decompression budget exhausted; archive only partially scanned"},
       0},
      {"skipping spends the budget exactly",
       BIG,
       {},
       {too_big,
        "7z: member 'm45.txt' does not fit in the remaining decompression budget; stopping"},
       0},
  };
  const Bytes archive = load("solid-skip.7z");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(archive, limits, ArchiveBudget{{}, c.budget, 10});
    EXPECT_EQ(o.names(), c.names);
    EXPECT_EQ(o.budget.notes, c.notes);
    EXPECT_EQ(o.budget.bytes_left, c.bytes_left);
  }
}

// Every member passed over was read through and charged, though libarchive passes over a
// folder of its own without decoding it while no folder is open: one folder of 16 MiB of
// zeros over an 8 MiB budget ended the walk before the member behind it. Only what the
// library really decodes is charged now: a folder already opened, or a solid one.
TEST(SevenZip, RegressionSkippedMemberOfItsOwnFolderWasDecodedAndCharged) {
  constexpr std::uint64_t MIB = 1 << 20;
  ArchiveLimits limits;
  limits.max_member_size = MIB;
  const std::string too_big = "7z: member 'big.bin' exceeds the per-member size limit; skipped";
  const std::string exhausted =
      "7z: total decompression budget exhausted; archive only partially scanned";
  struct Case {
    const char* file;
    std::vector<std::string> names;
    Notes notes;
    std::uint64_t bytes_left;
  } cases[] = {
      {"nonsolid-skip.7z", {"m45.txt"}, {too_big}, 8 * MIB - 45 - 7},
      // a.txt opened the first folder: from there on the library decodes what it passes.
      {"open-then-skip.7z", {"a.txt"}, {too_big, exhausted}, 0},
      {"solid-skip.7z", {}, {too_big, exhausted}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Outcome o = run(load(c.file), limits, ArchiveBudget{{}, 8 * MIB, 10});
    EXPECT_EQ(o.names(), c.names);
    EXPECT_EQ(o.budget.notes, c.notes);
    EXPECT_EQ(o.budget.bytes_left, c.bytes_left);
  }
  Outcome found = run(load("nonsolid-skip.7z"), limits, ArchiveBudget{{}, 8 * MIB, 10});
  ASSERT_EQ(found.members.size(), 1u);
  EXPECT_EQ(text_of(found.members[0].data), M45_TEXT);
}

TEST(SevenZip, UnreadableArchives) {
  struct Case {
    const char* what;
    Bytes data;
    Notes notes;
  } cases[] = {
      {"not a 7z", Bytes(100, 'x'), {"7z: could not open: not a 7z archive"}},
      {"encrypted header",
       load("encrypted-header.7z"),
       {"7z: could not open: The archive header is encrypted, but currently not supported"}},
      {"encrypted data",
       load("encrypted-data.7z"),
       {"7z: member 'm45.txt' failed to decompress; skipped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(c.data);
    EXPECT_TRUE(o.members.empty());
    EXPECT_EQ(o.budget.notes, c.notes);
  }
}

// A folder whose coder cannot be set up failed the member and then the next header read:
// two notes for one fault. The member's note is the only one now, and the walk ends there.
TEST(SevenZip, RegressionFolderWithAnUnsupportedFilterGaveTwoNotes) {
  Outcome o = run(load("arm64-mix.7z"));
  EXPECT_EQ(o.names(), std::vector<std::string>{"second.txt"});
  EXPECT_EQ(o.budget.notes, Notes{"7z: member 'm45.txt' failed to decompress; skipped"});
}

// The headers of a 7z archive sit at its end: a cut archive cannot be opened at all.
TEST(SevenZip, CutArchiveCannotBeOpened) {
  Bytes cut = load("two-folders.7z");
  cut.resize(cut.size() / 2);
  Outcome o = run(cut);
  EXPECT_TRUE(o.members.empty());
  ASSERT_EQ(o.budget.notes.size(), 1u);
  EXPECT_TRUE(o.budget.notes[0].starts_with("7z: could not open: ")) << o.budget.notes[0];
}

// A reader that hands out a script of chunks and errors, then its end.
class ScriptedReader final : public EntryReader {
 public:
  explicit ScriptedReader(std::vector<std::optional<std::string>> steps)
      : steps_(std::move(steps)) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    ++calls;
    if (next_ == steps_.size()) return std::size_t{0};
    const std::optional<std::string>& step = steps_[next_];
    if (!step) {
      ++next_;
      return Error::other("CRC mismatch");
    }
    const std::size_t n = std::min(out.size(), step->size() - offset_);
    std::copy_n(step->begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
    offset_ += n;
    if (offset_ == step->size()) {
      ++next_;
      offset_ = 0;
    }
    return n;
  }
  int calls = 0;

 private:
  std::vector<std::optional<std::string>> steps_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

TEST(SevenZipVisitor, Rules) {
  ArchiveLimits limits;
  limits.max_member_size = 100;
  struct Case {
    const char* what;
    SevenZipEntry entry;
    std::vector<std::optional<std::string>> script;
    ArchiveBudget budget;
    bool answer;
    bool stopped;
    std::vector<std::string> contents;
    Notes notes;
  } cases[] = {
      {"directory is free", {"d", 0, true, false}, {}, {{}, 10, 1}, true, false, {}, {}},
      {"empty file is free", {"e", 0, false, false}, {}, {{}, 10, 0}, true, false, {}, {}},
      {"member", {"m", 3, false, true}, {"ab", "c"}, {{}, 10, 1}, true, false, {"abc"}, {}},
      {"member limit",
       {"m", 3, false, true},
       {"abc"},
       {{}, 10, 0},
       false,
       true,
       {},
       {"7z: member limit reached; archive only partially scanned"}},
      {"size limit",
       {"big", 101, false, true},
       {std::string(101, 'x')},
       {{}, 1000, 5},
       true,
       false,
       {},
       {"7z: member 'big' exceeds the per-member size limit; skipped"}},
      {"budget",
       {"b", 11, false, true},
       {std::string(11, 'x')},
       {{}, 10, 5},
       false,
       true,
       {},
       {"7z: member 'b' does not fit in the remaining decompression budget; stopping"}},
      {"read error",
       {"r", 3, false, true},
       {"a", std::nullopt},
       {{}, 10, 5},
       true,
       false,
       {},
       {"7z: member 'r' failed to decompress; skipped"}},
      {"short data",
       {"s", 5, false, true},
       {"abc"},
       {{}, 10, 5},
       true,
       false,
       {},
       {"7z: member 's' failed to decompress; skipped"}},
      {"longer than declared",
       {"l", 3, false, true},
       {"abcdef"},
       {{}, 10, 5},
       true,
       false,
       {},
       {"7z: member 'l' failed to decompress; skipped"}},
      // Ten bytes of data and the one of the name.
      {"exactly the budget",
       {"x", 10, false, true},
       {"0123456789"},
       {{}, 11, 5},
       true,
       false,
       {"0123456789"},
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    SevenZipVisit state(limits, c.budget);
    ScriptedReader reader(c.script);
    EXPECT_EQ(visit_7z_entry(state, c.entry, reader), c.answer);
    EXPECT_EQ(state.stopped, c.stopped);
    std::vector<std::string> contents;
    for (const Member& m : state.members) contents.push_back(text_of(m.data));
    EXPECT_EQ(contents, c.contents);
    EXPECT_EQ(c.budget.notes, c.notes);
  }
}

TEST(SevenZipVisitor, RegressionMemberNamesWereNotCharged) {
  ArchiveLimits limits;
  ArchiveBudget budget{{}, 1000, 5};
  SevenZipVisit state(limits, budget);
  const std::string long_name(995, 'n');
  ScriptedReader first({"abc"});
  EXPECT_TRUE(visit_7z_entry(state, {long_name, 3, false, true}, first));
  ScriptedReader second({"z"});
  EXPECT_FALSE(visit_7z_entry(state, {"second", 1, false, true}, second));
  EXPECT_EQ(state.members.size(), 1u);
  EXPECT_EQ(budget.bytes_left, 2u);
  EXPECT_EQ(budget.notes,
            Notes{"7z: member 'second' does not fit in the remaining decompression budget; "
                  "stopping"});
}

TEST(SevenZipVisitor, StoppedAnswersStopAtOnceWithoutReading) {
  ArchiveLimits limits;
  ArchiveBudget budget{{}, 100, 5};
  SevenZipVisit state(limits, budget);
  state.stopped = true;
  ScriptedReader reader({"abc"});
  EXPECT_FALSE(visit_7z_entry(state, {"m", 3, false, true}, reader));
  EXPECT_EQ(reader.calls, 0);
  EXPECT_TRUE(budget.notes.empty());
  EXPECT_EQ(budget.members_left, 5u);
}

TEST(SevenZipVisitor, OversizedMemberIsDiscardedOnlyUpToTheLimit) {
  ArchiveLimits limits;
  limits.max_member_size = 20000;
  ArchiveBudget budget{{}, 1u << 30, 5};
  SevenZipVisit state(limits, budget);
  ScriptedReader reader({std::string(100000, 'z')});
  EXPECT_TRUE(visit_7z_entry(state, {"huge", 100000, false, true}, reader));
  // 8 KiB steps: three reads reach 20000 bytes.
  EXPECT_EQ(reader.calls, 3);
  EXPECT_EQ(budget.bytes_left, 1u << 30);
}

TEST(SevenZipVisitor, MemberLargerThanOneOutputStepIsReadWhole) {
  ArchiveLimits limits;
  ArchiveBudget budget{{}, 1u << 30, 5};
  SevenZipVisit state(limits, budget);
  // Three chunks of different fill, so a chunk that lands in the wrong place shows.
  const std::string data =
      std::string((1 << 20) + 3, 'a') + std::string(1 << 20, 'b') + std::string(5, 'c');
  ScriptedReader reader({data.substr(0, (1 << 20) + 3), data.substr((1 << 20) + 3, 1 << 20),
                         data.substr((2 << 20) + 3)});
  EXPECT_TRUE(visit_7z_entry(state, {"big", data.size(), false, true}, reader));
  ASSERT_EQ(state.members.size(), 1u);
  EXPECT_TRUE(text_of(state.members[0].data) == data);
  EXPECT_TRUE(budget.notes.empty());
  EXPECT_EQ(budget.bytes_left, (1u << 30) - data.size() - 3);
}

TEST(SevenZip, RegressionForgedHeaderSizeMadeTheReaderAllocateTerabytes) {
  // Found by fuzzing: the start header declares a next header far beyond the data.
  const std::optional<Bytes> data = from_hex(
      "377abcaf271c0004e72afc352d000000000000004a000000000000033f4ac4aa0057dc6e72bf1659"
      "d470aa6092f7d7c86d5abd4e29c74475c47f835c574366b67e1cf09b734be1dd28a9d73e00010406"
      "0001092d00070b01000123f6fbfefa06000001000c2d00080a01a6657bc300000501190600000000"
      "00001111006d00140035002e007400780074000000150601002080a4810000");
  ASSERT_TRUE(data.has_value());
  Outcome o = run(*data);
  EXPECT_TRUE(o.members.empty());
  EXPECT_EQ(o.budget.notes, Notes{"7z: could not open: the archive header lies outside the data"});
}

}  // namespace
}  // namespace kavex::archive
