// Runs `kavex quarantine` end to end in a temporary folder: usage errors, add of a file
// and of a folder, the list in both forms, restore and purge, and the refusals and errors
// that keep the only copy of a file safe.
#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/bytes.hpp"
#include "kavex/quarantine.hpp"

#include "support/test_support.hpp"

namespace kavex::cli {
namespace {

namespace fs = std::filesystem;
using kavex::testing::read_file;
using kavex::testing::run_kavex;
using kavex::testing::RunResult;
using kavex::testing::TempDir;
using kavex::testing::TinyTmpfs;
using kavex::testing::write_file;
using quarantine::QuarantineEntry;

// Printed when the first word is not a known subcommand. It is kept without the program's prefix,
// which expect_failure adds.
const std::string USAGE = "usage: kavex quarantine add <path>|list|restore <id>|purge <id> --yes";

// The working directory matters: relative paths are resolved against it, and without --dir the
// store is kavex-quarantine inside it.
RunResult q(const std::vector<std::string>& words, const fs::path& cwd) {
  std::vector<std::string> args = {"quarantine"};
  args.insert(args.end(), words.begin(), words.end());
  return run_kavex(args, cwd);
}

// The common form of a failure: empty stdout, one prefixed message on stderr, and status 3. A scan
// that finds something ends with 2 instead.
void expect_failure(const RunResult& r, const std::string& message) {
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kavex: " + message + "\n");
  EXPECT_EQ(r.status, 3);
}

// A store that cannot be read looks the same as an empty one here. Tests that need an item
// therefore assert the size or use at(0), which throws on an empty list.
std::vector<QuarantineEntry> listed(const fs::path& store) {
  auto entries = quarantine::list(store);
  return entries ? *entries : std::vector<QuarantineEntry>();
}

// The records in a store read straight from its files, oldest first: a store made by
// another user, which the store itself refuses to this process.
std::vector<QuarantineEntry> records_in(const fs::path& store) {
  std::vector<QuarantineEntry> out;
  for (const auto& e : fs::directory_iterator(store / "items")) {
    // Each item is a pair of files, the .qbin copy and the .json record; the records alone are
    // parsed.
    if (e.path().extension() != ".json") continue;
    const std::string text = read_file(e.path());
    if (auto entry = QuarantineEntry::from_json(as_bytes(text))) out.push_back(*entry);
  }
  // A folder is iterated in no particular order. Records with the same time keep that chance
  // order, so tests that compare several paths sort them first.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.quarantined_at < b.quarantined_at;
  });
  return out;
}

TEST(QuarantineCli, WordsThatAreNoSubCommandAndMissingArguments) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // The subcommand has to be the first word and in lower case, so options before it lead to the
  // usage line. A missing option value is noticed before an unknown subcommand, as the bogus case
  // shows. An ID with path parts such as ../x is refused as implausible, whereas 1-gone has an
  // acceptable form and is merely not found.
  const std::vector<Case> cases = {
      {{}, USAGE},
      {{"delete"}, USAGE},
      {{"LIST"}, USAGE},
      {{"--dir", "store", "list"}, USAGE},
      {{"list", "--dir"}, "--dir needs a value"},
      {{"bogus", "--to"}, "--to needs a value"},
      {{"add"}, "quarantine add needs a file or folder path"},
      {{"add", "--json"}, "quarantine add needs a file or folder path"},
      {{"add", "missing/file.bin"}, "missing/file.bin: no such file or folder"},
      {{"restore", "--force"}, "quarantine restore needs an ID"},
      {{"purge", "--yes"}, "quarantine purge needs an ID"},
      {{"restore", "../x"}, "refusing implausible quarantine id ../x"},
      {{"purge", "1-gone", "--yes"}, "no quarantine entry with id 1-gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    expect_failure(q(c.words, tmp.path()), c.message);
  }
  // None of these failures may create a store as a side effect.
  EXPECT_FALSE(fs::exists(tmp / "kavex-quarantine" / "items"));
}

