/*
 * Runs Walker over real trees built in temporary folders and compares the events it yields with
 * the expected ones. In most tests walk_all() drains the walker and show() turns each event into a
 * line; the lines are then sorted, because the file system decides the order within a folder,
 * unless the order itself is being tested. Tests that change the state of the process, such as its
 * mounts, user, working directory or descriptor limit, run the walk in a forked child and get its
 * text back through a pipe. The tests of opening keep the events themselves and read the files
 * through them.
 */
#include "kavex/walk.hpp"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <span>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "support/test_support.hpp"

namespace kavex::walk {
namespace {

namespace fs = std::filesystem;
using kavex::testing::TempDir;
using kavex::testing::write_file;

// One line per event, with paths shown relative to `base`, so expectations read like the
// tree: "F a/b.txt 3", "S a/tmp excluded by --skip", "U a/x No such file ...".
std::string show(const WalkEvent& e, const fs::path& base) {
  std::string path = e.path;
  const std::string prefix = base.native() + "/";
  // The prefix ends in a slash, so a sibling whose name merely starts like `base` is not cut. With
  // an empty `base` the prefix is "/" alone: "/proc/self/status" becomes "proc/self/status" and
  // relative paths stay as they are.
  if (path.starts_with(prefix)) path = path.substr(prefix.size());
  switch (e.kind) {
    case WalkEvent::Kind::File:
      return "F " + path + " " + std::to_string(e.size);
    case WalkEvent::Kind::Unreadable:
      return "U " + path + " " + e.reason;
    case WalkEvent::Kind::Skipped:
      return "S " + path + " " + e.reason;
  }
  return "?";
}

// Takes the walker by reference so that the caller can still ask it for files() or call next()
// again afterwards.
std::vector<std::string> walk_all(Walker& walker, const fs::path& base) {
  std::vector<std::string> out;
  // A bound well above any tree built here, so a walker that never ends fails the test.
  for (int i = 0; i < 100000; ++i) {
    std::optional<WalkEvent> e = walker.next();
    if (!e) return out;
    out.push_back(show(*e, base));
  }
  ADD_FAILURE() << "the walk did not end";
  return out;
}

std::vector<std::string> walk_all(std::vector<std::string> roots, WalkOptions options,
                                  const fs::path& base) {
  Walker walker(std::move(roots), std::move(options));
  return walk_all(walker, base);
}

// Duplicates are kept, so comparing two sorted lists also compares how often each event occurred.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A failed ASSERT leaves only this helper; the calling test is marked as failed but carries on.
void make_symlink(const fs::path& target, const fs::path& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Runs `body` in a forked child and returns what it printed, or the reason it could not
// run ("SKIP ..." as the child's whole output with status 77). The child may change its
// credentials or mount table without touching the test process.
struct ChildOutcome {
  // Set when the child reported "SKIP ..." or could not be started; `text` then holds the reason.
  bool skipped = false;
  std::string text;
};

// The body hands back text because an expectation that fails in the child is recorded in the
// child's memory only. The comparison therefore belongs in the parent.
ChildOutcome run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {true, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) return {true, "fork failed"};
  // Once the body has returned, the child leaves through _exit, so it never goes back into the
  // test and does not run the destructors of objects copied from the parent, such as a TempDir the
  // parent still needs.
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body();
    std::size_t done = 0;
    // A write to a pipe may accept only part of the text, so the rest is sent in further rounds.
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(text.starts_with("SKIP ") ? 77 : 0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // The read returns 0 only when every write end is closed, which is why the parent closed its own
  // copy first. Reading to the end before waiting also matters: a child with more text than the
  // pipe holds would block, and both sides would wait for each other.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code has a meaning only if the child exited normally, so WIFEXITED is tested first.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return {true, text};
  // A child killed by a signal or ending with another code fails the test, though the text
  // received so far is still returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return {false, text};
}

// Every line gets a newline, the last one too, so expected texts end in one and an empty walk
// gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(WalkOptions, DefaultsWalkEverythingDownToDepth64) {
  const WalkOptions o = WalkOptions::defaults();
  EXPECT_TRUE(o.skip.empty());
  EXPECT_TRUE(o.exclude_ext.empty());
  // No include set means that all extensions pass. That differs from an empty set, which lets
  // through only files without an extension.
  EXPECT_FALSE(o.include_ext.has_value());
  EXPECT_EQ(o.max_size, UINT64_MAX);
  EXPECT_EQ(o.max_depth, 64u);
  EXPECT_FALSE(o.follow_links);
  EXPECT_FALSE(o.one_filesystem);
}

TEST(Walker, DefaultDepthListsDepth64AndSkipsDepth65) {
  TempDir t;
  fs::path dir = t.path();
  std::string rel;
  std::vector<std::string> expected;
  // The root is depth 0, so round d creates the folder at depth d with one file in it. Round 65
  // writes a file too but expects no line for it, and leaves `rel` naming the folder that must be
  // reported as too deep.
  for (int d = 1; d <= 65; ++d) {
    dir /= "d";
    rel += (d == 1 ? "d" : "/d");
    write_file(dir / "f", "x");
    if (d <= 64) expected.push_back("F " + rel + "/f 1");
  }
  // This folder lies at depth 66, below the one that is cut off, so it must not produce an event
  // of its own.
  write_file(dir / "deeper" / "g", "y");
  expected.push_back("S " + rel + " maximum depth 64 reached");
  Walker walker({t.path()}, WalkOptions::defaults());
  std::vector<std::string> got = walk_all(walker, t.path());
  EXPECT_EQ(sorted(got), sorted(expected));
  // The depth event is reported when its directory is reached, after everything above.
  EXPECT_EQ(got.back(), expected.back());
  EXPECT_EQ(walker.files(), 64u);
}

TEST(Walker, MaxDepthZeroYieldsRootFilesAndOneEventPerSubdirectory) {
  TempDir t;
  write_file(t / "a", "abc");
  write_file(t / "sub" / "b", "b");
  write_file(t / "sub" / "inner" / "c", "c");
  WalkOptions o;
  // "sub" is at depth 1, above the limit of 0, so it yields a single event and neither "b" nor
  // "inner" is mentioned.
  o.max_depth = 0;
  EXPECT_EQ(sorted(walk_all({t.path()}, o, t.path())),
            sorted({"F a 3", "S sub maximum depth 0 reached"}));
}

TEST(Walker, SymbolicLinksInsideDirectories) {
  struct Case {
    const char* name;
    bool follow;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"not followed",
       false,
       {"F sub/f 2", "S sub/up reparse point or symlink (use --follow-links to traverse)",
        "S dangling reparse point or symlink (use --follow-links to traverse)",
        "S tofile reparse point or symlink (use --follow-links to traverse)"}},
      {"followed",
       true,
       {"F sub/f 2", "S sub/up already visited (directory cycle)",
        "U dangling dangling link: No such file or directory (os error 2)", "F tofile 2"}},
  };
  TempDir t;
  write_file(t / "sub" / "f", "ff");
  // This link points back at the root, so following it without remembering visited folders would
  // go round in circles. The relative target of "tofile" below is resolved from the folder holding
  // the link, and when followed the event carries the target's size, 2.
  make_symlink(t.path(), t / "sub" / "up");
  make_symlink(t / "missing", t / "dangling");
  make_symlink("sub/f", t / "tofile");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkOptions o;
    o.follow_links = c.follow;
    EXPECT_EQ(sorted(walk_all({t.path()}, o, t.path())), sorted(c.expected));
  }
}

