/*
 * Gives tests scratch directories, file reading and writing, and child processes whose output is
 * captured. run_as_nobody builds on run_program by putting setpriv and its options before the
 * program, so capture and status decoding are the same for both. TempDir and TinyTmpfs tie a
 * directory and a mount to the life of a value; their destructors drop errors, since a destructor
 * must not throw.
 */
#include "support/test_support.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavex::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kavex-test-XXXXXX";
  // mkdtemp writes the chosen suffix over the six X's in place, so it needs a mutable,
  // zero-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Directories a test made unreadable or unwritable are opened up so they can go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // An entry is opened up before increment descends into it, so directories below a locked one
    // are reached too. is_directory follows symbolic links; the second test leaves a link's
    // target, which may lie outside path_, as it was.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& data) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// A missing file and an empty one both give an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, const std::vector<std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // The directory changes before execv, so a relative `program` is resolved against `cwd`.
    // Status 126 means chdir failed, 127 that the exec did.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult r;
  // Both pipes are polled together: draining one to its end first could deadlock with a child
  // blocked on the other, full one.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores a negative descriptor and sets its revents to 0, so a finished stream drops
        // out while the other goes on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 gives 128 + 9 = 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

namespace {
constexpr const char* SETPRIV = "/usr/bin/setpriv";
}  // namespace

bool can_switch_user() { return ::geteuid() == 0 && std::filesystem::exists(SETPRIV); }

RunResult run_as_nobody(const std::string& program, std::vector<std::string> args,
                        const std::filesystem::path& cwd) {
  const std::string id = std::to_string(NOBODY_ID);
  args.insert(args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", program});
  return run_program(SETPRIV, args, cwd);
}

std::filesystem::path fixture(std::string_view relative) {
  return std::filesystem::path(KAVEX_FIXTURES_DIR) / relative;
}

// When `dir` lies in a TempDir, declare this value after it: locals die in reverse order, and a
// mount point cannot be removed while mounted.
TinyTmpfs::TinyTmpfs(const std::filesystem::path& dir, std::size_t bytes) : dir_(dir) {
  std::filesystem::create_directories(dir);
  const std::string opts = "size=" + std::to_string(bytes);
  mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

TinyTmpfs::~TinyTmpfs() {
  // MNT_DETACH unmounts even while a file below is still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace kavex::testing
