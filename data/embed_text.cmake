# Build-time step: writes a C++ source that defines a constant text from a file's exact
# bytes (no terminator added, nothing trimmed).
# Usage: cmake -DIN=<file> -DOUT=<file.cpp> -DHEADER=<include> -DNAMESPACE=<ns> -DNAME=<id>
#        -P embed_text.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR length "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${hex}")
string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',)){12})" "\\1\n   " chars "${chars}")
get_filename_component(source "${IN}" NAME)
file(WRITE "${OUT}.tmp"
  "// Generated at build time from data/${source}. Do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${NAMESPACE} {\n"
  "namespace {\n"
  "constexpr char TEXT[${length}] = {\n   ${chars}\n};\n"
  "}  // namespace\n\n"
  "constinit const std::string_view ${NAME}{TEXT, sizeof TEXT};\n\n"
  "}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