TEST(Walker, FollowedLinkToDirectoryIsWalkedOnce) {
  TempDir t;
  write_file(t / "real" / "f", "1");
  make_symlink("real", t / "alias");
  WalkOptions o;
  o.follow_links = true;
  std::vector<std::string> got = walk_all({t.path()}, o, t.path());
  // Whichever of the two names is listed first is walked; the other is a cycle.
  ASSERT_EQ(got.size(), 2u);
  // The cycle is reported while the root is still being listed, before the folder that was
  // accepted is opened. The first event therefore names the loser, and the file is found under the
  // other name.
  const bool real_first = got[0] == "S alias already visited (directory cycle)";
  EXPECT_EQ(sorted(got), sorted({real_first ? "S alias already visited (directory cycle)"
                                            : "S real already visited (directory cycle)",
                                 real_first ? "F real/f 1" : "F alias/f 1"}));
}

// A root is followed as the user named it (a link to a folder such as /bin on a merged-/usr
// system is walked); links found inside the folder keep their rules.
TEST(Walker, RootLinkToDirectoryIsWalkedAndInnerLinksKeepTheirRules) {
  TempDir t;
  write_file(t / "dir" / "f", "content");
  write_file(t / "other" / "g", "gg");
  write_file(t / "file", "12345");
  make_symlink(t / "other", t / "dir" / "inner");
  make_symlink(t / "dir", t / "dirlink");
  make_symlink(t / "file", t / "filelink");
  make_symlink(t / "gone", t / "deadlink");
  struct Case {
    bool follow;
    std::vector<std::string> expected;
  };
  // A root link that leads nowhere is handed out as a file, whose size is the length of the
  // target's path in bytes. Inside a followed folder such a link is reported as unreadable
  // instead. Only "dirlink/inner" changes with the option.
  const std::vector<Case> cases = {
      {false,
       {"F filelink 5", "F deadlink " + std::to_string((t / "gone").native().size()),
        "F dirlink/f 7",
        "S dirlink/inner reparse point or symlink (use --follow-links to traverse)"}},
      {true,
       {"F filelink 5", "F deadlink " + std::to_string((t / "gone").native().size()),
        "F dirlink/f 7", "F dirlink/inner/g 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.follow ? "follow" : "no follow");
    WalkOptions o;
    o.follow_links = c.follow;
    std::vector<std::string> got =
        walk_all({t / "dirlink", t / "filelink", t / "deadlink"}, o, t.path());
    // Roots that are not folders come first, in root order.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], c.expected[0]);
    EXPECT_EQ(got[1], c.expected[1]);
    EXPECT_EQ(sorted(got), sorted(c.expected));
  }
}

// Builds `levels` nested folders with names of `name_len` bytes below `base`, relative to
// each parent's descriptor (a whole path would be too long to name), and writes `content`
// into a file "f" at the bottom. Returns the bottom folder's path as text.
std::string make_deep_tree(const fs::path& base, int levels, std::size_t name_len,
                           const std::string& content) {
  // The helper returns a value, so it can use only EXPECT here; ASSERT needs a void function.
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(dir, 0);
  std::string path = base.native();
  for (int i = 0; i < levels; ++i) {
    // The letter changes with the level and starts over after z, so level 26 is named with "a"
    // again.
    const std::string name(name_len, static_cast<char>('a' + i % 26));
    EXPECT_EQ(::mkdirat(dir, name.c_str(), 0755), 0);
    // The child folder is opened before its parent is closed, so no more than two folders are open
    // at once, however deep the tree gets.
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(sub, 0);
    ::close(dir);
    dir = sub;
    path += "/" + name;
  }
  // After the loop `dir` is the bottom folder, or `base` itself when `levels` is 0.
  const int fd = ::openat(dir, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ::close(dir);
  return path;
}

// Reads through the event and not through its path, and returns errors as text, so a test can
// compare success and failure in the same way.
std::string read_all(const WalkEvent& event) {
  Result<files::RegularFile> file = event.open();
  if (!file) return "error: " + file.error().to_string();
  std::string text(static_cast<std::size_t>(file->size()), '\0');
  Result<std::size_t> got = file->read_full(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!got) return "error: " + got.error().to_string();
  // Cuts the text to the bytes really read, in case the file delivered fewer than its size
  // promised.
  text.resize(*got);
  return text;
}

// 17 levels of 253-byte names: the file's path is far beyond PATH_MAX, yet it is listed,
// reported under its whole path and opened through its folder.
TEST(Walker, PathsLongerThanPathMaxAreWalkedAndOpened) {
  TempDir t;
  // Each level adds 253 bytes and a slash, so 17 levels come to 4318 bytes, above the 4096 of
  // PATH_MAX on Linux. The assertion below confirms this before the result is relied on.
  const std::string bottom = make_deep_tree(t.path(), 17, 253, "deep content");
  ASSERT_GT(bottom.size(), static_cast<std::size_t>(PATH_MAX));
  Walker walker({t.path()}, WalkOptions::defaults());
  // The events are kept and opened only after the walk has ended, so an event must stay usable
  // when the walker has moved on.
  std::vector<WalkEvent> files;
  for (int i = 0; i < 1000; ++i) {
    std::optional<WalkEvent> e = walker.next();
    if (!e) break;
    EXPECT_EQ(e->kind, WalkEvent::Kind::File) << e->path << ": " << e->reason;
    if (e->kind == WalkEvent::Kind::File) files.push_back(std::move(*e));
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, bottom + "/f");
  EXPECT_EQ(files[0].size, 12u);
  EXPECT_EQ(read_all(files[0]), "deep content");
}

// The depth limit still holds for long paths, and deep trees keep one open folder per
// level: a tree deeper than the descriptor limit allows with the default depth limit.
TEST(Walker, DeepTreeKeepsOneDescriptorPerLevel) {
  TempDir t;
  // 70 levels exceed the default limit of 64, so the file at the bottom is not reached and the
  // depth event is the only one.
  make_deep_tree(t.path(), 70, 3, "x");
  const ChildOutcome got = run_in_child([&]() -> std::string {
    // Room for the test's own descriptors and one per listed level, not much more.
    const struct rlimit limit { 100, 100 };
    // The limit is lowered in the child only; the test process keeps its own.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "SKIP cannot lower the descriptor limit";
    std::vector<std::string> events = walk_all({t.path()}, WalkOptions::defaults(), t.path());
    // With an unexpected number of events the whole list is returned, so the failed comparison
    // below shows what happened.
    if (events.size() != 1) return joined(events);
    return events[0].substr(events[0].find(" maximum")) + "\n";
  });
  // Lowering a limit needs no privilege, so being unable to do it counts as a failure here and not
  // as a skip.
  ASSERT_FALSE(got.skipped) << got.text;
  EXPECT_EQ(got.text, " maximum depth 64 reached\n");
}

// The walker decided about a regular file that is not a link: an entry swapped afterwards
// for a link, a pipe or a folder is refused at the open, and the open never blocks.
TEST(WalkEvent, OpenRefusesAnEntrySwappedAfterTheWalkerLooked) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> swap;
    std::string error;
  };
  // Opening a pipe that has no writer normally blocks, so a wrong open in that case would show up
  // as a hanging test and not as a wrong text.
  const std::vector<Case> cases = {
      {"link", [](const fs::path& p) { ASSERT_EQ(::symlink("/etc/hostname", p.c_str()), 0); },
       "io: Too many levels of symbolic links (os error 40)"},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "io: not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); },
       "io: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    write_file(t / "f", "abc");
    Walker walker({t.path()}, WalkOptions::defaults());
    std::optional<WalkEvent> e = walker.next();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, WalkEvent::Kind::File);
    // The first read shows that the event opens properly. The same event is opened again after the
    // swap, so the different outcome comes from the entry alone.
    EXPECT_EQ(read_all(*e), "abc");
    fs::remove(t / "f");
    c.swap(t / "f");
    EXPECT_EQ(read_all(*e), "error: " + c.error);
  }
}

