// A helper for the installer's tests: installs a database image over a path in a process
// of its own, so that a test can run it as another user (through setpriv) and kill it for
// real at any file operation of the install.
//
//   update_install_probe <database path> <image file> <operation>
//
// The process kills itself with SIGKILL when the install reaches its <operation>th file
// operation (counted from 0; -1 for none). A finished install prints "operations {n}" and
// exits 0; a failed one prints the error's display text on standard error and exits 1.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

#include "kavex/files.hpp"
#include "kavex/update.hpp"

#include "platform/fault.hpp"

namespace {

using kavex::platform::fault::Step;

// Counts the install's file operations and kills the process at the chosen one.
class KillAt final : public kavex::platform::fault::Injector {
 public:
  explicit KillAt(long at) : at_(at) {}
  kavex::Result<void> at(Step step, const std::string&) override {
    if (kavex::platform::fault::is_install_step(step) && count_++ == at_) {
      ::kill(::getpid(), SIGKILL);
    }
    return {};
  }
  long count() const { return count_; }

 private:
  long at_;
  long count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: update_install_probe <database path> <image file> <operation>\n";
    return 2;
  }
  kavex::Result<kavex::Bytes> image = kavex::files::read_file(argv[2]);
  if (!image) {
    std::cerr << image.error().to_string() << "\n";
    return 1;
  }
  KillAt kill_at(std::strtol(argv[3], nullptr, 10));
  const kavex::platform::fault::Scope scope(kill_at);
  kavex::Result<kavex::update::InstallReport> r =
      kavex::update::install_atomically(argv[1], *image);
  if (!r) {
    std::cerr << r.error().to_string() << "\n";
    return 1;
  }
  std::cout << "operations " << kill_at.count() << "\n";
  return 0;
}