TEST(QuarantineCli, AddOfOneFileRemovesItAndCountsIt) {
  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, "added 1 item(s) to quarantine (0 could not be read)\n"},
      {{"--json"}, "{\"added\":1,\"errors\":0}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    // A new folder for each case, because a successful add removes the file and leaves a store
    // behind.
    TempDir tmp;
    write_file(tmp / "evil.exe", "MZ not really");
    std::vector<std::string> words = {"add", "evil.exe"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    const RunResult r = q(words, tmp.path());
    // The counts are the same in both forms; --json changes just how they are printed.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(tmp / "evil.exe"));
    const auto entries = listed(tmp / "kavex-quarantine");
    ASSERT_EQ(entries.size(), 1u);
    // The command named the file relatively, but the record holds the absolute path, so a later
    // restore does not depend on the folder it is run from.
    EXPECT_EQ(entries[0].original_path, (tmp / "evil.exe").string());
    // A file added by hand has no scan result, so the record carries these fixed words in place of
    // a detection.
    EXPECT_EQ(entries[0].detection, "Manually added");
    EXPECT_EQ(entries[0].verdict, "manual");
    EXPECT_EQ(entries[0].authority, "user");
  }
}

TEST(QuarantineCli, AddOfAFolderCountsFilesThatFailAndStillSucceeds) {
  TempDir tmp;
  // An unprivileged user cannot read one of the four files; as root nothing would stop it.
  fs::permissions(tmp.path(), fs::perms::all);
  const fs::path folder = tmp / "folder";
  write_file(folder / "a.txt", "one");
  write_file(folder / "sub" / "b.txt", "two");
  write_file(folder / "sub" / "deeper" / "c.bin", "three");
  write_file(folder / "locked.bin", "four");
  for (const fs::path& dir : {folder, folder / "sub", folder / "sub" / "deeper"}) {
    // Removing a file takes write permission on its folder, not on the file. The folders are
    // opened so that the other user can take the three readable files out.
    fs::permissions(dir, fs::perms::all);
  }
  fs::permissions(folder / "locked.bin", fs::perms::none);

  std::vector<std::string> args;
  std::string program = KAVEX_EXE;
  // Root would read the locked file regardless of its mode, so the program is started through
  // setpriv as user and group 65534. An ordinary user runs it directly.
  if (::geteuid() == 0) {
    program = "/usr/bin/setpriv";
    if (!fs::exists(program)) GTEST_SKIP() << "setpriv is needed to run as another user";
    // Clearing the supplementary groups matters too: root's groups could otherwise still grant
    // access.
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", KAVEX_EXE};
  }
  for (const char* w : {"quarantine", "add", "folder", "--dir", "store", "--json"}) {
    args.push_back(w);
  }
  const RunResult r = kavex::testing::run_program(program, args, tmp.path());
  // Three added and one error account for the four files. A single unreadable file does not turn
  // the run into a failure, so the status stays 0.
  EXPECT_EQ(r.out, "{\"added\":3,\"errors\":1}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // A file that could not be copied must stay where it is.
  EXPECT_TRUE(fs::exists(folder / "locked.bin"));
  EXPECT_FALSE(fs::exists(folder / "a.txt"));
  EXPECT_FALSE(fs::exists(folder / "sub" / "deeper" / "c.bin"));
  std::vector<std::string> paths;
  // When the test runs as root the store belongs to user 65534, and listed would come back empty;
  // hence the direct read of the files.
  for (const QuarantineEntry& e : records_in(tmp / "store")) paths.push_back(e.original_path);
  // All three may be recorded within the same second, so their order in the store proves nothing.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(tmp / "folder/a.txt").string(),
                                             (tmp / "folder/sub/b.txt").string(),
                                             (tmp / "folder/sub/deeper/c.bin").string()}));
}

TEST(QuarantineCli, AddOfAFolderHoldingTheStoreLeavesTheStoreAlone) {
  TempDir tmp;
  write_file(tmp / "folder" / "a.txt", "one");
  // The store is placed inside the folder that the second add walks.
  const RunResult first = q({"add", "folder/a.txt", "--dir", "folder/store"}, tmp.path());
  ASSERT_EQ(first.status, 0) << first.err;
  write_file(tmp / "folder" / "b.txt", "two");
  // The store's own item files lie in the walked folder; only b.txt is new.
  const RunResult r = q({"add", "folder", "--dir", "folder/store", "--json"}, tmp.path());
  // Had the walk entered the store, the first item's copy and record would have been counted along
  // with b.txt.
  EXPECT_EQ(r.out, "{\"added\":1,\"errors\":0}\n");
  EXPECT_EQ(r.status, 0);
  // Two items: a.txt from the first run and b.txt from the second.
  EXPECT_EQ(listed(tmp / "folder" / "store").size(), 2u);
}

