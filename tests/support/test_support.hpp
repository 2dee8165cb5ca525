// Helpers shared by the test suites: a temporary directory removed at the end of a test,
// small file helpers, and a runner for the built executable that captures its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavex::testing {

// A fresh directory under the system's temporary directory, removed with its contents
// when the value goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `data` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, std::string_view data);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& data);
std::string read_file(const std::filesystem::path& path);

// The outcome of one run of a program.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + signal number when killed by a signal
};

// Runs `program` with `args` in `cwd` (the current directory when empty), with standard
// input closed, and waits for it. `env` entries "NAME=value" are added to the environment.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd = {},
                      const std::vector<std::string>& env = {});

// The unprivileged user and group "nobody" / "nogroup": the other local user of the tests that
// check what such a user can and cannot make kavex do.
inline constexpr unsigned NOBODY_ID = 65534;

// Whether a test can run programs as that user for real: it runs as root and setpriv exists.
bool can_switch_user();

// Runs `program` with `args` in `cwd` as the user and group nobody, through setpriv.
RunResult run_as_nobody(const std::string& program, std::vector<std::string> args,
                        const std::filesystem::path& cwd = {});

#ifdef KAVEX_EXE
// Runs the built kavex executable.
inline RunResult run_kavex(const std::vector<std::string>& args,
                           const std::filesystem::path& cwd = {}) {
  return run_program(KAVEX_EXE, args, cwd);
}
#endif

// The path of a committed fixture under tests/fixtures.
std::filesystem::path fixture(std::string_view relative);

// A tmpfs of `bytes` mounted over `dir` for one test, so a full disk is a real one; unmounted
// when it goes. mounted() is false where mounting is impossible (not root).
class TinyTmpfs {
 public:
  TinyTmpfs(const std::filesystem::path& dir, std::size_t bytes);
  ~TinyTmpfs();
  TinyTmpfs(const TinyTmpfs&) = delete;
  TinyTmpfs& operator=(const TinyTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace kavex::testing
