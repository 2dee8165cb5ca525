// The NTFS images of tests/fixtures/ntfs/make.sh, built once per version of the script
// into a directory under the system's temporary directory and shared by every test process
// (a lock serialises the first build), plus mounting helpers. Header only. Tests that
// change an image work on their own copy; the shared images are only mounted read-only.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kavex/bytes.hpp"
#include "kavex/mft.hpp"

#include "mft/detail.hpp"
#include "support/test_support.hpp"

namespace kavex::mft::test_support {

namespace fs = std::filesystem;

// One expected file: size and path below the volume's root.
using Expected = std::map<std::string, std::uint64_t>;

// The directory holding the images of make.sh, their .expected lists and "method"; built
// on first use. Empty when the script failed (the failure is recorded).
inline const fs::path& ntfs_fixtures() {
  static const fs::path dir = []() -> fs::path {
    const fs::path script = fs::path(KAVEX_FIXTURES_DIR) / "ntfs" / "make.sh";
    const std::string text = kavex::testing::read_file(script);
    const std::string key = to_hex(*sha256(as_bytes(text))).substr(0, 16);
    const fs::path out =
        fs::temp_directory_path() / ("kavex-ntfs-" + std::to_string(::geteuid()) + "-" + key);
    const std::string lock_path = out.string() + ".lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      ADD_FAILURE() << "cannot lock " << lock_path;
      return {};
    }
    std::error_code ec;
    if (!fs::exists(out / "complete", ec)) {
      fs::remove_all(out, ec);
      const kavex::testing::RunResult r =
          kavex::testing::run_program("/bin/sh", {script.string(), out.string()});
      if (r.status != 0) {
        ADD_FAILURE() << "make.sh failed (" << r.status << "): " << r.err;
        ::close(lock);
        return {};
      }
      std::ofstream(out / "complete") << "ok\n";
    }
    ::close(lock);
    return out;
  }();
  return dir;
}

// "mount" when the images were filled through a mount, "ntfscp" otherwise.
inline std::string fixture_method() {
  std::string m = kavex::testing::read_file(ntfs_fixtures() / "method");
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  return m;
}

inline Expected read_expected(const std::string& image) {
  Expected out;
  std::istringstream in(kavex::testing::read_file(ntfs_fixtures() / (image + ".expected")));
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out[line.substr(tab + 1)] = std::stoull(line.substr(0, tab));
  }
  return out;
}

// A private copy of a fixture image in `dir`.
inline fs::path copy_image(const std::string& image, const fs::path& dir) {
  const fs::path to = dir / (image + ".img");
  fs::copy_file(ntfs_fixtures() / (image + ".img"), to, fs::copy_options::overwrite_existing);
  return to;
}

// Runs a program found on the PATH with no descriptor of this process but standard error,
// which goes to `errors`: a daemon it leaves behind (ntfs-3g) holds nothing of ours. The
// exit status, or -1 when it could not run.
inline int run_detached(const std::vector<std::string>& argv, const fs::path& errors) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    const int err_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null_fd < 0 || err_fd < 0) ::_exit(126);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(err_fd, 2);
    ::close_range(3, ~0U, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A mount made by a test, unmounted (and its loop device detached) when dropped.
class Mount {
 public:
  // Mounts `source` (an image file or a block device) with ntfs-3g at `at`, read-only when
  // asked; none, with the reason in `why`, when this machine cannot.
  static std::optional<Mount> ntfs3g(const fs::path& source, const fs::path& at, std::string& why,
                                     bool read_only = false, const std::string& options = {}) {
    if (::geteuid() != 0) {
      why = "mounting needs root";
      return std::nullopt;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why = "no /dev/fuse";
      return std::nullopt;
    }
    fs::create_directories(at);
    const fs::path errors = at.parent_path() / (at.filename().string() + ".err");
    std::vector<std::string> argv = {"ntfs-3g", source.string(), at.string()};
    std::string all = read_only ? "ro" : "";
    if (!options.empty()) all += (all.empty() ? "" : ",") + options;
    if (!all.empty()) argv.insert(argv.begin() + 1, {"-o", all});
    if (run_detached(argv, errors) != 0) {
      why = "ntfs-3g failed: " + kavex::testing::read_file(errors);
      return std::nullopt;
    }
    return Mount(at);
  }
  Mount(Mount&& other) noexcept : at_(std::move(other.at_)), loop_(std::move(other.loop_)) {
    other.at_.clear();
    other.loop_.clear();
  }
  Mount& operator=(Mount&&) = delete;
  ~Mount() {
    if (!at_.empty()) kavex::testing::run_program("/usr/bin/env", {"umount", at_.string()});
    if (!loop_.empty()) kavex::testing::run_program("/usr/bin/env", {"losetup", "-d", loop_});
  }
  const fs::path& at() const { return at_; }
  void detach_loop_on_exit(std::string loop) { loop_ = std::move(loop); }

 private:
  explicit Mount(fs::path at) : at_(std::move(at)) {}
  fs::path at_;
  std::string loop_;
};

// Formats `image` (of `size`, as truncate takes it) with mkntfs and mounts it read-write at
// `at`; none when this machine cannot (the reason in `why`).
inline std::optional<Mount> fresh_volume(const fs::path& image, const std::string& size,
                                         const fs::path& at, std::string& why) {
  const kavex::testing::RunResult t =
      kavex::testing::run_program("/usr/bin/env", {"truncate", "-s", size, image.string()});
  const kavex::testing::RunResult f =
      kavex::testing::run_program("/usr/bin/env", {"mkntfs", "-F", "-Q", image.string()});
  if (t.status != 0 || f.status != 0) {
    why = "mkntfs failed: " + f.err;
    return std::nullopt;
  }
  return Mount::ntfs3g(image, at, why);
}

// The byte offset in `image` of the in-use file record of the file (or folder) `name`
// (1024-byte records at 1024-byte positions, as mkntfs makes them); none when there is none.
inline std::optional<std::size_t> record_of(const Bytes& image, std::string_view name,
                                            bool folder = false) {
  for (std::size_t off = 0; off + 1024 <= image.size(); off += 1024) {
    if (std::string_view(reinterpret_cast<const char*>(image.data() + off), 4) != "FILE") continue;
    Bytes rec(image.begin() + static_cast<std::ptrdiff_t>(off),
              image.begin() + static_cast<std::ptrdiff_t>(off + 1024));
    if (!detail::apply_fixups(rec, FIXUP_STRIDE)) continue;
    const std::optional<FileRecord> parsed = detail::parse_file_record(rec, 0);
    if (!parsed || !parsed->in_use || parsed->is_dir != folder) continue;
    for (const FileName& fn : parsed->names) {
      if (fn.name == name) return off;
    }
  }
  return std::nullopt;
}

// Attaches `image` to a free loop device; its path, or none with the reason in `why`.
inline std::optional<std::string> attach_loop(const fs::path& image, std::string& why) {
  if (::geteuid() != 0) {
    why = "loop devices need root";
    return std::nullopt;
  }
  const kavex::testing::RunResult r =
      kavex::testing::run_program("/usr/bin/env", {"losetup", "-f", "--show", image.string()});
  std::string dev = r.out;
  while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
  if (r.status != 0 || dev.empty()) {
    why = "losetup failed: " + r.err;
    return std::nullopt;
  }
  return dev;
}

}  // namespace kavex::mft::test_support