TEST(QuarantineCli, ListPrintsPaddedColumnsOrJsonOldestFirst) {
  TempDir tmp;
  // A store folder without an items folder counts as empty, as does one whose items folder holds
  // nothing; neither is an error.
  fs::create_directories(tmp / "kavex-quarantine");
  EXPECT_EQ(q({"list"}, tmp.path()).out, "quarantine is empty (kavex-quarantine)\n");
  fs::create_directories(tmp / "other" / "store" / "items");
  EXPECT_EQ(q({"list", "--dir=other/store"}, tmp.path()).out,
            "quarantine is empty (other/store)\n");
  // An empty list in JSON is still a valid array, so a script can parse it without a special case.
  EXPECT_EQ(q({"list", "--json"}, tmp.path()).out, "[]\n");

  QuarantineEntry newer;
  newer.id = "1700000500-0123456789abcdef";  // 27 characters
  // The text list doubles each backslash, as the expected output shows, whereas the record holds
  // the path as it is.
  newer.original_path = "C:\\Users\\x\\dropper.exe";
  newer.sha256 = std::string(64, '1');
  newer.size = 10;
  newer.detection = "Trojan.Win32.AVeryLongDetectionName";  // over 28 characters
  newer.verdict = "INFECTED";
  newer.authority = "rule-high";
  newer.quarantined_at = 1700000500;
  newer.key = std::string(64, 'f');
  // Starts as a copy, so the two records differ just in the fields set below.
  QuarantineEntry older = newer;
  older.id = "17-x";
  older.original_path = "p\xC3\xA9.txt";
  older.detection = "H\xC3\xA9ur";  // two bytes for one character
  older.verdict = "SUSPICIOUS";
  // Written second but listed first, because the order follows this time.
  older.quarantined_at = 17;
  const fs::path items = tmp / "kavex-quarantine" / "items";
  // Records alone are written, with no .qbin copies: listing needs nothing but the records.
  write_file(items / (newer.id + ".json"), *newer.to_json_pretty());
  write_file(items / (older.id + ".json"), *older.to_json_pretty());

  const RunResult text = q({"list"}, tmp.path());
  // The ID column is 27 characters wide plus two spaces, the verdict 10 plus two, the detection 28
  // plus one. Padding counts characters, not bytes, so the accented name gets 25 spaces: 4 + 25 =
  // 29. A detection that is too long is printed in full and pushes the path to the right.
  EXPECT_EQ(text.out,
            "ID                           VERDICT     DETECTION                    ORIGINAL PATH\n"
            "17-x                         SUSPICIOUS  H\xC3\xA9ur                         "
            "p\xC3\xA9.txt\n"
            "1700000500-0123456789abcdef  INFECTED    Trojan.Win32.AVeryLongDetectionName "
            "C:\\\\Users\\\\x\\\\dropper.exe\n");
  EXPECT_EQ(text.status, 0);

  const RunResult json = q({"list", "--json"}, tmp.path());
  const std::vector<QuarantineEntry> both = {older, newer};
  EXPECT_EQ(json.out, *quarantine::entries_to_json(both) + "\n");
  // The first 16 characters reach into the second field of the first object, enough to show that
  // the older entry leads and that the JSON is compact.
  EXPECT_EQ(json.out.substr(0, 16), "[{\"id\":\"17-x\",\"o");
  EXPECT_EQ(json.status, 0);
}

