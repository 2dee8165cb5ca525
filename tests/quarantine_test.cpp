/*
 * Drives the quarantine store through its public calls on real temporary folders: a file is added,
 * its stored copy and JSON record are inspected, and the item is then listed, restored or purged.
 * Error texts are mostly compared in full, so a changed wording in the store shows up here. State
 * that would spoil the test process, such as a dropped user, a seccomp filter or a memory limit,
 * is confined to forked children that report back as text. Races and crashes come from fault
 * injectors, which the store calls at named steps: one wakes a second process that alters the
 * source, one kills the process, one only observes. Tests that need root or a tmpfs mount skip
 * themselves where that is not available.
 */
#include "kavex/quarantine.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/bytes.hpp"

#include "platform/fault.hpp"
#include "support/test_support.hpp"

namespace kavex::quarantine {
namespace {

namespace fs = std::filesystem;
namespace fault = platform::fault;
using kavex::testing::read_file;
using kavex::testing::TempDir;
using kavex::testing::TinyTmpfs;
using kavex::testing::write_file;

// Fixed time handed to the adds, which makes item ids predictable: an id is this number, a dash
// and the first 16 hex digits of the content's SHA-256. Two adds of equal content at T0 therefore
// compete for the same id, which some tests rely on.
constexpr std::uint64_t T0 = 1700000000;

// Byte i is (i * 131 + 7) mod 256, so the content starts 7, 138, 13, 144. Because 131 is odd, 256
// bytes pass before the sequence repeats, and bytes that are shifted or swapped within that span
// show up in a comparison. A shorter pattern is a prefix of a longer one.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// Gives the digest in the form a record holds it, 64 lower-case hex digits. Tests cut the first 16
// of them to work out an item's id before the add has run.
std::string sha_hex(std::string_view s) { return to_hex(*sha256(as_bytes(s))); }

// The iterator is built with an error code, so a folder that does not exist yields an empty list
// instead of an exception. A check for "no item files" thus holds both for a store that was never
// created and for one that is empty. Names are sorted because directory order is unspecified and
// the tests compare with fixed lists.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds a record in memory with no stored copy behind it. The optional members for exact path
// bytes, mode, owner and group stay unset, so its JSON has just the nine basic members. The time
// and the id are independent arguments: nothing here makes the id begin with the time.
QuarantineEntry sample_entry(std::uint64_t at, std::string id) {
  QuarantineEntry e;
  e.id = std::move(id);
  e.original_path = "dir/file.exe";
  e.sha256 = std::string(64, 'a');
  e.size = 7;
  e.detection = "Test.Detection";
  e.verdict = "INFECTED";
  e.authority = "rule-high";
  e.quarantined_at = at;
  e.key = std::string(64, '0');
  return e;
}

// Plants a record without going through add, so no copy exists for it and the file name need not
// match the id inside. The list tests use that to tell the two apart. Missing folders on the way
// are left to write_file, since callers use this before the store exists.
void write_record(const fs::path& store, const std::string& name, const QuarantineEntry& e) {
  write_file(store / ITEMS_DIR / name, *e.to_json_pretty());
}

// Runs `body` in a forked child and returns the text it produced; the child's own
// process state (user, seccomp filter) never reaches the test process.
std::string run_in_child(const std::function<std::string()>& body) {
  // The pipe must exist before the fork so that both processes hold its ends. The child's memory
  // is a copy, so a failed expectation or a changed variable inside the body never reaches the
  // parent: whatever matters has to be in the returned text.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // After the text is sent the child leaves through _exit, which skips static destructors and
    // exit handlers. With a plain return the child would go on running the remaining tests as a
    // second test process.
    const std::string text = body();
    const char* p = text.data();
    std::size_t left = text.size();
    // A write to a pipe may take fewer bytes than asked, so the pointer and the remaining count
    // move on by what was taken. An error ends the loop, and the parent then sees a shortened text
    // that fails its comparison.
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading ends when the pipe reports end of file, which happens only once no process holds the
  // write end open. That is why the parent closed its own copy first; otherwise this loop would
  // wait forever.
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The child is waited for only after its output was drained. In the reverse order a text larger
  // than the pipe's buffer would leave the child blocked in its write and the parent blocked here.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that died or left with a nonzero status gets a marker added to its text, so an exact
  // comparison fails even when the expected words had already been sent.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child failed]";
  return out;
}

// ---------------------------------------------------------------------------------------
// Keystream

TEST(Keystream, BlocksAreSha256OfKeyAndLittleEndianCounter) {
  // The key bytes are 0, 1, 2 up to the last index, all different, so a key fed to the hash in
  // another order would change the expected blocks below.
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // 70 zero bytes: two whole blocks and a short third one show the keystream itself.
  Bytes buf(70, 0);
  EXPECT_TRUE(apply_keystream(key, buf).has_value());
  // The third expected piece has 12 hex digits, 6 bytes, because 70 - 2 * 32 = 6; the rest of that
  // block is dropped. The fixed values also guard stores already on disk: a change to the
  // transform would turn every copy written earlier into different bytes when it is read back.
  EXPECT_EQ(to_hex(buf),
            "a9d6e500293a88bd38cbe213d07ab71f8cb2258552072a01bdf1c40be527f4d0"  // counter 0
            "04ef472dd8b73b3f173309f3a009ee1699a5397553244fc06590c665345eeb45"  // counter 1
            "eb8a78a3adfe");                                                    // counter 2
}

// Encoding and decoding are the same call: applying one keystream twice cancels it, and no
// separate decode function is needed. The second call has to start at the same offset, here the
// default, as the first.
TEST(Keystream, IsItsOwnInverseAndLeavesEmptyBuffersAlone) {
  Key key{};
  key.fill(0x5A);
  // The sizes 0, 1, 31, 32 and 33 sit around the 32-byte block, where an off-by-one in the block
  // loop would show. 1000 is 31 whole blocks and 8 further bytes.
  for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 1000u}) {
    SCOPED_TRACE(n);
    const std::string plain = pattern(n);
    Bytes buf(plain.begin(), plain.end());
    EXPECT_TRUE(apply_keystream(key, buf).has_value());
    // An empty buffer equals its own transform, so only longer ones can be asked to differ. The
    // key is fixed, which makes the outcome the same on each run even for a single byte.
    if (n > 0) {
      EXPECT_NE(as_text(buf), plain);
    }
    EXPECT_TRUE(apply_keystream(key, buf).has_value());
    EXPECT_EQ(as_text(buf), plain);
  }
}

// ---------------------------------------------------------------------------------------
// JSON forms

TEST(EntryJson, StoreFormIsIndentedInDeclarationOrderWithoutFinalNewline) {
  QuarantineEntry e = sample_entry(T0, "1700000000-0123456789abcdef");
  e.original_path = "C:\\dir\\\"q\"\x01\xC3\xA9.exe";
  // This is 2^64 - 1, the largest value of the field. It has to appear digit for digit; a detour
  // through a double would print a rounded number.
  e.size = 18446744073709551615ULL;
  EXPECT_EQ(*e.to_json_pretty(),
            "{\n"
            "  \"id\": \"1700000000-0123456789abcdef\",\n"
            "  \"original_path\": \"C:\\\\dir\\\\\\\"q\\\"\\u0001\xC3\xA9.exe\",\n"
            "  \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"size\": 18446744073709551615,\n"
                "  \"detection\": \"Test.Detection\",\n"
                "  \"verdict\": \"INFECTED\",\n"
                "  \"authority\": \"rule-high\",\n"
                "  \"quarantined_at\": 1700000000,\n"
                "  \"key\": \"" +
                std::string(64, '0') +
                "\"\n"
                "}");
}

// The array form puts no white space between members or elements, in contrast to the indented form
// written to the store, but keeps the same member order.
TEST(EntryJson, ListFormIsOneCompactArray) {
  const QuarantineEntry a = sample_entry(5, "5-a");
  const QuarantineEntry b = sample_entry(6, "6-b");
  const std::vector<QuarantineEntry> both = {a, b};
  const std::string one = "{\"id\":\"5-a\",\"original_path\":\"dir/file.exe\",\"sha256\":\"" +
                          std::string(64, 'a') +
                          "\",\"size\":7,\"detection\":\"Test.Detection\",\"verdict\":\"INFECTED\","
                          "\"authority\":\"rule-high\",\"quarantined_at\":5,\"key\":\"" +
                          std::string(64, '0') + "\"}";
  const std::string json = *entries_to_json(both);
  // The compared prefix is the opening bracket, the whole first entry and the comma after it,
  // hence the length of `one` plus 2. The second entry is not compared; the next line only checks
  // that the array is closed.
  EXPECT_EQ(json.substr(0, one.size() + 2), "[" + one + ",");
  EXPECT_EQ(json.back(), ']');
  EXPECT_EQ(*entries_to_json({}), "[]");
}

// JSON text has to be UTF-8, and the serializer refuses a string that is not. The failure must
// come back as an error value of kind Other carrying the library's message, not as an exception.
// Index 3 in that message counts bytes from zero: b, a and d are 0 to 2, and FF is the next.
TEST(EntryJson, TextThatIsNotUtf8IsAJsonError) {
  QuarantineEntry e = sample_entry(1, "1-a");
  e.detection = "bad\xFF";
  const auto pretty = e.to_json_pretty();
  ASSERT_FALSE(pretty.has_value());
  EXPECT_EQ(pretty.error().kind(), Error::Kind::Other);
  EXPECT_EQ(pretty.error().to_string(),
            "json: [json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF");
  // One entry that cannot be written makes the whole list fail; there is no array with the bad
  // entry left out.
  const std::vector<QuarantineEntry> list = {e};
  EXPECT_FALSE(entries_to_json(list).has_value());
}

