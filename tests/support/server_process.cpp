/*
 * Starts a server as a child process with its standard output on a pipe and waits for its first
 * line, so a constructed value has a port to connect to. The constructor parses that line into
 * port_, which url() puts into addresses. Destruction kills and reaps the child.
 * fixture_server_args only builds an argument list; it starts nothing.
 */
#include "support/server_process.hpp"

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kavex::testing {

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], 1);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 2);
    }
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  // With this copy of the write end open, read would never report end of file for a child that
  // exits early.
  close(out[1]);
  std::string line;
  char c = 0;
  while (line.size() < 4096 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);  // later output goes nowhere: the server must not block on a full pipe
  std::string lower;
  for (char ch : line)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  const auto at = lower.find("port ");
  // "PORT 8123" gives at = 0, and atoi starts five characters on, at the 8.
  if (at != std::string::npos) port_ = std::atoi(lower.c_str() + at + 5);
  if (port_ <= 0) {
    // A constructor that throws gets no destructor call, so the child is ended here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("server named no port: " + line);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string ServerProcess::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> fixture_server_args(const std::string& dir, const std::string& cert,
                                             const std::string& key) {
  std::vector<std::string> args = {
      "-u", std::string(KAVEX_SOURCE_DIR) + "/tests/support/http_fixture_server.py", "--dir", dir};
  if (!cert.empty()) {
    args.insert(args.end(), {"--cert", cert, "--key", key});
  }
  return args;
}

}  // namespace kavex::testing