TEST(QuarantineCli, RestoreTakesTheLastToAndNeedsForceOverAFile) {
  TempDir tmp;
  write_file(tmp / "sample.bin", "restore me");
  // When an option is repeated the last one counts: the item goes to s2, and s1 is not even
  // created.
  ASSERT_EQ(q({"add", "sample.bin", "--dir", "s1", "--dir", "s2"}, tmp.path()).status, 0);
  EXPECT_FALSE(fs::exists(tmp / "s1"));
  const auto entries = listed(tmp / "s2");
  ASSERT_EQ(entries.size(), 1u);
  const std::string id = entries[0].id;

  write_file(tmp / "taken", "someone else's");
  // The target exists and --force is absent, so the restore stops before touching either the file
  // or the item.
  expect_failure(q({"restore", id, "--dir=s2", "--to", "taken"}, tmp.path()),
                 "taken already exists; refusing to overwrite it (use --force)");
  EXPECT_EQ(read_file(tmp / "taken"), "someone else's");

  // Options may stand on both sides of the ID. The last --to wins, and its missing parent folder
  // out is created.
  const RunResult r =
      q({"restore", "--to", "first", id, "--to=out/second", "--dir=s2"}, tmp.path());
  EXPECT_EQ(r.out, "restored to out/second\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(tmp / "out" / "second"), "restore me");
  EXPECT_FALSE(fs::exists(tmp / "first"));
  // A successful restore takes the item out of the store.
  EXPECT_TRUE(listed(tmp / "s2").empty());

  // Quarantined again and restored over the copy left at its original place.
  write_file(tmp / "sample.bin", "restore me");
  ASSERT_EQ(q({"add", "sample.bin"}, tmp.path()).status, 0);
  // Puts a different file at the original path, so the restore without --to needs --force to
  // replace it.
  write_file(tmp / "sample.bin", "replacement");
  const std::string id2 = listed(tmp / "kavex-quarantine").at(0).id;
  EXPECT_EQ(q({"restore", id2, "--force"}, tmp.path()).out,
            "restored to " + (tmp / "sample.bin").string() + "\n");
  EXPECT_EQ(read_file(tmp / "sample.bin"), "restore me");
}

TEST(QuarantineCli, PurgeNeedsYesAndThenDestroysBothFiles) {
  TempDir tmp;
  write_file(tmp / "x.bin", "to be destroyed");
  ASSERT_EQ(q({"add", "x.bin"}, tmp.path()).status, 0);
  const std::string id = listed(tmp / "kavex-quarantine").at(0).id;
  // The paths of the item's copy and of its record, taken before the purge so that both can be
  // checked afterwards.
  const auto [qbin, json] = quarantine::item_paths(tmp / "kavex-quarantine", id);

  // Purging cannot be undone, so without --yes it must leave both files in place.
  expect_failure(q({"purge", id}, tmp.path()),
                 "purging permanently destroys the quarantined copy of " + id +
                     ". Re-run with --yes if that is what you want.");
  EXPECT_TRUE(fs::exists(qbin));
  EXPECT_TRUE(fs::exists(json));

  const RunResult r = q({"purge", "--yes", id}, tmp.path());
  EXPECT_EQ(r.out, "purged " + id + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(qbin));
  EXPECT_FALSE(fs::exists(json));
  // The store folder outlives its last item: the answer is that it is empty, not that no store
  // exists.
  EXPECT_EQ(q({"list"}, tmp.path()).out, "quarantine is empty (kavex-quarantine)\n");
}

TEST(QuarantineCli, RestoreOntoTheItemsOwnCopyIsRefusedAndKeepsTheItem) {
  TempDir tmp;
  write_file(tmp / "only.bin", "the only copy");
  ASSERT_EQ(q({"add", "only.bin"}, tmp.path()).status, 0);
  const std::string id = listed(tmp / "kavex-quarantine").at(0).id;
  // The path of the item's own copy. If a restore wrote there and then removed the item, the last
  // copy of the content would be gone.
  const std::string own = "kavex-quarantine/items/" + id + ".qbin";

  // The target exists, so --force is given to get past the ordinary overwrite check; this refusal
  // has to hold even then.
  expect_failure(
      q({"restore", id, "--to", own, "--force"}, tmp.path()),
      own + " is a file of quarantine item " + id + " itself; restore it to another place");
  ASSERT_EQ(listed(tmp / "kavex-quarantine").size(), 1u);
  // The ordinary restore afterwards proves that the refused one left both the copy and the record
  // usable.
  const RunResult r = q({"restore", id}, tmp.path());
  EXPECT_EQ(r.out, "restored to " + (tmp / "only.bin").string() + "\n");
  EXPECT_EQ(read_file(tmp / "only.bin"), "the only copy");
}

// `kavex quarantine` with `words` as an unprivileged user: run as root, the program would
// pass every permission check.
RunResult q_unprivileged(const std::vector<std::string>& words, const fs::path& cwd) {
  std::vector<std::string> args;
  std::string program = KAVEX_EXE;
  // As in the folder test above, root hands over to user 65534, while an ordinary user is already
  // unprivileged. The caller has to check beforehand that setpriv exists.
  if (::geteuid() == 0) {
    program = "/usr/bin/setpriv";
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", KAVEX_EXE};
  }
  args.push_back("quarantine");
  args.insert(args.end(), words.begin(), words.end());
  return kavex::testing::run_program(program, args, cwd);
}

// A record that cannot be removed keeps the item listed: the restore says so instead of
// reporting success, and the restored file stays.
TEST(QuarantineCli, RestoreWhoseRecordCannotBeRemovedSaysSo) {
  if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "setpriv is needed to run as another user";
  }
  TempDir tmp;
  // The other user must be able to create the store and the restored file in this folder.
  fs::permissions(tmp.path(), fs::perms::all);
  write_file(tmp / "a.txt", "give me back");
  const RunResult added = q_unprivileged({"add", "a.txt", "--dir", "store"}, tmp.path());
  ASSERT_EQ(added.status, 0) << added.err;
  // Read straight from the files, since the store may belong to another user than this process.
  // Kept whole for the comparison at the end.
  const std::vector<QuarantineEntry> before = records_in(tmp / "store");
  ASSERT_EQ(before.size(), 1u);
  const std::string id = before[0].id;
  // The items folder is read-only: the copy and record can be read but not removed.
  fs::permissions(tmp / "store" / "items", fs::perms::owner_read | fs::perms::owner_exec);

  const RunResult r =
      q_unprivileged({"restore", id, "--dir", "store", "--to", "back.txt"}, tmp.path());
  // Write permission is given back before the checks, so the temporary folder can be cleaned up
  // even if one of them fails.
  fs::permissions(tmp / "store" / "items", fs::perms::owner_all);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  // The message carries both halves of the outcome: where the restored file is, and that the item
  // is still in the store with the reason why.
  EXPECT_EQ(r.err, "kavex: back.txt was restored, but quarantine item " + id +
                       " could not be removed (store/items/" + id +
                       ".json: Permission denied (os error 13)); it is still listed and still "
                       "holds its copy\n");
  EXPECT_EQ(read_file(tmp / "back.txt"), "give me back");
  // Compares the complete record, so a failed removal that altered or rewrote it would be noticed.
  EXPECT_EQ(records_in(tmp / "store"), before);
  EXPECT_TRUE(fs::exists(tmp / "store" / "items" / (id + ".qbin")));
}

