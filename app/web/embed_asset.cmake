# Writes a C++ source that holds a file's bytes as an array, so that an asset travels inside the
# program. Run as: cmake -DIN=<file> -DOUT=<source> -DSYMBOL=<name> -P embed_asset.cmake
# The array and its size are defined in namespace quorv::web as <SYMBOL> and <SYMBOL>Size.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexLen)
math(EXPR size "${hexLen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Twenty bytes per line keeps the generated file readable (CMake's regular expressions have no
# counted repetition, hence the spelled-out pattern).
string(REPEAT "0x..," 20 line)
string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <cstddef>\n\nnamespace quorv::web {\n\nextern const unsigned char ${SYMBOL}[] = {\n  ${bytes}\n};\nextern const size_t ${SYMBOL}Size = ${size};\n\n}  // namespace quorv::web\n")
file(RENAME "${OUT}.tmp" "${OUT}")