TEST(WalkEvent, OpenFollowsTheLinksTheWalkerFollowed) {
  TempDir t;
  write_file(t / "target", "tt");
  fs::create_directories(t / "d");
  make_symlink(t / "target", t / "d" / "link");
  WalkOptions o;
  o.follow_links = true;
  // Only "d" is walked, so the target outside it can be reached through the link alone.
  Walker walker({t / "d"}, o);
  std::optional<WalkEvent> e = walker.next();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->kind, WalkEvent::Kind::File);
  // This flag sets the event apart from those in the test above, where a link in place of the file
  // is refused.
  EXPECT_TRUE(e->followed);
  EXPECT_EQ(read_all(*e), "tt");
}

// proc reached from another file system (here through a followed link) is not entered; a
// pseudo file system named as a root is walked.
TEST(Walker, KernelPseudoFileSystemsAreEnteredOnlyAsRoots) {
  TempDir t;
  write_file(t / "f", "1");
  make_symlink("/proc", t / "proc");
  make_symlink("/sys", t / "sys");
  WalkOptions o;
  o.follow_links = true;
  EXPECT_EQ(
      sorted(walk_all({t.path()}, o, t.path())),
      sorted({"F f 1", "S proc kernel pseudo file system", "S sys kernel pseudo file system"}));
  WalkOptions shallow;
  // Keeps the walk to the files directly in the process's folder and out of the many folders below
  // it.
  shallow.max_depth = 0;
  const std::vector<std::string> proc = walk_all({"/proc/self"}, shallow, {});
  // Files in proc report size 0 whatever they contain. The rest of the listing varies, so only one
  // known entry is looked for.
  EXPECT_NE(std::find(proc.begin(), proc.end(), "F proc/self/status 0"), proc.end());
}

