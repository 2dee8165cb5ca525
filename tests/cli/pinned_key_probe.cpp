// Prints the update key pinned at build time, for the test that rebuilds the program
// with other keys.
#include <cstdio>

#include "pinned_key.hpp"

int main() {
  std::fwrite(kavex::cli::PINNED_PUBKEY_PRIMARY.data(), 1, kavex::cli::PINNED_PUBKEY_PRIMARY.size(),
              stdout);
  std::fputc('\n', stdout);
  return 0;
}
