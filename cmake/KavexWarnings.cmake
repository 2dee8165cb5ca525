# Warnings for the project's own code; third-party headers come in as SYSTEM.
add_library(kavex_warnings INTERFACE)
target_compile_options(kavex_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
# g++ 12 reports -Wrestrict, -Wstringop-overflow and -Wmaybe-uninitialized from deep inside
# libstdc++'s string and vector code once it is inlined at -O2 (known false positives of that
# release, fixed in g++ 13); they say nothing about the code that calls it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kavex_warnings INTERFACE
    -Wno-restrict -Wno-stringop-overflow -Wno-maybe-uninitialized)
endif()
# The scripts build with KAVEX_WERROR on, so a warning in the project's own code fails CI.
option(KAVEX_WERROR "Treat warnings in the project's own code as errors" OFF)
if(KAVEX_WERROR)
  target_compile_options(kavex_warnings INTERFACE -Werror)
endif()