// Equal content, probably added within the same second, must still give three separate items, or
// one copy would overwrite another.
TEST(QuarantineCli, AddOfAFolderOfIdenticalFilesQuarantinesEveryCopy) {
  TempDir tmp;
  for (const char* name : {"a.exe", "b.exe", "c.exe"})
    write_file(tmp / "dl" / name, "same dropper");
  const RunResult r = q({"add", "dl", "--json"}, tmp.path());
  EXPECT_EQ(r.out, "{\"added\":3,\"errors\":0}\n");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> paths;
  std::vector<std::string> ids;
  for (const QuarantineEntry& e : listed(tmp / "kavex-quarantine")) {
    paths.push_back(e.original_path);
    ids.push_back(e.id);
    // An ID becomes a file name and a command-line word, so it may consist of nothing but
    // lower-case letters, digits and hyphens.
    EXPECT_EQ(e.id.find_first_not_of("-0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }
  std::sort(paths.begin(), paths.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(paths,
            (std::vector<std::string>{(tmp / "dl/a.exe").string(), (tmp / "dl/b.exe").string(),
                                      (tmp / "dl/c.exe").string()}));
  // On sorted input std::unique returns the end iterator exactly when there are no duplicates; the
  // sort above is what makes this check valid.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_FALSE(fs::exists(tmp / "dl" / "a.exe"));
}

TEST(QuarantineCli, FullDiskErrorsNameThePathTheyConcern) {
  TempDir tmp;
  // The disk holds 256 KiB and the file has 512 KiB, so a copy onto it must fail partway, on the
  // way in as well as on the way out.
  TinyTmpfs disk(tmp / "disk", 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const std::string big(512 * 1024, 'x');
  write_file(tmp / "big.bin", big);

  expect_failure(q({"add", "big.bin", "--dir", "disk/store"}, tmp.path()),
                 "disk/store/items: No space left on device (os error 28)");
  // The original may be removed only after its copy is complete, so a failed add leaves it whole.
  EXPECT_EQ(read_file(tmp / "big.bin"), big);

  // This time the default store is used, which lies outside the tiny disk, so the item is stored
  // and the restore becomes the step that fails.
  ASSERT_EQ(q({"add", "big.bin"}, tmp.path()).status, 0);
  const std::string id = listed(tmp / "kavex-quarantine").at(0).id;
  expect_failure(q({"restore", id, "--to", "disk/big.bin"}, tmp.path()),
                 "disk/big.bin: No space left on device (os error 28)");
  // The incomplete output is removed; left in place, it would look like the restored file.
  EXPECT_FALSE(fs::exists(tmp / "disk" / "big.bin"));
  // The retry is not refused over a partial file of the failed attempt.
  const RunResult r = q({"restore", id, "--to", "big.bin"}, tmp.path());
  EXPECT_EQ(r.out, "restored to big.bin\n");
  EXPECT_EQ(read_file(tmp / "big.bin"), big);
}

// The standard antivirus test text, which the scans below are expected to detect. The doubled
// backslash is a single character in the file.
const std::string EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

TEST(QuarantineCli, OtherHardLinksOfAQuarantinedFileAreNamedInItsLine) {
  TempDir tmp;
  write_file(tmp / "d" / "eicar.com", EICAR);
  fs::create_directory(tmp / "kept");
  // The file now has three names. Quarantining removes the one in d, and the content stays
  // reachable through the two in kept, which the scan does not visit.
  fs::create_hard_link(tmp / "d" / "eicar.com", tmp / "kept" / "one");
  fs::create_hard_link(tmp / "d" / "eicar.com", tmp / "kept" / "two");
  // `scan .` from inside the folder: the record keeps the absolute path.
  const RunResult scanned = run_kavex(
      {"scan", ".", "--quiet", "--quarantine", "--quarantine-dir", "../store"}, tmp / "d");
  // Status 2 means that the scan found something; quarantining the file does not turn it into 0.
  EXPECT_EQ(scanned.status, 2) << scanned.err;
  const std::vector<QuarantineEntry> entries = listed(tmp / "store");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].original_path, (tmp / "d" / "eicar.com").string());
  // The line names the ID under which the item is stored, so the entry from the store must be
  // looked up first.
  EXPECT_NE(scanned.out.find("      -> quarantined as " + entries[0].id +
                             "; 2 other links to this file remain\n"),
            std::string::npos)
      << scanned.out;

  write_file(tmp / "one.bin", "x");
  fs::create_hard_link(tmp / "one.bin", tmp / "kept" / "three");
  // With a single link left the wording is singular, and add reports it on the same line as its
  // counts.
  EXPECT_EQ(q({"add", "one.bin"}, tmp.path()).out,
            "added 1 item(s) to quarantine (0 could not be read); 1 other link to this file "
            "remains\n");
}

TEST(QuarantineCli, ListSaysWhenNoStoreExistsAndWarnsOfImplausibleIds) {
  TempDir tmp;
  EXPECT_EQ(q({"list", "--dir", "missing"}, tmp.path()).out,
            "no quarantine store exists at missing\n");
  // Listing a store that does not exist must not create it, or a mistyped --dir would leave a
  // folder behind.
  EXPECT_FALSE(fs::exists(tmp / "missing"));

  write_file(tmp / "a.txt", "one");
  ASSERT_EQ(q({"add", "a.txt", "--dir", "store"}, tmp.path()).status, 0);
  // A genuine record with nothing but its ID replaced, so the ID is the one reason to refuse it.
  // Used as a file name, it would lead out of the items folder.
  QuarantineEntry bad = listed(tmp / "store").at(0);
  bad.id = "../../etc/passwd";
  write_file(tmp / "store" / "items" / "bad.json", *bad.to_json_pretty());
  const RunResult r = q({"list", "--dir", "store"}, tmp.path());
  // One bad record is a warning and does not fail the list; the good entry is still shown.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "kavex: warning: store/items/bad.json holds the implausible id ../../etc/passwd; it "
            "is not listed and cannot be restored or purged\n");
  EXPECT_EQ(r.out.find("passwd"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find((tmp / "a.txt").string()), std::string::npos) << r.out;
}

TEST(QuarantineCli, AnotherUsersFileComesBackWithItsModeAndOwner) {
  // Root is needed twice: to create a file as another user, and to give the restored file back to
  // that user.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv";
  }
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::all);
  fs::create_directory(tmp / "box");
  // The folder is handed to user 65534 so that the shell below can create its file there.
  ASSERT_EQ(::chown((tmp / "box").c_str(), 65534, 65534), 0);
  const RunResult made =
      kavex::testing::run_program("/usr/bin/setpriv",
                                  {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                                   "-c", "echo tool > tool && chmod 0750 tool"},
                                  tmp / "box");
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(q({"add", "box/tool"}, tmp.path()).status, 0);
  const std::string id = listed(tmp / "kavex-quarantine").at(0).id;
  // The store holds the key: nobody else may read it.
  EXPECT_EQ(fs::status(tmp / "kavex-quarantine").permissions(), fs::perms::owner_all);
  ASSERT_EQ(q({"restore", id}, tmp.path()).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "box" / "tool").c_str(), &st), 0);
  // Mode 0750 is unlike the usual default for a new file, so it can only come from the record. The
  // same goes for the owner, as the restore runs as root.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