// A proc mount inside a walked folder is passed over without following anything.
TEST(Walker, MountedKernelPseudoFileSystemIsNotEntered) {
  TempDir t;
  write_file(t / "local", "1");
  fs::create_directories(t / "mnt");
  const ChildOutcome got = run_in_child([&]() -> std::string {
    // A mount namespace needs privileges that many environments withhold; the test is then skipped
    // and not failed.
    if (::unshare(CLONE_NEWNS) != 0) return "SKIP cannot make a mount namespace";
    // Without this, a mount made in the child could spread back to the parent's namespace where
    // mounts are shared.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "SKIP cannot make mounts private";
    }
    if (::mount("proc", (t / "mnt").c_str(), "proc", 0, nullptr) != 0) {
      return "SKIP cannot mount proc";
    }
    // Neither links nor the limit to one file system are switched on, so the skip can come only
    // from the kind of file system.
    return joined(sorted(walk_all({t.path()}, WalkOptions::defaults(), t.path())));
  });
  if (got.skipped) GTEST_SKIP() << got.text;
  EXPECT_EQ(got.text, "F local 1\nS mnt kernel pseudo file system\n");
}

TEST(ExtensionOf, LowerCasesTheTextAfterTheLastDot) {
  // A dot at the very start does not begin an extension, so ".bashrc" has none while ".a.TXT" has
  // "txt". Lower-casing goes beyond ASCII: the bytes C3 84 become C3 A4. Bytes that are not valid
  // UTF-8 after the dot give an empty extension, but before the dot they do no harm.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A.EXE", "exe"},
      {"a.tar.GZ", "gz"},
      {"README", ""},
      {".bashrc", ""},
      {".a.TXT", "txt"},
      {"name.", ""},
      {"..", ""},
      {"x.\xC3\x84XE", "\xC3\xA4xe"},
      {"x.\xCE\xA3", "\xCF\x83"},  // Greek capital sigma, beyond ASCII folding
      {"bad.\xFF", ""},
      {"\xFF.exe", "exe"},
  };
  for (const auto& [name, ext] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(extension_of(name), ext);
  }
}

