// RAR through libarchive from memory. No tool here writes RAR, so RAR5 archives with stored
// members are built byte by byte: directories, files, a member continuing into the next
// volume, and damaged headers.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "kavex/archive.hpp"
#include "kavex/filetype.hpp"

#include "support/archive_test_support.hpp"

namespace kavex::archive {
namespace {

using namespace test_support;

void put_vint(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

// One block: CRC-32 of the size field and the header, the size, the header.
void put_block(Bytes& out, const Bytes& header) {
  Bytes sized;
  put_vint(sized, header.size());
  put_bytes(sized, header);
  put_u32(out, static_cast<std::uint32_t>(crc32(0, sized.data(), static_cast<uInt>(sized.size()))));
  put_bytes(out, sized);
}

struct RarEntry {
  std::string name;
  std::string data;  // the bytes stored in this volume
  bool directory = false;
  std::optional<std::uint64_t> unpacked;  // declared size; default the data's length
  bool continues = false;                 // the data goes on in the next volume
  // Written by a Unix host with these mode bits instead of by Windows with its attributes.
  std::optional<std::uint64_t> unix_mode = std::nullopt;
  std::uint64_t compression = 0;  // the compression information field; 0 is stored
};

RarEntry file(std::string name, std::string data) {
  return RarEntry{std::move(name), std::move(data), false, std::nullopt, false};
}
RarEntry dir(std::string name) { return RarEntry{std::move(name), "", true, std::nullopt, false}; }

Bytes build_rar5(const std::vector<RarEntry>& entries, bool volume = false, bool solid = false) {
  Bytes out{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
  Bytes main;
  put_vint(main, 1);                                           // main archive header
  put_vint(main, 0);                                           // no extra area, no data
  put_vint(main, (volume ? 0x1u : 0u) | (solid ? 0x4u : 0u));  // archive flags: volume, solid
  put_block(out, main);
  for (const RarEntry& e : entries) {
    Bytes h;
    put_vint(h, 2);  // file header
    // Directories carry a data area of size 0, as RAR itself writes them.
    put_vint(h, 0x0002u | (e.continues ? 0x0010u : 0u));
    put_vint(h, e.data.size());
    const bool with_crc = !e.directory && !e.continues;
    put_vint(h, (e.directory ? 0x0001u : 0u) | (with_crc ? 0x0004u : 0u));
    put_vint(h, e.unpacked.value_or(e.data.size()));
    put_vint(h, e.unix_mode.value_or(e.directory ? 0x10 : 0x20));  // attributes
    if (with_crc) {
      put_u32(h, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                  static_cast<uInt>(e.data.size()))));
    }
    put_vint(h, e.compression);        // compression information
    put_vint(h, e.unix_mode ? 1 : 0);  // host: Unix or Windows
    put_vint(h, e.name.size());
    put_bytes(h, as_bytes(e.name));
    put_block(out, h);
    put_bytes(out, as_bytes(e.data));
  }
  Bytes end;
  put_vint(end, 5);
  put_vint(end, 0);
  put_vint(end, volume ? 1 : 0);  // not the last volume
  put_block(out, end);
  return out;
}

Outcome run(ByteView data, std::uint64_t max_member = DEFAULT_MAX_MEMBER_SIZE,
            ArchiveBudget budget = {{}, DEFAULT_TOTAL_BUDGET, DEFAULT_MAX_MEMBERS}) {
  ArchiveLimits limits;
  limits.max_member_size = max_member;
  return extract(data, FileType::Rar, limits, std::move(budget));
}

TEST(Rar, DirectoryAndStoredFile) {
  Outcome o = run(build_rar5({dir("docs"), file("docs/m45.txt", M45_TEXT)}));
  EXPECT_EQ(o.names(), std::vector<std::string>{"docs/m45.txt"});
  EXPECT_EQ(o.budget.notes, Notes{});
  ASSERT_EQ(o.members.size(), 1u);
  EXPECT_EQ(text_of(o.members[0].data), M45_TEXT);
  EXPECT_TRUE(o.budget.notes.empty());
  EXPECT_EQ(o.budget.members_left, DEFAULT_MAX_MEMBERS - 1);
  EXPECT_EQ(o.budget.bytes_left, DEFAULT_TOTAL_BUDGET - 45 - 12);
}

TEST(Rar, LimitsAndTheirNotes) {
  const Bytes three =
      build_rar5({file("big", std::string(300, 'B')), file("a", "aa"), file("b", "bbb")});
  const std::string too_big =
      "rar: member 'big' is too large or over the decompression budget; skipped";
  struct Case {
    const char* what;
    std::uint64_t max_member;
    ArchiveBudget budget;
    std::vector<std::string> names;
    Notes notes;
  } cases[] = {
      {"over the budget, later ones still extracted", 1000, {{}, 200, 10}, {"a", "b"}, {too_big}},
      {"over the member size", 100, {{}, 1000, 10}, {"a", "b"}, {too_big}},
      {"member limit",
       1000,
       {{}, 1000, 2},
       {"big", "a"},
       {"rar: member limit reached; archive only partially scanned"}},
      // Data and names: 'big' 300 + 3, 'a' 2 + 1.
      {"budget spent exactly",
       1000,
       {{}, 306, 10},
       {"big", "a"},
       {"rar: member 'b' is too large or over the decompression budget; skipped"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(three, c.max_member, c.budget);
    EXPECT_EQ(o.names(), c.names);
    EXPECT_EQ(o.budget.notes, c.notes);
  }
}

TEST(Rar, RegressionMemberNamesWereNotCharged) {
  const std::string long_name(2000, 'n');
  Outcome o = run(build_rar5({file(long_name, "1"), file("second", "2"), file("3", "3")}),
                  DEFAULT_MAX_MEMBER_SIZE, ArchiveBudget{{}, 2003, 10});
  // "second" needs 1 + 6 of the 2 bytes left; "3" still fits.
  EXPECT_EQ(o.names(), (std::vector<std::string>{long_name, "3"}));
  EXPECT_EQ(o.budget.notes,
            Notes{"rar: member 'second' is too large or over the decompression budget; skipped"});
  EXPECT_EQ(o.budget.bytes_left, 0u);
}

// In a solid archive the library decodes a skipped member to reach the next one, so that
// work is charged; without the solid flag skipping stays free.
TEST(Rar, RegressionSkippedSolidMemberWasDecodedOutsideTheBudget) {
  const std::vector<RarEntry> entries{file("big", std::string(300, 'B')), file("a", "aa"),
                                      file("b", "bbb")};
  const std::string too_big =
      "rar: member 'big' is too large or over the decompression budget; skipped";
  struct Case {
    const char* what;
    bool solid;
    std::uint64_t max_member;
    ArchiveBudget budget;
    std::vector<std::string> names;
    Notes notes;
    std::uint64_t bytes_left;
  } cases[] = {
      {"solid: skipped member charged",
       true,
       100,
       {{}, 1000, 10},
       {"a", "b"},
       {too_big},
       1000 - 300 - 2 - 3 - 2},
      // Nothing is left to decode 'a' with, so the walk ends there.
      {"solid: skipping spends the budget exactly",
       true,
       100,
       {{}, 300, 10},
       {},
       {too_big, "rar: member 'a' is too large or over the decompression budget; skipped",
        "rar: total decompression budget exhausted; archive only partially scanned"},
       0},
      {"solid: budget runs out while skipping",
       true,
       1000,
       {{}, 200, 10},
       {},
       {too_big, "rar: total decompression budget exhausted; archive only partially scanned"},
       0},
      {"not solid: skipping is free",
       false,
       100,
       {{}, 1000, 10},
       {"a", "b"},
       {too_big},
       1000 - 2 - 3 - 2},
      {"not solid: over the budget, later ones still extracted",
       false,
       1000,
       {{}, 200, 10},
       {"a", "b"},
       {too_big},
       200 - 2 - 3 - 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(build_rar5(entries, false, c.solid), c.max_member, c.budget);
    EXPECT_EQ(o.names(), c.names);
    EXPECT_EQ(o.budget.notes, c.notes);
    EXPECT_EQ(o.budget.bytes_left, c.bytes_left);
  }
}

TEST(Rar, MemberContinuingIntoTheNextVolumeFailsAndEndsTheWalk) {
  RarEntry split{"split.bin", std::string(40, 's'), false, 100, true};
  Outcome o = run(build_rar5({file("first", "one"), split}, true));
  EXPECT_EQ(o.names(), std::vector<std::string>{"first"});
  EXPECT_EQ(o.budget.notes, Notes{"rar: member 'split.bin' failed to extract: data is "
                                  "incomplete (40 of 100 declared bytes)"});
}

TEST(Rar, DeclaredSizeDifferentFromTheDataIsIncomplete) {
  RarEntry lying{"short", "abc", false, 10, false};
  Outcome o = run(build_rar5({lying, file("after", "x")}));
  // The library reached the entry's end, so the walk goes on with the next one.
  EXPECT_EQ(o.names(), std::vector<std::string>{"after"});
  EXPECT_EQ(o.budget.notes, Notes{"rar: member 'short' failed to extract: data is incomplete "
                                  "(3 of 10 declared bytes)"});
}

TEST(Rar, UnreadableArchives) {
  Bytes bad_crc = build_rar5({file("a", "aa"), file("b", "bb")});
  // Corrupt the second file header's name: its CRC no longer matches.
  const std::size_t at = bad_crc.size() - 8 - 1 - 2;
  bad_crc[at - 1] ^= 0x01;
  struct Case {
    const char* what;
    Bytes data;
    std::vector<std::string> names;
    std::string note;
  } cases[] = {
      {"not a RAR", Bytes(100, 'x'), {}, "rar: could not open: Unrecognized archive format"},
      {"header CRC mismatch", bad_crc, {"a"}, "rar: header error: Header CRC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(c.data);
    EXPECT_EQ(o.names(), c.names);
    EXPECT_EQ(o.budget.notes, Notes{c.note});
  }
}

// libarchive typed an entry by its attributes only: one flagged as a directory but written
// with a Unix file mode was offered as a file, refused as "marked as a directory", and that
// refusal ended the walk, so the members behind it were never scanned. One flagged as a file
// with the directory attribute was passed over unseen. The entry's own flag decides now, and
// a member that fails ends only itself while the library can read on.
TEST(Rar, RegressionDirectoryFlagWithAFileModeEndedTheWalk) {
  RarEntry flagged_dir = dir("odd");
  flagged_dir.unix_mode = 0100644;
  RarEntry file_with_dir_attribute = file("hidden.com", "payload");
  file_with_dir_attribute.unix_mode = 040755;
  // Method 1 (fastest) over bytes that are no compressed stream.
  RarEntry garbled = file("bad", std::string(64, '\xFF'));
  garbled.compression = 1u << 7;
  struct Case {
    const char* what;
    Bytes data;
    std::vector<std::string> names;
    Notes notes;
    std::uint64_t members_left;
  } cases[] = {
      {"directory flag, file mode",
       build_rar5({flagged_dir, file("eicar.zip", M45_TEXT)}),
       {"eicar.zip"},
       {},
       9},
      {"file flag, directory mode",
       build_rar5({file_with_dir_attribute, file("b", "b")}),
       {"hidden.com", "b"},
       {},
       8},
      // A broken stream leaves the library unable to read on: only then does the walk end.
      {"undecodable member",
       build_rar5({garbled, file("after", M45_TEXT)}),
       {},
       {"rar: member 'bad' failed to extract: Unsupported block header size (was 7, max is 2)"},
       10},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(c.data, DEFAULT_MAX_MEMBER_SIZE, ArchiveBudget{{}, 1000, 10});
    EXPECT_EQ(o.names(), c.names);
    EXPECT_EQ(o.budget.notes, c.notes);
    EXPECT_EQ(o.budget.members_left, c.members_left);
  }
}

}  // namespace
}  // namespace kavex::archive