TEST(EntryJson, ReaderAcceptsBothFormsAndNamesEachFault) {
  const std::string k = std::string(64, 'b');
  // The closing brace is left off on purpose, so each case can either close the object or add
  // further members first. The members run in the opposite order to the one the writer uses, which
  // shows that they are found by name.
  const std::string reversed =
      "{\"key\":\"" + k +
      "\",\"quarantined_at\":9,\"authority\":\"user\",\"verdict\":\"manual\","
      "\"detection\":\"d\",\"size\":3,\"sha256\":\"s\",\"original_path\":\"p\",\"id\":\"9-x\"";
  QuarantineEntry want;
  want.id = "9-x";
  want.original_path = "p";
  want.sha256 = "s";
  want.size = 3;
  want.detection = "d";
  want.verdict = "manual";
  want.authority = "user";
  want.quarantined_at = 9;
  want.key = k;
  // The positional form of the same record, again without its closing bracket, so that a case can
  // close it after nine values or add a tenth.
  const std::string nine = "[\"9-x\",\"p\",\"s\",3,\"d\",\"manual\",\"user\",9,\"" + k + "\"";

  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads as `want`
  };
  // In the object form unknown members are ignored, even when repeated, while a known member given
  // twice or left out is an error that names it. In the array form the position decides, and the
  // length must be nine. 18446744073709551616 is 2^64, one above the largest u64; the parser falls
  // back to floating point for it, so the message speaks of a wrong type and not of a range. In
  // the last case the bare object would also lack its members, yet the syntax error is the one
  // reported.
  const std::vector<Case> cases = {
      {"reverse order, unknown key", reversed + ",\"extra\":{\"a\":1,\"a\":2}}", ""},
      {"unknown key twice", reversed + ",\"x\":1,\"x\":2}", ""},
      {"white space around", " \n\t" + reversed + "} \r\n", ""},
      {"array of nine", nine + "]", ""},
      {"key twice", reversed + ",\"key\":\"" + k + "\"}", "json: duplicate field `key`"},
      {"no key",
       "{\"id\":\"9-x\",\"original_path\":\"p\",\"sha256\":\"s\",\"size\":3,\"detection\":\"d\","
       "\"verdict\":\"manual\",\"authority\":\"user\",\"quarantined_at\":9}",
       "json: missing field `key`"},
      {"array of eight", "[\"9-x\",\"p\",\"s\",3,\"d\",\"manual\",\"user\",9]",
       "json: invalid length 8, expected struct QuarantineEntry with 9 elements"},
      {"array of ten", nine + ",1]",
       "json: invalid length 10, expected struct QuarantineEntry with 9 elements"},
      {"string", "\"abc\"", "json: invalid type: string \"abc\", expected struct QuarantineEntry"},
      {"number", "12", "json: invalid type: integer `12`, expected struct QuarantineEntry"},
      {"null", "null", "json: invalid type: null, expected struct QuarantineEntry"},
      {"negative size", "[\"9-x\",\"p\",\"s\",-1,\"d\",\"manual\",\"user\",9,\"" + k + "\"]",
       "json: invalid value: integer `-1`, expected u64"},
      {"fractional time", "[\"9-x\",\"p\",\"s\",3,\"d\",\"manual\",\"user\",1.5,\"" + k + "\"]",
       "json: invalid type: floating point `1.5`, expected u64"},
      {"size over 64 bits",
       "[\"9-x\",\"p\",\"s\",18446744073709551616,\"d\",\"manual\",\"user\",9,\"" + k + "\"]",
       "json: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"numeric id", "[9,\"p\",\"s\",3,\"d\",\"manual\",\"user\",9,\"" + k + "\"]",
       "json: invalid type: integer `9`, expected a string"},
      {"text after the value", "{} x",
       "json: [json.exception.parse_error.101] parse error at line 1, column 4: syntax error "
       "while parsing value - invalid literal; last read: '{} x'; expected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = QuarantineEntry::from_json(as_bytes(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got.has_value());
      // A parse failure and a wrong field are both of kind Other; callers can tell them apart only
      // by the text.
      EXPECT_EQ(got.error().kind(), Error::Kind::Other);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

// Both 64-bit fields hold 2^64 - 1 here. A reader that went through a double would round this to
// 2^64 and lose equality, so the round trip shows that integers stay integers in both directions.
TEST(EntryJson, LargestTimesAndSizesReadBack) {
  QuarantineEntry e = sample_entry(18446744073709551615ULL, "x");
  e.size = 18446744073709551615ULL;
  EXPECT_EQ(*QuarantineEntry::from_json(as_bytes(*e.to_json_pretty())), e);
}

// ---------------------------------------------------------------------------------------
// Add, restore, list, purge

TEST(Store, AddStoresATransformedVerifiedCopyAndRestoreGivesItBack) {
  // The sizes cover an empty file, a part of a keystream block, exactly one block, one byte more,
  // and 5000 bytes, which is 156 blocks and 8 bytes. Each round gets its own temporary folder, so
  // the id and the listing start from nothing.
  for (std::size_t n : {0u, 1u, 32u, 33u, 5000u}) {
    SCOPED_TRACE(n);
    TempDir tmp;
    const fs::path store = tmp / "store";
    const fs::path src = tmp / "in" / "sample.bin";
    const std::string content = pattern(n);
    write_file(src, content);

    const auto added = add(store, src, "Det.Name", "INFECTED", "rule-high", T0);
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    const QuarantineEntry& e = *added;
    const std::string digest = sha_hex(content);
    // The id depends only on the time and the content, not on the path. It can therefore be
    // computed by the test, and it is also why equal content in the same second needs a suffix.
    EXPECT_EQ(e.id, std::to_string(T0) + "-" + digest.substr(0, 16));
    EXPECT_EQ(e.original_path, src.string());
    EXPECT_EQ(e.sha256, digest);
    EXPECT_EQ(e.size, n);
    EXPECT_EQ(e.detection, "Det.Name");
    EXPECT_EQ(e.verdict, "INFECTED");
    EXPECT_EQ(e.authority, "rule-high");
    EXPECT_EQ(e.quarantined_at, T0);
    // The key differs from one add to the next, so only its form can be checked: 64 lower-case hex
    // digits for 32 bytes. Asserting the length first keeps the later decoding meaningful.
    ASSERT_EQ(e.key.size(), 64u);
    EXPECT_EQ(e.key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A successful add takes the original away; from here on the stored copy is the only one.
    EXPECT_FALSE(fs::exists(src));

    const auto [qbin, json] = item_paths(store, e.id);
    EXPECT_EQ(qbin, store / "items" / (e.id + ".qbin"));
    EXPECT_EQ(json, store / "items" / (e.id + ".json"));
    const std::string stored = read_file(qbin);
    ASSERT_EQ(stored.size(), n);
    // The copy is the content under the item's own keystream. A content of a few bytes can
    // by chance come out unchanged under a random key, so only a longer one is also
    // required to differ.
    Key key{};
    const std::optional<Bytes> key_bytes = from_hex(e.key);
    // The size is asserted before the copy below, because that copy writes into a fixed-size key
    // and a longer decoded value would run past its end.
    ASSERT_TRUE(key_bytes && key_bytes->size() == key.size());
    std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
    Bytes decoded(stored.begin(), stored.end());
    EXPECT_TRUE(apply_keystream(key, decoded).has_value());
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), content);
    if (n >= KEY_LEN) {
      EXPECT_NE(stored, content);
    }
    // The record on disk is byte for byte the pretty form of the returned entry, so what the
    // caller gets and what a later list reads cannot drift apart.
    EXPECT_EQ(read_file(json), *e.to_json_pretty());
    EXPECT_EQ(*list(store), std::vector<QuarantineEntry>{e});

    // Without a destination the item goes back to its recorded path. No force is needed, since the
    // add removed the file there. Once the content is back, both item files are gone, which the
    // last two checks of the round confirm.
    const auto restored = restore(store, e.id, std::nullopt, false);
    ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
    EXPECT_EQ(*restored, src);
    EXPECT_EQ(read_file(src), content);
    EXPECT_TRUE(list(store)->empty());
    EXPECT_TRUE(dir_names(store / "items").empty());
  }
}

// Four files with the same bytes are added at the same time, so they all start from one base id.
// The first takes the base itself, the second gets -2, the third finds -3 occupied and moves on to
// -4, and the fourth gets -5. A name counts as taken when the copy alone exists, even with no
// record beside it.
TEST(Store, IdenticalFilesQuarantinedInOneSecondEachGetTheNextFreeSuffix) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  const std::string base = std::to_string(T0) + "-" + sha_hex("same bytes").substr(0, 16);
  // A copy left without its record by a killed add holds the third name: it is skipped,
  // never overwritten.
  write_file(item_paths(store, base + "-3").first, "left by a killed add");
  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c", "d"}) {
    SCOPED_TRACE(name);
    write_file(tmp / name, "same bytes");
    const auto added = add(store, tmp / name, "d", "v", "a", T0);
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    EXPECT_FALSE(fs::exists(tmp / name));
    ids.push_back(added->id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{base, base + "-2", base + "-4", base + "-5"}));
  EXPECT_EQ(read_file(item_paths(store, base + "-3").first), "left by a killed add");
  const auto listed = list(store);
  // Only the count is checked: the four times are equal, so the order of the listing is left to
  // the directory. The copy under -3 has no record and is not listed. Each item is then restored
  // by its own id to its own name.
  ASSERT_EQ(listed->size(), 4u);
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const fs::path dest = tmp / "back" / id;
    ASSERT_TRUE(restore(store, id, dest, false).has_value());
    EXPECT_EQ(read_file(dest), "same bytes");
  }
  EXPECT_TRUE(list(store)->empty());
}

TEST(Store, AddFailuresBeforeAnythingIsWritten) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  // An ordinary blocking open of a fifo waits until a writer appears, and none ever does here. The
  // refusal has to come without such a wait, or this test would hang instead of failing.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directory(tmp / "dir");
  write_file(tmp / "blocker", "x");
  write_file(tmp / "ok", "x");
  struct Case {
    std::string name;
    fs::path store;
    fs::path source;
    std::string error;
  };
  // The first three cases fail on the source and name it; the fourth has a good source and fails
  // on the store, whose path runs through a regular file, so the message names the store. The
  // caller can tell from the path which of the two arguments is wrong.
  const std::vector<Case> cases = {
      {"missing source", store, tmp / "absent",
       (tmp / "absent").string() + ": No such file or directory (os error 2)"},
      {"directory source", store, tmp / "dir",
       (tmp / "dir").string() + ": Is a directory (os error 21)"},
      {"fifo source", store, tmp / "fifo", (tmp / "fifo").string() + ": not a regular file"},
      {"store below a file", tmp / "blocker" / "store", tmp / "ok",
       (tmp / "blocker" / "store").string() + ": Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = add(c.store, c.source, "d", "v", "a", T0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), c.error);
    EXPECT_TRUE(dir_names(store / "items").empty());
  }
  // The source of the last case was fine, and the failed add must not have touched it.
  EXPECT_EQ(read_file(tmp / "ok"), "x");
}

TEST(Store, AddOfASymbolicLinkIsRefusedAndLeavesLinkAndTarget) {
  TempDir tmp;
  write_file(tmp / "target.exe", "payload");
  fs::create_symlink(tmp / "target.exe", tmp / "link.exe");
  // Reading through the link and then deleting by name would remove only the link and leave the
  // payload where it was. The add refuses instead, and the checks below confirm that link and
  // target both stay.
  const auto got = add(tmp / "store", tmp / "link.exe", "d", "v", "a", T0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "a symbolic link is not quarantined; name the file it points to");
  EXPECT_TRUE(fs::is_symlink(tmp / "link.exe"));
  EXPECT_EQ(read_file(tmp / "target.exe"), "payload");
  EXPECT_TRUE(dir_names(tmp / "store" / "items").empty());
}

