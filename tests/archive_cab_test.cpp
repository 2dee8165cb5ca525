// CAB through libmspack from memory: real MSZIP output of gcab, and cabinets built here
// (stored and LZX folders, duplicate names, damaged offsets) for what the tool cannot make.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/archive.hpp"
#include "kavex/filetype.hpp"

#include "support/archive_test_support.hpp"

namespace kavex::archive {
namespace {

using namespace test_support;

struct CabFile {
  std::string name;
  std::uint32_t length;  // declared size
  std::uint32_t offset;  // offset inside the folder's decoded data
  std::uint16_t folder;
};
struct CabFolder {
  std::uint16_t comp_type;
  std::vector<std::pair<Bytes, std::uint16_t>> blocks;  // (stored bytes, decoded size)
};

// A single cabinet: header, folders, files, then every folder's data blocks.
Bytes build_cab(const std::vector<CabFolder>& folders, const std::vector<CabFile>& files) {
  const std::uint32_t header = 36;
  std::uint32_t files_at = header + 8 * static_cast<std::uint32_t>(folders.size());
  std::uint32_t data_at = files_at;
  for (const CabFile& f : files) data_at += 16 + static_cast<std::uint32_t>(f.name.size()) + 1;
  Bytes out;
  out.insert(out.end(), {'M', 'S', 'C', 'F'});
  put_u32(out, 0);
  put_u32(out, 0);  // total size, patched below
  put_u32(out, 0);
  put_u32(out, files_at);
  put_u32(out, 0);
  out.push_back(3);
  out.push_back(1);
  put_u16(out, static_cast<std::uint16_t>(folders.size()));
  put_u16(out, static_cast<std::uint16_t>(files.size()));
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, 0);
  std::uint32_t at = data_at;
  for (const CabFolder& fol : folders) {
    put_u32(out, at);
    put_u16(out, static_cast<std::uint16_t>(fol.blocks.size()));
    put_u16(out, fol.comp_type);
    for (const auto& [bytes, decoded] : fol.blocks)
      at += 8 + static_cast<std::uint32_t>(bytes.size());
  }
  for (const CabFile& f : files) {
    put_u32(out, f.length);
    put_u32(out, f.offset);
    put_u16(out, f.folder);
    put_u16(out, 0x5821);
    put_u16(out, 0);
    put_u16(out, 0x20);
    put_bytes(out, as_bytes(f.name));
    out.push_back(0);
  }
  for (const CabFolder& fol : folders) {
    for (const auto& [bytes, decoded] : fol.blocks) {
      put_u32(out, 0);  // no checksum
      put_u16(out, static_cast<std::uint16_t>(bytes.size()));
      put_u16(out, decoded);
      put_bytes(out, bytes);
    }
  }
  const auto total = static_cast<std::uint32_t>(out.size());
  out[8] = static_cast<std::uint8_t>(total);
  out[9] = static_cast<std::uint8_t>(total >> 8);
  out[10] = static_cast<std::uint8_t>(total >> 16);
  return out;
}

// A stored folder holding `contents` back to back, and the file entries for them.
void stored_folder(std::vector<CabFolder>& folders, std::vector<CabFile>& files,
                   const std::vector<std::pair<std::string, std::string>>& contents) {
  const auto index = static_cast<std::uint16_t>(folders.size());
  std::string all;
  for (const auto& [name, content] : contents) {
    files.push_back({name, static_cast<std::uint32_t>(content.size()),
                     static_cast<std::uint32_t>(all.size()), index});
    all += content;
  }
  CabFolder fol{0, {}};
  for (std::size_t p = 0; p < all.size() || fol.blocks.empty(); p += 32768) {
    std::string piece = all.substr(p, 32768);
    fol.blocks.push_back(
        {Bytes(piece.begin(), piece.end()), static_cast<std::uint16_t>(piece.size())});
    if (all.empty()) break;
  }
  folders.push_back(fol);
}

// One LZX frame holding an uncompressed block: the bit header (no E8 translation, block
// type 3, 24-bit length) in 16-bit little-endian words, R0-R2, the bytes, a pad byte when
// the length is odd.
Bytes lzx_uncompressed_block(std::string_view content) {
  const auto n = static_cast<std::uint32_t>(content.size());
  // Bits: 0 | 011 | 16 bits of n >> 8 | 8 bits of n & 0xFF | 4 filler bits.
  const std::uint32_t bits = (0u << 31) | (3u << 28) | ((n >> 8) << 12) | ((n & 0xFF) << 4);
  Bytes out;
  put_u16(out, static_cast<std::uint16_t>(bits >> 16));
  put_u16(out, static_cast<std::uint16_t>(bits & 0xFFFF));
  for (int i = 0; i < 3; ++i) put_u32(out, 1);
  put_bytes(out, as_bytes(content));
  if (n & 1) out.push_back(0);
  return out;
}

Outcome run(ByteView data, const ArchiveLimits& limits = {},
            std::optional<ArchiveBudget> budget = {}) {
  return extract(data, FileType::Cab, limits, std::move(budget));
}

TEST(Cab, MszipCabinetFromGcab) {
  Outcome o = run(load("mszip.cab"));
  EXPECT_EQ(o.names(), std::vector<std::string>{"m45.txt"});
  EXPECT_EQ(text_of(o.members[0].data), M45_TEXT);
  EXPECT_TRUE(o.budget.notes.empty());
  EXPECT_EQ(o.budget.bytes_left, DEFAULT_TOTAL_BUDGET - 45 - 7);
  EXPECT_EQ(o.budget.members_left, DEFAULT_MAX_MEMBERS - 1);
}

TEST(Cab, LzxFolder) {
  const std::vector<CabFolder> folders{
      {static_cast<std::uint16_t>(3 | (15 << 8)), {{lzx_uncompressed_block(M45_TEXT), 45}}}};
  Outcome o = run(build_cab(folders, {{"lzx.txt", 45, 0, 0}}));
  EXPECT_EQ(o.names(), std::vector<std::string>{"lzx.txt"});
  ASSERT_EQ(o.members.size(), 1u);
  EXPECT_EQ(text_of(o.members[0].data), M45_TEXT);
  EXPECT_TRUE(o.budget.notes.empty());
}

TEST(Cab, EntriesComeFolderByFolder) {
  std::vector<CabFolder> folders;
  std::vector<CabFile> files;
  stored_folder(folders, files, {{"f0a", "zero a"}});
  stored_folder(folders, files, {{"f1a", "one a"}, {"f1b", "one b"}});
  // File entries listed in a different order than their folders.
  std::vector<CabFile> mixed{files[1], files[0], files[2]};
  Outcome o = run(build_cab(folders, mixed));
  EXPECT_EQ(o.names(), (std::vector<std::string>{"f0a", "f1a", "f1b"}));
  EXPECT_EQ(text_of(o.members[2].data), "one b");
}

// Members were asked for by name, so the second file of one name gave the first one's
// content: a clean x.com followed by an infected x.com passed. Each entry is read through
// its own file handle now. No tool here writes two files of one name, so it is built.
TEST(Cab, RegressionSecondFileOfOneNameGaveTheFirstOnesContent) {
  std::vector<CabFolder> folders;
  std::vector<CabFile> files;
  stored_folder(folders, files, {{"x.com", "clean program\r\n"}, {"x.com", M45_TEXT}});
  Outcome o = run(build_cab(folders, files));
  EXPECT_EQ(o.names(), (std::vector<std::string>{"x.com", "x.com"}));
  ASSERT_EQ(o.members.size(), 2u);
  EXPECT_EQ(text_of(o.members[0].data), "clean program\r\n");
  EXPECT_EQ(text_of(o.members[1].data), M45_TEXT);
  EXPECT_TRUE(o.budget.notes.empty());
  EXPECT_EQ(o.budget.bytes_left, DEFAULT_TOTAL_BUDGET - 15 - 45 - 2 * 5);
}

// The decoding-work allowance was spent on libmspack reading the headers at the open, so a
// valid cabinet of 44,000 one-byte folders could not be opened ("read error") and the
// member in its first folder was never scanned. Only the decoding of members counts now.
// With a small budget the allowance is its floor of 65,536 reads, which 25,000 folders
// and their files already took at the open.
TEST(Cab, RegressionHeaderReadingSpentTheDecodingWorkAllowance) {
  std::vector<CabFolder> folders;
  std::vector<CabFile> files;
  stored_folder(folders, files, {{"m45.txt", M45_TEXT}});
  for (int i = 1; i < 25000; ++i) stored_folder(folders, files, {{"f", "1"}});
  ArchiveLimits limits;
  limits.total_budget = 1 << 20;
  Outcome o = run(build_cab(folders, files), limits, ArchiveBudget{{}, 1 << 20, 3});
  EXPECT_EQ(o.names(), (std::vector<std::string>{"m45.txt", "f", "f"}));
  ASSERT_FALSE(o.members.empty());
  EXPECT_EQ(text_of(o.members[0].data), M45_TEXT);
  EXPECT_EQ(o.budget.notes, Notes{"cab: member limit reached; archive only partially scanned"});
}

// Members that all sit at the end of one long folder make libmspack decode the folder from
// its start for each of them; that work ends the walk with its own note.
TEST(Cab, DecodingWorkLimitEndsTheWalkWithItsNote) {
  CabFolder fol{0, {}};
  constexpr std::uint16_t BLOCKS = 4000;
  for (std::uint16_t i = 0; i < BLOCKS; ++i) fol.blocks.push_back({Bytes{'z'}, 1});
  std::vector<CabFile> files(40, CabFile{"last", 1, BLOCKS - 1, 0});
  Outcome o = run(build_cab({fol}, files));
  ASSERT_FALSE(o.members.empty());
  EXPECT_LT(o.members.size(), files.size());
  EXPECT_EQ(o.budget.notes,
            Notes{"cab: decoding work limit reached; archive only partially scanned"});
}

TEST(Cab, RegressionMemberNamesWereNotCharged) {
  const std::string long_name(200, 'n');
  std::vector<CabFolder> folders;
  std::vector<CabFile> files;
  stored_folder(folders, files, {{long_name, "1"}, {"second", "2"}});
  Outcome o = run(build_cab(folders, files), {}, ArchiveBudget{{}, 207, 10});
  EXPECT_EQ(o.names(), std::vector<std::string>{long_name});
  EXPECT_EQ(o.budget.notes,
            Notes{"cab: member 'second' does not fit in the remaining decompression budget; "
                  "stopping"});
  EXPECT_EQ(o.budget.bytes_left, 6u);
}

TEST(Cab, LimitsAndFailures) {
  std::vector<CabFolder> folders;
  std::vector<CabFile> files;
  stored_folder(folders, files, {{"big", std::string(100, 'B')}, {"small", "s"}, {"tail", "tt"}});
  const Bytes cab = build_cab(folders, files);

  // An entry that points past what its folder's blocks can hold cannot be set up.
  std::vector<CabFile> beyond = files;
  beyond[1].offset = 40000;
  // One that points past the folder's real data fails while decoding; libmspack then
  // goes on from its spent state for the later member of that folder, which fails too.
  std::vector<CabFile> past_data = files;
  past_data[1].offset = 5000;
  // A folder of an unknown compression type.
  std::vector<CabFolder> odd = folders;
  odd[0].comp_type = 7;
  // A stored block whose bytes do not match its declared decoded size.
  std::vector<CabFolder> short_block = folders;
  short_block[0].blocks[0].second = 200;

  struct Case {
    const char* what;
    Bytes data;
    ArchiveLimits limits;
    ArchiveBudget budget;
    std::vector<std::string> names;
    Notes notes;
  } cases[] = {
      {"not a cabinet",
       Bytes(64, 'x'),
       {},
       {{}, 1000, 10},
       {},
       {"cab: could not open: bad signature"}},
      {"size limit",
       cab,
       {10, 1000, 50, 10, 4},
       {{}, 1000, 10},
       {"small", "tail"},
       {"cab: member 'big' exceeds the per-member size limit; skipped"}},
      {"member limit",
       cab,
       {},
       {{}, 1000, 2},
       {"big", "small"},
       {"cab: member limit reached; archive only partially scanned"}},
      // 'big' costs 100 + 3, 'small' 1 + 5, 'tail' 2 + 4.
      {"budget",
       cab,
       {},
       {{}, 114, 10},
       {"big", "small"},
       {"cab: member 'tail' does not fit in the remaining decompression budget; stopping"}},
      {"entry beyond its folder",
       build_cab(folders, beyond),
       {},
       {{}, 1000, 10},
       {"big", "tail"},
       {"cab: member 'small' unreadable: decompression error; skipped"}},
      {"entry past the folder's data",
       build_cab(folders, past_data),
       {},
       {{}, 1000, 10},
       {"big"},
       {"cab: member 'small' failed to decompress; skipped",
        "cab: member 'tail' failed to decompress; skipped"}},
      {"unknown compression",
       build_cab(odd, files),
       {},
       {{}, 1000, 10},
       {},
       {"cab: member 'big' unreadable: bad data format; skipped",
        "cab: member 'small' unreadable: bad data format; skipped",
        "cab: member 'tail' unreadable: bad data format; skipped"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(c.data, c.limits, c.budget);
    EXPECT_EQ(o.names(), c.names);
    EXPECT_EQ(o.budget.notes, c.notes);
  }
}

TEST(Cab, TruncatedDataFailsToDecompress) {
  std::vector<CabFolder> folders;
  std::vector<CabFile> files;
  stored_folder(folders, files, {{"a", std::string(40000, 'a')}});
  Bytes cab = build_cab(folders, files);
  cab.resize(cab.size() - 5000);  // the second block is cut off
  Outcome o = run(cab);
  EXPECT_TRUE(o.members.empty());
  EXPECT_EQ(o.budget.notes, Notes{"cab: member 'a' failed to decompress; skipped"});
}

TEST(Cab, RegressionNullFileHandedToTheReadCallback) {
  // A damaged cabinet found by fuzzing: libmspack passed a null file to the read callback.
  const std::optional<Bytes> cab = from_hex(
      "4d534346000000007d00009e01000000000000000000000003000900020000000000000025000000"
      "002d000000070000006d34352e74787458354f2d6b617665782d4b01020000010001002d0020add0"
      "4d2c00000069722f504b01021e030a0002006c5875300f0e090000000b0000001100000000000000"
      "01000000657bc32d0000002d000000070000006d34352e74787458354f2d6ba4817400a481740001"
      "0000");
  ASSERT_TRUE(cab.has_value());
  Outcome o = run(*cab);
  EXPECT_FALSE(o.budget.notes.empty());
  for (const std::string& note : o.budget.notes) EXPECT_TRUE(note.starts_with("cab: ")) << note;
}

}  // namespace
}  // namespace kavex::archive
