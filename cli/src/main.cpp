// The process entry: hands the arguments, as the bytes the system delivered, to cli::main.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "cli.hpp"

int main(int argc, char** argv) {
  // A closed pipe is reported as a failed write, which ends the program with status 3.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    kavex::cli::Args args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return kavex::cli::main(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%.*s: internal error: %s\n", static_cast<int>(kavex::PROGRAM_NAME.size()),
                 kavex::PROGRAM_NAME.data(), e.what());
    return kavex::cli::EXIT_ERROR;
  }
}
