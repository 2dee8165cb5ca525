# Every third-party library the project links, found once here.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBMSPACK REQUIRED IMPORTED_TARGET libmspack)

# Every shared library the program links costs each run, `kavex version` included, the
# loader's mapping, relocation and page faults. zlib, libmspack and libcrypto are taken
# from their static archives where the -dev packages ship them (only the objects the
# program calls come in), else from the shared libraries: kavex_zlib, kavex_libmspack and
# kavex_libcrypto are what the modules link.
function(kavex_prefer_archive target archive shared)
  string(MAKE_C_IDENTIFIER "${archive}" var)
  find_library(KAVEX_ARCHIVE_${var} NAMES ${archive})
  add_library(${target} INTERFACE)
  if(KAVEX_ARCHIVE_${var})
    target_link_libraries(${target} INTERFACE ${KAVEX_ARCHIVE_${var}})
    target_include_directories(${target} SYSTEM INTERFACE
                               $<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>)
  else()
    target_link_libraries(${target} INTERFACE ${shared})
  endif()
endfunction()
kavex_prefer_archive(kavex_zlib libz.a ZLIB::ZLIB)
kavex_prefer_archive(kavex_libmspack libmspack.a PkgConfig::LIBMSPACK)
kavex_prefer_archive(kavex_libcrypto libcrypto.a OpenSSL::Crypto)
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
