# The Ed25519 public key that the update command pins, fixed when the program is built.
# Taken at configure time from the environment variable KAVEX_PUBKEY_PRIMARY when it is
# set (a changed value replaces the cached one, so the next build carries it), otherwise
# from the cache; without either the build pins all zeros, which the update command
# refuses. The key is compiled in as a constant: nothing reads it at run time.
set(KAVEX_ZERO_PUBKEY "0000000000000000000000000000000000000000000000000000000000000000")
set(KAVEX_PUBKEY_PRIMARY "${KAVEX_ZERO_PUBKEY}" CACHE STRING
    "Ed25519 public key pinned for updates (64 hexadecimal digits)")
set(kavex_key_given "${KAVEX_PUBKEY_PRIMARY}")
if(DEFINED ENV{KAVEX_PUBKEY_PRIMARY} AND NOT "$ENV{KAVEX_PUBKEY_PRIMARY}" STREQUAL "")
  set(kavex_key_given "$ENV{KAVEX_PUBKEY_PRIMARY}")
endif()

# Checked before it is cached, so a bad value never replaces a good one.
string(STRIP "${kavex_key_given}" KAVEX_PINNED_KEY_TEXT)
string(TOLOWER "${KAVEX_PINNED_KEY_TEXT}" KAVEX_PINNED_KEY_TEXT)
if(NOT KAVEX_PINNED_KEY_TEXT MATCHES "^[0-9a-f]+$")
  set(KAVEX_PINNED_KEY_TEXT "")
endif()
string(LENGTH "${KAVEX_PINNED_KEY_TEXT}" kavex_key_length)
if(NOT kavex_key_length EQUAL 64)
  message(FATAL_ERROR
          "KAVEX_PUBKEY_PRIMARY must be 64 hexadecimal digits, got '${kavex_key_given}'")
endif()
set(KAVEX_PUBKEY_PRIMARY "${KAVEX_PINNED_KEY_TEXT}" CACHE STRING
    "Ed25519 public key pinned for updates (64 hexadecimal digits)" FORCE)
if(KAVEX_PINNED_KEY_TEXT STREQUAL KAVEX_ZERO_PUBKEY)
  message(STATUS "Pinned update key: none (all zeros; `kavex update` will refuse to run)")
else()
  message(STATUS "Pinned update key: ${KAVEX_PINNED_KEY_TEXT}")
endif()

# The header is rewritten only when the key changes, so only its users are rebuilt.
set(KAVEX_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/cmake/pinned_key.hpp.in
               ${KAVEX_GENERATED_INCLUDE_DIR}/pinned_key.hpp @ONLY)