TEST(Walker, ExtensionFiltersDropFilesWithoutAnEvent) {
  struct Case {
    const char* name;
    std::set<std::string> exclude;
    std::optional<std::set<std::string>> include;
    std::vector<std::string> expected;
  };
  // Files without an extension, "c." among them, pass any include set; only excluding the empty
  // string removes them. When "ps1" is in both sets the exclusion decides, which leaves README and
  // "c.".
  const std::vector<Case> cases = {
      {"no filter",
       {},
       std::nullopt,
       {"F A.EXE 1", "F README 1", "F a.PS1 1", "F b.txt 1", "F c. 1"}},
      {"exclude exe", {"exe"}, std::nullopt, {"F README 1", "F a.PS1 1", "F b.txt 1", "F c. 1"}},
      {"exclude the empty extension", {""}, std::nullopt, {"F A.EXE 1", "F a.PS1 1", "F b.txt 1"}},
      {"include ps1", {}, std::set<std::string>{"ps1"}, {"F README 1", "F a.PS1 1", "F c. 1"}},
      {"empty include set keeps files without extension",
       {},
       std::set<std::string>{},
       {"F README 1", "F c. 1"}},
      {"exclude wins over include",
       {"ps1"},
       std::set<std::string>{"ps1"},
       {"F README 1", "F c. 1"}},
  };
  TempDir t;
  for (const char* name : {"A.EXE", "a.PS1", "README", "b.txt", "c."}) write_file(t / name, "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkOptions o;
    o.exclude_ext = c.exclude;
    o.include_ext = c.include;
    Walker walker({t.path()}, o);
    EXPECT_EQ(sorted(walk_all(walker, t.path())), sorted(c.expected));
    // Every expected line is a file, so this shows that dropped files are not counted either.
    EXPECT_EQ(walker.files(), c.expected.size());
  }
}

