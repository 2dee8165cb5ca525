// ZIP, gzip and tar walkers, the dispatch on the type bits, and the budget that nested
// extractions share. Small containers are built here byte by byte so each limit and each
// kind of damage can be placed exactly; real tool output lives in tests/fixtures/archives.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "kavex/archive.hpp"
#include "kavex/bytes.hpp"
#include "kavex/filetype.hpp"

#include "support/archive_test_support.hpp"
#include "support/hand_zip.hpp"

namespace kavex::archive {
namespace {

using namespace test_support;

Bytes deflate_with(ByteView in, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
Bytes raw_deflate(ByteView in) { return deflate_with(in, -15); }
Bytes gzip_of(ByteView in) { return deflate_with(in, 31); }

using ZipEntry = kavex::testing::HandZipEntry;

ZipEntry stored(std::string name, std::string_view content) {
  return ZipEntry{std::move(name), std::string(content), 0, {}, {}, true};
}
ZipEntry deflated(std::string name, std::string_view content) {
  const Bytes packed = raw_deflate(as_bytes(content));
  ZipEntry e{std::move(name), std::string(packed.begin(), packed.end()), 8, {}, {}, true};
  e.usize = static_cast<std::uint32_t>(content.size());
  return e;
}

// Local headers and data, central directory, end record (with `count` entries when set).
Bytes build_zip(const std::vector<ZipEntry>& entries, std::optional<std::uint16_t> count = {}) {
  return kavex::testing::hand_zip_bytes(entries, count);
}

// ---------------------------------------------------------------------------------------
// ZIP

TEST(Zip, RealArchivesFromTheZipTool) {
  Outcome st = extract(load("stored.zip"), FileType::Zip);
  EXPECT_EQ(st.names(), (std::vector<std::string>{"m45.txt", "second.txt"}));
  EXPECT_EQ(text_of(st.members[0].data), M45_TEXT);
  EXPECT_EQ(text_of(st.members[1].data), "second member\n");
  EXPECT_TRUE(st.budget.notes.empty());
  EXPECT_EQ(st.budget.members_left, DEFAULT_MAX_MEMBERS - 2);
  // Each member's name is charged with its data.
  EXPECT_EQ(st.budget.bytes_left, DEFAULT_TOTAL_BUDGET - 45 - 7 - 14 - 10);

  // The directory entry uses no allowance.
  Outcome df = extract(load("deflated.zip"), FileType::Zip);
  EXPECT_EQ(df.names(), (std::vector<std::string>{"m45.txt", "dir/sub/inner.txt"}));
  EXPECT_EQ(text_of(df.members[0].data), M45_TEXT);
  EXPECT_EQ(text_of(df.members[1].data), "inner text\n");
  EXPECT_EQ(df.budget.members_left, DEFAULT_MAX_MEMBERS - 2);
  EXPECT_FALSE(df.members[0].truncated);
}

// Sizes that disagree no longer refuse a member, so an encrypted one would be scanned as its
// ciphertext with no sign that its content was never seen: it is recognised by its flag.
TEST(Zip, EncryptedMembersAreSkippedWithANote) {
  for (const char* name : {"encrypted-stored.zip", "encrypted-deflated.zip"}) {
    SCOPED_TRACE(name);
    Outcome o = extract(load(name), FileType::Zip);
    EXPECT_TRUE(o.members.empty());
    EXPECT_EQ(o.budget.notes, Notes{"zip: member 'm45.txt' is encrypted; skipped"});
    EXPECT_TRUE(o.budget.remarks.empty());
  }
}

// A central directory that understated or overstated a member's size had the member
// skipped as malformed, and its content was never scanned, while extracting tools write out
// all of it. The member is now taken as it inflates, within the member size, the budget and
// the ratio, and only a member cut by one of them counts as cut short.
TEST(Zip, RegressionMemberWhoseDirectoryLiesAboutItsSizeWasSkipped) {
  const std::string content = std::string(5000, 'A') + "MARKER";
  struct Case {
    const char* what;
    std::uint32_t declared;
    ArchiveLimits limits;
    std::size_t held;
    Notes notes;
    Notes remarks;
  };
  ArchiveLimits small_member;
  small_member.max_member_size = 1000;
  ArchiveLimits small_budget;
  small_budget.total_budget = 2000 + 7;  // 2000 bytes once the name "payload" is paid
  ArchiveLimits low_ratio;
  low_ratio.max_ratio = 2;
  const ZipEntry probe = deflated("payload", content);
  // The most that passes a ratio of 2 rounded down: just under 3 times the packed size.
  const std::uint64_t ratio_cap = 3 * static_cast<std::uint64_t>(probe.data.size()) - 1;
  // The ratio of the true sizes, rounded down: a member declaring them passes the check and
  // is never cut at the ratio, whatever the rounding dropped.
  ArchiveLimits at_ratio;
  at_ratio.max_ratio = content.size() / probe.data.size();
  const Case cases[] = {
      {"true size at the ratio limit",
       static_cast<std::uint32_t>(content.size()),
       at_ratio,
       content.size(),
       {},
       {}},
      {"understated, within the limits",
       100,
       {},
       content.size(),
       {},
       {"zip: member 'payload' declares 100 bytes but holds 5006; scanned as it is"}},
      {"overstated, within the limits",
       9000,
       {},
       content.size(),
       {},
       {"zip: member 'payload' declares 9000 bytes but holds 5006; scanned as it is"}},
      {"understated, cut by the member size",
       100,
       small_member,
       1000,
       {"zip: member 'payload' declares 100 bytes but holds more; only the first 1000 bytes "
        "were scanned"},
       {}},
      {"understated, cut by the budget",
       100,
       small_budget,
       2000,
       {"zip: member 'payload' declares 100 bytes but holds more; only the first 2000 bytes "
        "were scanned"},
       {}},
      {"understated, cut by the ratio",
       1,
       low_ratio,
       static_cast<std::size_t>(ratio_cap),
       {"zip: member 'payload' declares 1 bytes but holds more; only the first " +
        std::to_string(ratio_cap) + " bytes were scanned"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipEntry e = probe;
    e.usize = c.declared;
    Outcome o = extract(build_zip({e}), FileType::Zip, c.limits);
    ASSERT_EQ(o.names(), std::vector<std::string>{"payload"});
    EXPECT_EQ(text_of(o.members[0].data), content.substr(0, c.held));
    EXPECT_EQ(o.members[0].truncated, c.held < content.size());
    EXPECT_EQ(o.budget.notes, c.notes);
    EXPECT_EQ(o.budget.remarks, c.remarks);
  }
  // A stored member is its compressed bytes, whatever size the directory declares.
  ZipEntry st = stored("payload", content);
  st.usize = 100;
  Outcome o = extract(build_zip({st}), FileType::Zip);
  ASSERT_EQ(o.names(), std::vector<std::string>{"payload"});
  EXPECT_EQ(text_of(o.members[0].data), content);
  EXPECT_TRUE(o.budget.notes.empty());
}

// An archive with other bytes in front of it (a self-extractor's stub, a document it is
// glued to) whose offsets ignore them was not opened. Its directory ends where the end
// record starts, which gives the prefix's length.
TEST(Zip, RegressionArchiveBehindAPrefixWasNotOpened) {
  const Bytes zip = build_zip({deflated("a.txt", "first"), stored("b.txt", "second")});
  for (const std::string& prefix : {std::string("#!/bin/sh\nexit 0\n"), std::string("%PDF-1.4\n"),
                                    std::string("MZ") + std::string(300, '\0')}) {
    SCOPED_TRACE(prefix.substr(0, 4));
    Bytes glued = bytes_of(prefix);
    put_bytes(glued, zip);
    EXPECT_TRUE(holds_zip_directory(glued));
    Outcome o = extract(glued, FileType::Zip);
    EXPECT_EQ(o.names(), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(text_of(o.members[0].data), "first");
    EXPECT_TRUE(o.budget.notes.empty());
    EXPECT_EQ(o.budget.remarks, Notes{"zip: archive begins after " + std::to_string(prefix.size()) +
                                      " bytes of other data; its offsets were corrected"});
  }
  // A plain archive needs no correction and says nothing of it.
  EXPECT_TRUE(extract(zip, FileType::Zip).budget.remarks.empty());
  EXPECT_TRUE(holds_zip_directory(zip));
  // An end record with no directory where either place says is no archive.
  Bytes stray = bytes_of("text that happens to hold an end record: ");
  put_bytes(stray, Bytes(zip.end() - 22, zip.end()));
  EXPECT_FALSE(holds_zip_directory(stray));
  EXPECT_FALSE(holds_zip_directory(bytes_of("plain text")));
  EXPECT_FALSE(holds_zip_directory(build_zip({})));
}

TEST(Zip, EndRecordSearch) {
  const Bytes one = build_zip({stored("a", "A")});
  Bytes two_records = one;  // a second, empty-directory record after the first
  {
    Bytes later = build_zip({});
    put_bytes(two_records, later);
  }
  Bytes far = one;  // the record followed by 66000 - 21 bytes: just out of reach
  far.resize(far.size() + 66000 - 21, 0);
  Bytes edge = one;  // followed by 66000 - 22 bytes: the last offset searched
  edge.resize(edge.size() + 66000 - 22, 0);
  struct Case {
    const char* what;
    Bytes data;
    std::vector<std::string> names;
    Notes notes;
  } cases[] = {
      {"21 bytes", Bytes(21, 0), {}, {"zip: no end-of-central-directory record found"}},
      {"no record", Bytes(100, 'x'), {}, {"zip: no end-of-central-directory record found"}},
      {"count 0", build_zip({}), {}, {}},
      {"nearest record wins", two_records, {}, {}},
      {"record beyond the window", far, {}, {"zip: no end-of-central-directory record found"}},
      {"record at the window edge", edge, {"a"}, {}},
      // The count is remarked on, not obeyed (see CountThatHidesEntries).
      {"explicit count 0 is not obeyed", build_zip({stored("a", "A")}, 0), {"a"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = extract(c.data, FileType::Zip);
    EXPECT_EQ(o.names(), c.names);
    EXPECT_EQ(o.budget.notes, c.notes);
  }
}

TEST(Zip, EntryChecksAndTheirNotes) {
  ArchiveLimits limits;
  limits.max_member_size = 1500;
  const std::string big(2000, 'b');
  ZipEntry ratio_ok = stored("r1200", "z");
  ratio_ok.usize = 1200;
  ZipEntry ratio_bad = stored("r1201", "z");
  ratio_bad.usize = 1201;
  ZipEntry zero_csize{"z0", {}, 0, 0, 5, true};
  ZipEntry method12 = stored("bz", "data");
  method12.method = 12;
  ZipEntry overlong = deflated("bomb", std::string(10000, 'A'));
  overlong.usize = 100;
  ZipEntry garbage{"garbage", std::string(4, '\xFF'), 8, {}, 10, true};
  ZipEntry no_local = stored("nolocal", "abc");
  no_local.local_header = false;
  ZipEntry too_big = stored("big", big);
  ZipEntry bad_name = stored(std::string("bad\xFF"
                                         "name"),
                             "n");
  struct Case {
    const char* what;
    ZipEntry entry;
    std::vector<std::string> names;
    Notes notes;
    Notes remarks = {};
  } cases[] = {
      {"ratio 1200 passes the ratio test; the one byte held is scanned",
       ratio_ok,
       {"r1200"},
       {},
       {"zip: member 'r1200' declares 1200 bytes but holds 1; scanned as it is"}},
      {"ratio 1201 is a bomb",
       ratio_bad,
       {},
       {"zip: member 'r1201' declares a 1201x compression ratio; refused as a decompression "
        "bomb"}},
      {"compressed size 0 never fails the ratio test",
       zero_csize,
       {"z0"},
       {},
       {"zip: member 'z0' declares 5 bytes but holds 0; scanned as it is"}},
      {"over the member size",
       too_big,
       {},
       {"zip: member 'big' exceeds the per-member size limit; skipped"}},
      {"unsupported method",
       method12,
       {},
       {"zip: member 'bz' uses unsupported method 12; skipped"}},
      {"inflates past its declared size and the member size limit: cut at the limit",
       overlong,
       {"bomb"},
       {"zip: member 'bomb' declares 100 bytes but holds more; only the first 1500 bytes were "
        "scanned"}},
      {"corrupt deflate data", garbage, {}, {"zip: member 'garbage' failed to inflate; skipped"}},
      {"missing local header", no_local, {}, {}},
      {"empty stored member", stored("empty", ""), {"empty"}, {}},
      {"invalid UTF-8 name", bad_name, {"bad\xEF\xBF\xBDname"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A good member after the entry shows that the walk goes on past it.
    Outcome o = extract(build_zip({c.entry, stored("after", "ok")}), FileType::Zip, limits);
    std::vector<std::string> names = c.names;
    names.push_back("after");
    EXPECT_EQ(o.names(), names);
    EXPECT_EQ(o.budget.notes, c.notes);
    EXPECT_EQ(o.budget.remarks, c.remarks);
    EXPECT_EQ(o.budget.members_left, DEFAULT_MAX_MEMBERS - names.size());
  }
}

TEST(Zip, StructuralDamageEndsOrClipsSilently) {
  // A central entry with a wrong signature ends the walk.
  Bytes broken = build_zip({stored("a", "A"), stored("b", "B")});
  const std::size_t cd = broken.size() - 22 - 2 * (46 + 1);
  broken[cd + 46 + 1] = 'X';
  Outcome o = extract(broken, FileType::Zip);
  EXPECT_EQ(o.names(), std::vector<std::string>{"a"});
  EXPECT_TRUE(o.budget.notes.empty());

  // A count larger than the directory: the walk ends where the entries stop.
  Outcome more = extract(build_zip({stored("a", "A")}, 5), FileType::Zip);
  EXPECT_EQ(more.names(), std::vector<std::string>{"a"});
  EXPECT_TRUE(more.budget.notes.empty());

  // A member whose compressed size runs past the buffer is clipped, not refused: the
  // directory and end record come first and the member's data ends the buffer.
  Bytes clipped;
  put_u32(clipped, 0x02014B50);
  for (int i = 0; i < 3; ++i) put_u16(clipped, 0);
  put_u16(clipped, 0);  // stored
  put_u32(clipped, 0);
  put_u32(clipped, 0);
  put_u32(clipped, 100);  // compressed size: 90 bytes more than the buffer holds
  put_u32(clipped, 10);
  put_u16(clipped, 4);
  for (int i = 0; i < 4; ++i) put_u16(clipped, 0);
  put_u32(clipped, 0);
  put_u32(clipped, 46 + 4 + 22);
  put_bytes(clipped, as_bytes("clip"));
  put_u32(clipped, 0x06054B50);
  put_u16(clipped, 0);
  put_u16(clipped, 0);
  put_u16(clipped, 1);
  put_u16(clipped, 1);
  put_u32(clipped, 50);
  put_u32(clipped, 0);
  put_u16(clipped, 0);
  put_u32(clipped, 0x04034B50);
  clipped.resize(clipped.size() + 22, 0);
  put_u16(clipped, 0);
  put_u16(clipped, 0);
  put_bytes(clipped, as_bytes("0123456789"));
  Outcome c = extract(clipped, FileType::Zip);
  EXPECT_EQ(c.names(), std::vector<std::string>{"clip"});
  EXPECT_EQ(text_of(c.members[0].data), "0123456789");
  EXPECT_TRUE(c.budget.notes.empty());
}

TEST(Zip, MemberLimitAndBudget) {
  {
    ArchiveBudget b{{}, DEFAULT_TOTAL_BUDGET, 1};
    Outcome o =
        extract(build_zip({stored("d/", ""), stored("a", "A"), stored("b", "B"), stored("c", "C")}),
                FileType::Zip, {}, b);
    EXPECT_EQ(o.names(), std::vector<std::string>{"a"});
    EXPECT_EQ(o.budget.notes, Notes{"zip: member limit reached; archive only partially scanned"});
    EXPECT_EQ(o.budget.members_left, 0u);
  }
  {
    // A member of exactly the remaining budget (data and name) fits and leaves 0; the next
    // one ends the walk.
    ArchiveBudget b{{}, 5 + 4, 100};
    Outcome o =
        extract(build_zip({deflated("five", "12345"), stored("next", "x"), stored("never", "y")}),
                FileType::Zip, {}, b);
    EXPECT_EQ(o.names(), std::vector<std::string>{"five"});
    EXPECT_EQ(o.budget.bytes_left, 0u);
    EXPECT_EQ(o.budget.notes,
              Notes{"zip: member 'next' (1 bytes) does not fit in the remaining decompression "
                    "budget; skipped rather than scanned truncated"});
  }
}

TEST(Zip, HugeDeclaredSizeIsRefusedBeforeDecoding) {
  ZipEntry e = deflated("huge", "tiny");
  e.usize = 0xFFFFFFFF;
  e.csize = 0xFFFFFFFF / 1000;
  Outcome o = extract(build_zip({e}), FileType::Zip);
  EXPECT_EQ(o.budget.notes, Notes{"zip: member 'huge' exceeds the per-member size limit; skipped"});
  // Even with no limits at all, memory follows what the stream really produces.
  ArchiveLimits open{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, 4};
  Outcome u = extract(build_zip({e}), FileType::Zip, open);
  EXPECT_TRUE(u.budget.notes.empty());
  EXPECT_EQ(u.budget.remarks, Notes{"zip: member 'huge' declares 4294967295 bytes but holds 4; "
                                    "scanned as it is"});
  ASSERT_EQ(u.names(), std::vector<std::string>{"huge"});
  EXPECT_EQ(text_of(u.members[0].data), "tiny");
}

TEST(Zip, MembersSharingOneStreamCannotDecodeWithoutBound) {
  // Many central entries point at one local header whose stream inflates past what each
  // declares. Each member is charged what it really holds, so the walk stops once the
  // budget is spent instead of decoding every entry.
  const std::string zeros(1 << 20, '\0');
  ZipEntry e = deflated("same", zeros);
  e.usize = (1 << 20) - 1;
  std::vector<ZipEntry> entries(1, e);
  Bytes zip = build_zip(entries);
  // Duplicate the one central entry 200 times.
  const std::size_t cd_len = 46 + 4;
  const std::size_t cd = zip.size() - 22 - cd_len;
  Bytes entry(zip.begin() + static_cast<std::ptrdiff_t>(cd),
              zip.begin() + static_cast<std::ptrdiff_t>(cd + cd_len));
  Bytes many(zip.begin(), zip.begin() + static_cast<std::ptrdiff_t>(cd));
  for (int i = 0; i < 200; ++i) put_bytes(many, entry);
  Bytes end(zip.end() - 22, zip.end());
  end[10] = 200;
  end[8] = 200;
  put_bytes(many, end);
  ArchiveLimits limits;
  limits.total_budget = 8u << 20;
  Outcome o = extract(many, FileType::Zip, limits);
  // Seven members spend 7 MiB; the eighth entry's declared size and name no longer fit.
  EXPECT_EQ(o.members.size(), 7u);
  ASSERT_EQ(o.budget.remarks.size(), 7u);
  EXPECT_EQ(o.budget.remarks[0],
            "zip: member 'same' declares 1048575 bytes but holds 1048576; scanned as it is");
  EXPECT_EQ(o.budget.notes,
            Notes{"zip: member 'same' (1048575 bytes) does not fit in the remaining "
                  "decompression budget; skipped rather than scanned truncated"});
}

// Member names were free: empty members with 65,535-byte names passed any budget, and
// nested, their names made paths of hundreds of kilobytes each. A name now costs its bytes.
TEST(Zip, RegressionMemberNamesWereNotCharged) {
  const std::string a(65535, 'a');
  const std::string b(65535, 'b');
  const std::string c(65535, 'c');
  Outcome o = extract(build_zip({stored(a, ""), stored(b, "B"), stored(c, "")}), FileType::Zip, {},
                      ArchiveBudget{{}, 2 * 65535, 10});
  EXPECT_EQ(o.names(), std::vector<std::string>{a});
  EXPECT_EQ(o.budget.notes, Notes{"zip: member '" + shown_name(b) +
                                  "' (1 bytes) does not fit in the remaining decompression "
                                  "budget; skipped rather than scanned truncated"});
  EXPECT_EQ(o.budget.bytes_left, 65535u);
}

// A name over SHOWN_NAME_MAX bytes is shown as its ends, its length and its digest: never
// longer than the limit, still valid UTF-8, and different for names that differ only in
// their middle.
TEST(ShownName, LongNamesKeepTheirEndsLengthAndDigest) {
  const std::string euro = "\u20AC";  // three bytes
  struct Case {
    std::string what;
    std::string name;
    std::string shown;  // empty: shortened, checked by its parts
  };
  std::string middle_a(1000, 'm');
  std::string middle_b = middle_a;
  middle_b[500] = 'x';
  const std::vector<Case> cases = {
      {"short", "a.txt", "a.txt"},
      {"at the limit", std::string(SHOWN_NAME_MAX, 'a'), std::string(SHOWN_NAME_MAX, 'a')},
      {"one byte over", std::string(SHOWN_NAME_MAX + 1, 'a'), ""},
      {"characters across both cuts",
       std::string(95, 'h') + euro + std::string(300, 'm') + euro + std::string(94, 't'), ""},
      {"longest a ZIP stores", std::string(65535, 'n'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shown = shown_name(c.name);
    EXPECT_LE(shown.size(), SHOWN_NAME_MAX);
    EXPECT_TRUE(is_valid_utf8(shown));
    if (!c.shown.empty()) {
      EXPECT_EQ(shown, c.shown);
      continue;
    }
    const std::string tail = " [" + std::to_string(c.name.size()) + "-byte name, sha256 " +
                             to_hex(*sha256(as_bytes(c.name))).substr(0, 16) + "]";
    ASSERT_TRUE(shown.ends_with(tail)) << shown;
    const std::string ends = shown.substr(0, shown.size() - tail.size());
    const std::size_t dots = ends.find("...");
    ASSERT_NE(dots, std::string::npos);
    EXPECT_TRUE(c.name.starts_with(ends.substr(0, dots)));
    EXPECT_TRUE(c.name.ends_with(ends.substr(dots + 3)));
    EXPECT_GE(dots, SHOWN_NAME_END - 3);
  }
  EXPECT_EQ(shown_name(std::string(95, 'h') + euro + std::string(300, 'm')).substr(0, 98),
            std::string(95, 'h') + "...");
  EXPECT_NE(shown_name(middle_a), shown_name(middle_b));
}

// Zeros with the offset written every 4 KiB: compresses far better than 4:1, so decoding
// outgrows any guess from the input size, and a chunk put in the wrong place shows.
Bytes marked_zeros(std::size_t n) {
  Bytes out(n, 0);
  for (std::size_t at = 0; at + 8 <= n; at += 4096) {
    for (std::size_t k = 0; k < 8; ++k) out[at + k] = static_cast<std::uint8_t>(at >> (8 * k));
  }
  return out;
}

TEST(Zip, MembersAcrossManyOutputStepsDecodeExactlyAndKeepOnlyTheirDeclaredRoom) {
  const std::size_t step = 1 << 20;
  for (std::size_t size :
       {std::size_t{1}, std::size_t{2048}, step - 1, step, step + 1, 3 * step + 7}) {
    SCOPED_TRACE(size);
    const Bytes plain = marked_zeros(size);
    Outcome o = extract(build_zip({deflated("m", text_of(plain))}), FileType::Zip);
    ASSERT_EQ(o.members.size(), 1u);
    EXPECT_TRUE(o.members[0].data == plain);
    EXPECT_TRUE(o.budget.notes.empty());
    // Only the overrun byte is held beyond the data, however small the member.
    EXPECT_LE(o.members[0].data.capacity(), size + 1);
  }
}

// ---------------------------------------------------------------------------------------
// gzip

TEST(Gzip, RealStreamsFromTheGzipTool) {
  Outcome one = extract(load("single.gz"), FileType::Gzip);
  ASSERT_EQ(one.members.size(), 1u);
  EXPECT_EQ(one.members[0].name, "<gzip>");
  EXPECT_EQ(text_of(one.members[0].data), M45_TEXT);
  EXPECT_FALSE(one.members[0].truncated);
  EXPECT_TRUE(one.budget.notes.empty());
  EXPECT_EQ(one.budget.bytes_left, DEFAULT_TOTAL_BUDGET - 45 - GZIP_MEMBER_NAME.size());

  Outcome two = extract(load("concat.gz"), FileType::Gzip);
  ASSERT_EQ(two.members.size(), 1u);
  EXPECT_EQ(text_of(two.members[0].data), M45_TEXT + "second member\n");
  EXPECT_EQ(two.budget.members_left, DEFAULT_MAX_MEMBERS - 1);
}

TEST(Gzip, Table) {
  const std::string text = "gzip content for the table";
  Bytes good = gzip_of(as_bytes(text));
  Bytes bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 0xFF;
  Bytes trailing = good;
  put_bytes(trailing, as_bytes("not gzip"));
  Bytes cut = good;
  cut.resize(cut.size() - 8);
  const std::string trunc_note =
      "gzip: output truncated at the size limit; scan of this member is partial";
  const std::string fail_note = "gzip: stream failed to decompress";
  struct Case {
    const char* what;
    Bytes data;
    std::uint64_t bytes_left;
    std::uint64_t max_member;
    std::string content;  // empty: no member
    bool truncated;
    Notes notes;
  } cases[] = {
      {"no budget left", good, 0, 1000, "", false, {fail_note}},
      {"not gzip", bytes_of("plain text"), 1000, 1000, "", false, {fail_note}},
      {"wrong checksum keeps the content", bad_crc, 1000, 1000, text, false, {}},
      {"trailing garbage keeps the content", trailing, 1000, 1000, text, false, {}},
      {"missing trailer keeps the content", cut, 1000, 1000, text, false, {}},
      {"exactly the limit is truncated", good, text.size(), 1000, text, true, {trunc_note}},
      {"budget limits", good, 4, 1000, text.substr(0, 4), true, {trunc_note}},
      {"member size limits", good, 1000, 7, text.substr(0, 7), true, {trunc_note}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveLimits limits;
    limits.max_member_size = c.max_member;
    Outcome o = extract(c.data, FileType::Gzip, limits, ArchiveBudget{{}, c.bytes_left, 10});
    if (c.content.empty()) {
      EXPECT_TRUE(o.members.empty());
    } else {
      ASSERT_EQ(o.members.size(), 1u);
      EXPECT_EQ(text_of(o.members[0].data), c.content);
      EXPECT_EQ(o.members[0].truncated, c.truncated);
      // The fixed name is charged after the output, as far as the budget goes.
      const std::uint64_t cost = c.content.size() + GZIP_MEMBER_NAME.size();
      EXPECT_EQ(o.budget.bytes_left, c.bytes_left > cost ? c.bytes_left - cost : 0);
    }
    EXPECT_EQ(o.budget.notes, c.notes);
  }
}

TEST(Gzip, NoAllowanceChargesTheBytesButReturnsNothing) {
  Outcome o = extract(gzip_of(as_bytes("abc")), FileType::Gzip, {}, ArchiveBudget{{}, 100, 0});
  EXPECT_TRUE(o.members.empty());
  EXPECT_TRUE(o.budget.notes.empty());
  EXPECT_EQ(o.budget.bytes_left, 97u);
}

TEST(Gzip, StreamOutgrowingItsFirstReservationDecodesExactly) {
  const Bytes plain = marked_zeros((5 << 20) + 3);
  Outcome o = extract(gzip_of(plain), FileType::Gzip);
  ASSERT_EQ(o.members.size(), 1u);
  EXPECT_TRUE(o.members[0].data == plain);
  EXPECT_FALSE(o.members[0].truncated);
  EXPECT_TRUE(o.budget.notes.empty());
}

TEST(Gzip, BombStopsAtTheBudget) {
  const Bytes zeros(4 << 20, 0);
  Bytes bomb = gzip_of(zeros);
  ASSERT_LT(bomb.size(), 10000u);
  Outcome o = extract(bomb, FileType::Gzip, {}, ArchiveBudget{{}, 1 << 20, 10});
  ASSERT_EQ(o.members.size(), 1u);
  EXPECT_EQ(o.members[0].data.size(), 1u << 20);
  EXPECT_TRUE(o.members[0].truncated);
  EXPECT_EQ(o.budget.bytes_left, 0u);
}

// ---------------------------------------------------------------------------------------
// tar

// One 512-byte header with the given name, raw size field and type flag.
Bytes tar_header(std::string_view name, std::string_view size_field, char type) {
  Bytes h(512, 0);
  std::copy(name.begin(), name.end(), h.begin());
  std::copy(size_field.begin(), size_field.end(), h.begin() + 124);
  h[156] = static_cast<std::uint8_t>(type);
  return h;
}
std::string octal(std::size_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%011zo", n);
  return buf;
}
void tar_add(Bytes& out, std::string_view name, std::string_view content, char type = '0') {
  put_bytes(out, tar_header(name, octal(content.size()), type));
  put_bytes(out, as_bytes(content));
  out.resize((out.size() + 511) / 512 * 512, 0);
}

TEST(Tar, RealArchiveFromTheTarTool) {
  Outcome o = extract(load("small.tar"), FileType::Tar);
  EXPECT_EQ(o.names(), (std::vector<std::string>{"dir/sub/inner.txt", "m45.txt"}));
  EXPECT_EQ(text_of(o.members[1].data), M45_TEXT);
  EXPECT_TRUE(o.budget.notes.empty());
}

TEST(Tar, RegressionMemberNamesWereNotCharged) {
  const std::string long_name(100, 'n');
  Bytes t;
  tar_add(t, long_name, "1");
  tar_add(t, "second", "2");
  // The first member takes 1 + 100 bytes; "second" needs 1 + 6 more than the 6 left.
  Outcome o = extract(t, FileType::Tar, {}, ArchiveBudget{{}, 107, 10});
  EXPECT_EQ(o.names(), std::vector<std::string>{long_name});
  EXPECT_EQ(o.budget.notes, Notes{"tar: extraction budget exhausted"});
  EXPECT_EQ(o.budget.bytes_left, 6u);
}

TEST(Tar, SizeField) {
  const std::string content(45, 'q');
  struct Case {
    const char* what;
    std::string field;
    bool member;
  } cases[] = {
      {"padded octal", std::string("00000000055 "), true},
      {"space, digits, NULs", std::string(" 55\0\0\0\0\0\0\0\0\0", 12), true},
      {"plus sign", "+55", true},
      {"0o prefix", "0o55", false},
      {"digit 8", "8", false},
      {"only NULs", std::string(12, '\0'), false},
      {"lone plus", "+", false},
      {"minus", "-55", false},
      {"invalid UTF-8", "55\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes t = tar_header("f", c.field, '0');
    put_bytes(t, as_bytes(content));
    t.resize(1024, 0);
    tar_add(t, "next", "n");
    Outcome o = extract(t, FileType::Tar);
    if (c.member) {
      EXPECT_EQ(o.names(), (std::vector<std::string>{"f", "next"}));
      EXPECT_EQ(o.members[0].data.size(), 45u);
    } else {
      // Size 0: the entry is passed over and its data block read as a header (a type
      // flag of 'q', passed over too) before "next" is reached.
      EXPECT_TRUE(o.budget.notes.empty());
      EXPECT_EQ(o.names(), std::vector<std::string>{"next"});
    }
  }
}

TEST(Tar, EntriesAndLimits) {
  const std::string c45(45, 'x');
  Bytes walk;
  tar_add(walk, "dir/", "", '5');
  tar_add(walk, "longname", std::string(600, 'L'), 'L');  // data skipped by its size
  tar_add(walk, "linkdir", std::string(10, 'D'), '5');
  tar_add(walk, "old", c45, '\0');
  tar_add(walk, "a", c45);
  tar_add(walk, "empty", "");
  tar_add(walk, "b", "bee");
  Outcome o = extract(walk, FileType::Tar);
  EXPECT_EQ(o.names(), (std::vector<std::string>{"old", "a", "b"}));
  EXPECT_TRUE(o.budget.notes.empty());

  // A 45-byte member is followed by the next header at 1024.
  Bytes two;
  tar_add(two, "one", c45);
  EXPECT_EQ(two.size(), 1024u);

  struct Case {
    const char* what;
    ArchiveLimits limits;
    ArchiveBudget budget;
    std::vector<std::string> names;
    Notes notes;
  } cases[] = {
      {"member limit", {}, {{}, 1000, 1}, {"old"}, {"tar: member limit reached"}},
      {"size limit",
       {100, 1000, 44, 10, 4},
       {{}, 1000, 10},
       {"b"},
       {"tar: member 'old' exceeds the per-member size limit; skipped",
        "tar: member 'a' exceeds the per-member size limit; skipped"}},
      {"budget", {}, {{}, 50, 10}, {"old"}, {"tar: extraction budget exhausted"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = extract(walk, FileType::Tar, c.limits, c.budget);
    EXPECT_EQ(r.names(), c.names);
    EXPECT_EQ(r.budget.notes, c.notes);
  }
}

TEST(Tar, ShortAndDamagedBuffers) {
  EXPECT_TRUE(extract(Bytes(511, 'a'), FileType::Tar).members.empty());
  Bytes zero_first(512, 0);
  tar_add(zero_first, "after", "x");
  EXPECT_TRUE(extract(zero_first, FileType::Tar).members.empty());
  // Data running past the end is taken as far as it goes, with a note, and ends the walk.
  Bytes cut;
  tar_add(cut, "ok", "fine");
  put_bytes(cut, tar_header("cut", octal(2000), '0'));
  put_bytes(cut, Bytes(100, 'c'));
  Outcome o = extract(cut, FileType::Tar);
  EXPECT_EQ(o.names(), (std::vector<std::string>{"ok", "cut"}));
  EXPECT_EQ(o.members[1].data, Bytes(100, 'c'));
  EXPECT_EQ(o.budget.notes,
            Notes{"tar: member 'cut' is cut short by the end of the archive; only its first 100 "
                  "bytes were scanned"});
  // A name of exactly 100 bytes has no NUL.
  Bytes long_name;
  tar_add(long_name, std::string(100, 'n'), "z");
  EXPECT_EQ(extract(long_name, FileType::Tar).names(),
            std::vector<std::string>{std::string(100, 'n')});
}

// ---------------------------------------------------------------------------------------
// Dispatch and the shared budget

TEST(Dispatch, FirstArchiveBitChoosesTheFormat) {
  const Bytes zip = build_zip({stored("z", "zip member")});
  const Bytes gz = gzip_of(as_bytes("gzip member"));
  EXPECT_EQ(extract(zip, FileType::Zip | FileType::Gzip | FileType::Tar).names(),
            std::vector<std::string>{"z"});
  EXPECT_EQ(extract(gz, FileType::Gzip | FileType::Tar | FileType::Cab).names(),
            std::vector<std::string>{"<gzip>"});
  for (std::uint32_t type : {FileType::Any, FileType::Unknown, FileType::Pe | FileType::Text}) {
    Outcome o = extract(zip, type);
    EXPECT_TRUE(o.members.empty());
    EXPECT_TRUE(o.budget.notes.empty());
  }
}

// Extracts like the scan pipeline: depth first, one budget, each container's notes kept.
void walk_tree(ByteView data, std::uint32_t depth, const ArchiveLimits& limits,
               ArchiveBudget& budget, std::vector<std::string>& seen, const std::string& path) {
  std::uint32_t type = 0;
  if (data.size() >= 4 && read_u32(data, 0) == 0x04034B50) type = FileType::Zip;
  if (data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B) type = FileType::Gzip;
  if (type == 0 || depth >= limits.max_depth) return;
  for (Member& m : extract_members(data, type, limits, budget)) {
    seen.push_back(path + "::" + m.name);
    walk_tree(m.data, depth + 1, limits, budget, seen, path + "::" + m.name);
  }
}

TEST(Budget, NestedExtractionsShareTheAllowanceAndBytes) {
  // zip { in.zip { x.txt, y.txt }, z.txt }: the outer walk uses two allowances first.
  const Bytes inner = build_zip({stored("x.txt", "xx"), stored("y.txt", "yy")});
  const Bytes outer =
      build_zip({stored("in.zip", std::string(inner.begin(), inner.end())), stored("z.txt", "z")});
  ArchiveLimits limits;
  ArchiveBudget budget{{}, DEFAULT_TOTAL_BUDGET, 3};
  std::vector<std::string> seen;
  walk_tree(outer, 0, limits, budget, seen, "a.zip");
  EXPECT_EQ(seen,
            (std::vector<std::string>{"a.zip::in.zip", "a.zip::in.zip::x.txt", "a.zip::z.txt"}));
  EXPECT_EQ(budget.notes, Notes{"zip: member limit reached; archive only partially scanned"});

  // Bytes: a gzip inside a zip may only grow into what the zip left.
  const Bytes gz = gzip_of(Bytes(1000, 'g'));
  const Bytes holder = build_zip(
      {stored("pad", std::string(600, 'p')), stored("g.gz", std::string(gz.begin(), gz.end()))});
  ArchiveBudget b2{{}, 600 + gz.size() + 100, 100};
  seen.clear();
  walk_tree(holder, 0, limits, b2, seen, "h.zip");
  EXPECT_EQ(seen.back(), "h.zip::g.gz::<gzip>");
  EXPECT_EQ(b2.bytes_left, 0u);
  EXPECT_EQ(b2.notes,
            Notes{"gzip: output truncated at the size limit; scan of this member is partial"});
}

TEST(Budget, DeeplyNestedZipStopsAtTheDepthWithOneBudget) {
  Bytes level = bytes_of("core");
  for (int i = 0; i < 12; ++i) {
    level = build_zip({stored("l" + std::to_string(i), std::string(level.begin(), level.end()))});
  }
  ArchiveLimits limits;
  ArchiveBudget budget = ArchiveBudget::start(limits);
  std::vector<std::string> seen;
  walk_tree(level, 0, limits, budget, seen, "top");
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(budget.members_left, DEFAULT_MAX_MEMBERS - 4);
}

// ---------------------------------------------------------------------------------------
// What extracting tools open and a walk must not pass over

// A stored ZIP64 archive as Info-ZIP's -fz writes it: the entry's sizes and offset hold all
// ones, their values in its ZIP64 extra field (behind an unrelated extra field when
// `other_extra_first`), and the end record holds all ones, its values in a ZIP64 end record
// found through the locator. `prefix` bytes in front are not counted by any offset.
Bytes zip64_of(const std::string& name, const std::string& content, std::size_t prefix = 0,
               bool other_extra_first = false) {
  const auto n = static_cast<std::uint16_t>(name.size());
  const std::uint64_t size = content.size();
  const std::uint32_t crc = kavex::testing::hand_zip_crc32(content);
  Bytes zip;
  put_u32(zip, ZIP_LOCAL_SIG);
  put_u16(zip, 45);
  put_u32(zip, 0);  // flags, method
  put_u32(zip, 0);  // time, date
  put_u32(zip, crc);
  put_u32(zip, 0xFFFFFFFF);
  put_u32(zip, 0xFFFFFFFF);
  put_u16(zip, n);
  put_u16(zip, 20);
  put_bytes(zip, as_bytes(name));
  put_u16(zip, 1);
  put_u16(zip, 16);
  put_u64(zip, size);
  put_u64(zip, size);
  put_bytes(zip, as_bytes(content));

  const std::uint64_t central_at = zip.size();
  put_u32(zip, ZIP_CENTRAL_SIG);
  put_u16(zip, 45);
  put_u16(zip, 45);
  put_u32(zip, 0);  // flags, method
  put_u32(zip, 0);  // time, date
  put_u32(zip, crc);
  put_u32(zip, 0xFFFFFFFF);
  put_u32(zip, 0xFFFFFFFF);
  put_u16(zip, n);
  put_u16(zip, other_extra_first ? 28 + 9 : 28);
  for (int i = 0; i < 3; ++i) put_u16(zip, 0);  // comment length, disk, internal attributes
  put_u32(zip, 0);                              // external attributes
  put_u32(zip, 0xFFFFFFFF);
  put_bytes(zip, as_bytes(name));
  if (other_extra_first) {
    put_u16(zip, 0x5455);  // a time stamp the walk does not read
    put_u16(zip, 5);
    put_bytes(zip, Bytes(5, 0x11));
  }
  put_u16(zip, 1);
  put_u16(zip, 24);
  put_u64(zip, size);
  put_u64(zip, size);
  put_u64(zip, 0);  // local header offset
  const std::uint64_t central_size = zip.size() - central_at;

  const std::uint64_t zip64_end_at = zip.size();
  put_u32(zip, ZIP64_END_SIG);
  put_u64(zip, 44);
  put_u16(zip, 45);
  put_u16(zip, 45);
  put_u32(zip, 0);
  put_u32(zip, 0);
  put_u64(zip, 1);
  put_u64(zip, 1);
  put_u64(zip, central_size);
  put_u64(zip, central_at);
  put_u32(zip, ZIP64_LOCATOR_SIG);
  put_u32(zip, 0);
  put_u64(zip, zip64_end_at);
  put_u32(zip, 1);
  put_u32(zip, ZIP_END_SIG);
  put_u32(zip, 0);
  put_u32(zip, 0xFFFFFFFF);  // both counts
  put_u32(zip, 0xFFFFFFFF);
  put_u32(zip, 0xFFFFFFFF);
  put_u16(zip, 0);
  Bytes out(prefix, 'P');
  put_bytes(out, zip);
  return out;
}

// The archive stopped silently: the all-ones fields were read as sizes and offsets.
TEST(Zip, RegressionZip64ArchiveWasNotRead) {
  const std::string content = "zip64 member content";
  struct Case {
    const char* what;
    Bytes data;
    Notes remarks;
  } cases[] = {
      {"as -fz writes it", zip64_of("m.txt", content), {}},
      {"extra field behind another", zip64_of("m.txt", content, 0, true), {}},
      {"behind 100 bytes of other data",
       zip64_of("m.txt", content, 100),
       {"zip: archive begins after 100 bytes of other data; its offsets were corrected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = extract(c.data, FileType::Zip);
    ASSERT_EQ(o.names(), std::vector<std::string>{"m.txt"});
    EXPECT_EQ(text_of(o.members[0].data), content);
    EXPECT_TRUE(o.budget.notes.empty());
    EXPECT_EQ(o.budget.remarks, c.remarks);
  }
  EXPECT_TRUE(holds_zip_directory(zip64_of("m.txt", content, 100)));
}

// Entries past the end record's count were never looked at.
TEST(Zip, RegressionCountThatHidesEntries) {
  const std::vector<ZipEntry> entries = {stored("a", "A"), stored("b", "B"), stored("c", "C")};
  for (const std::uint16_t count : std::vector<std::uint16_t>{0, 1, 2, 3, 7}) {
    SCOPED_TRACE(count);
    Outcome o = extract(build_zip(entries, count), FileType::Zip);
    EXPECT_EQ(o.names(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(o.budget.notes.empty());
    const Notes remark = {"zip: end record counts " + std::to_string(count) +
                          " entries but the central directory holds 3; all of them were read"};
    EXPECT_EQ(o.budget.remarks, count == 3 ? Notes{} : remark);
  }
  // A walk cut short by the allowance says nothing of the count.
  Outcome limited = extract(build_zip(entries, 0), FileType::Zip, {}, ArchiveBudget{{}, 1000, 1});
  EXPECT_EQ(limited.names(), std::vector<std::string>{"a"});
  EXPECT_EQ(limited.budget.notes,
            Notes{"zip: member limit reached; archive only partially scanned"});
  EXPECT_TRUE(limited.budget.remarks.empty());
}

// The offset of the first central-directory entry of `zip`, and of its name.
std::size_t central_of(const Bytes& zip) {
  const std::string text(zip.begin(), zip.end());
  return text.find("PK\x01\x02");
}

// A directory saying "stored" over a deflated member was scanned as compressed bytes, and
// a folder name over a file's local header was skipped as a folder.
TEST(Zip, RegressionLocalHeaderThatDisagreesWithTheDirectoryWasIgnored) {
  const std::string content = std::string(300, 'k') + "LOCAL-READING";
  const Bytes packed = raw_deflate(as_bytes(content));
  const std::string packed_text(packed.begin(), packed.end());

  Bytes central_stored = build_zip({deflated("m.txt", content)});
  central_stored[central_of(central_stored) + 10] = 0;
  Outcome o = extract(central_stored, FileType::Zip);
  ASSERT_EQ(o.names(), (std::vector<std::string>{"m.txt", "m.txt"}));
  EXPECT_EQ(text_of(o.members[0].data), packed_text);  // as the directory says
  EXPECT_EQ(text_of(o.members[1].data), content);      // as the local header says
  EXPECT_TRUE(o.budget.notes.empty());
  EXPECT_EQ(o.budget.remarks,
            (Notes{"zip: member 'm.txt' declares " + std::to_string(content.size()) +
                       " bytes but holds " + std::to_string(packed.size()) + "; scanned as it is",
                   "zip: member 'm.txt' (method 0) has a local header naming 'm.txt' (method 8); "
                   "scanned as both describe it"}));

  // The directory names a folder, the local header a file of the same length.
  Bytes folder = build_zip({stored("abc", "file content")});
  folder[central_of(folder) + 46 + 2] = '/';
  o = extract(folder, FileType::Zip);
  ASSERT_EQ(o.names(), std::vector<std::string>{"abc"});
  EXPECT_EQ(text_of(o.members[0].data), "file content");
  EXPECT_EQ(o.budget.remarks, Notes{"zip: member 'ab/' (method 0) has a local header naming "
                                    "'abc' (method 0); scanned as both describe it"});

  // Only the names differ: the same bytes are not scanned twice.
  Bytes renamed = build_zip({stored("abc", "file content")});
  renamed[central_of(renamed) + 46 + 2] = 'x';
  o = extract(renamed, FileType::Zip);
  EXPECT_EQ(o.names(), std::vector<std::string>{"abx"});
  EXPECT_EQ(o.budget.remarks, Notes{"zip: member 'abx' (method 0) has a local header naming "
                                    "'abc' (method 0); scanned as both describe it"});

  // The local header names a folder: nothing more to scan.
  Bytes local_folder = build_zip({stored("abc", "file content")});
  local_folder[30 + 2] = '/';
  o = extract(local_folder, FileType::Zip);
  EXPECT_EQ(o.names(), std::vector<std::string>{"abc"});
  EXPECT_EQ(o.budget.remarks.size(), 1u);
}

// A DEFLATE stream that broke off was skipped with "failed to inflate", its decoded part
// thrown away.
TEST(Zip, RegressionBrokenDeflateStreamLostWhatItHadDecoded) {
  std::string content = "KAVEX-PREFIX-MARKER ";
  for (int i = 0; content.size() < 20000; ++i) content += "line " + std::to_string(i * 7919) + "\n";
  ZipEntry cut = deflated("long.txt", content);
  const std::size_t half = cut.data.size() / 2;
  cut.data.resize(half);
  Outcome o = extract(build_zip({cut}), FileType::Zip);
  ASSERT_EQ(o.names(), std::vector<std::string>{"long.txt"});
  const std::string got = text_of(o.members[0].data);
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), content.size());
  EXPECT_EQ(got, content.substr(0, got.size()));
  EXPECT_EQ(o.budget.notes,
            Notes{"zip: member 'long.txt' failed to inflate after " + std::to_string(got.size()) +
                  " bytes; only the part decoded was scanned"});

  // A stream that yields nothing at all is still skipped.
  ZipEntry garbage = deflated("bad", "x");
  garbage.data = std::string("\xFF\xFF\xFF\xFF", 4);
  o = extract(build_zip({garbage}), FileType::Zip);
  EXPECT_TRUE(o.members.empty());
  EXPECT_EQ(o.budget.notes, Notes{"zip: member 'bad' failed to inflate; skipped"});
}

// Only the leading archive was opened: a ZIP appended to a gzip or tar stayed unread.
TEST(Dispatch, RegressionZipAfterAnotherArchiveWasNotOpened) {
  const Bytes zip = build_zip({stored("z.txt", "zip member")});
  Bytes gz_then_zip = gzip_of(as_bytes("gzip member"));
  put_bytes(gz_then_zip, zip);
  Outcome o = extract(gz_then_zip, FileType::Gzip);
  EXPECT_EQ(o.names(), (std::vector<std::string>{"<gzip>", "z.txt"}));
  EXPECT_EQ(text_of(o.members[0].data), "gzip member");
  EXPECT_EQ(text_of(o.members[1].data), "zip member");

  Bytes tar_then_zip(1024, 0);  // an empty tar: its end blocks
  put_bytes(tar_then_zip, zip);
  EXPECT_EQ(extract(tar_then_zip, FileType::Tar).names(), std::vector<std::string>{"z.txt"});

  // A ZIP stored inside the tar does not end the buffer: it is a member, opened as such.
  Bytes zip_inside(512, 0);
  put_bytes(zip_inside, zip);
  zip_inside.resize(zip_inside.size() + 1024, 0);
  EXPECT_TRUE(extract(zip_inside, FileType::Tar).members.empty());
}

// A valid empty gzip was "stream failed to decompress", so counted as partly examined.
TEST(Gzip, RegressionEmptyMemberWasAFailedStream) {
  Outcome o = extract(gzip_of({}), FileType::Gzip);
  ASSERT_EQ(o.names(), std::vector<std::string>{"<gzip>"});
  EXPECT_TRUE(o.members[0].data.empty());
  EXPECT_FALSE(o.members[0].truncated);
  EXPECT_TRUE(o.budget.notes.empty());
  // Two empty members are one empty stream too; a cut one is not.
  Bytes two = gzip_of({});
  put_bytes(two, gzip_of({}));
  EXPECT_TRUE(extract(two, FileType::Gzip).budget.notes.empty());
  Bytes cut = gzip_of({});
  cut.resize(cut.size() - 4);
  EXPECT_EQ(extract(cut, FileType::Gzip).budget.notes, Notes{"gzip: stream failed to decompress"});
}

// A pax record "{length} {key}={value}\n", its length counting itself.
std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = key.size() + value.size() + 3;  // space, '=', newline
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// Data of `n` bytes padded to whole blocks.
void put_data(Bytes& out, std::string_view content) {
  put_bytes(out, as_bytes(content));
  out.resize((out.size() + 511) / 512 * 512, 0);
}

// Members every tar extracts were passed over by their type, size encoding or extension.
TEST(Tar, RegressionMembersOfExtendedFormatsWerePassedOver) {
  const std::string c45(45, 'm');
  std::string base256(12, '\0');
  base256[0] = static_cast<char>(0x80);
  base256[11] = 45;
  std::string negative(12, static_cast<char>(0xFF));
  struct Case {
    const char* what;
    Bytes tar;
    std::vector<std::string> names;
  };
  std::vector<Case> cases;
  {
    Bytes t;
    tar_add(t, "contiguous", c45, '7');
    tar_add(t, "vendor", c45, 'Z');  // unknown types are extracted as files
    tar_add(t, "link", c45, '2');    // a link carries no content, whatever its size says
    cases.push_back({"types", t, {"contiguous", "vendor"}});
  }
  {
    Bytes t = tar_header("big", base256, '0');
    put_data(t, c45);
    Bytes neg = tar_header("neg", negative, '0');
    put_bytes(t, neg);
    tar_add(t, "after", c45);
    cases.push_back({"base-256 sizes", t, {"big", "after"}});
  }
  {
    Bytes t;
    const std::string records = pax_record("path", "a/very/long/name") + pax_record("size", "45");
    tar_add(t, "PaxHeaders/x", records, 'x');
    put_bytes(t, tar_header("short", octal(0), '0'));  // the size field says nothing
    put_data(t, c45);
    tar_add(t, "next", c45);
    cases.push_back({"pax path and size", t, {"a/very/long/name", "next"}});
  }
  {
    Bytes t;
    tar_add(t, "././@LongLink", std::string(150, 'n') + '\0', 'L');
    tar_add(t, "cut-name", c45);
    cases.push_back({"GNU long name", t, {std::string(150, 'n')}});
  }
  {
    Bytes t = tar_header("name", octal(45), '0');
    std::copy_n("ustar\0", 6, t.begin() + 257);
    std::copy_n("prefix/dir", 10, t.begin() + 345);
    put_data(t, c45);
    cases.push_back({"ustar prefix", t, {"prefix/dir/name"}});
  }
  {
    // A GNU sparse header whose map goes on in one extension block; the data follows it.
    Bytes t = tar_header("sparse", octal(45), 'S');
    t[482] = 1;
    Bytes extension(512, 0);
    extension[504] = 0;
    put_bytes(t, extension);
    put_data(t, c45);
    tar_add(t, "after", c45);
    cases.push_back({"GNU sparse with an extension block", t, {"sparse", "after"}});
  }
  {
    Bytes t;
    tar_add(t, "PaxHeaders/x",
            pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.name", "real/name"), 'x');
    tar_add(t, "GNUSparseFile.0/name", "1\n0\n45\n" + c45);
    cases.push_back({"pax sparse 1.0", t, {"real/name"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = extract(c.tar, FileType::Tar);
    EXPECT_EQ(o.names(), c.names);
    EXPECT_TRUE(o.budget.notes.empty());
    for (const Member& m : o.members) {
      const std::string text = text_of(m.data);
      EXPECT_NE(text.find(c45), std::string::npos) << m.name;
    }
  }
}

// Compressed formats no walker opens were reported CLEAN without a word.
TEST(Unopened, RegressionCompressedFormatsWithoutADecoderWereSilent) {
  const auto note = [](const std::string& word) {
    return word + ": compressed data in a format that is not opened; its content was not examined";
  };
  std::string lzma("\x5D\x00\x00\x80\x00", 5);
  lzma += std::string(8, '\xFF');
  std::string lzma_sized("\x5D\x00\x00\x00\x01", 5);  // 16 MiB dictionary, 45 bytes
  lzma_sized += std::string("\x2D\0\0\0\0\0\0\0", 8);
  std::string odd_dict("\x5D\x78\x56\x34\x12", 5);
  odd_dict += std::string(8, '\xFF');
  struct Case {
    const char* what;
    std::string head;
    std::optional<std::string> note;
  } cases[] = {
      {"xz",
       std::string("\xFD"
                   "7zXZ\0\0\x04",
                   8),
       note("xz")},
      {"zstd", "\x28\xB5\x2F\xFD\x24\x2E", note("zstd")},
      {"zstd skippable frame", "\x5A\x2A\x4D\x18\x04\0\0\0", note("zstd")},
      {"bzip2", "BZh91AY&SY\x01\x02", note("bzip2")},
      {"empty bzip2", "BZh9\x17\x72\x45\x38\x50\x90", note("bzip2")},
      {"lzma, size unknown", lzma, note("lzma")},
      {"lzma, size known", lzma_sized, note("lzma")},
      {"BZh and text", "BZh9 is just text", std::nullopt},
      {"lzma-like, odd dictionary", odd_dict, std::nullopt},
      {"text", "plain text of some length", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unopened_compression_note(as_bytes(c.head)), c.note);
  }
}

}  // namespace
}  // namespace kavex::archive