TEST(Store, ListReadsOnlyParsableJsonRecordsOldestFirst) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  // A store that was never used is an empty list and not an error, so a caller can list before the
  // first add.
  EXPECT_TRUE(list(store)->empty());  // no items folder at all

  // Nothing here is a readable record with the extension "json".
  write_record(store, "UPPER.JSON", sample_entry(1, "1-upper"));
  // A name that consists of a dot and one word has no extension for std::filesystem, so this file
  // does not count as a record, although its content is a valid one. The record above it fails
  // because the extension is compared with its case, and the one below because only the last
  // extension counts.
  write_record(store, ".json", sample_entry(2, "2-dot"));
  write_record(store, "x.json.bak", sample_entry(3, "3-bak"));
  // This file and the next two have the right extension and fail on what they are: cut-off JSON, a
  // folder and a fifo. They are passed over without making the list fail, and the fifo must not be
  // opened in a way that waits for a writer.
  write_file(store / "items" / "broken.json", "{\"id\":");
  fs::create_directory(store / "items" / "folder.json");
  ASSERT_EQ(::mkfifo((store / "items" / "pipe.json").c_str(), 0600), 0);
  EXPECT_TRUE(list(store)->empty());

  // Equal times keep the order of the directory listing; otherwise oldest first.
  write_record(store, "c.json", sample_entry(30, "c"));
  write_record(store, "a.json", sample_entry(10, "a"));
  write_record(store, "b.json", sample_entry(20, "b"));
  write_record(store, "d.json", sample_entry(10, "d"));
  write_record(store, "e.json", sample_entry(10, "e"));
  // The expected order of the three entries with equal times cannot be written down, since it
  // depends on the file system. It is read here with the same kind of iterator; the folder does
  // not change before list is called.
  std::vector<std::string> ten;  // the ids with time 10, in listing order
  for (const auto& e : fs::directory_iterator(store / "items")) {
    const std::string stem = e.path().stem();
    if (stem == "a" || stem == "d" || stem == "e") ten.push_back(stem);
  }
  std::vector<std::string> got;
  const auto listed = list(store);
  for (const QuarantineEntry& e : *listed) got.push_back(e.id);
  // Time 10 comes first in listing order, then 20 and 30. This holds only while the sort by time
  // is stable; an unstable one could mix a, d and e.
  const std::vector<std::string> want = {ten[0], ten[1], ten[2], "b", "c"};
  EXPECT_EQ(got, want);
}

TEST(Store, ListOfAStoreWhoseItemsFolderIsAFileSaysItIsNotAFolder) {
  TempDir tmp;
  // A file in the place of the items folder is told apart from a missing folder: the latter gives
  // an empty list, this one an error that names the path.
  write_file(tmp / "store" / "items", "a file where the folder belongs");
  const auto got = list(tmp / "store");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), (tmp / "store" / "items").string() +
                                         " is not a folder; a quarantine store is a folder");
}

TEST(Store, ImplausibleIdsAreRefusedBeforeAnyFileIsRead) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  // Records that the ids would name if they were used as paths.
  write_record(store, "a.b.json", sample_entry(1, "a.b"));
  write_record(tmp.path(), "evil.json", sample_entry(1, "evil"));
  // Dots, both kinds of slash, a space and bytes outside ASCII are each enough for a refusal.
  // Because an id becomes part of a file name, the check has to come before any path is built from
  // it. Load, restore and purge give the same text, and force does not get a restore past it.
  for (std::string id : {"a.b", "../evil", "..\\evil", "x/y", "a b", "caf\xC3\xA9"}) {
    SCOPED_TRACE(id);
    const std::string want = "refusing implausible quarantine id " + id;
    EXPECT_EQ(load_entry(store, id).error().to_string(), want);
    EXPECT_EQ(restore(store, id, tmp / "out", true).error().to_string(), want);
    EXPECT_EQ(purge(store, id).error().to_string(), want);
  }
  EXPECT_TRUE(fs::exists(store / "items" / "a.b.json"));
  EXPECT_FALSE(fs::exists(tmp / "out"));
  EXPECT_EQ(load_entry(store, "").error().to_string(), "no quarantine entry with id ");
  // A well-formed id with no record gives a different error, so a caller can tell a mistyped id
  // from an inadmissible one.
  EXPECT_EQ(load_entry(store, "1-absent").error().to_string(),
            "no quarantine entry with id 1-absent");
  // The text is valid JSON and is read in the positional form, where the first place belongs to
  // the id. A number stands there, so the type error is reported before the wrong length is.
  write_file(store / "items" / "1-bad.json", "[1]");
  EXPECT_EQ(load_entry(store, "1-bad").error().to_string(),
            "json: invalid type: integer `1`, expected a string");
}

TEST(Store, PayloadKeyMustBeSixtyFourHexDigits) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  write_file(tmp / "f", "payload bytes");
  const QuarantineEntry e = *add(store, tmp / "f", "d", "v", "a", T0);
  struct Case {
    std::string key;
    bool ok;
  };
  // Hex digits are accepted in both cases when the key is decoded, although add writes them in
  // lower case.
  std::string upper = e.key;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::vector<Case> cases = {
      {e.key, true},
      {upper, true},
      {e.key.substr(0, 63), false},
      {e.key + "0", false},
      {"g" + e.key.substr(1), false},
      {e.key.substr(0, 62) + " 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The altered key exists only in this copy of the entry. read_payload decodes with the record
    // it is given and not with the one on disk, which is why the store can stay as it is through
    // all the cases.
    QuarantineEntry with_key = e;
    with_key.key = c.key;
    const auto got = read_payload(store, with_key);
    if (c.ok) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(as_text(*got), "payload bytes");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), "quarantine metadata has a malformed key");
    }
  }
  // Since the caller supplies the record, its id is checked here as well. Used as a path below the
  // items folder, this one would step up twice and name the file `f` beside the store.
  QuarantineEntry escaping = e;
  escaping.id = "../../f";
  EXPECT_EQ(read_payload(store, escaping).error().to_string(),
            "refusing implausible quarantine id ../../f");
}

TEST(Store, RestoreRefusesAStoreThatDoesNotMatchItsRecordedHash) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  struct Case {
    std::string name;
    std::function<void(const QuarantineEntry&)> damage;
  };
  const std::vector<Case> cases = {
      {"sha256 in upper case",
       [&](const QuarantineEntry& e) {
         // The digest has the same value in other letters. The comparison is made on the text, so
         // a record that is not in the form add writes counts as a mismatch.
         QuarantineEntry u = e;
         std::transform(u.sha256.begin(), u.sha256.end(), u.sha256.begin(), ::toupper);
         write_record(store, e.id + ".json", u);
       }},
      {"copy changed",
       [&](const QuarantineEntry& e) {
         const fs::path qbin = item_paths(store, e.id).first;
         std::string bytes = read_file(qbin);
         // A single flipped bit in the fourth byte is enough. The keystream is combined byte by
         // byte, so exactly one byte of the decoded content changes, and only the hash can reveal
         // it.
         bytes[3] = static_cast<char>(bytes[3] ^ 1);
         fs::remove(qbin);
         write_file(qbin, bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp / "f", c.name);
    const QuarantineEntry e = *add(store, tmp / "f", "d", "v", "a", T0);
    c.damage(e);
    // Force is given here to show that it concerns an existing destination only; it does not
    // override the hash check.
    const auto got = restore(store, e.id, std::nullopt, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(),
              "quarantined item " + e.id +
                  " does not match its recorded hash; the store is corrupt and nothing was "
                  "written");
    EXPECT_FALSE(fs::exists(tmp / "f"));
    EXPECT_EQ(list(store)->size(), 1u);
    // The store is shared by the cases, so the item has to go for the next round to find a count
    // of one again. It also shows that purge works on an item whose content can no longer be
    // restored.
    ASSERT_TRUE(purge(store, e.id).has_value());
  }
}

TEST(Store, RestoreOverwritesAnExistingFileOnlyWithForce) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  write_file(tmp / "f", "quarantined");
  const QuarantineEntry e = *add(store, tmp / "f", "d", "v", "a", T0);
  write_file(tmp / "f", "newer file");
  // A link to nothing counts as absent for a check that follows links. The refusal has to look at
  // the name itself; otherwise a restore without force would replace the link or create `nowhere`
  // through it.
  ASSERT_EQ(::symlink("nowhere", (tmp / "dangling").c_str()), 0);

  for (const fs::path& dest : {tmp / "f", tmp / "dangling"}) {
    SCOPED_TRACE(dest);
    const auto refused = restore(store, e.id, dest, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Error::Kind::Other);
    EXPECT_EQ(refused.error().to_string(),
              dest.string() + " already exists; refusing to overwrite it (use --force)");
  }
  EXPECT_EQ(read_file(tmp / "f"), "newer file");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_EQ(list(store)->size(), 1u);

  // The same call as before but with force, and without a destination, so it goes to the recorded
  // path and replaces the newer file there. Only now does the item leave the store.
  ASSERT_TRUE(restore(store, e.id, std::nullopt, true).has_value());
  EXPECT_EQ(read_file(tmp / "f"), "quarantined");
  EXPECT_TRUE(list(store)->empty());
}

// Changes the working directory for one test and puts it back.
class CwdGuard {
 public:
  // The old folder is read in the initializer, before the body changes it. Two guards can be
  // nested: the inner one is destroyed first and returns to the outer one's folder. A guard must
  // end before its temporary folder does, or the process would be left standing in a deleted
  // directory.
  explicit CwdGuard(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(saved_); }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  fs::path saved_;
};

// Records written before the exact path bytes, mode and owner were kept: a relative path
// given to the add was recorded as it was.
TEST(Store, OldRelativeOriginalsRestoreBelowTheCurrentFolderWithParentsCreated) {
  TempDir tmp;
  {
    CwdGuard cwd(tmp.path());
    write_file("sub/deep/f.txt", "relative");
    QuarantineEntry e = *add("store", "sub/deep/f.txt", "d", "v", "a", T0);
    // From here to the rewritten record the entry is turned into its older form: a relative path
    // and none of the optional members. A present add would store an absolute path, so this state
    // cannot be reached through add alone.
    e.original_path = "sub/deep/f.txt";
    e.original_path_hex.reset();
    e.mode.reset();
    e.owner.reset();
    e.group.reset();
    fs::remove(item_paths("store", e.id).second);
    write_record("store", e.id + ".json", e);
    // With the source folders gone and the working directory changed, the restore has to create
    // sub/deep itself, and it does so below the folder that is current at the restore, not the one
    // that was current at the add.
    fs::remove_all("sub");
    fs::create_directory("elsewhere");
    CwdGuard inner(tmp / "elsewhere");
    const auto got = restore("../store", e.id, std::nullopt, false);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // The returned path is the recorded one, still relative; it is not resolved for the caller.
    EXPECT_EQ(*got, fs::path("sub/deep/f.txt"));
  }
  EXPECT_EQ(read_file(tmp / "elsewhere" / "sub" / "deep" / "f.txt"), "relative");
}

TEST(Store, RestoreToAPlaceThatCannotBeWrittenKeepsTheItem) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  write_file(tmp / "f", "keep me");
  write_file(tmp / "plain", "x");
  const QuarantineEntry e = *add(store, tmp / "f", "d", "v", "a", T0);
  // A regular file stands where a folder is needed, so the parents cannot be created. The failure
  // happens before the item is given up, and the copy must still decode to the content afterwards.
  const auto got = restore(store, e.id, tmp / "plain" / "f", false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            (tmp / "plain" / "f").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(list(store)->size(), 1u);
  EXPECT_EQ(as_text(*read_payload(store, e)), "keep me");
}

TEST(Store, PurgeRemovesBothFilesAndStopsWhenTheCopyIsGone) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  write_file(tmp / "a", "first");
  write_file(tmp / "b", "second");
  const QuarantineEntry a = *add(store, tmp / "a", "d", "v", "a", T0);
  // Both adds use the same time; the ids differ because the contents do. Purging the first must
  // leave exactly the second one's two files.
  const QuarantineEntry b = *add(store, tmp / "b", "d", "v", "a", T0);

  ASSERT_TRUE(purge(store, a.id).has_value());
  EXPECT_EQ(dir_names(store / "items"), (std::vector<std::string>{b.id + ".json", b.id + ".qbin"}));

  // With the copy missing, purge stops at that error and the record stays. The record is therefore
  // not removed ahead of the copy, and an item that was only partly destroyed remains visible in
  // the list.
  fs::remove(item_paths(store, b.id).first);
  const auto got = purge(store, b.id);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            item_paths(store, b.id).first.string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(item_paths(store, b.id).second));
  // A second purge of the same id is an error and not a silent success.
  EXPECT_EQ(purge(store, a.id).error().to_string(), "no quarantine entry with id " + a.id);
}