TEST(Walker, SkipPathsMatchWholeComponents) {
  TempDir t;
  write_file(t / "x" / "tmp" / "in", "1");
  write_file(t / "x" / "tmp2" / "kept", "22");
  write_file(t / "x" / "skipme.txt", "333");
  const std::string base = t.path().native();
  // The second row spells the same folder with a doubled slash, a "." and a trailing slash, and
  // must still match. "/x/tm" is only the beginning of the text "/x/tmp", not a whole component,
  // so it excludes nothing.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {base + "/x/tmp", {"S x/tmp excluded by --skip", "F x/tmp2/kept 2", "F x/skipme.txt 3"}},
      {base + "//x/./tmp/", {"S x/tmp excluded by --skip", "F x/tmp2/kept 2", "F x/skipme.txt 3"}},
      {base + "/x/skipme.txt",
       {"F x/tmp/in 1", "F x/tmp2/kept 2", "S x/skipme.txt excluded by --skip"}},
      {base + "/x/tm", {"F x/tmp/in 1", "F x/tmp2/kept 2", "F x/skipme.txt 3"}},
      {base + "/x", {"S x excluded by --skip"}},
  };
  for (const auto& [skip, expected] : cases) {
    SCOPED_TRACE(skip);
    WalkOptions o;
    o.skip = {skip};
    EXPECT_EQ(sorted(walk_all({t.path()}, o, t.path())), sorted(expected));
  }
}