// Runs `script` with /bin/sh as the user nobody in `cwd`.
bool as_nobody(const std::string& script, const fs::path& cwd) {
  // Only the exit status is passed on; whatever the script prints is dropped.
  return kavex::testing::run_program(
             "/usr/bin/setpriv",
             {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script}, cwd)
             .status == 0;
}

TEST(QuarantineCli, StoreAnotherUserMadeOrLinkedIsRefusedAndNothingIsTouched) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  struct Case {
    std::string name;
    std::string nobody_script;
    std::vector<std::string> words;
    std::string message;
  };
  // In the first two cases the other user owns the store folder itself, in the last two a link at
  // the default store's name. The link cases lead to a folder and to a file, and the refusal is
  // the same because it concerns the link's owner, not its target.
  const std::vector<Case> cases = {
      {"another user's store in a shared folder",
       "mkdir -p q/items && chmod 700 q q/items",
       {"add", "f.txt", "--dir", "q"},
       "quarantine store q belongs to user 65534; a store must belong to you or to root, so it "
       "was not used"},
      {"its record planted for a restore",
       "mkdir -p q/items && chmod 700 q q/items",
       {"restore", "1700000000-0123456789abcdef", "--dir", "q"},
       "quarantine store q belongs to user 65534; a store must belong to you or to root, so it "
       "was not used"},
      {"another user's link at the default store's place",
       "ln -s sys kavex-quarantine",
       {"list"},
       "kavex-quarantine is a symbolic link owned by user 65534; a quarantine store is not "
       "reached through another user's link"},
      {"another user's link to a file",
       "ln -s passwd kavex-quarantine",
       {"list", "--json"},
       "kavex-quarantine is a symbolic link owned by user 65534; a quarantine store is not "
       "reached through another user's link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that what one script plants cannot affect the next.
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::all);
    write_file(tmp / "sys" / "conf", "settings");
    write_file(tmp / "passwd", "root:x:0:0");
    // The targets get ordinary modes, 0755 and 0644. A store is made accessible to its owner
    // alone, so a program that followed the link and treated the target as its store would change
    // them visibly.
    fs::permissions(tmp / "sys", fs::perms(0755));
    fs::permissions(tmp / "passwd", fs::perms(0644));
    write_file(tmp / "f.txt", "root's file");
    ASSERT_TRUE(as_nobody(c.nobody_script, tmp.path()));
    // True just for the cases whose script makes q/items; the link cases have no store to plant a
    // record in.
    if (fs::exists(tmp / "q" / "items")) {
      // What the other user would plant: a set-user-id root file at a path of its choice.
      QuarantineEntry planted;
      planted.id = "1700000000-0123456789abcdef";
      planted.original_path = (tmp / "bin" / "x").string();
      planted.original_path_hex = to_hex(as_bytes(planted.original_path));
      // Octal 04755 is the set-user-id bit plus 0755. With owner 0, a restore by root that obeyed
      // this record would create a program that runs as root for everybody.
      planted.mode = 04755;
      planted.owner = 0;
      write_file(tmp / "planted.json", *planted.to_json_pretty());
      // Copied by the other user, so that the record belongs to that user like the rest of the
      // store.
      ASSERT_TRUE(as_nobody("cp planted.json q/items/" + planted.id + ".json", tmp.path()));
    }
    expect_failure(q(c.words, tmp.path()), c.message);
    // For the add case this shows that the file was not moved into the foreign store.
    EXPECT_EQ(read_file(tmp / "f.txt"), "root's file");
    // The path named by the planted record: it must not exist after the refused restore.
    EXPECT_FALSE(fs::exists(tmp / "bin" / "x"));
    EXPECT_EQ(fs::status(tmp / "sys").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(tmp / "passwd").permissions(), fs::perms(0644));
    // Nor may an items folder be created through the link.
    EXPECT_FALSE(fs::exists(tmp / "sys" / "items"));
  }
}