// ---------------------------------------------------------------------------------------
// Real file-system failures

TEST(StoreFaults, FullStoreLeavesTheOriginalAndNoItem) {
  constexpr std::size_t STORE_BYTES = 64 * 1024;
  struct Case {
    std::string name;
    bool copy_fits;  // the copy fills the store exactly, so the record cannot be written
  };
  for (const Case& c : {Case{"copy does not fit", false}, Case{"record does not fit", true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path store = tmp / "store";
    TinyTmpfs fsys(store, STORE_BYTES);
    if (!fsys.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    // The items folder is created before the free space is measured, so that what it uses up
    // itself is already counted. Otherwise a copy meant to fill the store exactly would not fit.
    fs::create_directory(store / "items");
    struct statvfs sv {};
    ASSERT_EQ(::statvfs((store / "items").c_str(), &sv), 0);
    const std::size_t free_bytes = sv.f_bavail * sv.f_frsize;
    // The large content is 256 KiB for a 64 KiB store, so the copy itself fails. The other one has
    // exactly the measured free size: the copy goes in and nothing is left for the record, which
    // moves the failure one step later.
    const std::string content = pattern(c.copy_fits ? free_bytes : 4 * STORE_BYTES);
    write_file(tmp / "victim.bin", content);
    // Worked out before the add because the failed call returns no entry, while the expected
    // message contains the path of the record.
    const std::string id = std::to_string(T0) + "-" + sha_hex(content).substr(0, 16);

    const auto got = add(store, tmp / "victim.bin", "d", "v", "a", T0);
    ASSERT_FALSE(got.has_value());
    // The error names what could not be written: the items folder the copy goes to, or
    // the record file.
    const fs::path full = c.copy_fits ? item_paths(store, id).second : store / "items";
    EXPECT_EQ(got.error().to_string(), full.string() + ": No space left on device (os error 28)");
    // Running out of space at either step leaves the source whole and takes back what was written
    // so far, including a complete copy that got no record.
    EXPECT_EQ(read_file(tmp / "victim.bin"), content);
    EXPECT_TRUE(list(store)->empty());
    EXPECT_TRUE(dir_names(store / "items").empty());
  }
}

TEST(StoreFaults, OriginalThatCannotBeDeletedKeepsBothItemFiles) {
  TempDir tmp;
  // An unprivileged user whose source folder is read-only: as root, permissions would not
  // stop the deletion.
  fs::permissions(tmp.path(), fs::perms::all);
  // The store is made by the user who adds: a store others can write is never used.
  const fs::path store = tmp / "store";
  // Deleting a file needs write permission on its folder, not on the file. The folder is therefore
  // made read-only after the file is in it, while the file stays readable so that the copy can
  // succeed.
  write_file(tmp / "ro" / "locked.bin", "cannot move me");
  fs::permissions(tmp / "ro" / "locked.bin",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string id = std::to_string(T0) + "-" + sha_hex("cannot move me").substr(0, 16);

  // The group is changed before the user, because a process that has given up root may no longer
  // change its groups. Real, effective and saved ids are all set, which leaves the child no way
  // back. A test run by an ordinary user skips this and already has the rights that are needed.
  const std::string outcome = run_in_child([&]() -> std::string {
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      return "cannot drop privileges";
    }
    const auto got = add(store, tmp / "ro" / "locked.bin", "d", "v", "a", T0);
    return got.has_value() ? "added" : got.error().to_string();
  });
  EXPECT_EQ(outcome, "a verified copy was stored as " + id +
                         ", but the original could not be removed: Permission denied (os error "
                         "13). The file is still in place.");
  EXPECT_EQ(read_file(tmp / "ro" / "locked.bin"), "cannot move me");
  // Both item files stay although the add reports an error. The copy was verified, so the content
  // now exists twice, and the message carries the id by which the item can be restored or purged.
  EXPECT_EQ(dir_names(store / "items"), (std::vector<std::string>{id + ".json", id + ".qbin"}));
  // Read back here as the user who made the store: root trusts no store of another user.
  if (::geteuid() == 0) {
    for (const fs::path& p : {store, store / "items", store / "items" / (id + ".json"),
                              store / "items" / (id + ".qbin")}) {
      ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
    }
  }
  const auto listed = list(store);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(as_text(*read_payload(store, listed->front())), "cannot move me");
}

TEST(StoreFaults, RandomSourceFailureEndsTheAddBeforeAnyItemFile) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  write_file(tmp / "f", "needs a key");
  const std::string outcome = run_in_child([&]() -> std::string {
    // A seccomp filter makes the kernel's random call fail with EIO in this child only.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The filter loads the number of the system call and compares it. On getrandom it falls
    // through to the line that returns EIO; on any other call it jumps over that line and allows
    // it. The length field counts instructions, not bytes.
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The kernel lets an unprivileged process install a filter only after it has given up gaining
    // privileges, so this call has to come first. Where filters are not available the child says
    // so and the test is skipped.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      return "seccomp unavailable";
    }
    const auto got = add(store, tmp / "f", "d", "v", "a", T0);
    return got.has_value() ? "added" : got.error().to_string();
  });
  if (outcome == "seccomp unavailable") GTEST_SKIP() << outcome;
  // The error number 5 is the EIO from the filter, so the failure is reported as it came from the
  // kernel. No weaker source of randomness takes its place, and the source file stays.
  EXPECT_EQ(outcome, "io: random source: Input/output error (os error 5)");
  EXPECT_EQ(read_file(tmp / "f"), "needs a key");
  EXPECT_TRUE(dir_names(store / "items").empty());
}

// ---------------------------------------------------------------------------------------
// Content in pieces

TEST(Keystream, PiecesAtAnyOffsetGiveTheTransformOfTheWholeBuffer) {
  Key key{};
  key.fill(0x33);
  const std::string plain = pattern(300);
  Bytes whole(plain.begin(), plain.end());
  EXPECT_TRUE(apply_keystream(key, whole).has_value());
  // Each list holds the offsets at which the buffer is cut. They fall before, on and after a
  // 32-byte boundary; {100, 101} makes a piece of one byte, and {0, 300} makes an empty piece at
  // each end.
  const std::vector<std::vector<std::size_t>> cuts = {{1},  {31},       {32},         {33},
                                                      {64}, {100, 101}, {5, 70, 299}, {0, 300}};
  for (const std::vector<std::size_t>& at : cuts) {
    SCOPED_TRACE(::testing::PrintToString(at));
    Bytes pieces(plain.begin(), plain.end());
    std::size_t from = 0;
    std::vector<std::size_t> ends = at;
    // The end of the buffer closes the last piece. For {5, 70, 299} the pieces are 5, 65, 229 and
    // 1 bytes long. The third argument tells the transform where in the whole content a piece
    // begins: the piece at 70 starts with byte 6 of the third block, not with a fresh block.
    ends.push_back(pieces.size());
    for (std::size_t to : ends) {
      EXPECT_TRUE(
          apply_keystream(key, std::span(pieces).subspan(from, to - from), from).has_value());
      from = to;
    }
    EXPECT_EQ(pieces, whole);
  }
}

TEST(Store, ContentOfSeveralPiecesIsStoredInTheWholeFileFormatAndRestored) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  // Neither a whole number of pieces nor of keystream blocks.
  const std::string content = pattern(2 * COPY_PIECE_BYTES + 45);
  write_file(tmp / "big.bin", content);
  const auto added = add(store, tmp / "big.bin", "d", "v", "a", T0);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(added->size, content.size());
  EXPECT_EQ(added->sha256, sha_hex(content));

  Key key{};
  const Bytes key_bytes = *from_hex(added->key);
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  // The expected copy is made in one pass over the whole content. Equality with the stored file
  // then shows that the piecewise writer carries its offset on from one piece to the next.
  Bytes expected(content.begin(), content.end());
  EXPECT_TRUE(apply_keystream(key, expected).has_value());
  // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both large contents.
  EXPECT_TRUE(read_file(item_paths(store, added->id).first) == as_text(expected));

  ASSERT_TRUE(restore(store, added->id, std::nullopt, false).has_value());
  EXPECT_TRUE(read_file(tmp / "big.bin") == content);
}

// The address space of a child process is limited to far less than the file: content held
// whole in memory, let alone twice, cannot fit, and pieces of it can.
TEST(StoreFaults, FileLargerThanTheMemoryLimitIsAddedAndRestored) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any small limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The address sanitizer is announced by a macro in GCC and by __has_feature in Clang. The inner
  // condition is nested because a compiler without __has_feature could not parse it as part of the
  // outer one.
  GTEST_SKIP() << "the address sanitizer reserves more address space than any small limit";
#endif
#endif
  // The file is 48 MiB and the child may grow by 24 MiB, half of that. Holding the content once
  // would already exceed the limit.
  constexpr std::size_t FILE_BYTES = std::size_t{48} << 20;
  constexpr std::size_t HEADROOM = std::size_t{24} << 20;
  TempDir tmp;
  const fs::path store = tmp / "store";
  // Only the digest outlives the block below. The content is released before the fork, so the
  // child does not start with a copy of the file in the address space it is measured by.
  std::string digest;
  {
    const std::string content = pattern(FILE_BYTES);
    digest = sha_hex(content);
    write_file(tmp / "huge.bin", content);
  }
  const std::string outcome = run_in_child([&]() -> std::string {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) return "no /proc/self/statm";
    std::fclose(statm);
    // The first number in statm is the total size of the process in pages. The limit is set
    // relative to it because RLIMIT_AS counts what is already mapped. With 10000 pages of 4096
    // bytes, 40960000 bytes are in use and the limit becomes 66125824.
    const auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{used + HEADROOM, used + HEADROOM};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit failed";
    const auto added = add(store, tmp / "huge.bin", "d", "v", "a", T0);
    if (!added) return "add: " + added.error().to_string();
    // The restore runs under the same limit, so reading, checking the hash and writing back must
    // work in pieces as well. The parent, which has no limit, reads the result whole to compare
    // the digest.
    const auto restored = restore(store, added->id, tmp / "back.bin", false);
    if (!restored) return "restore: " + restored.error().to_string();
    return "ok";
  });
  EXPECT_EQ(outcome, "ok");
  EXPECT_FALSE(fs::exists(tmp / "huge.bin"));
  EXPECT_EQ(sha_hex(read_file(tmp / "back.bin")), digest);
  EXPECT_TRUE(list(store)->empty());
}

// ---------------------------------------------------------------------------------------
// Concurrent writers and kills at each step