TEST(Walker, SkippedDirectoriesAreLeftOutByIdentityWhateverPathReachesThem) {
  TempDir t;
  write_file(t / "x" / "store" / "items" / "r.json", "1");
  write_file(t / "x" / "kept.txt", "22");
  fs::create_directory_symlink("store", t / "x" / "again");
  // The identity is taken once, through the folder's real name, and must also match when the walk
  // arrives through the link "again".
  const std::optional<FileIdentity> store = file_identity((t / "x" / "store").string());
  ASSERT_TRUE(store.has_value());
  struct Case {
    std::string name;
    bool follow_links;
    std::vector<std::string> expected;
  };
  // With links followed, both names give the text supplied with the skipped folder, not the one
  // for a cycle. Without following, the link is reported as a link and its target plays no part.
  const std::vector<Case> cases = {
      {"links not followed",
       false,
       {"S x/store the store", "F x/kept.txt 2",
        "S x/again reparse point or symlink (use --follow-links to traverse)"}},
      {"a followed link leads to the same folder",
       true,
       {"S x/store the store", "F x/kept.txt 2", "S x/again the store"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkOptions o;
    o.follow_links = c.follow_links;
    o.skip_directories = {SkippedDirectory{*store, "the store"}};
    EXPECT_EQ(sorted(walk_all({(t / "x").string()}, o, t.path())), sorted(c.expected));
  }
}

TEST(Walker, RootsAreNeverFiltered) {
  TempDir t;
  write_file(t / "big.exe", "0123456789");
  WalkOptions o;
  // Inside a folder each of these three would keep the file out: its path is skipped, its
  // extension is excluded and its 10 bytes exceed the limit of 1.
  o.skip = {t / "big.exe"};
  o.exclude_ext = {"exe"};
  o.max_size = 1;
  o.max_depth = 0;
  EXPECT_EQ(walk_all({t / "big.exe"}, o, t.path()), std::vector<std::string>{"F big.exe 10"});
}

TEST(Walker, SizeLimitIsInclusive) {
  TempDir t;
  write_file(t / "f", "0123456789");
  // For a file of 10 bytes a limit of 10 still lets it through, while 9 skips it and names the
  // size in the reason.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {11, "F f 10"}, {10, "F f 10"}, {9, "S f 10 bytes is over the size limit"}};
  for (const auto& [limit, expected] : cases) {
    SCOPED_TRACE(limit);
    WalkOptions o;
    o.max_size = limit;
    EXPECT_EQ(walk_all({t.path()}, o, t.path()), std::vector<std::string>{expected});
  }
}

TEST(Walker, NonDirectoryRootsComeFirstInRootOrder) {
  TempDir t;
  write_file(t / "A" / "a", "a");
  write_file(t / "B" / "b", "bb");
  write_file(t / "file", "fff");
  // "A" is named first, yet the missing path and the plain file are reported before it. The two
  // folders are then walked in the order given.
  Walker walker({t / "A", t / "missing", t / "file", t / "B"}, WalkOptions::defaults());
  EXPECT_EQ(walk_all(walker, t.path()),
            (std::vector<std::string>{"U missing No such file or directory (os error 2)",
                                      "F file 3", "F A/a 1", "F B/b 2"}));
  // Three files are handed out but two are counted: files() takes in those found inside folders,
  // not the one named as a root.
  EXPECT_EQ(walker.files(), 2u);
  // Asking again after the end must keep giving nothing.
  EXPECT_FALSE(walker.next().has_value());
}

TEST(Walker, ChildPathsKeepTheRootAsGivenWithOneSeparator) {
  TempDir t;
  write_file(t / "d" / "f", "1");
  // Joining "d/" and "f" with another slash would give "d//f", so a separator the root already
  // ends in has to be reused.
  EXPECT_EQ(walk_all({(t / "d").native() + "/"}, WalkOptions::defaults(), t.path()),
            std::vector<std::string>{"F d/f 1"});
  // Relative roots stay relative.
  const ChildOutcome got = run_in_child([&]() -> std::string {
    if (::chdir(t.path().c_str()) != 0) return "SKIP cannot change directory";
    // Both roots are the same folder under different spellings. Its file is listed twice, each
    // time with the root as written, apart from the doubled slash.
    return joined(walk_all({"d", "./d/"}, WalkOptions::defaults(), {}));
  });
  ASSERT_FALSE(got.skipped) << got.text;
  EXPECT_EQ(got.text, "F d/f 1\nF ./d/f 1\n");
}

TEST(Walker, DirectoryNamedTwiceMeetsItsSubdirectoriesAsVisited) {
  TempDir t;
  write_file(t / "d" / "sub" / "f", "1");
  // The root itself is listed both times, but the second listing finds "sub" already visited and
  // so does not repeat its file.
  EXPECT_EQ(walk_all({t / "d", t / "d"}, WalkOptions::defaults(), t.path()),
            (std::vector<std::string>{"F d/sub/f 1", "S d/sub already visited (directory cycle)"}));
}

TEST(Walker, ListingsAreDepthFirstAndOneAtATime) {
  // No folder here holds more than one file and one subfolder, so the exact order is fixed
  // whatever order the file system returns, and the result is compared unsorted.
  TempDir t;
  write_file(t / "only" / "deep" / "f", "1");
  write_file(t / "only" / "g", "22");
  // "only" is listed whole (g) before "deep" is listed.
  EXPECT_EQ(walk_all({t.path()}, WalkOptions::defaults(), t.path()),
            (std::vector<std::string>{"F only/g 2", "F only/deep/f 1"}));
}

TEST(Walker, DevicesAndPipesInsideDirectoriesAreNotHandedOutAsFiles) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((t / "pipe.log").c_str(), 0600), 0);
  WalkOptions o;
  // "pipe.log" vanishes without an event, so the extension is checked before the kind of entry;
  // "pipe" passes that filter and is reported.
  o.exclude_ext = {"log"};
  EXPECT_EQ(walk_all({t.path()}, o, t.path()),
            std::vector<std::string>{"S pipe not a regular file"});
  // A pipe the user names is the user's choice (a process substitution, say).
  EXPECT_EQ(walk_all({t / "pipe"}, o, t.path()), std::vector<std::string>{"F pipe 0"});
}