TEST(QuarantineCli, AStoreThatIsAFileAndARestoreOntoAFolderSayWhatTheyAre) {
  TempDir tmp;
  write_file(tmp / "notes.txt", "not a store");
  // A file at the store's place gets a message of its own instead of a bare system error.
  expect_failure(q({"list", "--dir", "notes.txt"}, tmp.path()),
                 "notes.txt is not a folder; a quarantine store is a folder");

  write_file(tmp / "a.txt", "content");
  ASSERT_EQ(q({"add", "a.txt"}, tmp.path()).status, 0);
  const std::string id = listed(tmp / "kavex-quarantine").at(0).id;
  fs::create_directory(tmp / "out");
  // --force permits replacing a file, not a folder, so the answer is the same with and without it.
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "with --force" : "without --force");
    std::vector<std::string> words = {"restore", id, "--to", "out"};
    if (force) words.push_back("--force");
    expect_failure(q(words, tmp.path()), "out is a folder; name the file to restore to");
  }
  // The item was not put inside the folder under some name of the program's choosing either.
  EXPECT_TRUE(fs::is_empty(tmp / "out"));
  EXPECT_EQ(listed(tmp / "kavex-quarantine").size(), 1u);
}

TEST(QuarantineCli, FileInsideTheStoreIsNotAddedAndItsItemStays) {
  TempDir tmp;
  write_file(tmp / "a.txt", "content");
  ASSERT_EQ(q({"add", "a.txt"}, tmp.path()).status, 0);
  const std::string id = listed(tmp / "kavex-quarantine").at(0).id;
  // The record file of the item just added, as a user might name it by hand.
  const std::string record = "kavex-quarantine/items/" + id + ".json";
  // Moving the record into quarantine would cut the item's copy off from its key and original
  // path.
  expect_failure(q({"add", record}, tmp.path()),
                 record +
                     " lies inside the quarantine store kavex-quarantine; the store's own files "
                     "are not quarantined");
  EXPECT_EQ(listed(tmp / "kavex-quarantine").size(), 1u);
  // The restore succeeds, so the refused add changed nothing the item depends on.
  EXPECT_EQ(q({"restore", id}, tmp.path()).status, 0);
  EXPECT_EQ(read_file(tmp / "a.txt"), "content");
}