// A writer in another process that changes the source when an add reaches a given step,
// while the add waits for it; installed as the process's injector for its lifetime.
class ConcurrentWriter final : public fault::Injector {
 public:
  // Forks the writer right away and leaves it waiting on the first pipe; the second pipe carries
  // its answer. The change runs in the child, on a copy of the test's memory as it was at this
  // moment, so only its effect on files is seen by the test. The injector is installed after the
  // fork and thus in the test's process only.
  ConcurrentWriter(fault::Step when, const std::function<void()>& change) : when_(when) {
    int go[2];
    int done[2];
    if (::pipe(go) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(done[0]);
      char c = 0;
      // One byte is the signal to act. A return of zero means the pipe was closed without one, and
      // the child leaves without making the change.
      if (::read(go[0], &c, 1) == 1) {
        change();
        (void)::write(done[1], &c, 1);
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    go_fd_ = go[1];
    done_fd_ = done[0];
    previous_ = fault::set_injector(this);
  }
  // The injector is put back first, so that no further step can reach this object. The pipes are
  // closed before the wait because a writer that was never woken is still blocked in its read;
  // waiting first would hang.
  ~ConcurrentWriter() override {
    fault::set_injector(previous_);
    // A writer that was never woken sees the end of its pipe and leaves.
    ::close(go_fd_);
    ::close(done_fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ConcurrentWriter(const ConcurrentWriter&) = delete;
  ConcurrentWriter& operator=(const ConcurrentWriter&) = delete;
  bool fired() const { return fired_; }

  Result<void> at(fault::Step step, const std::string&) override {
    // Only the first arrival at the chosen step counts. A step such as the copied piece can come
    // several times in one add, while the writer makes its change once and ends.
    if (fired_ || step != when_) return {};
    fired_ = true;
    char c = 1;
    // The add stands still in this read until the writer has finished, so the change is complete
    // before the next step begins and the outcome does not depend on timing. Success is returned
    // either way: the injector delays the add but does not make it fail.
    if (::write(go_fd_, &c, 1) == 1) (void)::read(done_fd_, &c, 1);
    return {};
  }

 private:
  fault::Step when_;
  // Stays negative unless a fork gave a child. The destructor waits only for a positive value,
  // because waitpid with -1 would wait for any child of the process.
  pid_t pid_ = -1;
  int go_fd_ = -1;
  int done_fd_ = -1;
  bool fired_ = false;
  fault::Injector* previous_ = nullptr;
};

// Makes the file look long untouched, so any write gives it a new modification time.
void age(const fs::path& file) {
  // File times advance in ticks, so a write soon after the file was created could carry the same
  // time. After moving it back by a day, even an overwrite that keeps the size is visible in the
  // modification time.
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(24));
}

TEST(StoreFaults, SourceWrittenToDuringAddIsLeftInPlaceAndNothingIsStored) {
  // One piece and 1000 bytes more, so that part of the file is still unread when the first piece
  // has been copied.
  const std::string content = pattern(COPY_PIECE_BYTES + 1000);
  const std::string line = "one more line written during the add\n";
  struct Case {
    std::string name;
    fault::Step when;
    bool append;  // else the first bytes are overwritten, the size staying the same
  };
  // The changes fall during the read, after the read, and after copy and record are both written.
  // Each outcome is the same, so the last two cases require the add to look at the source once
  // more and to take back an item that was already complete.
  const std::vector<Case> cases = {
      {"appended while it is read", fault::Step::QuarantinePieceCopied, true},
      {"rewritten while it is read", fault::Step::QuarantinePieceCopied, false},
      {"appended once it was read", fault::Step::QuarantineCopyWritten, true},
      {"appended once the item was written", fault::Step::QuarantineRecordWritten, true},
      {"rewritten once the item was written", fault::Step::QuarantineRecordWritten, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path store = tmp / "store";
    const fs::path src = tmp / "busy.log";
    write_file(src, content);
    age(src);
    // What the source must hold afterwards: the old content with the line at its end, or with its
    // first bytes replaced by the line. The writer's data must survive the failed add.
    std::string now_there = content;
    if (c.append) {
      now_there += line;
    } else {
      now_there.replace(0, line.size(), line);
    }
    // A starting value is needed because the result is assigned inside the block but examined
    // after the writer is gone. Its text would show that the add never ran.
    Result<QuarantineEntry> got = Error::other("not run");
    {
      ConcurrentWriter writer(c.when, [&] {
        // Opening for both reading and writing keeps the existing content; opening for writing
        // alone would truncate the file.
        std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
        if (c.append) f.seekp(0, std::ios::end);
        f.write(line.data(), static_cast<std::streamsize>(line.size()));
      });
      got = add(store, src, "d", "v", "a", T0);
      // Without this check a step that is never announced would leave the file unchanged, and the
      // case would no longer test what its name says.
      EXPECT_TRUE(writer.fired());
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(),
              src.string() +
                  " changed while it was being quarantined; it was left in place and nothing was "
                  "stored");
    EXPECT_TRUE(read_file(src) == now_there);
    EXPECT_TRUE(list(store)->empty());
    EXPECT_TRUE(dir_names(store / "items").empty());
  }
}

TEST(StoreFaults, SourceReplacedOrRemovedDuringAddKeepsTheCopyOfWhatWasRead) {
  const std::string content = "the file that was read";
  const std::string id = std::to_string(T0) + "-" + sha_hex(content).substr(0, 16);
  struct Case {
    std::string name;
    bool replace;  // else removed
  };
  for (const Case& c : {Case{"replaced", true}, Case{"removed", false}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path store = tmp / "store";
    const fs::path src = tmp / "file.bin";
    write_file(src, content);
    write_file(tmp / "newcomer", "another file");
    Result<QuarantineEntry> got = Error::other("not run");
    {
      ConcurrentWriter writer(fault::Step::QuarantineRecordWritten, [&] {
        // A rename puts another file under the same name, and the file that was read is gone from
        // there. That differs from a write into the same file: the stored copy may now be the last
        // one, so it is kept in both cases.
        if (c.replace) {
          fs::rename(tmp / "newcomer", src);
        } else {
          fs::remove(src);
        }
      });
      got = add(store, src, "d", "v", "a", T0);
      EXPECT_TRUE(writer.fired());
    }
    // When a new file has taken the name, the add may not delete it and reports an error with the
    // id of the kept copy. When the name is simply gone, there is nothing left to delete and the
    // add counts as a success.
    if (c.replace) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(),
                src.string() +
                    " was replaced or removed while it was being quarantined; nothing was "
                    "deleted, and the copy of the file that was read is kept as " +
                    id);
      EXPECT_EQ(read_file(src), "another file");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_FALSE(fs::exists(src));
    }
    const auto listed = list(store);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(as_text(*read_payload(store, listed->front())), content);
  }
}

// Kills the process with SIGKILL when it reaches its step.
class KillAt final : public fault::Injector {
 public:
  explicit KillAt(fault::Step step) : step_(step) {}
  Result<void> at(fault::Step step, const std::string&) override {
    // SIGKILL cannot be caught, so no destructor and no cleanup code runs, and the files stay
    // exactly as they were at this step. Data already handed to the kernel survives, which makes
    // this a test of a dying process and not of a power failure.
    if (step == step_) ::raise(SIGKILL);
    return {};
  }

 private:
  fault::Step step_;
};

// Runs `body` in a child process that is killed with SIGKILL when it reaches `at` for the
// first time; true when it died there.
bool killed_at(fault::Step at, const std::function<void()>& body) {
  // The injector exists in the child alone. If the step is never reached, the child ends normally
  // with _exit and the function returns false, so a case whose step does not occur fails instead
  // of passing unnoticed.
  const pid_t pid = ::fork();
  if (pid == 0) {
    KillAt killer(at);
    const fault::Scope installed(killer);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(StoreFaults, KillAtEveryStepOfAnAddNeverLosesTheFile) {
  const std::string content = pattern(COPY_PIECE_BYTES + 77);
  struct Case {
    std::string name;
    fault::Step at;
    bool source_kept;
    bool item_listed;
  };
  // The rows follow the order of an add. The item is listed from the moment its record is written,
  // and the source goes only in the last step, so in each row at least one of the two columns is
  // true. A change in the order of the steps would have to keep that.
  const std::vector<Case> cases = {
      {"first piece copied", fault::Step::QuarantinePieceCopied, true, false},
      {"copy written", fault::Step::QuarantineCopyWritten, true, false},
      {"copy named", fault::Step::QuarantineCopyNamed, true, false},
      {"record written", fault::Step::QuarantineRecordWritten, true, true},
      {"verified", fault::Step::QuarantineVerified, true, true},
      {"source removed", fault::Step::QuarantineSourceRemoved, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path store = tmp / "store";
    const fs::path src = tmp / "only-copy.bin";
    write_file(src, content);
    ASSERT_TRUE(killed_at(c.at, [&] { (void)add(store, src, "d", "v", "a", T0); }));

    EXPECT_EQ(fs::exists(src), c.source_kept);
    if (fs::exists(src)) {
      EXPECT_TRUE(read_file(src) == content);
    }
    const auto listed = list(store);
    ASSERT_EQ(listed->size(), c.item_listed ? 1u : 0u);
    for (const QuarantineEntry& e : *listed)
      EXPECT_TRUE(as_text(*read_payload(store, e)) == content);
    // What a killed add left behind never stands in the way of the next one.
    if (c.source_kept) {
      // Time and content are the same as in the killed add, so this one meets the leftovers under
      // its own base id and has to pass them by. Where the earlier item was already complete, the
      // store holds two items afterwards.
      const auto again = add(store, src, "d", "v", "a", T0);
      ASSERT_TRUE(again.has_value()) << again.error().to_string();
      EXPECT_FALSE(fs::exists(src));
    }
  }
}

TEST(StoreFaults, KillAtEveryStepOfARestoreLeavesTheDestinationAbsentOrWhole) {
  const std::string content = pattern(COPY_PIECE_BYTES + 77);
  struct Case {
    std::string name;
    fault::Step at;
    bool force;  // over an existing file
    bool restored;
    bool item_listed;
  };
  // The file gets its final name at the commit, and only then is the record removed. A kill
  // between the two leaves the content both at the destination and in the store: it may exist
  // twice but is never lost.
  const std::vector<Case> cases = {
      {"copy written", fault::Step::QuarantineRestoreWritten, false, false, true},
      {"copy written, replacing", fault::Step::QuarantineRestoreWritten, true, false, true},
      {"committed", fault::Step::QuarantineRestoreCommitted, false, true, true},
      {"committed, replacing", fault::Step::QuarantineRestoreCommitted, true, true, true},
      {"record removed", fault::Step::QuarantineRestoreRecordGone, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path store = tmp / "store";
    write_file(tmp / "f.bin", content);
    const QuarantineEntry e = *add(store, tmp / "f.bin", "d", "v", "a", T0);
    const fs::path dest = tmp / "out" / "f.bin";
    if (c.force) write_file(dest, "the file that was there");
    ASSERT_TRUE(killed_at(c.at, [&] { (void)restore(store, e.id, dest, c.force); }));

    // The three outcomes are the whole new content, the whole old file, or no file at all. A
    // destination with a part of the content would fail in each branch.
    if (c.restored) {
      EXPECT_TRUE(read_file(dest) == content);
    } else if (c.force) {
      EXPECT_EQ(read_file(dest), "the file that was there");
    } else {
      EXPECT_FALSE(fs::exists(dest));
    }
    EXPECT_EQ(list(store)->size(), c.item_listed ? 1u : 0u);
    // An item that is still listed must be fully usable, which a second restore to another name
    // proves. After the commit this works although the first destination already has the content.
    if (c.item_listed) {
      ASSERT_TRUE(restore(store, e.id, tmp / "again.bin", false).has_value());
      EXPECT_TRUE(read_file(tmp / "again.bin") == content);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Restore destinations

TEST(Store, RestoreOntoTheItemsOwnFilesIsRefused) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  write_file(tmp / "f", "only copy");
  const QuarantineEntry e = *add(store, tmp / "f", "d", "v", "a", T0);
  const auto [qbin, json] = item_paths(store, e.id);
  // A hard link is the same file under an unrelated name, so comparing paths would not reveal it.
  // Overwriting it would touch the copy being restored; the refusal has to look at which file the
  // destination is.
  fs::create_hard_link(qbin, tmp / "hard");
  fs::create_symlink(json, tmp / "soft");
  // The third path reaches the copy by way of a dot-dot step. The link at the end is one that
  // force would normally replace, but here it leads to the item's own record and is refused too.
  // After each attempt the content is read again to show that the item is intact.
  const std::vector<fs::path> dests = {
      qbin, json, store / "items" / ".." / "items" / (e.id + ".qbin"), tmp / "hard", tmp / "soft"};
  for (const fs::path& dest : dests) {
    SCOPED_TRACE(dest);
    const auto got = restore(store, e.id, dest, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), dest.string() + " is a file of quarantine item " + e.id +
                                           " itself; restore it to another place");
    EXPECT_EQ(as_text(*read_payload(store, e)), "only copy");
  }
  EXPECT_EQ(list(store)->size(), 1u);
  ASSERT_TRUE(restore(store, e.id, tmp / "out", false).has_value());
  EXPECT_EQ(read_file(tmp / "out"), "only copy");
}

TEST(StoreFaults, RestoreOntoAFullDiskLeavesNoPartialFileAndCanBeRetried) {
  constexpr std::size_t DISK_BYTES = 512 * 1024;
  TempDir tmp;
  const fs::path store = tmp / "store";
  const std::string content = pattern(256 * 1024);
  write_file(tmp / "f", content);
  const QuarantineEntry e = *add(store, tmp / "f", "d", "v", "a", T0);
  const fs::path disk = tmp / "disk";
  TinyTmpfs fsys(disk, DISK_BYTES);
  if (!fsys.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  // The ballast takes 384 of the 512 KiB, which leaves at most 128 for a content of 256 KiB. The
  // write therefore fails in the middle and not at its start.
  write_file(disk / "ballast", pattern(384 * 1024));
  write_file(disk / "old.bin", "the file that was there");

  struct Case {
    std::string name;
    fs::path dest;
    bool force;
  };
  for (const Case& c :
       {Case{"new name", disk / "new.bin", false}, Case{"replacing", disk / "old.bin", true}}) {
    SCOPED_TRACE(c.name);
    const auto got = restore(store, e.id, c.dest, c.force);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), c.dest.string() + ": No space left on device (os error 28)");
    // Only the two files from the setup remain, so the partly written content was removed under
    // whatever name it had. The old file keeps its text in both rounds, which means that the
    // failure comes before anything takes its name.
    EXPECT_EQ(dir_names(disk), (std::vector<std::string>{"ballast", "old.bin"}));
    EXPECT_EQ(read_file(disk / "old.bin"), "the file that was there");
    EXPECT_EQ(list(store)->size(), 1u);
  }

  // Once there is room, the same restore goes through: nothing of the failed one is in
  // its way.
  fs::remove(disk / "ballast");
  const auto retried = restore(store, e.id, disk / "new.bin", false);
  ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
  EXPECT_TRUE(read_file(disk / "new.bin") == content);
  EXPECT_TRUE(list(store)->empty());
}

// ---------------------------------------------------------------------------------------
// Only the scanned file, a private store, and restores that give back what was taken

// Calls `probe` at every step an add or restore announces.
class OnStep final : public fault::Injector {
 public:
  explicit OnStep(std::function<void(fault::Step, const std::string&)> probe)
      : probe_(std::move(probe)) {}
  // The probe runs inside the add or restore, which goes on only when it returns. It can therefore
  // examine files that exist for a moment and are gone when the call has finished.
  Result<void> at(fault::Step step, const std::string& path) override {
    probe_(step, path);
    return {};
  }

 private:
  std::function<void(fault::Step, const std::string&)> probe_;
};

// lstat is used, so a link gives its own mode and not that of its target. The mask keeps the
// permission bits with setuid, setgid and sticky. A path that is missing gives a value above that
// mask, which no real mode can equal, so "missing before and after" also compares as unchanged.
std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return static_cast<std::uint32_t>(st.st_mode) & 07777;
}

// What a scan saw of `path`: its digest and the file it is.
Scanned scanned_now(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The digest and the identity catch different changes: a file renamed over the path has another
  // inode, and one rewritten in place keeps its inode but has another digest.
  return Scanned{*sha256(as_bytes(read_file(path))), static_cast<std::uint64_t>(st.st_dev),
                 static_cast<std::uint64_t>(st.st_ino)};
}

// Runs a shell command as the unprivileged user nobody in `cwd`; false when that cannot be.
bool as_nobody(const std::string& script, const fs::path& cwd) {
  return kavex::testing::run_as_nobody("/bin/sh", {"-c", script}, cwd).status == 0;
}

using kavex::testing::can_switch_user;

TEST(StoreRaces, FileChangedBetweenScanAndQuarantineIsLeftAndNothingStored) {
  const std::string detected = "the content that was detected";
  const std::string innocent = "an innocent file's own words.";  // the same length
  struct Case {
    std::string name;
    bool rename_over;  // else rewritten in place, its times put back
  };
  for (const Case& c : {Case{"another file renamed over it", true},
                        Case{"rewritten in place with its times kept", false}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path src = tmp / "bad.doc";
    write_file(src, detected);
    write_file(tmp / "innocent.doc", innocent);
    const Scanned scanned = scanned_now(src);
    // Remembered so that the rewriting process can set it back. With size, inode and modification
    // time all as before, only the content itself gives the change away.
    const auto times = fs::last_write_time(src);
    Result<Added> got = Error::other("not run");
    {
      // A second process changes the file after the scan and before the store opens it.
      ConcurrentWriter other(fault::Step::QuarantineSourceOpening, [&] {
        if (c.rename_over) {
          fs::rename(tmp / "innocent.doc", src);
        } else {
          std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
          f.write(innocent.data(), static_cast<std::streamsize>(innocent.size()));
          f.close();
          // The time is set after the close, because closing flushes the buffered text and that
          // write would move the modification time again.
          fs::last_write_time(src, times);
        }
      });
      got = add_file(tmp / "store", src, "Bad.Doc", "INFECTED", "rule-high", T0, scanned);
      EXPECT_TRUE(other.fired());
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(),
              src.string() +
                  " is no longer the file that was scanned; it was left in place and nothing "
                  "was stored");
    // Both ways of changing the file end with the same text under the path. It was never scanned,
    // so it must be neither stored nor deleted.
    EXPECT_EQ(read_file(src), innocent);
    EXPECT_TRUE(dir_names(tmp / "store" / "items").empty());
  }
}

TEST(StoreRaces, FolderSwappedForALinkByItsOwnerDoesNotLeadRootAway) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv";
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::all);
  write_file(tmp / "home" / "docs" / "report.txt", "the user's report");
  // The two folders go to the other user so that a process without privileges can rename one and
  // put a link in its place. The vault is open to root alone; its file can be reached only if the
  // add, which runs as root, is led there by its own path.
  ASSERT_EQ(::chown((tmp / "home").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((tmp / "home" / "docs").c_str(), 65534, 65534), 0);
  write_file(tmp / "vault" / "report.txt", "root's only copy");
  fs::permissions(tmp / "vault", fs::perms::owner_all);
  const fs::path src = tmp / "home" / "docs" / "report.txt";
  Result<QuarantineEntry> got = Error::other("not run");
  bool swapped = false;
  {
    ConcurrentWriter user(fault::Step::QuarantineSourceOpening, [&] {
      swapped = as_nobody("mv docs docs.old && ln -s ../vault docs", tmp / "home");
    });
    got = add(tmp / "store", src, "d", "v", "a", T0);
    EXPECT_TRUE(user.fired());
  }
  // Confirms on disk that the swap took place; without it the refusal below would prove nothing.
  ASSERT_TRUE(fs::is_symlink(tmp / "home" / "docs"));
  ASSERT_FALSE(got.has_value());
  // The message names the folder that turned into a link as well as the file that was asked for.
  // The path is the same text as before the swap, so it has to be judged by what is reached while
  // opening, not by an earlier look.
  EXPECT_EQ(got.error().to_string(),
            (tmp / "home" / "docs").string() + " is a symbolic link; links among the folders of " +
                src.string() + " are not followed, so nothing was quarantined");
  EXPECT_EQ(read_file(tmp / "vault" / "report.txt"), "root's only copy");
  EXPECT_TRUE(dir_names(tmp / "store" / "items").empty());
}

TEST(StorePrivacy, StoreIsCreatedPrivateAndNeverOpenedWider) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  write_file(tmp / "f", "secret");
  std::vector<std::string> seen;
  // With an empty mask the kernel removes no permission bits, so the modes seen below are the ones
  // the store asked for. Under the usual mask an overly wide request could go unnoticed.
  const mode_t old_mask = ::umask(0);
  {
    OnStep probe([&](fault::Step step, const std::string& path) {
      // The temporary copy is looked at while it is being filled. Setting the mode only at the end
      // would leave a time in which others could read it, and this check would catch that.
      if (step == fault::Step::QuarantinePieceCopied) {
        seen.push_back("temp copy " + std::to_string(mode_of(path)));
      }
    });
    const fault::Scope installed(probe);
    ASSERT_TRUE(add(store, tmp / "f", "d", "v", "a", T0).has_value());
  }
  ::umask(old_mask);
  // Exactly one entry is expected because the content fits into one piece. Both sides turn the
  // mode into decimal text, so 0600 reads as 384.
  EXPECT_EQ(seen, std::vector<std::string>{"temp copy " + std::to_string(0600)});
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_EQ(mode_of(store / "items"), 0700u);
  for (const std::string& name : dir_names(store / "items")) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(store / "items" / name), 0600u);
  }
}

TEST(StorePrivacy, WiderStoreIsTightenedOnFirstUse) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  write_file(tmp / "f", "secret");
  const QuarantineEntry e = *add(store, tmp / "f", "d", "v", "a", T0);
  // As an earlier version left it.
  for (const fs::path& p : {store, store / "items"}) fs::permissions(p, fs::perms(0755));
  for (const std::string& name : dir_names(store / "items")) {
    fs::permissions(store / "items" / name, fs::perms(0644));
  }
  // Brings the folders to 0700 and the item files to 0600. The result carries warnings for files
  // it would not touch; here everything belongs to the caller, so there are none.
  const auto warnings = secure_store(store);
  ASSERT_TRUE(warnings.has_value());
  EXPECT_TRUE(warnings->empty());
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_EQ(mode_of(store / "items"), 0700u);
  EXPECT_EQ(mode_of(item_paths(store, e.id).first), 0600u);
  EXPECT_EQ(mode_of(item_paths(store, e.id).second), 0600u);
}

TEST(StoreRestore, LinkAmongTheDestinationsFoldersIsRefusedNamingIt) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "with --force" : "without --force");
    TempDir tmp;
    const fs::path store = tmp / "store";
    const fs::path original = tmp / "home" / "docs" / "c.txt";
    write_file(original, "give me back");
    const QuarantineEntry e = *add(store, original, "d", "v", "a", T0);
    // The original's folder is removed and a link with its name leads elsewhere. The recorded path
    // still resolves, but to a place the file did not come from.
    fs::remove_all(tmp / "home" / "docs");
    fs::create_directory(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "home" / "docs");
    const auto got = restore(store, e.id, std::nullopt, force);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), (tmp / "home" / "docs").string() +
                                           " is a symbolic link; links among the folders of " +
                                           original.string() +
                                           " are not followed, so nothing was restored");
    // Nothing was written through the link, and the item stays for a restore to another place.
    // Force makes no difference, since it covers only the final name.
    EXPECT_TRUE(dir_names(tmp / "elsewhere").empty());
    EXPECT_EQ(list(store)->size(), 1u);
  }
}

