# cmake -DINPUT=strings.tsv -DOUTPUT=strings_data.cpp -P embed_tsv.cmake
# Writes the catalogue file as a byte array so that no compiler string-literal limit applies
# and no text needs escaping; the bytes are parsed once at first use (i18n/strings.cpp).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
set(body "")
set(pos 0)
while(pos LESS hex_len)
  string(SUBSTRING "${hex}" ${pos} 64 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," chunk "${chunk}")
  string(APPEND body "  ${chunk}\n")
  math(EXPR pos "${pos} + 64")
endwhile()
file(WRITE "${OUTPUT}.tmp"
"// Generated from i18n/strings.tsv by i18n/embed_tsv.cmake. Do not edit.\n"
"#include <cstddef>\n\n"
"namespace trv::detail {\n"
"extern const unsigned char STRINGS_TSV[] = {\n${body}  0x00};\n"
"extern const std::size_t STRINGS_TSV_SIZE = ${size};\n"
"}  // namespace trv::detail\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