TEST(QuarantineCli, ScanWithQuarantinePassesOverItsOwnStore) {
  TempDir tmp;
  write_file(tmp / "d" / "eicar.com", EICAR);
  fs::create_directories(tmp / "d" / "sub");
  // The store the first scan makes is passed over from then on.
  const RunResult first = run_kavex({"scan", ".", "--all", "--quarantine"}, tmp / "d");
  EXPECT_EQ(first.status, 2) << first.err;
  // With --all each scanned file is listed, so a path containing items/ would show that the scan
  // had entered its own store.
  EXPECT_EQ(first.out.find("items/"), std::string::npos) << first.out;
  ASSERT_EQ(listed(tmp / "d" / "kavex-quarantine").size(), 1u);
  // The store is known as the folder itself, whatever name reaches it: a bind mount of it
  // elsewhere in the tree is passed over too, where this process may mount one.
  fs::create_directories(tmp / "d" / "sub" / "view");
  // A bind mount shows the same folder under a second path. It needs privileges, so a failure here
  // just drops the matching check further down and does not skip the test.
  const bool mounted =
      ::mount((tmp / "d" / "kavex-quarantine").c_str(), (tmp / "d" / "sub" / "view").c_str(),
              nullptr, MS_BIND, nullptr) == 0;
  // The store is named outright this time; it is the same folder that the first scan used by
  // default.
  const RunResult again = run_kavex(
      {"scan", ".", "--all", "--quarantine", "--quarantine-dir", "kavex-quarantine"}, tmp / "d");
  // The test file is gone from the tree and its stored copy is not looked at, so the second scan
  // finds nothing and ends with 0.
  EXPECT_EQ(again.status, 0) << again.err;
  // The store is mentioned with the reason it was passed over, so the user can see that it was
  // left out.
  EXPECT_NE(again.out.find("./kavex-quarantine  (the quarantine store this scan uses)"),
            std::string::npos)
      << again.out;
  if (mounted) {
    EXPECT_NE(again.out.find("./sub/view  (the quarantine store this scan uses)"),
              std::string::npos)
        << again.out;
    ::umount2((tmp / "d" / "sub" / "view").c_str(), MNT_DETACH);
  }
  EXPECT_EQ(again.out.find("items/"), std::string::npos) << again.out;
  // Still one item: the second scan did not quarantine the stored copy again, by either path.
  EXPECT_EQ(listed(tmp / "d" / "kavex-quarantine").size(), 1u);
}

}  // namespace
}  // namespace kavex::cli
