#include "stop_signal.hpp"

#include <csignal>

#include "cli.hpp"

namespace kavex::cli::stop_signal {
namespace {

// The signal noted, written only by the handler.
volatile std::sig_atomic_t noted = 0;

using Handler = void (*)(int);
Handler previous_int = SIG_DFL;
Handler previous_term = SIG_DFL;

extern "C" void note(int signal) {
  // A second signal means the user will not wait for the file at hand.
  if (noted != 0) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  noted = signal;
}

}  // namespace

Scope::Scope() {
  noted = 0;
  previous_int = std::signal(SIGINT, note);
  previous_term = std::signal(SIGTERM, note);
  // A scan started with a signal ignored (a background job of a script) keeps ignoring it.
  if (previous_int == SIG_IGN) std::signal(SIGINT, SIG_IGN);
  if (previous_term == SIG_IGN) std::signal(SIGTERM, SIG_IGN);
}

Scope::~Scope() {
  std::signal(SIGINT, previous_int == SIG_ERR ? SIG_DFL : previous_int);
  std::signal(SIGTERM, previous_term == SIG_ERR ? SIG_DFL : previous_term);
}

int received() { return noted; }

std::string_view name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

std::uint8_t exit_status(int signal) {
  return signal == SIGINT ? EXIT_INTERRUPTED : EXIT_TERMINATED;
}

}  // namespace kavex::cli::stop_signal
