/*
 * Checks the PE parser and its address helpers, mostly against images assembled byte by byte.
 * Image::build() turns a description into a buffer, with_imports() adds import tables to it, tests
 * then overwrite single fields, and parse() results are compared with values worked out from the
 * layout. The helper tests run the linear rva_to_offset() and the prebuilt RvaMap on the same
 * inputs, because the two must agree. The last tests read fixture executables from disk and also
 * pass the parsed result to heur::analyze() to compare the findings. Pokes work on an already
 * built buffer, so build() or with_imports() has to come first.
 */
#include "kavex/pe.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/filetype.hpp"

#include "entropy.hpp"
#include "heur.hpp"
#include "support/test_support.hpp"

namespace kavex::pe {
namespace {

using Strings = std::vector<std::string>;

constexpr std::uint32_t CODE_RX = 0x60000020;  // code, execute, read
constexpr std::uint32_t DATA_RW = 0xC0000040;  // initialised data, read, write
constexpr std::uint64_t E_LFANEW = 64;

// A PE image laid out by hand: DOS header, signature, file header, optional header with
// 16 directories, the section table, then whatever the test writes at raw offsets.
struct Image {
  // Selects the 64-bit layout. It moves the directories from 96 to 112 bytes into the optional
  // header, so every offset behind them shifts by 16: the section table starts at 312 for PE32 and
  // at 328 for PE32+.
  bool plus = false;
  std::uint16_t characteristics = 0x0102;
  std::uint32_t entry_rva = 0;
  // Lets the header announce a count that differs from the number of section headers written.
  // build() still writes one header per element of `sections`.
  std::optional<std::uint16_t> declared_sections;  // defaults to sections.size()
  // Only the count stored in the header. Room for 16 directories is reserved whatever this says,
  // so a lower value hides entries without moving the section table.
  std::uint32_t directory_count = 16;
  std::vector<PeSection> sections;
  // Length of the finished file. Writes beyond it are dropped, so a small value gives a truncated
  // image. It must be at least 2, because build() stores the two magic bytes without a bounds
  // check.
  std::uint64_t size = 0x1000;

  std::uint64_t optional_header() const { return E_LFANEW + 24; }
  std::uint64_t directories() const { return optional_header() + (plus ? 112 : 96); }
  std::uint64_t section_table() const { return directories() + 16 * 8; }

  // The buffer starts zeroed, so whatever is not written here reads as 0. That includes the file
  // alignment and the header size, which a test has to poke itself when it needs them.
  Bytes build() const {
    Bytes b(size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    poke32(b, 60, E_LFANEW);
    poke32(b, E_LFANEW, 0x00004550);
    poke16(b, E_LFANEW + 4, plus ? 0x8664 : 0x14C);
    poke16(b, E_LFANEW + 6,
           declared_sections.value_or(static_cast<std::uint16_t>(sections.size())));
    poke32(b, E_LFANEW + 8, 0x5F5E0FF);
    // The optional header's size is what leads a reader to the section table. It comes to 96 + 128
    // = 224 bytes for PE32 and 112 + 128 = 240 for PE32+.
    poke16(b, E_LFANEW + 20, static_cast<std::uint16_t>(section_table() - optional_header()));
    poke16(b, E_LFANEW + 22, characteristics);
    poke16(b, optional_header(), plus ? 0x20B : 0x10B);
    poke32(b, optional_header() + 16, entry_rva);
    // The directory count is the last field before the directory array in both layouts, hence the
    // address relative to directories().
    poke32(b, directories() - 4, directory_count);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const std::uint64_t x = section_table() + 40 * i;
      const PeSection& s = sections[i];
      // The name field is 8 bytes wide. Longer names are cut so they can't run into the virtual
      // size, and shorter ones keep the zero padding of the buffer.
      for (std::size_t k = 0; k < s.name.size() && k < 8; ++k) poke8(b, x + k, s.name[k]);
      poke32(b, x + 8, s.virtual_size);
      poke32(b, x + 12, s.virtual_address);
      poke32(b, x + 16, s.raw_size);
      poke32(b, x + 20, s.raw_offset);
      poke32(b, x + 36, s.characteristics);
    }
    return b;
  }

  // Patches one 8-byte directory entry, address first and then length. The entry is written even
  // if directory_count excludes its index, which lets a test check that the parser honours the
  // count.
  void set_directory(Bytes& b, std::uint32_t index, std::uint32_t rva, std::uint32_t len) const {
    poke32(b, directories() + 8 * index, rva);
    poke32(b, directories() + 8 * index + 4, len);
  }