TEST(StoreRestore, ForceReplacesALinkAtTheFinalNameNotWhatItPointsTo) {
  TempDir tmp;
  write_file(tmp / "a.txt", "content");
  const QuarantineEntry e = *add(tmp / "store", tmp / "a.txt", "d", "v", "a", T0);
  write_file(tmp / "target.txt", "untouched");
  // The link is at the last name and not among the folders, so with force it counts as the
  // existing file to be replaced. Writing through it would overwrite target.txt; instead a regular
  // file takes the place of the link.
  fs::create_symlink(tmp / "target.txt", tmp / "a.txt");
  ASSERT_TRUE(restore(tmp / "store", e.id, std::nullopt, true).has_value());
  EXPECT_FALSE(fs::is_symlink(tmp / "a.txt"));
  EXPECT_EQ(read_file(tmp / "a.txt"), "content");
  EXPECT_EQ(read_file(tmp / "target.txt"), "untouched");
}

TEST(StoreRestore, NamesThatAreNotUtf8RestoreToTheirExactBytes) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  // Neither byte can occur in UTF-8, and in the text member both turn into the same replacement
  // character. The two records then show an identical path, and only the exact bytes kept beside
  // it can lead each item back to its own name.
  const std::vector<std::string> names = {"report\xff.doc", "report\xfe.doc"};
  std::vector<std::string> ids;
  for (const std::string& name : names) {
    write_file(tmp / name, "content of " + name);
    const QuarantineEntry e = *add(store, tmp / name, "d", "v", "a", T0 + ids.size());
    // Readers of the text member still find it as before, invalid bytes replaced.
    EXPECT_EQ(e.original_path, (tmp / "report\xef\xbf\xbd.doc").string());
    ids.push_back(e.id);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const auto got = restore(store, ids[i], std::nullopt, false);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, tmp / names[i]);
    EXPECT_EQ(read_file(tmp / names[i]), "content of " + names[i]);
  }
  // The order follows the byte values: fe comes before ff, and both names come before the store's
  // because r precedes s.
  EXPECT_EQ(dir_names(tmp.path()),
            (std::vector<std::string>{"report\xfe.doc", "report\xff.doc", "store"}));
}