TEST(FileIdentity, FollowsLinksAndFailsForMissingPaths) {
  TempDir t;
  write_file(t / "f", "1");
  // Has the same content as "f", so the inequality below shows that identity does not depend on
  // content.
  write_file(t / "g", "1");
  make_symlink("f", t / "l");
  // Two failed lookups would compare equal, so the comparison with the link means something only
  // once this has succeeded.
  ASSERT_TRUE(file_identity(t / "f").has_value());
  EXPECT_EQ(file_identity(t / "f"), file_identity(t / "l"));
  EXPECT_NE(file_identity(t / "f"), file_identity(t / "g"));
  EXPECT_FALSE(file_identity(t / "nope").has_value());
}

TEST(Walker, OneFilesystemStopsAtAMountedVolume) {
  TempDir t;
  write_file(t / "local", "1");
  fs::create_directories(t / "mnt");
  for (bool one_fs : {false, true}) {
    SCOPED_TRACE(one_fs ? "one filesystem" : "all filesystems");
    // Each round has its own child and namespace, so the second starts without the first one's
    // mount.
    const ChildOutcome got = run_in_child([&]() -> std::string {
      // A private mount namespace: the tmpfs disappears with the child.
      if (::unshare(CLONE_NEWNS) != 0) return "SKIP cannot make a mount namespace";
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "SKIP cannot make mounts private";
      }
      if (::mount("none", (t / "mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
        return "SKIP cannot mount a tmpfs";
      }
      // Written after the mount, so the file lands on the new volume and never appears in the
      // parent's folder.
      write_file(t / "mnt" / "sub" / "remote", "22");
      WalkOptions o;
      o.one_filesystem = one_fs;
      return joined(sorted(walk_all({t.path()}, o, t.path())));
    });
    if (got.skipped) GTEST_SKIP() << got.text;
    EXPECT_EQ(got.text, one_fs ? "F local 1\nS mnt on a different filesystem\n"
                               : "F local 1\nF mnt/sub/remote 2\n");
  }
}

TEST(Walker, UnreadableDirectoryIsReportedAndTheWalkGoesOn) {
  TempDir t;
  write_file(t / "locked" / "secret", "1");
  write_file(t / "open" / "f", "22");
  // The walk may run as another user, who has to be able to enter and list these folders.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((t / "open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((t / "locked").c_str(), 0), 0);
  // Permissions do not stop root, so the walk runs as an unprivileged user.
  const ChildOutcome got = run_in_child([&]() -> std::string {
    if (::geteuid() == 0) {
      const gid_t nobody_gid = 65534;
      const uid_t nobody_uid = 65534;
      // Groups and group id are given up before the user id, because afterwards the process would
      // no longer have the right to change them.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody_gid, nobody_gid, nobody_gid) != 0 ||
          ::setresuid(nobody_uid, nobody_uid, nobody_uid) != 0) {
        return "SKIP cannot drop privileges";
      }
    }
    return joined(
        sorted(walk_all({t.path(), t / "locked" / "secret"}, WalkOptions::defaults(), t.path())));
  });
  ::chmod((t / "locked").c_str(), 0755);
  // The mode was restored before this point because the skip returns at once, and a folder with
  // mode 0 could get in the way of removing the tree.
  if (got.skipped) GTEST_SKIP() << got.text;
  EXPECT_EQ(got.text,
            "F open/f 2\n"
            "U locked Permission denied (os error 13)\n"
            "U locked/secret Permission denied (os error 13)\n");
}

}  // namespace
}  // namespace kavex::walk
