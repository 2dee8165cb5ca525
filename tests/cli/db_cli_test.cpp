// Runs `kavex db build|compile|info` in a temporary folder: usage and input errors, rule
// file collection, the hash lists with their names and sizes, the summary, and the
// description of good, corrupted and foreign files.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavex/bytes.hpp"
#include "kavex/compile.hpp"
#include "kavex/db.hpp"

#include "db_commands.hpp"
#include "support/test_support.hpp"

namespace kavex::cli {
namespace {

namespace fs = std::filesystem;
using kavex::testing::read_file;
using kavex::testing::run_kavex;
using kavex::testing::run_program;
using kavex::testing::RunResult;
using kavex::testing::TempDir;
using kavex::testing::TinyTmpfs;
using kavex::testing::write_file;

// Expected text without the "kavex: " prefix and the final newline, which UsageAndInputErrors adds
// itself. The answer is the same for no words at all, for a subcommand in the wrong case ("Info")
// and for an option placed before the subcommand.
const std::string DB_USAGE =
    "usage: kavex db build --rules <path> [--hashes <file>] --out <file>\n"
    "       kavex db info <file>";
// Known-good hashes alone do not count as something to build, so a build given only --good-hashes
// ends with this message too.
const std::string NOTHING =
    "nothing to build: pass --rules <dir-or-file> and/or --hashes/--md5/--clamav-hashes <file>";

std::string rule(const std::string& name, const std::string& text) {
  return "rule " + name + " {\n  strings:\n    $a = \"" + text + "\"\n  condition:\n    $a\n}\n";
}

// The command runs with `cwd` as its working folder, so the tests can pass short relative paths
// and expect the messages to repeat them exactly as typed.
RunResult db(const std::vector<std::string>& words, const fs::path& cwd) {
  std::vector<std::string> args = {"db"};
  args.insert(args.end(), words.begin(), words.end());
  return run_kavex(args, cwd);
}

// The lists hold real digests of short texts, so a lookup can later derive its key again from the
// same text instead of carrying a table of constants.
std::string hex_sha(std::string_view text) { return to_hex(*sha256(as_bytes(text))); }
std::string hex_md5(std::string_view text) { return to_hex(*md5(as_bytes(text))); }

// The name a hash list of the image gives `key`, or none when the key is not listed.
std::optional<std::string> listed_name(const Bytes& image, db::SectionKind list,
                                       db::SectionKind sieve, const Sha256Digest& key) {
  // An image that does not parse gives the same answer as a key that is not listed. The caller's
  // comparison then fails with the expected name in view, and nothing is dereferenced.
  const Result<db::Database> database = db::Database::parse(image);
  if (!database) return std::nullopt;
  const std::optional<db::HashHit> hit = database->lookup_hash(list, sieve, key);
  if (!hit) return std::nullopt;
  // A hit carries only an offset to the name; the database that produced the hit has to resolve
  // it.
  return std::string(database->name(hit->name_off));
}

// MD5 lists are searched through the same 32-byte key as SHA-256 lists. The 16 digest bytes fill
// the front and the value-initialised rest stays zero, so `key{}` must keep its braces.
Sha256Digest md5_key(std::string_view text) {
  Sha256Digest key{};
  const Md5Digest d = *md5(as_bytes(text));
  std::copy(d.begin(), d.end(), key.begin());
  return key;
}

Bytes file_bytes(const fs::path& p) {
  const std::string s = read_file(p);
  return Bytes(s.begin(), s.end());
}

// Each case must end with status 3, one error on standard error, and on standard output just the
// progress lines printed before the failure. The cases can share one folder because none of them
// may leave a file behind, which the last check confirms.
TEST(DbCli, UsageAndInputErrors) {
  TempDir tmp;
  write_file(tmp / "ok.kavex", rule("Ok", "okay-text"));
  write_file(tmp / "bad.kavex", "rule Broken {\n  condition:\n}\n");
  write_file(tmp / "empty.txt", "");
  // 0xE9 opens a three-byte sequence in UTF-8, and a newline cannot continue it, so the file is
  // not valid UTF-8.
  write_file(tmp / "latin1.txt", "\xe9\n");
  // `out` is the whole of standard output. `message` leaves out the "kavex: " prefix and the
  // newline; when it ends in ": " it is just the start of the error, as for the rule syntax case.
  struct Case {
    std::vector<std::string> words;
    std::string out;
    std::string message;
  };
  // The expected output also fixes the order of work. A bad --serial is reported after the hash
  // list has been read, so that list's line is already printed, while a missing --rules path fails
  // before any output. 4_294_967_296 is 2^32, one above the largest serial; it gets the range
  // message and not "expects a number", so underscores between digits are accepted.
  const std::vector<Case> cases = {
      {{}, "", DB_USAGE},
      {{"Info", "x"}, "", DB_USAGE},
      {{"--out", "x", "build"}, "", DB_USAGE},
      {{"info"}, "", "db info needs a file"},
      {{"info", "missing.kdb"}, "", "missing.kdb: No such file or directory (os error 2)"},
      {{"build", "--rules", "ok.kavex"}, "", "db build needs --out <file>"},
      {{"build", "--out"}, "", "--out needs a value"},
      {{"build", "--out", "o.kdb"}, "", NOTHING},
      {{"build", "--out", "o.kdb", "--good-hashes", "empty.txt"}, "", NOTHING},
      {{"build", "--out", "o.kdb", "--rules", "missing-dir"},
       "",
       "--rules missing-dir: No such file or directory (os error 2)"},
      {{"build", "--out", "o.kdb", "--rules", "empty.txt"},
       "",
       "--rules empty.txt: not a rule file (rule files end in .kavex)"},
      {{"build", "--out", "o.kdb", "--rules", "ok.kavex", "--rules", "bad.kavex"},
       "  ok.kavex -> 1 rules\n",
       "bad.kavex: rule syntax error on line 3: "},
      {{"build", "--out", "o.kdb", "--rules", "gone.kavex"},
       "",
       "--rules gone.kavex: No such file or directory (os error 2)"},
      {{"build", "--out", "o.kdb", "--hashes", "nope.txt"},
       "",
       "nope.txt: No such file or directory (os error 2)"},
      {{"build", "--out", "o.kdb", "--md5", "latin1.txt"},
       "",
       "latin1.txt: " + std::string(NOT_UTF8_MESSAGE)},
      {{"build", "--out", "o.kdb", "--hashes", "empty.txt", "--serial", "x"},
       "  empty.txt -> 0 hashes (0 unparseable lines skipped)\n",
       "--serial expects a number, got x"},
      {{"build", "--out", "o.kdb", "--hashes", "empty.txt", "--serial", "4_294_967_296"},
       "  empty.txt -> 0 hashes (0 unparseable lines skipped)\n",
       "--serial must be at most 4294967295, got 4_294_967_296"},
      {{"build", "--out", "no-dir/o.kdb", "--hashes", "empty.txt"},
       "  empty.txt -> 0 hashes (0 unparseable lines skipped)\n",
       "no-dir/o.kdb: No such file or directory (os error 2)"},
      // A name in the closing error line cannot start a line of its own.
      {{"info", "gone\nkavex: forged"},
       "",
       "gone\\nkavex: forged: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const RunResult r = db(c.words, tmp.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, c.out);
    // A syntax error's own text belongs to the rule parser; only its frame is checked.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.err.starts_with("kavex: " + c.message)) << r.err;
    } else {
      EXPECT_EQ(r.err, "kavex: " + c.message + "\n");
    }
  }
  EXPECT_FALSE(fs::exists(tmp / "o.kdb"));
}

// Names sort by byte value, so "B.kavex" (0x42) comes before "a.kavex" (0x61), and both before the
// folder "sub". The extension must be exactly ".kavex" after a non-empty stem.
TEST(DbCli, BuildCollectsRuleFilesSortedDepthFirstAndSummarises) {
  TempDir tmp;
  write_file(tmp / "rules" / "a.kavex", rule("A.One", "alpha-text") + rule("A.Two", "beta-text"));
  write_file(tmp / "rules" / "B.kavex", rule("B.Upper", "gamma-text"));
  write_file(tmp / "rules" / "b.txt", "not a rule file");
  write_file(tmp / "rules" / "sub" / "c.kavex", rule("C", "delta-text"));
  // The folder "zz" holds no rule file, yet the build succeeds: having none is an error for a
  // --rules folder as a whole, not for a folder nested in it.
  write_file(tmp / "rules" / "zz" / "kavex", "no extension: passed over");
  write_file(tmp / "rules" / ".kavex", "only a leading dot: passed over");
  write_file(tmp / "rules" / "d.KAVEX", "wrong case: passed over");
  write_file(tmp / "rules" / "e.kavex.bak", "passed over");
  // One digest, one comment and one line that is neither. The comment is not counted, so the
  // summary must show 1 hash and 1 skipped line.
  write_file(tmp / "h.txt", hex_sha("x") + "\n# comment\nnot-a-hash\n");

  // Both words name the same command. The second round writes over the out.kdb of the first, so
  // replacing an existing database is covered as well.
  for (const std::string sub : {"build", "compile"}) {
    SCOPED_TRACE(sub);
    // The file inside the directory is reached twice and compiled twice.
    const RunResult r = db({sub, "--rules", "rules", "--rules", "rules/sub/c.kavex", "--hashes",
                            "h.txt", "--out", "out.kdb", "--serial", "+7"},
                           tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::uintmax_t size = fs::file_size(tmp / "out.kdb");
    // The file size is taken from the disk, which holds the summary to what was really written.
    // Atom and state counts depend on how the patterns are compiled, so any number passes. The 5
    // rules are 1 + 2 + 1 + 1, with C counted twice and one pattern for each.
    const std::regex expected(
        "  rules/B\\.kavex -> 1 rules\n"
        "  rules/a\\.kavex -> 2 rules\n"
        "  rules/sub/c\\.kavex -> 1 rules\n"
        "  rules/sub/c\\.kavex -> 1 rules\n"
        "  h\\.txt -> 1 hashes \\(1 unparseable lines skipped\\)\n"
        "\nwrote out\\.kdb: " +
        std::to_string(size) +
        " bytes, serial 7\n"
        "  5 rules, 5 patterns, [0-9]+ atoms, 0 side-list, [0-9]+ automaton states\n"
        "  1 sha256 hashes, 0 md5 hashes, 0 known-good hashes\n");
    EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
    const Bytes image = file_bytes(tmp / "out.kdb");
    const Result<db::Database> database = db::Database::parse(image);
    ASSERT_TRUE(database);
    EXPECT_EQ(database->serial(), 7u);
    // If the metadata cannot be read, the fallback is a JSON null. Indexing it yields another
    // null, so the comparison fails normally instead of throwing.
    EXPECT_EQ(database->meta().value_or(nullptr)["built_by"], "kavex 0.1.0");
  }
}

// Follows each name from the list text to the built image. A line without a name takes the last
// --name (Feed.B, not Feed.A), except in a ClamAV list, where it becomes ClamAV.Unknown; the
// known-good entry gets KnownGood.
TEST(DbCli, HashListsKeepTheirNamesAndDefaults) {
  TempDir tmp;
  write_file(tmp / "sha.txt", hex_sha("named") + " Named.One\n" + hex_sha("unnamed") + "\n");
  write_file(tmp / "md5.txt", hex_md5("m-named") + ",Md5.Named\n" + hex_md5("m-unnamed") + "\n");
  write_file(tmp / "good.txt", hex_sha("good") + "\n");
  // Two MD5 lines and two SHA-256 lines, one of them ending in a carriage return. The 40-digit
  // digest has the length of SHA-1 and is the single skipped line; the comment and the blank line
  // count as nothing.
  write_file(tmp / "clam.txt", "# ClamAV-style lines\n" + hex_md5("c1") + ":1234:Test.Name\n" +
                                   hex_md5("c2") + ":*:Star.Size\n" + hex_sha("c3") + "\r\n" +
                                   hex_sha("c4") + ":12:Four:ignored\n" + std::string(40, 'a') +
                                   ":1:Sha1.Skipped\n\n");
  const RunResult r =
      db({"build", "--hashes", "sha.txt", "--md5", "md5.txt", "--good-hashes", "good.txt",
          "--clamav-hashes", "clam.txt", "--name", "Feed.A", "--name", "Feed.B", "--out", "o.kdb"},
         tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The lists are reported in a fixed order, not in the order of the options: good.txt comes
  // before md5.txt although --md5 was given first.
  EXPECT_TRUE(
      r.out.starts_with("  sha.txt -> 2 hashes (0 unparseable lines skipped)\n"
                        "  good.txt -> 1 known-good hashes (0 skipped)\n"
                        "  md5.txt -> 2 md5 hashes (0 unparseable lines skipped)\n"
                        "  clam.txt -> 2 md5 + 2 sha256 hashes (1 non-hash lines skipped)\n"
                        "\nwrote o.kdb: "))
      << r.out;
  // Without --serial the database gets serial 1, and a build from hash lists alone is valid with
  // no rules.
  EXPECT_NE(r.out.find(", serial 1\n  0 rules, 0 patterns, 0 atoms, 0 side-list, "),
            std::string::npos)
      << r.out;
  // The totals merge the sources: 2 + 2 SHA-256 from sha.txt and clam.txt, 2 + 2 MD5 from md5.txt
  // and clam.txt.
  EXPECT_TRUE(r.out.ends_with("  4 sha256 hashes, 4 md5 hashes, 1 known-good hashes\n")) << r.out;

  const Bytes image = file_bytes(tmp / "o.kdb");
  using K = db::SectionKind;
  // `key` has the SHA-256 width for MD5 lists too; md5_key does the padding.
  struct Case {
    K list;
    K sieve;
    Sha256Digest key;
    std::string name;
  };
  const std::vector<Case> cases = {
      {K::BadSha256, K::BadSha256Sieve, *sha256(as_bytes("named")), "Named.One"},
      {K::BadSha256, K::BadSha256Sieve, *sha256(as_bytes("unnamed")), "Feed.B"},
      {K::BadSha256, K::BadSha256Sieve, *sha256(as_bytes("c3")), "ClamAV.Unknown"},
      {K::BadSha256, K::BadSha256Sieve, *sha256(as_bytes("c4")), "Four"},
      {K::BadMd5, K::BadMd5Sieve, md5_key("m-named"), "Md5.Named"},
      {K::BadMd5, K::BadMd5Sieve, md5_key("m-unnamed"), "Feed.B"},
      {K::BadMd5, K::BadMd5Sieve, md5_key("c1"), "Test.Name"},
      {K::BadMd5, K::BadMd5Sieve, md5_key("c2"), "Star.Size"},
      {K::GoodSha256, K::GoodSha256Sieve, *sha256(as_bytes("good")), "KnownGood"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed_name(image, c.list, c.sieve, c.key), c.name);
  }
}

// Calls the line parser directly, one line at a time, since the name and size of an entry are
// easier to see here than in a finished image. The digest's length picks the list: 32 hex digits
// for MD5, 64 for SHA-256, anything else is skipped.
TEST(DbCli, ClamavLineFields) {
  const std::string m = hex_md5("x");
  const std::string s = hex_sha("x");
  struct Case {
    std::string line;
    bool is_md5;  // else SHA-256, unless skipped
    bool skipped;
    std::uint64_t size;
    std::string name;
  };
  // A size that is "*", empty, negative, not a number or too large becomes 0 and the entry is
  // kept. 18446744073709551615 is 2^64 - 1 and survives; one more overflows to 0. An MD5 with a
  // digit added has 33 and fits no digest. The bytes e2 80 83 are an em space, so trimming covers
  // Unicode spaces and not just ASCII ones.
  const std::vector<Case> cases = {
      {m + ":1234:Test.Name", true, false, 1234, "Test.Name"},
      {m + ":*:Test.Name", true, false, 0, "Test.Name"},
      {s, false, false, 0, "ClamAV.Unknown"},
      {"  " + s + "  ", false, false, 0, "ClamAV.Unknown"},
      {" " + m + " : 55 :Spaced Name", true, false, 55, "Spaced Name"},
      {m + ":12x:N", true, false, 0, "N"},
      {m + ":-5:N", true, false, 0, "N"},
      {m + ":+5:N", true, false, 5, "N"},
      {m + ":+:N", true, false, 0, "N"},
      {m + "::", true, false, 0, "ClamAV.Unknown"},
      {m + ":18446744073709551616:N", true, false, 0, "N"},
      {m + ":18446744073709551615:N", true, false, 18446744073709551615u, "N"},
      {m + ":1:Third:fourth", true, false, 1, "Third"},
      {std::string(40, 'a') + ":1:Sha1", false, true, 0, ""},
      {m + "0:1:N", false, true, 0, ""},
      {"\xe2\x80\x83" + m + ":7:N\xe2\x80\x83", true, false, 7, "N"},
  };
  // The vectors are new for each line, so the returned counts must equal their sizes exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<compile::BadMd5> md5s;
    std::vector<compile::BadHash> shas;
    const ClamavCounts counts = parse_clamav_hash_lines(c.line, md5s, shas);
    EXPECT_EQ(counts.skipped, c.skipped ? 1u : 0u);
    EXPECT_EQ(counts.md5, md5s.size());
    EXPECT_EQ(counts.sha256, shas.size());
    if (c.skipped) continue;
    if (c.is_md5) {
      ASSERT_EQ(md5s.size(), 1u);
      EXPECT_EQ(md5s[0].size, c.size);
      EXPECT_EQ(md5s[0].name, c.name);
      EXPECT_EQ(md5s[0].md5, *md5(as_bytes("x")));
    } else {
      ASSERT_EQ(shas.size(), 1u);
      EXPECT_EQ(shas[0].size, c.size);
      EXPECT_EQ(shas[0].name, c.name);
    }
  }
  // Blank lines and comments are neither entries nor skipped lines.
  std::vector<compile::BadMd5> md5s;
  std::vector<compile::BadHash> shas;
  const ClamavCounts counts = parse_clamav_hash_lines("\n  \r\n  # c\n#" + m + "\n", md5s, shas);
  EXPECT_EQ(counts.md5 + counts.sha256 + counts.skipped, 0u);
}

TEST(DbCli, InfoOnGoodCorruptedAndForeignFiles) {
  TempDir tmp;
  // The second rule has no strings, which makes the rule count (2) differ from the pattern count
  // (1); a description that mixed them up would fail.
  write_file(tmp / "r.kavex", rule("One", "some-text") + "rule Two { condition: filesize > 1 }\n");
  write_file(tmp / "h.txt", hex_sha("a") + "\n" + hex_sha("b") + "\n");
  write_file(tmp / "g.txt", hex_sha("g") + "\n");
  ASSERT_EQ(db({"build", "--rules", "r.kavex", "--hashes", "h.txt", "--good-hashes", "g.txt",
                "--out", "x.kdb", "--serial", "42"},
               tmp.path())
                .status,
            0);
  const Bytes image = file_bytes(tmp / "x.kdb");
  const Result<db::Database> database = db::Database::parse(image);
  ASSERT_TRUE(database);
  const std::optional<ac::AcView> automaton = database->automaton();
  ASSERT_TRUE(automaton);
  // Size, build time, state count and metadata vary from build to build, so they come from the
  // image itself; the other counts follow from the three input files. The same text serves the
  // intact and the corrupted file.
  const std::string body =
      "file:      x.kdb (" + std::to_string(image.size()) +
      " bytes)\n"
      "serial:    42\n"
      "built:     " +
      std::to_string(database->built()) +
      "\n"
      "rules:     2\npatterns:  1\nside-list: 0\nbad hashes:  2\ngood hashes: 1\n"
      "automaton: " +
      std::to_string(automaton->n_states) +
      " states\n"
      "meta:      " +
      database->meta()->dump() + "\n";

  RunResult r = db({"info", "x.kdb", "ignored"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "integrity: OK\n" + body);

  // The content hash covers everything after the header: one flipped byte at the end
  // fails it, and the file still parses and is described.
  Bytes corrupted = image;
  corrupted.back() ^= 0x01;
  // Written under the same name and with the same length, so the file line in `body` still holds.
  write_file(tmp / "x.kdb", corrupted);
  r = db({"info", "x.kdb"}, tmp.path());
  // A failed content hash does not change the exit status. A script has to read the integrity line
  // to notice it.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "integrity: FAILED (malformed signature database: content hash mismatch: database "
            "is corrupt or truncated)\n" +
                body);

  // 300 bytes are long enough to get past the header length check that stops the four-byte
  // junk.kdb in a later test, so this file reaches the check of the magic. The integrity line is
  // printed first, before parsing fails.
  write_file(tmp / "notes.txt", std::string(300, 'n'));
  r = db({"info", "notes.txt"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out,
            "integrity: FAILED (malformed signature database: content hash mismatch: database "
            "is corrupt or truncated)\n");
  EXPECT_EQ(r.err,
            "kavex: notes.txt: malformed signature database: bad magic; not a kavex database\n");

  // An image without automaton or metadata sections prints neither line.
  write_file(tmp / "bare.kdb", *db::DbWriter(5, 3).finish());
  r = db({"info", "bare.kdb"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("automaton:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("meta:"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("integrity: OK\nfile:      bare.kdb (")) << r.out;
}

TEST(DbCli, RuleSearchPassesOverALinkBackToAnAncestor) {
  TempDir tmp;
  write_file(tmp / "rules" / "a.kavex", rule("A", "alpha-text"));
  // A relative link target is resolved from the folder that holds the link, so "up" is the
  // temporary folder and "self" is "rules". Followed without a check, up/rules would lead back to
  // a.kavex again and again.
  fs::create_directory_symlink("..", tmp / "rules" / "up");
  fs::create_directory_symlink(".", tmp / "rules" / "self");
  std::vector<fs::path> files;
  ASSERT_TRUE(collect_rule_files(tmp / "rules", files));
  // rules/a.kavex directly; "up" leads to tmp, whose "rules" is an ancestor being searched;
  // "self" is the directory itself.
  EXPECT_EQ(files, (std::vector<fs::path>{tmp / "rules" / "a.kavex"}));
}

// A rule folder that cannot be listed would leave its rules out of the database without a
// word: the build fails naming it and writes nothing. As root no permission stops a
// listing, so the build then runs as an unprivileged user.
TEST(DbCli, RuleFolderThatCannotBeListedFailsTheBuild) {
  TempDir tmp;
  // The unprivileged user must be able to enter this folder and create files in it. Otherwise a
  // missing out.kdb would prove nothing about the locked folder.
  fs::permissions(tmp.path(), fs::perms::all);
  write_file(tmp / "rules" / "a.kavex", rule("A", "alpha-text"));
  write_file(tmp / "rules" / "locked" / "b.kavex", rule("B", "beta-text"));
  fs::permissions(tmp / "rules", fs::perms::all);
  // Permissions are taken away after b.kavex is written, because without root nothing could be
  // created inside afterwards.
  fs::permissions(tmp / "rules" / "locked", fs::perms::none);

  std::string program = KAVEX_EXE;
  std::vector<std::string> args;
  if (::geteuid() == 0) {
    program = "/usr/bin/setpriv";
    if (!fs::exists(program)) GTEST_SKIP() << "setpriv is needed to run as another user";
    // setpriv drops the user, the group and the supplementary groups, then replaces itself with
    // kavex, so the status and output checked below are those of kavex.
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", KAVEX_EXE};
  }
  for (const char* w : {"db", "build", "--rules", "rules", "--out", "out.kdb"}) args.push_back(w);
  const RunResult r = run_program(program, args, tmp.path());
  // Access is given back before the checks, so the folder can be removed whichever way they go.
  fs::permissions(tmp / "rules" / "locked", fs::perms::owner_all);
  EXPECT_EQ(r.status, 3);
  // rules/a.kavex is readable but no line reports it: the whole folder is searched before the
  // first rule is compiled.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kavex: rules/locked: cannot list the folder: Permission denied (os error 13)\n");
  EXPECT_FALSE(fs::exists(tmp / "out.kdb"));
}

// The output is compared with the inputs as a file, not as a spelling: a hard link, a symbolic
// link and a path with detours are all recognised. The error names both sides, the output as typed
// and the input it matched.
TEST(DbCli, OutputThatIsOneOfTheInputsIsRefusedAndTheInputKept) {
  TempDir tmp;
  const std::string mine = rule("Mine", "my-own-text");
  write_file(tmp / "mine.kavex", mine);
  write_file(tmp / "rules" / "a.kavex", rule("A", "alpha-text"));
  const std::string list = hex_sha("x") + "  Listed\n";
  write_file(tmp / "list.txt", list);
  fs::create_hard_link(tmp / "mine.kavex", tmp / "hard.kdb");
  fs::create_symlink("list.txt", tmp / "soft.kdb");
  struct Case {
    std::vector<std::string> words;
    std::string out;
    std::string input;
  };
  // No folder "sub" exists, so the second case is caught only if the path is also reduced as text.
  // In the case with --good-hashes, mine.kavex is no hash list at all, yet the refusal is what
  // gets reported.
  const std::vector<Case> cases = {
      {{"--rules", "mine.kavex", "--out", "mine.kavex"}, "mine.kavex", "mine.kavex"},
      {{"--rules", "mine.kavex", "--out", "./sub/../mine.kavex"},
       "./sub/../mine.kavex",
       "mine.kavex"},
      {{"--rules", "rules", "--out", "rules/a.kavex"}, "rules/a.kavex", "rules/a.kavex"},
      {{"--rules", "mine.kavex", "--out", "hard.kdb"}, "hard.kdb", "mine.kavex"},
      {{"--rules", "mine.kavex", "--hashes", "list.txt", "--out", "list.txt"},
       "list.txt",
       "list.txt"},
      {{"--rules", "mine.kavex", "--clamav-hashes", "list.txt", "--out", "soft.kdb"},
       "soft.kdb",
       "list.txt"},
      {{"--hashes", "list.txt", "--good-hashes", "mine.kavex", "--out", "hard.kdb"},
       "hard.kdb",
       "mine.kavex"},
      {{"--hashes", "list.txt", "--md5", "list.txt", "--out", "soft.kdb"}, "soft.kdb", "list.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::vector<std::string> words = {"build"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const RunResult r = db(words, tmp.path());
    EXPECT_EQ(r.status, 3);
    // Nothing is printed because the refusal comes before any input is compiled or counted.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavex: --out " + c.out + " is one of the inputs (" + c.input +
                         "); refusing to overwrite it\n");
  }
  EXPECT_EQ(read_file(tmp / "mine.kavex"), mine);
  EXPECT_EQ(read_file(tmp / "rules" / "a.kavex"), rule("A", "alpha-text"));
  EXPECT_EQ(read_file(tmp / "list.txt"), list);
  // The link itself must also survive, not just the list it points to.
  EXPECT_TRUE(fs::is_symlink(tmp / "soft.kdb"));
}

TEST(DbCli, BuildThatCannotBeWrittenLeavesThePreviousDatabaseIntact) {
  TempDir tmp;
  // The disk is tiny so that the test can fill it completely with one file. Mounting needs
  // privileges, so the test is skipped where that fails.
  TinyTmpfs disk(tmp / "disk", 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  write_file(tmp / "r.kavex", rule("Good", "good-text"));
  const RunResult first = db({"build", "--rules", "r.kavex", "--out", "disk/db.kdb"}, tmp.path());
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string previous = read_file(tmp / "disk" / "db.kdb");
  // A link to the database is followed: the database is replaced, the link stays.
  fs::create_symlink("db.kdb", tmp / "disk" / "current.kdb");

  // Everything left on the disk is taken, so no new image fits.
  struct statvfs sv {};
  ASSERT_EQ(::statvfs((tmp / "disk").c_str(), &sv), 0);
  // Free blocks times block size gives the bytes left; for example, 10 free blocks of 4096 bytes
  // make a ballast of 40960.
  write_file(tmp / "disk" / "ballast", std::string(sv.f_bavail * sv.f_frsize, 'b'));
  write_file(tmp / "more.kavex", rule("More", "more-text"));
  // The second name goes through the link. The error must show the path as given, while the file
  // at risk is db.kdb both times.
  for (const std::string& out : {std::string("disk/db.kdb"), std::string("disk/current.kdb")}) {
    SCOPED_TRACE(out);
    const RunResult r =
        db({"build", "--rules", "r.kavex", "--rules", "more.kavex", "--out", out}, tmp.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "kavex: " + out + ": No space left on device (os error 28)\n");
    EXPECT_EQ(read_file(tmp / "disk" / "db.kdb"), previous);
    // The exact list shows that a failed write leaves no partial or temporary file behind.
    // Directory order is unspecified, hence the sort.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp / "disk")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ballast", "current.kdb", "db.kdb"}));
  }
  // 14 is the length of "integrity: OK" with its newline.
  EXPECT_EQ(db({"info", "disk/db.kdb"}, tmp.path()).out.substr(0, 14), "integrity: OK\n");

  // With room again, the same build through the link succeeds. It must replace db.kdb behind the
  // link, so reading through the link now shows two rules.
  fs::remove(tmp / "disk" / "ballast");
  const RunResult r =
      db({"build", "--rules", "r.kavex", "--rules", "more.kavex", "--out", "disk/current.kdb"},
         tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(tmp / "disk" / "current.kdb"));
  EXPECT_NE(read_file(tmp / "disk" / "db.kdb"), previous);
  EXPECT_NE(db({"info", "disk/current.kdb"}, tmp.path()).out.find("rules:     2\n"),
            std::string::npos);
}

// Rule files, hash lists and images that are pipes are refused on the open, never read:
// the commands run under a time limit, so one that blocks fails instead of stalling.
TEST(DbCommands, PipesAreRefusedWithoutBlocking) {
  TempDir tmp;
  fs::create_directories(tmp / "rd");
  for (const char* name : {"pipe.kavex", "pipe.txt", "rd/x.kavex"}) {
    // Opening a pipe for reading normally waits until someone opens it for writing, and nobody
    // does here.
    ASSERT_EQ(::mkfifo((tmp / name).c_str(), 0600), 0) << name;
  }
  // The second value is the path the error must name. For the folder "rd" that is the pipe found
  // inside it, not the folder.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"build", "--out", "o.kdb", "--rules", "pipe.kavex"}, "pipe.kavex"},
      {{"build", "--out", "o.kdb", "--rules", "rd"}, "rd/x.kavex"},
      {{"build", "--out", "o.kdb", "--hashes", "pipe.txt"}, "pipe.txt"},
      {{"build", "--out", "o.kdb", "--md5", "pipe.txt"}, "pipe.txt"},
      {{"build", "--out", "o.kdb", "--clamav-hashes", "pipe.txt"}, "pipe.txt"},
      {{"info", "pipe.txt"}, "pipe.txt"},
  };
  for (const auto& [words, named] : cases) {
    SCOPED_TRACE(words.back());
    // `timeout` passes on the status of the command it runs but exits with 124 when the 20 seconds
    // are up, so status 3 shows that kavex itself gave the refusal.
    std::vector<std::string> args = {"20", KAVEX_EXE, "db"};
    args.insert(args.end(), words.begin(), words.end());
    const RunResult r = run_program("/usr/bin/timeout", args, tmp.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "kavex: " + named + ": not a regular file\n");
  }
}

}  // namespace
}  // namespace kavex::cli

namespace kavex::cli {
namespace {

// `db build --rules my.kavx --hashes h.txt` (a misspelt rules path) wrote a database with no
// rule and exited 0; published, it would have emptied every client's rules. A --rules path
// that does not exist, a file without the rule extension and a folder without rule files
// are each an error naming the path, and nothing is written.
TEST(DbCli, RegressionMisspeltRulesPathBuiltAnEmptyDatabase) {
  TempDir tmp;
  // An empty list is still a source, so the build cannot stop at "nothing to build", and the error
  // has to come from the rules path.
  write_file(tmp / "h.txt", "");
  // The content is a valid rule, which leaves the extension as the one reason to refuse it.
  write_file(tmp / "my.kavx", rule("A", "abcdefgh"));
  write_file(tmp / "good.kavex", rule("B", "bcdefghi"));
  fs::create_directory(tmp / "empty");
  write_file(tmp / "empty" / "notes.txt", "no rules here");
  struct Case {
    std::string rules;
    std::string err;
  };
  const Case cases[] = {
      {"missing.kavex", "kavex: --rules missing.kavex: No such file or directory (os error 2)\n"},
      {"my.kavx", "kavex: --rules my.kavx: not a rule file (rule files end in .kavex)\n"},
      {"empty", "kavex: --rules empty: no rule file (*.kavex) in this folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    // A good rule file comes first on purpose: one working --rules path must not hide a bad one.
    // It is not reported either, so all the paths are checked before compiling starts.
    const RunResult r = db({"build", "--rules", "good.kavex", "--rules", c.rules, "--hashes",
                            "h.txt", "--out", "out.kdb"},
                           tmp.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(tmp / "out.kdb"));
  }
}

// Messages that left the user guessing: a compile error over several rule files named no
// file, a folder given as --out failed late with "Is a directory", db info on a file that is
// no database did not name it, and a warning printed a rule's own bytes (an ESC reached the
// terminal).
TEST(DbCli, RegressionMessagesDidNotNameWhatTheyWereAbout) {
  TempDir tmp;
  write_file(tmp / "a.kavex", rule("A", "abcdefgh"));
  write_file(tmp / "short.kavex", rule("Short", "a"));
  // The doubled backslash puts the escape \x1b into the rule file as plain characters; the rule
  // parser turns it into the ESC byte.
  write_file(tmp / "esc.kavex", rule("Esc", "\\x1b[J"));
  fs::create_directory(tmp / "outdir");
  write_file(tmp / "junk.kdb", "junk");

  RunResult r =
      db({"build", "--rules", "a.kavex", "--rules", "short.kavex", "--out", "o.kdb"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  // The pattern "a" is one byte long, under the minimum of two. The file named is the second one
  // given, not the first.
  EXPECT_EQ(r.err,
            "kavex: short.kavex: rule syntax error on line 3: string $a in rule Short is only 1 "
            "byte(s); at least 2 are required to anchor a signature\n");

  r = db({"build", "--rules", "a.kavex", "--out", "outdir"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  // The folder is refused before a.kavex is compiled, so no progress line appears.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kavex: --out outdir is a folder; name the database file to write\n");

  r = db({"info", "junk.kdb"}, tmp.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "kavex: junk.kdb: malformed signature database: shorter than header\n");

  r = db({"build", "--rules", "esc.kavex", "--out", "o.kdb"}, tmp.path());
  // A too common string is only a warning: the build succeeds and the text goes to standard
  // output. The pattern must be shown there in escaped form, with no raw ESC byte anywhere.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("  warning: rule Esc: string $a (\\x1b[J) is too common"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kavex::cli