  // Writes only inside the buffer, so a test can cut an image short and still poke it.
  static void poke8(Bytes& b, std::uint64_t off, char v) {
    if (off < b.size()) b[off] = static_cast<std::uint8_t>(v);
  }
  static void poke16(Bytes& b, std::uint64_t off, std::uint64_t v) {
    // Stores the low byte first, as PE fields are little-endian, whatever the byte order of the
    // host. The wider variants work the same way, and each byte is bounds-checked on its own, so a
    // value that straddles the end is written in part.
    for (int k = 0; k < 2; ++k) poke8(b, off + k, static_cast<char>(v >> (8 * k)));
  }
  static void poke32(Bytes& b, std::uint64_t off, std::uint64_t v) {
    for (int k = 0; k < 4; ++k) poke8(b, off + k, static_cast<char>(v >> (8 * k)));
  }
  static void poke64(Bytes& b, std::uint64_t off, std::uint64_t v) {
    for (int k = 0; k < 8; ++k) poke8(b, off + k, static_cast<char>(v >> (8 * k)));
  }
  static void poke_str(Bytes& b, std::uint64_t off, const std::string& s) {
    for (std::size_t k = 0; k < s.size(); ++k) poke8(b, off + k, s[k]);
    poke8(b, off + s.size(), '\0');
  }
};

// Argument order is address before size, both for the virtual and for the raw pair. The section
// header stores each pair the other way round, so take care when copying numbers from a dump.
PeSection section(std::string name, std::uint32_t va, std::uint32_t vsize, std::uint32_t raw_off,
                  std::uint32_t raw_size, std::uint32_t characteristics = CODE_RX) {
  PeSection s;
  s.name = std::move(name);
  s.virtual_address = va;
  s.virtual_size = vsize;
  s.raw_offset = raw_off;
  s.raw_size = raw_size;
  s.characteristics = characteristics;
  return s;
}

// An image with .text (file 0x400..0x800 at rva 0x1000) and .idata (file 0x800..0xC00 at
// rva 0x2000) whose import tables the tests write.
Image two_section_image(bool plus = false) {
  Image img;
  img.plus = plus;
  img.sections = {section(".text", 0x1000, 0x400, 0x400, 0x400),
                  section(".idata", 0x2000, 0x400, 0x800, 0x400, DATA_RW)};
  img.size = 0xC00;
  img.entry_rva = 0x1000;
  return img;
}
// Comes to 0x1800. Adding it to a file offset inside .idata gives the RVA to store in a table:
// offset 0x836 becomes 0x2036.
constexpr std::uint32_t IDATA_DELTA = 0x2000 - 0x800;  // rva - file offset in .idata

// Writes an import table in .idata: one descriptor per DLL, each with its functions
// (a name, or "#N" for an ordinal import). Returns the image bytes.
struct Dll {
  std::string name;
  Strings functions;
  // When set, only the thunk address at offset 16 of the descriptor is filled in, so the parser
  // has to fall back to it to find the functions.
  bool use_first_thunk = false;  // leave OriginalFirstThunk 0
};
// Expects the layout of two_section_image(), with .idata at file offset 0x800. The tables must fit
// in its 0x400 bytes, since Image drops writes past the end of the file without notice.
Bytes with_imports(const Image& img, const std::vector<Dll>& dlls) {
  Bytes b = img.build();
  const std::uint64_t thunk_len = img.plus ? 8 : 4;
  std::uint64_t desc = 0x800;
  // `heap` is the next free file offset. It starts behind the descriptors plus one extra that
  // stays zero and ends the list. For one DLL "a.dll" importing "Func" in PE32, the name goes to
  // 0x828, the thunks to 0x82E and the name record to 0x836.
  std::uint64_t heap = 0x800 + 20 * (dlls.size() + 1);
  for (const Dll& dll : dlls) {
    const std::uint64_t name_at = heap;
    Image::poke_str(b, name_at, dll.name);
    heap += dll.name.size() + 1;
    const std::uint64_t thunks_at = heap;
    // Reserves one thunk more than there are functions. It stays zero and terminates the array.
    heap += thunk_len * (dll.functions.size() + 1);
    for (std::size_t i = 0; i < dll.functions.size(); ++i) {
      const std::string& f = dll.functions[i];
      std::uint64_t entry;
      if (f[0] == '#') {
        // An ordinal import is marked by the top bit of the thunk, bit 63 or bit 31 depending on
        // the thunk width, with the number in the low bits.
        entry = (img.plus ? 0x8000000000000000ull : 0x80000000ull) | std::stoull(f.substr(1));
      } else {
        entry = heap + IDATA_DELTA;
        // A name record begins with a 2-byte hint, left at 0 here. The thunk points at the hint,
        // so the text starts 2 bytes further on.
        Image::poke_str(b, heap + 2, f);
        heap += 2 + f.size() + 1;
      }
      if (img.plus) {
        Image::poke64(b, thunks_at + 8 * i, entry);
      } else {
        Image::poke32(b, thunks_at + 4 * i, entry);
      }
    }
    Image::poke32(b, desc + 0, dll.use_first_thunk ? 0 : thunks_at + IDATA_DELTA);
    Image::poke32(b, desc + 12, name_at + IDATA_DELTA);
    Image::poke32(b, desc + 16, thunks_at + IDATA_DELTA);
    desc += 20;
  }
  img.set_directory(b, 1, 0x2000, static_cast<std::uint32_t>(20 * (dlls.size() + 1)));
  return b;
}

TEST(PeParseTest, RecognitionNeedsEveryHeaderMark) {
  const Bytes good = two_section_image().build();
  ASSERT_TRUE(parse(good).has_value());
  struct Case {
    const char* label;
    std::uint64_t off;  // byte to change, or the new length when `truncate`
    std::vector<std::uint8_t> bytes;
    bool truncate = false;
  };
  // Each case spoils one thing in an image that parses. With e_lfanew at 63 the four bytes found
  // there are 0, 'P', 'E', 0, which is not the signature. With 0xFFFFFFFF the offset plus 44 would
  // wrap to 43 in 32-bit arithmetic and look like it fits.
  const Case cases[] = {
      {"63-byte buffer", 63, {}, true},
      {"no MZ", 0, {'Z', 'M'}},
      {"e_lfanew below 64", 60, {63, 0, 0, 0}},
      {"fewer than 44 bytes after the signature", E_LFANEW + 43, {}, true},
      {"wrong signature", E_LFANEW, {'P', 'E', 0, 1}},
      {"optional-header magic 0x107", E_LFANEW + 24, {0x07, 0x01}},
      {"e_lfanew far past the end", 60, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes b = good;
    if (c.truncate) {
      b.resize(c.off);
    } else {
      std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(c.off));
    }
    EXPECT_FALSE(parse(b).has_value());
  }
  Bytes exact = good;
  // The 44 bytes are the signature (4), the file header (20) and the first 20 bytes of the
  // optional header, which end with the entry point address. The section table lies beyond the
  // cut, so the parse succeeds with no sections instead of failing.
  exact.resize(E_LFANEW + 44);  // exactly the room the headers need
  const auto bare = parse(exact);
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->sections.empty());
}

TEST(PeParseTest, FileHeaderFields) {
  Image img = two_section_image(true);
  // Includes the 0x2000 bit, which is what makes is_dll true below.
  img.characteristics = 0x2022;
  const auto pe = parse(img.build());
  ASSERT_TRUE(pe.has_value());
  EXPECT_EQ(pe->machine, 0x8664);
  EXPECT_EQ(pe->timestamp, 0x5F5E0FFu);
  EXPECT_EQ(pe->entry_rva, 0x1000u);
  EXPECT_EQ(pe->entry_offset, 0x400u);
  EXPECT_TRUE(pe->is_pe32plus);
  EXPECT_TRUE(pe->is_dll);
  EXPECT_FALSE(pe->has_tls);
  ASSERT_EQ(pe->sections.size(), 2u);
  EXPECT_EQ(pe->sections[1].name, ".idata");
  EXPECT_EQ(pe->sections[1].characteristics, DATA_RW);
  EXPECT_TRUE(pe->anomalies.empty());
}

TEST(PeParseTest, AbsurdSectionCountReadsOnlyTheFirst256) {
  // 256 is the largest count accepted without a note, 257 the smallest that earns one. All
  // declared headers are really present in the file, so it is the limit and not the end of the
  // file that stops the reading at "s255".
  for (const std::uint32_t declared : {256u, 257u, 300u}) {
    SCOPED_TRACE(declared);
    Image img;
    img.declared_sections = static_cast<std::uint16_t>(declared);
    for (std::uint32_t i = 0; i < declared; ++i) {
      // Both sizes are 0 on purpose: a section with a virtual size but no raw data gets an anomaly
      // of its own, which would spoil the check for an empty list.
      img.sections.push_back(section("s" + std::to_string(i), 0x1000 * (i + 1), 0, 0, 0));
    }
    img.size = img.section_table() + 40 * declared + 0x100;
    const auto pe = parse(img.build());
    ASSERT_TRUE(pe.has_value());
    ASSERT_EQ(pe->sections.size(), 256u);
    EXPECT_EQ(pe->sections.back().name, "s255");
    if (declared > 256) {
      EXPECT_EQ(pe->anomalies, Strings{"absurd section count: " + std::to_string(declared)});
    } else {
      EXPECT_TRUE(pe->anomalies.empty());
    }
  }
}

TEST(PeParseTest, TruncatedSectionTableKeepsTheWholeHeaders) {
  Image img;
  for (int i = 0; i < 4; ++i) img.sections.push_back(section(".s" + std::to_string(i), 0, 0, 0, 0));
  // File offset of the third 40-byte section header. The cases end the file at various points
  // inside it, while the header goes on announcing four sections; only complete headers may be
  // returned.
  const std::uint64_t third = img.section_table() + 80;
  struct Case {
    const char* label;
    std::uint64_t len;
    std::size_t want;
  };
  const Case cases[] = {
      {"ends inside the third header's name", third + 5, 2},
      {"ends after the third header's name", third + 20, 2},
      {"ends one byte short of the third header", third + 39, 2},
      {"third header fits exactly", third + 40, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    img.size = c.len;
    const auto pe = parse(img.build());
    ASSERT_TRUE(pe.has_value());
    EXPECT_EQ(pe->sections.size(), c.want);
  }
}

TEST(PeParseTest, SectionNotesAndEntropy) {
  Image img;
  // Only a section whose raw data starts outside the file is noted as such. .cut starts inside it
  // and merely runs over the end, so it stays without a note. The last section is empty in memory
  // too and therefore isn't reported as virtual-only.
  img.sections = {
      section(".text", 0x1000, 0x100, 0x400, 0x100),
      section(".far", 0x2000, 0x100, 0x600, 100),    // raw data at n
      section(".bss", 0x3000, 4096, 0, 0, DATA_RW),  // virtual-only
      section(".cut", 0x4000, 0x400, 0x580, 0x400),  // runs 0x80 bytes into the file end
      section("\xFF\xFEname", 0x5000, 0, 0, 0),      // invalid UTF-8 in the name
  };
  img.size = 0x600;
  Bytes b = img.build();
  // Gives .text each byte value exactly once, which is the even distribution with the maximum
  // entropy of log2(256) = 8 bits.
  for (std::uint64_t i = 0x400; i < 0x500; ++i) b[i] = static_cast<std::uint8_t>(i);  // 256 values
  const auto pe = parse(b);
  ASSERT_TRUE(pe.has_value());
  ASSERT_EQ(pe->sections.size(), 5u);
  EXPECT_DOUBLE_EQ(pe->sections[0].entropy, 8.0);
  EXPECT_EQ(pe->sections[1].entropy, 0.0);
  EXPECT_EQ(pe->sections[1].raw_size, 100u);  // declared, not clipped
  EXPECT_EQ(pe->sections[3].raw_size, 0x400u);
  EXPECT_EQ(pe->sections[3].entropy, 0.0);  // 0x80 zero bytes
  // Each of the two invalid bytes is replaced by its own U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(pe->sections[4].name, "\xEF\xBF\xBD\xEF\xBF\xBDname");
  const Strings want = {"section .far raw data lies outside the file",
                        "section .bss is virtual-only (raw size 0)"};
  EXPECT_EQ(pe->anomalies, want);
}

// Heavily overlapping sections are counted piece by piece, barely overlapping ones one by
// one; either way each section's entropy is that of its own bytes.
TEST(PeParseTest, OverlappingSectionsGetTheEntropyOfTheirOwnBytes) {
  // The first layout has 0x5C01 bytes of section data over only 0x2C00 distinct file bytes. In the
  // second, b and c share just 0x400 bytes. The single-byte section d cuts through others, so
  // piece boundaries fall at awkward places.
  const std::vector<std::vector<PeSection>> layouts = {
      {section("a", 0x1000, 0x2000, 0x400, 0x2000), section("b", 0x4000, 0x800, 0x800, 0x800),
       section("c", 0x5000, 0x2C00, 0x400, 0x2C00), section("d", 0x9000, 0x1, 0x1000, 0x1),
       section("e", 0xA000, 0x800, 0x400, 0x800)},
      {section("a", 0x1000, 0x1000, 0x400, 0x1000), section("b", 0x2000, 0x1000, 0x1400, 0x1000),
       section("c", 0x3000, 0x1000, 0x2000, 0x1000)},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.size());
    Image img;
    img.size = 0x3000;
    img.sections = layout;
    Bytes b = img.build();
    std::mt19937 rng(7);
    for (std::uint64_t i = 0x400; i < b.size(); ++i) {
      // Bytes below 0x1800 take any value, those above only seven. The entropy therefore depends
      // on which range is counted, and a piece credited to the wrong section shows up. The fixed
      // seed keeps the data the same on each run.
      b[i] = static_cast<std::uint8_t>(i < 0x1800 ? rng() : rng() % 7);
    }
    const auto pe = parse(b);
    ASSERT_TRUE(pe.has_value());
    ASSERT_EQ(pe->sections.size(), layout.size());
    for (const PeSection& s : pe->sections) {
      SCOPED_TRACE(s.name);
      const std::uint64_t len = std::min<std::uint64_t>(s.raw_size, b.size() - s.raw_offset);
      // Compares without a tolerance, so the parser has to reach exactly the double that
      // shannon_entropy() computes for the same range, whichever way it counted.
      EXPECT_EQ(s.entropy, entropy::shannon_entropy(ByteView(b).subspan(s.raw_offset, len)));
    }
  }
}

TEST(PeParseTest, EntryPointMapping) {
  struct Case {
    const char* label;
    std::uint32_t entry_rva;
    std::optional<std::uint64_t> want;
    // Whether the entry point anomaly is expected. It can't be derived from `want`, because an
    // entry address of 0 has no offset and yet is not reported.
    bool note;
  };
  const Case cases[] = {
      {"inside .text", 0x1010, 0x410, false},
      {"in a virtual-only section", 0x3000, std::nullopt, true},
      {"past every section", 0x9000, std::nullopt, true},
      {"zero gives no note", 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Image img = two_section_image();
    img.sections.push_back(section(".bss", 0x3000, 0x1000, 0, 0, DATA_RW));
    img.entry_rva = c.entry_rva;
    const auto pe = parse(img.build());
    ASSERT_TRUE(pe.has_value());
    EXPECT_EQ(pe->entry_offset, c.want);
    // Searches for the one note instead of comparing the whole list, since the added .bss section
    // contributes its virtual-only note in every case.
    const bool noted =
        std::find(pe->anomalies.begin(), pe->anomalies.end(),
                  "entry point does not map into any section's raw data") != pe->anomalies.end();
    EXPECT_EQ(noted, c.note);
  }
}

TEST(PeParseTest, ImportsAreQualifiedBareLowerCaseSortedAndUnique) {
  for (const bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    const Image img = two_section_image(plus);
    // Covers several rules at once: the ordinal #17 yields no entry, the repeated CreateFileW
    // collapses, and two descriptors that spell kernel32 differently merge. The second DLL is
    // reached through its first thunk only. The literals are split before the "e" because a hex
    // escape would otherwise swallow it as another digit.
    const auto pe = parse(
        with_imports(img, {{"KERNEL32.dll", {"CreateFileW", "#17", "CreateFileW", "ExitProcess"}},
                           {"\xC3\x84RGER.DLL",
                            {"Gr\xC3\xBC\xC3\x9F"
                             "e"},
                            true},
                           {"kernel32.DLL", {"Sleep"}}}));
    ASSERT_TRUE(pe.has_value());
    // Sorted by byte value, so the name starting with 0xC3 comes after all ASCII ones.
    // Lower-casing reaches beyond ASCII: the capital A umlaut (C3 84) becomes C3 A4.
    const Strings want = {"createfilew",
                          "exitprocess",
                          "gr\xC3\xBC\xC3\x9F"
                          "e",
                          "kernel32.dll!createfilew",
                          "kernel32.dll!exitprocess",
                          "kernel32.dll!sleep",
                          "sleep",
                          "\xC3\xA4rger.dll!gr\xC3\xBC\xC3\x9F"
                          "e"};
    EXPECT_EQ(pe->imports, want);
    EXPECT_EQ(pe->dlls, (Strings{"kernel32.dll", "\xC3\xA4rger.dll"}));
  }
}

TEST(PeParseTest, ImportWalkEdges) {
  const Image img = two_section_image();
  {
    SCOPED_TRACE("only ordinals");
    const auto pe = parse(with_imports(img, {{"WS2_32.dll", {"#3", "#115"}}}));
    ASSERT_TRUE(pe.has_value());
    EXPECT_TRUE(pe->imports.empty());
    EXPECT_EQ(pe->dlls, Strings{"ws2_32.dll"});
  }
  {
    SCOPED_TRACE("DLL name that maps nowhere leaves a leading !");
    Bytes b = with_imports(img, {{"a.dll", {"Func"}}});
    // Offset 12 of the descriptor holds the address of the DLL name, and 0x7000 lies in neither
    // section. The functions are still listed, with an empty DLL part, and no DLL is recorded.
    Image::poke32(b, 0x800 + 12, 0x7000);
    const auto pe = parse(b);
    ASSERT_TRUE(pe.has_value());
    EXPECT_EQ(pe->imports, (Strings{"!func", "func"}));
    EXPECT_TRUE(pe->dlls.empty());
  }
  {
    SCOPED_TRACE("names are cut at 256 bytes");
    const std::string long_name(300, 'A');
    const auto pe = parse(with_imports(img, {{"a.dll", {long_name}}}));
    ASSERT_TRUE(pe.has_value());
    ASSERT_EQ(pe->imports.size(), 2u);
    // Index 1 is the bare form. The qualified "a.dll!..." sorts ahead of it because '.' is less
    // than 'a'.
    EXPECT_EQ(pe->imports[1], std::string(256, 'a'));
  }
  {
    SCOPED_TRACE("directory count 1 hides the import directory");
    Image one = img;
    // Leaves only index 0 valid. The import directory is index 1, and its entry is still filled
    // in, so the parser must go by the count.
    one.directory_count = 1;
    const auto pe = parse(with_imports(one, {{"a.dll", {"Func"}}}));
    ASSERT_TRUE(pe.has_value());
    EXPECT_TRUE(pe->imports.empty());
  }
  {
    SCOPED_TRACE("thunk array cut by the end of the file");
    Bytes b = with_imports(img, {{"a.dll", {"One", "Two"}}});
    Image::poke32(b, 0x800 + 0, 0x2000 + 0x3FE);  // thunks start 2 bytes before the end
    // Clears the other thunk address, so the intact array can't be reached through it. The 4-byte
    // thunk at 0xBFE has only 2 bytes left in the file and must not be read.
    Image::poke32(b, 0x800 + 16, 0);
    const auto pe = parse(b);
    ASSERT_TRUE(pe.has_value());
    EXPECT_TRUE(pe->imports.empty());
    EXPECT_EQ(pe->dlls, Strings{"a.dll"});
  }
}

TEST(PeParseTest, ImportWalkBounds) {
  // One section maps rva = file offset + 0xC00. Descriptors at file 0x400, DLL names at
  // 0x30000, thunk arrays at 0x10000, hint/name records at 0x20000.
  Image img;
  // A single large section gives each table its own region, far enough apart that thousands of
  // entries don't collide. One constant then converts all offsets to addresses.
  img.sections = {section(".idata", 0x1000, 0x40000, 0x400, 0x40000, DATA_RW)};
  img.size = 0x400 + 0x40000;
  constexpr std::uint32_t delta = 0x1000 - 0x400;
  constexpr std::uint64_t descriptors = 0x400, thunks = 0x10000, records = 0x20000;
  constexpr std::uint64_t dll_name = 0x30000, late_name = 0x30010;
  auto base = [&] {
    Bytes b = img.build();
    // The declared size of 20 covers a single descriptor. The descriptor case below goes far
    // beyond that and still expects names to be found, so the walk must not stop at this size.
    img.set_directory(b, 1, descriptors + delta, 20);
    Image::poke_str(b, dll_name, "a.dll");
    Image::poke_str(b, late_name, "late.dll");
    Image::poke32(b, descriptors + 0, thunks + delta);
    Image::poke32(b, descriptors + 12, dll_name + delta);
    return b;
  };
  {
    SCOPED_TRACE("a name after 8,192 ordinal thunks is not read");
    // With 8,191 ordinals the named thunk is number 8,192 and still read, giving the qualified and
    // the bare entry. With one more ordinal it becomes number 8,193, is skipped, and imports_cut
    // reports the loss.
    for (const std::uint32_t ordinals : {8191u, 8192u}) {
      Bytes b = base();
      for (std::uint32_t i = 0; i < ordinals; ++i) Image::poke32(b, thunks + 4 * i, 0x80000001);
      Image::poke32(b, thunks + 4 * ordinals, records + delta);
      Image::poke_str(b, records + 2, "Named");
      const auto pe = parse(b);
      ASSERT_TRUE(pe.has_value());
      EXPECT_EQ(pe->imports.size(), ordinals == 8191 ? 2u : 0u) << ordinals;
      EXPECT_EQ(pe->imports_cut, ordinals == 8192) << ordinals;
    }
  }
  {
    SCOPED_TRACE("the walk ends once the list holds more than 4,095 entries");
    Bytes b = base();
    for (std::uint32_t i = 0; i < 3000; ++i) {
      Image::poke32(b, thunks + 4 * i, records + 16 * i + delta);
      // Starting at 10000 keeps all numbers at five digits, so the sorted order equals the import
      // order and the first and last entries can be predicted.
      Image::poke_str(b, records + 16 * i + 2, "f" + std::to_string(10000 + i));
    }
    const auto pe = parse(b);
    ASSERT_TRUE(pe.has_value());
    // The limit is tested between functions: after 2,047 of them the list holds 4,094 entries and
    // the walk goes on, after 2,048 it holds 4,096 and stops. The last one read is therefore
    // f12047.
    ASSERT_EQ(pe->imports.size(), 4096u);  // 2,048 functions in both forms
    EXPECT_EQ(pe->imports.front(), "a.dll!f10000");
    EXPECT_EQ(pe->imports.back(), "f12047");
    EXPECT_TRUE(pe->imports_cut);
  }
  {
    SCOPED_TRACE("repeated imports do not count toward the cap");
    // 2,048 thunks naming one record, 2,048 naming copies of one name, then a real name.
    Bytes b = base();
    // Counts thunks across both loops. The total of 4,097 stays under the limit of 8,192 thunks,
    // so only the limit on list entries could get in the way.
    std::uint32_t t = 0;
    for (std::uint32_t i = 0; i < 2048; ++i) Image::poke32(b, thunks + 4 * t++, records + delta);
    for (std::uint32_t i = 0; i < 2048; ++i) {
      // These are separate records with equal text, so recognising a repeated address isn't
      // enough. Were the copies counted, 2,049 functions in two forms would make 4,098 entries and
      // end the walk before VirtualAllocEx.
      Image::poke32(b, thunks + 4 * t++, records + 16 * (i + 1) + delta);
      Image::poke_str(b, records + 16 * (i + 1) + 2, "Sleep");
    }
    Image::poke_str(b, records + 2, "Sleep");
    Image::poke32(b, thunks + 4 * t, records + 16 * 4000 + delta);
    Image::poke_str(b, records + 16 * 4000 + 2, "VirtualAllocEx");
    const auto pe = parse(b);
    ASSERT_TRUE(pe.has_value());
    EXPECT_EQ(pe->imports,
              (Strings{"a.dll!sleep", "a.dll!virtualallocex", "sleep", "virtualallocex"}));
    EXPECT_FALSE(pe->imports_cut);
  }
  {
    SCOPED_TRACE("descriptors after the first 1,024 are not read");
    Bytes b = base();
    // Removes the thunk address so the descriptors carry nothing but a DLL name. They must still
    // count as descriptors and not as the end of the list.
    Image::poke32(b, descriptors + 0, 0);
    for (std::uint32_t i = 0; i <= 1024; ++i) {
      Image::poke32(b, descriptors + 20 * i + 12, (i < 1024 ? dll_name : late_name) + delta);
    }
    const auto pe = parse(b);
    ASSERT_TRUE(pe.has_value());
    EXPECT_EQ(pe->dlls, Strings{"a.dll"});
    EXPECT_TRUE(pe->imports_cut);
    // The following checks build on the same buffer. Index 1023 is the 1,024th descriptor and the
    // last one read, so the second name now appears. Clearing index 1024 then makes the list end
    // right at the limit, and nothing counts as cut.
    Image::poke32(b, descriptors + 20 * 1023 + 12, late_name + delta);
    EXPECT_EQ(parse(b)->dlls, (Strings{"a.dll", "late.dll"}));
    Image::poke32(b, descriptors + 20 * 1024 + 12, 0);  // exactly 1,024, then the terminator
    EXPECT_FALSE(parse(b)->imports_cut);
  }
}

TEST(PeParseTest, TlsOverlayAndDllFlag) {
  struct Case {
    const char* label;
    std::uint32_t tls_rva, tls_size, directory_count;
    std::uint32_t last_raw_size;  // .idata raw size; the file is 0xC00 bytes
    std::uint16_t characteristics;
    bool want_tls;
    std::optional<std::uint64_t> want_overlay_offset;
    std::uint64_t want_overlay_size;
  };
  // The overlay starts where the raw data of the last section ends: 0x800 + 0x400 - 100 leaves 100
  // bytes of the 0xC00. Raw data declared past the end of the file leaves no overlay. A directory
  // count of 9 covers indexes 0 to 8 and so excludes the TLS entry, index 9.
  const Case cases[] = {
      {"tls and no overlay", 0x2010, 0x18, 16, 0x400, 0x0102, true, std::nullopt, 0},
      // The loader reads the directory at its address whatever its declared size.
      {"tls of size 0", 0x2010, 0, 16, 0x400, 0x0102, true, std::nullopt, 0},
      {"tls address 0", 0, 0x18, 16, 0x400, 0x0102, false, std::nullopt, 0},
      {"tls beyond the directory count", 0x2010, 0x18, 9, 0x400, 0x0102, false, std::nullopt, 0},
      {"overlay of 100 bytes, a DLL", 0, 0, 16, 0x400 - 100, 0x2102, false, 0xC00 - 100, 100},
      {"raw data past the end", 0, 0, 16, 0x500, 0x0102, false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Image img = two_section_image();
    img.sections[1].raw_size = c.last_raw_size;
    img.characteristics = c.characteristics;
    img.directory_count = c.directory_count;
    Bytes b = img.build();
    img.set_directory(b, 9, c.tls_rva, c.tls_size);
    const auto pe = parse(b);
    ASSERT_TRUE(pe.has_value());
    EXPECT_EQ(pe->has_tls, c.want_tls);
    EXPECT_EQ(pe->overlay_offset, c.want_overlay_offset);
    EXPECT_EQ(pe->overlay_size, c.want_overlay_size);
    EXPECT_EQ(pe->is_dll, (c.characteristics & FILE_DLL) != 0);
  }
}

// A built image whose overlay cycles through all byte values (entropy 8.00) takes 40 % or
// 41 % of a 25,600-byte file; only the larger share is reported.
TEST(PeParseTest, OverlayShareDecidesTheOverlayFinding) {
  struct Case {
    std::uint32_t raw_size;
    std::uint64_t want_overlay;
    Strings findings;
  };
  const Strings no_imports = {"[+25] no resolvable imports: API addresses are resolved at runtime"};
  // The section data starts at 1,024, so raw size 14,336 leaves 25,600 - 15,360 = 10,240 bytes,
  // exactly 40 %. Raw size 14,080 leaves 10,496, exactly 41 %. Both are whole multiples of 256, so
  // the byte values are evenly spread. The image has no import table, which explains the finding
  // shared by both.
  const Case cases[] = {
      {14336, 10240, no_imports},
      {14080,
       10496,
       {no_imports[0],
        "[+15] 41% of the file is a high-entropy overlay (entropy 8.00) appended after the "
        "last section"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_overlay);
    Image img;
    img.size = 25600;
    img.entry_rva = 0x1000;
    img.sections = {section(".text", 0x1000, c.raw_size, 0x400, c.raw_size)};
    Bytes b = img.build();
    const std::uint64_t end = 0x400 + c.raw_size;
    for (std::uint64_t k = end; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k - end);
    const auto pe = parse(b);
    ASSERT_TRUE(pe.has_value());
    EXPECT_EQ(pe->overlay_offset, end);
    EXPECT_EQ(pe->overlay_size, c.want_overlay);
    EXPECT_EQ(heur::analyze(b, b.size(), b.size(), FileType::Pe, &*pe).findings, c.findings);
  }
}

// An address maps only if its section has raw bytes for it and the resulting offset lies inside
// the file. A section that fails this doesn't end the search: 0x3080 is covered by c, but the
// later d gives the answer.
TEST(PeHelpersTest, RvaToOffset) {
  const std::vector<PeSection> sections = {
      section("a", 0x1000, 0x200, 0x400, 0x100),  // raw shorter than virtual
      section("b", 0x2000, 0, 0x800, 0x100),      // virtual size 0: raw size is the span
      section("c", 0x3000, 0x100, 0xF80, 0x100),  // raw data runs past n = 0x1000
      section("d", 0x3000, 0x100, 0x900, 0x100),  // same addresses, later in header order
  };
  struct Case {
    std::uint32_t rva;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {0x0FFF, std::nullopt},
      {0x1000, 0x400},
      {0x10FF, 0x4FF},
      {0x1100, std::nullopt},
      {0x20FF, 0x8FF},
      {0x2100, std::nullopt},
      {0x307F, 0xFFF},
      {0x3080, 0x980},  // c would give 0x1000 = n, so d answers
      {0xFFFFFFFF, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.rva);
    // No header size is passed here, so addresses below the first section map nowhere.
    EXPECT_EQ(rva_to_offset(sections, c.rva, 0x1000), c.want);
    EXPECT_EQ(RvaMap(sections, 0x1000).lookup(c.rva), c.want);
  }
}

// The loader maps SizeOfHeaders bytes of headers at RVA 0; a section over them wins.
TEST(PeHelpersTest, HeadersMapAtAddressZero) {
  const std::vector<PeSection> sections = {
      section("low", 0x200, 0x100, 0x800, 0x100),  // a section inside the header area
  };
  struct Case {
    std::uint32_t rva;
    std::uint32_t header_size;
    std::uint64_t n;
    std::optional<std::uint64_t> want;
  };
  // Header addresses map to the same file offset, provided they are below both the header size and
  // the file length. The section covers only 0x200 to 0x2FF, so 0x300 falls back to the headers. A
  // header size of 0 turns the mapping off.
  const Case cases[] = {
      {0x0, 0x400, 0x1000, 0x0},
      {0x1FF, 0x400, 0x1000, 0x1FF},
      {0x200, 0x400, 0x1000, 0x800},  // the section
      {0x300, 0x400, 0x1000, 0x300},
      {0x3FF, 0x400, 0x1000, 0x3FF},
      {0x400, 0x400, 0x1000, std::nullopt},
      {0x100, 0, 0x1000, std::nullopt},
      {0x1FF, 0x400, 0x180, std::nullopt},  // past the file's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.rva << " " << c.header_size);
    EXPECT_EQ(rva_to_offset(sections, c.rva, c.n, c.header_size), c.want);
    EXPECT_EQ(RvaMap(sections, c.n, c.header_size).lookup(c.rva), c.want);
  }
}

// Import descriptors in the header area and a raw pointer off the 512-byte grid are both
// where the loader finds them.
TEST(PeParseTest, AddressesMapAsTheLoaderMapsThem) {
  // Both offsets are counted from e_lfanew (64) plus signature and file header (24). These two
  // optional-header fields lie at the same place in PE32 and PE32+.
  constexpr std::uint64_t file_alignment_at = 64 + 24 + 36;
  constexpr std::uint64_t header_size_at = 64 + 24 + 60;
  struct Case {
    const char* label;
    std::uint32_t file_alignment;
    std::uint32_t raw_pointer_shift;  // added to .idata's raw pointer
    bool descriptors_in_headers;
    bool found;
  };
  // Raw pointers are rounded down to 512, not to the file alignment: 0x9FF becomes 0x800 even with
  // an alignment of 0x1000. With the small alignment of 0x10, 0x810 is taken as it stands, so the
  // tables at 0x800 are missed and nothing is found.
  const Case cases[] = {
      {"plain", 0x200, 0, false, true},
      {"raw pointer 0x10 off the grid", 0x200, 0x10, false, true},
      {"raw pointer 0x1FF off the grid", 0x1000, 0x1FF, false, true},
      {"small file alignment: no rounding", 0x10, 0x10, false, false},
      {"descriptors in the header area", 0x200, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Image img = two_section_image();
    Bytes b = with_imports(img, {{"K.dll", {"CreateFileW"}}});
    Image::poke32(b, file_alignment_at, c.file_alignment);
    Image::poke32(b, header_size_at, 0x400);
    // Field 20 of the second section header. Only the pointer changes and the tables stay at
    // 0x800, so they are found only if the parser rounds it back.
    Image::poke32(b, img.section_table() + 40 + 20, 0x800 + c.raw_pointer_shift);
    if (c.descriptors_in_headers) {
      constexpr std::uint64_t at = 0x300;
      // Moves the descriptor and its terminator to 0x300, behind the section table and below the
      // header size of 0x400. The old place is zeroed so the imports can come only from the header
      // area. Names and thunks remain in .idata.
      std::copy_n(b.begin() + 0x800, 40, b.begin() + at);
      std::fill_n(b.begin() + 0x800, 40, 0);
      img.set_directory(b, 1, at, 40);
    }
    const auto pe = parse(b);
    ASSERT_TRUE(pe.has_value());
    EXPECT_EQ(std::count(pe->imports.begin(), pe->imports.end(), "k.dll!createfilew"),
              c.found ? 1 : 0);
  }
}

// RvaMap must give exactly rva_to_offset's answers; random overlapping layouts try it.
TEST(PeHelpersTest, RvaMapAgreesWithTheLinearMapping) {
  std::mt19937_64 rng(42);
  auto pick = [&](std::uint64_t bound) { return static_cast<std::uint32_t>(rng() % bound); };
  for (int round = 0; round < 300; ++round) {
    std::vector<PeSection> sections(1 + pick(12));
    for (PeSection& s : sections) {
      // About one section in eight sits at the very top of the address space with a possibly huge
      // size, so address plus size passes 32 bits. The raw offset 0xFFFFFFF0 does the same to file
      // offsets, and zero virtual sizes exercise the fallback to the raw size.
      const bool wide = pick(8) == 0;
      s.virtual_address = wide ? 0xFFFFFF00u + pick(0x100) : pick(0x800);
      s.virtual_size = pick(4) == 0 ? 0 : pick(wide ? 0xFFFFFFFF : 0x300);
      s.raw_offset = pick(4) == 0 ? 0xFFFFFFF0u : pick(0x900);
      s.raw_size = pick(0x300);
    }
    const std::uint64_t n = pick(0xA00);
    const std::uint32_t header_size = pick(3) == 0 ? 0 : pick(0xB00);
    const RvaMap map(sections, n, header_size);
    // Ordinary sections start below 0x800 and span less than 0x300, and headers end below 0xB00.
    // Scanning to 0xC00 thus covers each of their edges and the gap behind them.
    for (std::uint32_t rva = 0; rva < 0xC00; ++rva) {
      ASSERT_EQ(map.lookup(rva), rva_to_offset(sections, rva, n, header_size))
          << round << " " << rva;
    }
    // Covers the last 512 addresses including 0xFFFFFFFF. The loop ends when the unsigned counter
    // wraps to 0; a `<` comparison could not express that bound.
    for (std::uint32_t rva = 0xFFFFFE00u; rva != 0; ++rva) {
      ASSERT_EQ(map.lookup(rva), rva_to_offset(sections, rva, n, header_size))
          << round << " " << rva;
    }
  }
}

TEST(PeHelpersTest, ReadCstrAndRawDataEnd) {
  // The explicit length of 7 keeps the embedded zero, at which construction from a plain literal
  // would stop.
  const std::string text = std::string("abc\0def", 7) + std::string(300, 'x');
  const ByteView v = as_bytes(text);
  EXPECT_EQ(read_cstr(v, 0), "abc");
  // Three letters plus 253 of the 300 x make up the limit of 256 bytes.
  EXPECT_EQ(read_cstr(v, 4), std::string("def") + std::string(253, 'x'));
  EXPECT_EQ(read_cstr(v, text.size() - 2), "xx");  // stops at the end, no zero needed
  EXPECT_EQ(read_cstr(v, text.size()), "");
  EXPECT_EQ(read_cstr(v, text.size() + 1), "");
  EXPECT_EQ(read_cstr(as_bytes("a\xC3"), 0), "a\xEF\xBF\xBD");

  EXPECT_EQ(raw_data_end({}), std::nullopt);
  const std::vector<PeSection> sections = {section("a", 0, 0x100, 0x400, 0x200),
                                           section("b", 0, 0x100, 0xFFFFFFFF, 0),
                                           section("c", 0, 0x100, 0xFFFFFF00, 0x200)};
  // Computed in 32 bits, the end of c would wrap to 0x100 and a would win with 0x600. Sections
  // without raw data have no end at all, as the next check shows with a list of just one such
  // section.
  EXPECT_EQ(raw_data_end(sections), 0xFFFFFF00ull + 0x200);  // 64-bit sum
  EXPECT_EQ(raw_data_end(std::vector<PeSection>{section("z", 0, 1, 5, 0)}), std::nullopt);
}

// Executables and a DLL built by mingw-w64 (tests/fixtures/pe/make.sh).
TEST(PeRealImagesTest, ImportsAreWhatTheCompilerWasToldToImport) {
  const Strings injector = {
      "createremotethread",
      "getprocaddress",
      "isdebuggerpresent",
      "kernel32.dll!createremotethread",
      "kernel32.dll!getprocaddress",
      "kernel32.dll!isdebuggerpresent",
      "kernel32.dll!loadlibrarya",
      "kernel32.dll!virtualallocex",
      "kernel32.dll!writeprocessmemory",
      "loadlibrarya",
      "virtualallocex",
      "writeprocessmemory",
  };
  struct Case {
    const char* file;
    bool plus;
    std::uint16_t machine;
    bool dll;
    Strings imports;
  };
  // The import lists are complete, so an entry too many fails as well. Each function appears
  // twice, bare and qualified, so the six functions of the injector give twelve entries.
  const Case cases[] = {
      {"pe/inject32.exe", false, 0x14C, false, injector},
      {"pe/inject64.exe", true, 0x8664, false, injector},
      {"pe/resolve64.dll",
       true,
       0x8664,
       true,
       {"getprocaddress", "kernel32.dll!getprocaddress", "kernel32.dll!loadlibrarya",
        "loadlibrarya"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = testing::read_file(testing::fixture(c.file));
    const auto pe = parse(as_bytes(bytes));
    ASSERT_TRUE(pe.has_value());
    EXPECT_EQ(pe->is_pe32plus, c.plus);
    EXPECT_EQ(pe->machine, c.machine);
    EXPECT_EQ(pe->is_dll, c.dll);
    EXPECT_EQ(pe->imports, c.imports);
    EXPECT_EQ(pe->dlls, Strings{"kernel32.dll"});
    EXPECT_FALSE(pe->has_tls);
    EXPECT_TRUE(pe->anomalies.empty());
    EXPECT_FALSE(pe->overlay_offset.has_value());
    ASSERT_TRUE(pe->entry_offset.has_value());
    ASSERT_FALSE(pe->sections.empty());
    EXPECT_EQ(pe->sections[0].name, ".text");
    EXPECT_GT(pe->sections[0].entropy, 0.0);
  }
}

TEST(PeRealImagesTest, RuntimeLinkedImageWithTlsCallback) {
  const std::string bytes = testing::read_file(testing::fixture("pe/tls64.exe"));
  const auto pe = parse(as_bytes(bytes));
  ASSERT_TRUE(pe.has_value());
  EXPECT_TRUE(pe->has_tls);
  EXPECT_TRUE(pe->is_pe32plus);
  EXPECT_FALSE(pe->is_dll);
  EXPECT_TRUE(pe->anomalies.empty()) << "an uninitialised-data section has no raw data";
  EXPECT_NE(std::find(pe->imports.begin(), pe->imports.end(), "kernel32.dll!outputdebugstringa"),
            pe->imports.end());
  EXPECT_TRUE(std::is_sorted(pe->imports.begin(), pe->imports.end()));
  EXPECT_EQ(std::adjacent_find(pe->imports.begin(), pe->imports.end()), pe->imports.end());
  // Every function appears in both forms.
  for (const std::string& name : pe->imports) {
    const auto bang = name.find('!');
    if (bang == std::string::npos) continue;
    // The binary search relies on the order checked just above. If that check fails, failures here
    // may only be a consequence of it.
    EXPECT_TRUE(std::binary_search(pe->imports.begin(), pe->imports.end(), name.substr(bang + 1)))
        << name;
  }
}

TEST(PeRealImagesTest, HeuristicsOfTheRealImages) {
  struct Case {
    const char* file;
    Strings findings;
  };
  // Findings are compared as a whole, including order and wording. The size in the message counts
  // functions and not list entries: resolve64.dll has four entries but two functions. Six
  // functions are still few enough for the pairing with dynamic resolution, though not for the
  // finding about the table size alone.
  const Case cases[] = {
      {"pe/inject32.exe",
       {"[+35] process-injection API combination: virtualallocex, writeprocessmemory, "
        "createremotethread",
        "[+15] tiny import table paired with dynamic API resolution"}},
      {"pe/resolve64.dll",
       {"[+15] unusually small import table (2 functions)",
        "[+15] tiny import table paired with dynamic API resolution"}},
      {"pe/tls64.exe", {"[+10] TLS callbacks present (code runs before the entry point)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = testing::read_file(testing::fixture(c.file));
    const auto pe = parse(as_bytes(bytes));
    ASSERT_TRUE(pe.has_value());
    const heur::HeurResult r =
        heur::analyze(as_bytes(bytes), bytes.size(), bytes.size(), FileType::Pe, &*pe);
    EXPECT_EQ(r.findings, c.findings);
  }
}

// One-field edits of the mingw builds that the loader still loads with the same imports
// (tests/fixtures/pe/edit.py): each keeps the imports and the findings of the unedited file.
TEST(PeRealImagesTest, LoadableEditsKeepImportsAndFindings) {
  // Parses and analyses one fixture. `bytes` is gone when the lambda returns, so both results must
  // own their data. The heuristics are set exactly when the parse succeeded, which is why checking
  // the two parse results is enough before the findings are dereferenced.
  const auto facts = [](const std::string& file) {
    const std::string bytes = testing::read_file(testing::fixture(file));
    std::optional<PeInfo> pe = parse(as_bytes(bytes));
    std::optional<heur::HeurResult> heuristics;
    if (pe)
      heuristics = heur::analyze(as_bytes(bytes), bytes.size(), bytes.size(), FileType::Pe, &*pe);
    return std::make_pair(std::move(pe), std::move(heuristics));
  };
  struct Case {
    const char* file;
    const char* unedited;
    // Entries the edited file has in addition to those of its unedited counterpart. They are
    // merged and sorted before the comparison, as the parser returns a sorted list.
    Strings extra_imports;
  };
  const Case cases[] = {
      {"pe/flood64.exe", "pe/inject64.exe", {"kernel32.dll!sleep", "sleep"}},
      {"pe/hdrimp64.exe", "pe/inject64.exe", {}},
      {"pe/unaligned64.exe", "pe/inject64.exe", {}},
      {"pe/lfanew16.exe", "pe/inject64.exe", {}},
      {"pe/bss64.exe", "pe/inject64.exe", {}},
      {"pe/tls0_64.exe", "pe/tls64.exe", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto [want, want_heuristics] = facts(c.unedited);
    const auto [pe, heuristics] = facts(c.file);
    ASSERT_TRUE(want.has_value());
    ASSERT_TRUE(pe.has_value());
    Strings imports = want->imports;
    imports.insert(imports.end(), c.extra_imports.begin(), c.extra_imports.end());
    std::sort(imports.begin(), imports.end());
    EXPECT_EQ(pe->imports, imports);
    EXPECT_EQ(pe->dlls, want->dlls);
    EXPECT_EQ(pe->has_tls, want->has_tls);
    EXPECT_EQ(pe->anomalies, want->anomalies);
    // The entry offset must match too, so an edit may not shift where the code is found in the
    // file.
    EXPECT_EQ(pe->entry_offset, want->entry_offset);
    EXPECT_EQ(heuristics->findings, want_heuristics->findings);
  }
}

}  // namespace
}  // namespace kavex::pe
