# Writes a C++ source that holds a file's bytes as an array:
#
#     cmake -DINPUT=file -DOUTPUT=out.cpp -DSYMBOL=name -P cmake/embed_bytes.cmake
#
# The source defines vornakel::{SYMBOL} (the bytes) and vornakel::{SYMBOL}_size.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Sixteen bytes a line keeps the generated file readable in a diff tool.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
set(line "")
foreach(i RANGE 1 16)
  string(APPEND line "0x..,")
endforeach()
string(REGEX REPLACE "(${line})" "\\1\n" body "${body}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${name} by cmake/embed_bytes.cmake; do not edit.\n"
  "#include <cstddef>\n"
  "namespace vornakel {\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}_size;\n"
  "alignas(8) const unsigned char ${SYMBOL}[] = {\n${body}\n};\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n"
  "}  // namespace vornakel\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