TEST(StoreRestore, RelativePathIsRecordedAbsoluteAndRestoredThereFromAnyFolder) {
  TempDir tmp;
  fs::create_directory(tmp / "elsewhere");
  QuarantineEntry e;
  {
    CwdGuard cwd(tmp.path());
    write_file("bad.txt", "found by `scan .`");
    e = *add("store", "./bad.txt", "d", "v", "a", T0);
  }
  // The path is made absolute against the folder that was current at the add, and the leading dot
  // step is dropped. The restore from another folder therefore finds the same place.
  EXPECT_EQ(e.original_path, (tmp / "bad.txt").string());
  {
    CwdGuard cwd(tmp / "elsewhere");
    ASSERT_TRUE(restore(tmp / "store", e.id, std::nullopt, false).has_value());
  }
  EXPECT_EQ(read_file(tmp / "bad.txt"), "found by `scan .`");
  EXPECT_TRUE(dir_names(tmp / "elsewhere").empty());
}

TEST(StoreRestore, ModeOwnerAndGroupComeBack) {
  TempDir tmp;
  write_file(tmp / "tool", "#!/bin/sh\n");
  fs::permissions(tmp / "tool", fs::perms(0750));
  // Only root can give a file to another user, so owner and group are checked in a root run only.
  // The mode is checked in each run.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((tmp / "tool").c_str(), 65534, 65534), 0);
  }
  const QuarantineEntry e = *add(tmp / "store", tmp / "tool", "d", "v", "a", T0);
  EXPECT_EQ(e.mode, std::optional<std::uint32_t>(0750));
  ASSERT_TRUE(restore(tmp / "store", e.id, std::nullopt, false).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

TEST(StoreRestore, RecordsWithoutTheNewMembersStillListAndRestore) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  write_file(tmp / "old.txt", "from an earlier version");
  QuarantineEntry e = *add(store, tmp / "old.txt", "d", "v", "a", T0);
  // The nine members alone, as records were written before.
  e.original_path_hex.reset();
  e.mode.reset();
  e.owner.reset();
  e.group.reset();
  const std::string nine = *e.to_json_pretty();
  // An unset optional member is left out altogether and not written as null, so the text has the
  // form of an older record.
  ASSERT_EQ(nine.find("mode"), std::string::npos);
  write_file(item_paths(store, e.id).second, nine);
  const auto listed = list(store);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().mode.has_value());
  // Without a recorded mode the test needs a known mask for a fixed expectation: 0644 is what an
  // ordinary new file gets under 022. The mask belongs to the whole process, so it is put back
  // before the first assertion that could leave the test.
  const mode_t old_mask = ::umask(022);
  const auto got = restore(store, e.id, std::nullopt, false);
  ::umask(old_mask);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(read_file(tmp / "old.txt"), "from an earlier version");
  EXPECT_EQ(mode_of(tmp / "old.txt"), 0644u);
}

TEST(EntryJson, NewMembersFollowTheNineAndReadBack) {
  QuarantineEntry e = sample_entry(T0, "1-ab");
  // This stands for two bytes while original_path has twelve characters, yet the record reads
  // back. from_json checks the form of the members; whether the two paths agree is judged by the
  // store's operations.
  e.original_path_hex = "2f61";
  e.mode = 0750;
  e.owner = 1000;
  e.group = 100;
  const std::string text = *e.to_json_pretty();
  EXPECT_NE(text.find("\"key\": \"" + e.key +
                      "\",\n  \"original_path_hex\": \"2f61\",\n  "
                      "\"mode\": 488,\n  \"owner\": 1000,\n  \"group\": 100\n}"),
            std::string::npos)
      << text;
  EXPECT_EQ(*QuarantineEntry::from_json(as_bytes(text)), e);
  std::string wide = text;
  // Modes are written in decimal: 0750 is 7 * 64 + 5 * 8 = 488. The largest permitted value is
  // 07777, which is 4095, so 4096 is the first one that must be refused.
  wide.replace(wide.find("488"), 3, "4096");
  EXPECT_FALSE(QuarantineEntry::from_json(as_bytes(wide)).has_value());
}

// ---------------------------------------------------------------------------------------
// Stores another user could have written to

