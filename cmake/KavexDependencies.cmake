# Every third-party library the project links, found once here.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBMSPACK REQUIRED IMPORTED_TARGET libmspack)

# zlib, libmspack and libcrypto inflate, unpack and hash hostile input: they stay the
# system's shared libraries, so the distribution's security fixes reach the program
# without a rebuild.
#
# libarchive and libcurl are opened at run time, when a run first needs them
# (kavex/dynlib.hpp): the program takes their headers for types and constants and never
# links them, so a run that opens no 7z or RAR container and fetches nothing over HTTP
# does not map them or the dozens of libraries they pull in.
add_library(kavex_libarchive_headers INTERFACE)
target_include_directories(kavex_libarchive_headers SYSTEM INTERFACE ${LIBARCHIVE_INCLUDE_DIRS})
add_library(kavex_libcurl_headers INTERFACE)
target_include_directories(kavex_libcurl_headers SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
if(KAVEX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KAVEX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
