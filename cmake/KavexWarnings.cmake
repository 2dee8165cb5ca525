# Warnings for the project's own code; third-party headers come in as SYSTEM.
add_library(kavex_warnings INTERFACE)
target_compile_options(kavex_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