// What each store operation says of `store`, run as root or, with `unprivileged`, as the
// user nobody in a child process.
std::vector<std::string> store_outcomes(const fs::path& store, const fs::path& source,
                                        bool unprivileged) {
  const std::string text = run_in_child([&]() -> std::string {
    if (unprivileged &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      return "cannot drop privileges";
    }
    // The calls return results with different value types, and this lambda reduces each of them to
    // one line: "done" or the error text.
    auto said = [](const auto& result) {
      return result.has_value() ? std::string("done") : result.error().to_string();
    };
    // The lines stand in a fixed order: add, list_items, secure_store, restore, purge, load_entry.
    // The calls themselves may run in any order, because the operands of + are not sequenced, so
    // none may depend on another. The id need not exist: the store has to be refused before it is
    // looked up.
    return said(add(store, source, "d", "v", "a", T0)) + "\n" + said(list_items(store)) + "\n" +
           said(secure_store(store)) + "\n" +
           said(restore(store, "1700000000-0123456789abcdef", std::nullopt, true)) + "\n" +
           said(purge(store, "1700000000-0123456789abcdef")) + "\n" +
           said(load_entry(store, "1700000000-0123456789abcdef"));
  });
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each pass takes one line.
  while (start <= text.size()) {
    // A missing newline gives the end of the text as the end of the last line. For "a\nb" the
    // starts are 0 and 2, then 4, which is past the size of 3 and ends the loop. A child that
    // could not drop its privileges yields a single line, which fails the comparison with six.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(StoreTrust, StoreAnotherUserCouldWriteIsRefusedNamingItAndItsOwner) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv";
  struct Case {
    std::string name;
    std::string nobody_script;  // run in the temporary folder first
    std::function<void(const fs::path&)> root_setup;
    bool unprivileged;  // the operations run as nobody
    std::string refusal;
  };
  const std::string root_only = "; a store must belong to you or to root, so it was not used";
  // The cases differ in what is wrong: the owner of the store, the owner of the items folder
  // alone, or a mode that lets others write. The {tmp} mark is filled in later, since each case
  // gets its own temporary folder. A store of root is acceptable to another user in principle, so
  // the third case is refused for its mode and not for its owner.
  const std::vector<Case> cases = {
      {"store and items made by another user in a shared folder",
       "mkdir -p q/items && chmod 700 q q/items", [](const fs::path&) {}, false,
       "quarantine store {tmp}/q belongs to user 65534" + root_only},
      {"items folder made by another user while the store was open", "mkdir q/items",
       [](const fs::path& tmp) { fs::permissions(tmp / "q", fs::perms::owner_all); }, false,
       "quarantine store {tmp}/q/items belongs to user 65534" + root_only},
      {"root's store that others can write, used by another user", "",
       [](const fs::path& tmp) {
         fs::create_directories(tmp / "q" / "items");
         fs::permissions(tmp / "q", fs::perms::all);
         fs::permissions(tmp / "q" / "items", fs::perms::owner_all);
       },
       true,
       "quarantine store {tmp}/q can be written by other users (mode 0777, owner user 0); a "
       "store must be private to its owner, so it was not used"},
      {"a folder that is no store, open to all", "",
       [](const fs::path& tmp) {
         fs::create_directories(tmp / "q");
         fs::permissions(tmp / "q", fs::perms::all);
       },
       false,
       "quarantine store {tmp}/q can be written by other users (mode 0777, owner user 0); a "
       "store must be private to its owner, so it was not used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::all);
    // This setup is chosen by a phrase in the case's name, so renaming the case changes what it
    // does. The open folder lets the other user create items inside it; root then narrows the
    // outer folder, and the owner of the inner one is all that remains of that time.
    if (c.name.find("while the store was open") != std::string::npos) {
      fs::create_directory(tmp / "q");
      fs::permissions(tmp / "q", fs::perms::all);
    }
    if (!c.nobody_script.empty()) {
      ASSERT_TRUE(as_nobody(c.nobody_script, tmp.path()));
    }
    c.root_setup(tmp.path());
    write_file(tmp / "f.txt", "root's file");
    fs::permissions(tmp / "f.txt", fs::perms(0644));
    // Taken before the operations to show that a refused store is not narrowed either. Where no
    // items folder exists both readings give the same value for "missing", and the comparison
    // would notice if one had been created.
    const auto modes = std::vector<std::uint32_t>{mode_of(tmp / "q"), mode_of(tmp / "q" / "items")};

    std::string refusal = c.refusal;
    refusal.replace(refusal.find("{tmp}"), 5, tmp.path().string());
    const std::vector<std::string> said = store_outcomes(tmp / "q", tmp / "f.txt", c.unprivileged);
    // All six operations must answer with the same words, including those that only read. A single
    // one that skipped the check would stand out by its position.
    EXPECT_EQ(said, std::vector<std::string>(6, refusal));
    EXPECT_EQ(read_file(tmp / "f.txt"), "root's file");
    EXPECT_EQ((std::vector<std::uint32_t>{mode_of(tmp / "q"), mode_of(tmp / "q" / "items")}),
              modes);
  }
}

TEST(StoreTrust, LinkOfAnotherUserIsNotFollowedAndItsTargetKeepsItsMode) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv";
  struct Case {
    std::string name;
    std::string nobody_script;
    std::string store;  // below the temporary folder
    std::string link;   // the link named in the refusal
  };
  // The link can be the store's own name, a folder above it, or the first of two links. In the
  // last case it leads on to a link that belongs to root, which would be accepted by itself; the
  // refusal names the other user's link that comes before it. The targets are relative, so they
  // stay inside the temporary folder.
  const std::vector<Case> cases = {
      {"the store's name is a link to a system folder", "ln -s sys kavex-quarantine",
       "kavex-quarantine", "kavex-quarantine"},
      {"the store's name is a link to a system file", "ln -s passwd q", "q", "q"},
      {"a folder on the way is a link", "ln -s sys d", "d/q", "d"},
      {"a link to a link of root", "ln -s mine q", "q", "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::all);
    write_file(tmp / "sys" / "conf", "system settings");
    write_file(tmp / "passwd", "root:x:0:0");
    fs::permissions(tmp / "sys", fs::perms(0755));
    fs::permissions(tmp / "passwd", fs::perms(0644));
    fs::create_directory_symlink("sys", tmp / "mine");  // root's own link
    write_file(tmp / "f.txt", "root's file");
    ASSERT_TRUE(as_nobody(c.nobody_script, tmp.path()));

    const std::string refusal = (tmp / c.link).string() +
                                " is a symbolic link owned by user 65534; a quarantine store is "
                                "not reached through another user's link";
    const std::vector<std::string> said = store_outcomes(tmp / c.store, tmp / "f.txt", false);
    EXPECT_EQ(said, std::vector<std::string>(6, refusal));
    EXPECT_EQ(mode_of(tmp / "sys"), 0755u);
    EXPECT_EQ(mode_of(tmp / "passwd"), 0644u);
    // Neither an items folder nor a store was created in the link's target, and its mode was not
    // narrowed. The refusal therefore comes before the first change to the disk.
    EXPECT_FALSE(fs::exists(tmp / "sys" / "items"));
    EXPECT_FALSE(fs::exists(tmp / "sys" / "q"));
    EXPECT_EQ(read_file(tmp / "f.txt"), "root's file");
  }
}

TEST(StoreTrust, FolderTheStoreDidNotMakeKeepsItsMode) {
  TempDir tmp;
  write_file(tmp / "sys" / "conf", "system settings");
  fs::permissions(tmp / "sys", fs::perms(0755));
  fs::create_directory_symlink("sys", tmp / "mine");
  // Named directly, or through a link of this user: it is used, never narrowed.
  for (const char* name : {"sys", "mine"}) {
    SCOPED_TRACE(name);
    // A folder without an items folder in it lists as empty. Its mode of 0755 stays, whereas a
    // store that an add created is narrowed from the same mode: narrowing a system folder would
    // lock out its other users.
    const auto listing = list_items(tmp / name);
    ASSERT_TRUE(listing.has_value()) << listing.error().to_string();
    EXPECT_TRUE(listing->entries.empty());
    EXPECT_EQ(mode_of(tmp / "sys"), 0755u);
  }
  // An add makes the store's own folder inside it, private; the folder itself stays.
  write_file(tmp / "f.txt", "x");
  ASSERT_TRUE(add(tmp / "mine", tmp / "f.txt", "d", "v", "a", T0).has_value());
  EXPECT_EQ(mode_of(tmp / "sys"), 0755u);
  EXPECT_EQ(mode_of(tmp / "sys" / "items"), 0700u);
}

TEST(StoreTrust, WiderStoreKeepsTheModeOfFilesItDidNotMakeAndRefusesThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir tmp;
  const fs::path store = tmp / "store";
  write_file(tmp / "f", "secret");
  const QuarantineEntry e = *add(store, tmp / "f", "d", "v", "a", T0);
  // As an earlier version left it, with a record another user put in while it was open.
  for (const fs::path& p : {store, store / "items"}) fs::permissions(p, fs::perms(0755));
  const fs::path foreign = store / "items" / "1700000001-0123456789abcdef.json";
  // The planted record is a copy of a valid one except for its id, so its form gives no reason for
  // a refusal and only the owner of the file does.
  QuarantineEntry other = e;
  other.id = "1700000001-0123456789abcdef";
  write_file(foreign, *other.to_json_pretty());
  fs::permissions(foreign, fs::perms(0644));
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);

  const auto listing = list_items(store);
  ASSERT_TRUE(listing.has_value()) << listing.error().to_string();
  // The foreign file costs the listing only its own entry and adds a warning; the other items are
  // still returned. The same call narrows the store's folders, as the modes below show, but leaves
  // the foreign file's mode alone.
  EXPECT_EQ(listing->entries, std::vector<QuarantineEntry>{e});
  EXPECT_EQ(listing->warnings,
            std::vector<std::string>{foreign.string() +
                                     " belongs to user 65534; a quarantine store's files must "
                                     "belong to you or to root"});
  EXPECT_EQ(mode_of(foreign), 0644u);
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_EQ(mode_of(store / "items"), 0700u);
  // Using the id directly must not get around what the listing refused, so the error is the same
  // text as the warning.
  const auto got = restore(store, other.id, tmp / "out", false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), listing->warnings.at(0));
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

TEST(StoreTrust, RecordWhosePathsDisagreeIsRefusedNamingItsId) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  write_file(tmp / "harmless.txt", "someone's content");
  QuarantineEntry e = *add(store, tmp / "harmless.txt", "d", "v", "a", T0);
  // The readable path still says the harmless name; the exact bytes lead elsewhere.
  const std::string planted = (tmp / "bin" / "tool").string();
  // The restore goes by the exact bytes, so a reader who checks only original_path would be misled
  // about the destination. Mode 04755 with owner 0 would make the result a program that runs with
  // root's rights. Disagreement between the two paths is therefore enough to reject the record.
  e.original_path_hex = to_hex(as_bytes(planted));
  e.mode = 04755;
  e.owner = 0;
  write_file(item_paths(store, e.id).second, *e.to_json_pretty());

  const std::string refusal = "quarantine record " + e.id +
                              " holds two different paths (original_path_hex is not "
                              "original_path); it was not written by kavex and is refused";
  const auto listing = list_items(store);
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->entries.empty());
  EXPECT_EQ(listing->warnings, std::vector<std::string>{refusal});
  // An explicit destination does not use the recorded path, yet the record is refused all the
  // same: a record that contradicts itself is not used for its other members either.
  for (const std::optional<fs::path>& to :
       {std::optional<fs::path>(), std::optional<fs::path>(tmp / "out")}) {
    SCOPED_TRACE(to ? "with a destination" : "to the recorded path");
    const auto got = restore(store, e.id, to, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), refusal);
  }
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_FALSE(fs::exists(tmp / "out"));
  // It can still be destroyed.
  EXPECT_TRUE(purge(store, e.id).has_value());
}

TEST(StoreTrust, FileInsideTheStoreIsNotAdded) {
  TempDir tmp;
  const fs::path store = tmp / "store";
  write_file(tmp / "a.txt", "content");
  const QuarantineEntry e = *add(store, tmp / "a.txt", "d", "v", "a", T0);
  const auto [qbin, json] = item_paths(store, e.id);
  // The third path reaches the record through a dot-dot step, so comparing the text of the two
  // paths would not be enough. Adding such a file would move a part of an existing item into a new
  // one and leave the old one broken. The later time gives the attempt an id that is still free.
  for (const fs::path& p :
       {json, qbin, tmp / "store" / ".." / "store" / "items" / (e.id + ".json")}) {
    SCOPED_TRACE(p.string());
    const auto got = add(store, p, "d", "v", "a", T0 + 1);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), p.string() + " lies inside the quarantine store " +
                                           store.string() +
                                           "; the store's own files are not quarantined");
  }
  const auto listed = list(store);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(as_text(*read_payload(store, listed->front())), "content");
}

TEST(StorePaths, DotDotStepsUpFromTheFolderReachedNeverFromALink) {
  TempDir tmp;
  write_file(tmp / "var" / "upload" / "f.php", "var's upload");
  write_file(tmp / "srv" / "upload" / "f.php", "srv's upload");
  fs::create_directories(tmp / "srv" / "www");
  fs::create_directories(tmp / "var" / "real");
  // The kernel resolves var/www/../upload by following the link into srv/www and stepping up to
  // srv. Shortening the text gives var/upload instead. Each tree has a file with the same name, so
  // a mistake in either direction would take a real file.
  fs::create_directory_symlink(tmp / "srv" / "www", tmp / "var" / "www");
  const fs::path store = tmp / "store";

  // Through the link the path leads to srv's file, which is not where a name-wise ".."
  // would go: the path is refused and both files stay.
  const fs::path linked = tmp / "var" / "www" / ".." / "upload" / "f.php";
  const auto refused = add(store, linked, "d", "v", "a", T0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            (tmp / "var" / "www").string() + " is a symbolic link; links among the folders of " +
                linked.string() + " are not followed, so nothing was quarantined");
  EXPECT_EQ(read_file(tmp / "var" / "upload" / "f.php"), "var's upload");
  EXPECT_EQ(read_file(tmp / "srv" / "upload" / "f.php"), "srv's upload");

  // After a real folder ".." is its parent, and the record keeps the path walked.
  const auto added =
      add(store, tmp / "var" / "real" / ".." / "upload" / "f.php", "d", "v", "a", T0);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  // The recorded path no longer contains the detour through `real`, so a later restore does not
  // depend on that folder still being there.
  EXPECT_EQ(added->original_path, (tmp / "var" / "upload" / "f.php").string());
  EXPECT_FALSE(fs::exists(tmp / "var" / "upload" / "f.php"));
  EXPECT_EQ(read_file(tmp / "srv" / "upload" / "f.php"), "srv's upload");

  // A restore's destination is walked the same way.
  const fs::path back = tmp / "var" / "www" / ".." / "upload" / "back.php";
  const auto restored = restore(store, added->id, back, false);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().to_string(),
            (tmp / "var" / "www").string() + " is a symbolic link; links among the folders of " +
                back.string() + " are not followed, so nothing was restored");
  // Both possible readings of the destination are checked, and the file may appear at neither.
  EXPECT_FALSE(fs::exists(tmp / "srv" / "upload" / "back.php"));
  EXPECT_FALSE(fs::exists(tmp / "var" / "upload" / "back.php"));
}

}  // namespace
}  // namespace kavex::quarantine
