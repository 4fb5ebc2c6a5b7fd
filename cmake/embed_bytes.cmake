# Writes a C++ source that holds the bytes of INPUT as a constant. The array
# behind it is named after SYMBOL, so that several such sources can be
# compiled as one unit.
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=qx -DSYMBOL=name [-DSHA256=hex] -P embed_bytes.cmake
# With SHA256 given, a file whose digest differs stops the build.
if(SHA256)
  file(SHA256 "${INPUT}" actual)
  if(NOT actual STREQUAL SHA256)
    message(FATAL_ERROR "${INPUT}: SHA-256 ${actual}, expected ${SHA256}")
  endif()
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n"
  "namespace ${NAMESPACE} {\n"
  "namespace { constexpr char ${SYMBOL}Bytes[${size} + 1] = {\n${body}0};\n}\n"
  "extern const std::string_view ${SYMBOL}{${SYMBOL}Bytes, ${size}};\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
