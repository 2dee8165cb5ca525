// A server started by a test: a child process that listens on an ephemeral port of
// 127.0.0.1 and names the port on the first line of its standard output ("PORT <n>", or
// the "... port <n> ..." banner of python3 -m http.server). The process is ended when the
// value goes out of scope.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kavex::testing {

class ServerProcess {
 public:
  // Runs `program` with `args` and waits for the port line; throws when none comes.
  ServerProcess(const std::string& program, const std::vector<std::string>& args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  int port() const { return port_; }
  // "{scheme}://127.0.0.1:{port}".
  std::string url(const std::string& scheme = "http") const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The scripted server of tests/support/http_fixture_server.py over the folder `dir`, with
// TLS when `cert` and `key` are given.
std::vector<std::string> fixture_server_args(const std::string& dir, const std::string& cert = {},
                                             const std::string& key = {});

}  // namespace kavex::testing
