# Writes a C++ source that holds the bytes of a file, for data compiled into
# a program (no file beside it at run time). Run as a script:
#   cmake -DIN=<file> -DOUT=<source> -DSYMBOL=<name> -P EmbedBytes.cmake
# The source defines, in namespace pellux::embedded,
#   const unsigned char <name>[];  const std::size_t <name>Size;
# Use it through pellux_embed_file (cmake/Embed.cmake).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Sixteen bytes per line (CMake's regular expressions have no {n}).
string(REPEAT "[0-9a-f][0-9a-f]" 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPLACE "\n" "\n  " bytes "${bytes}")
get_filename_component(name "${IN}" NAME)
file(WRITE "${OUT}.tmp" "// Generated from ${name}; do not edit.
#include <cstddef>

namespace pellux::embedded {
extern const unsigned char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}Size;
const unsigned char ${SYMBOL}[] = {
  ${bytes}
};
const std::size_t ${SYMBOL}Size = ${size};
}  // namespace pellux::embedded
")
file(RENAME "${OUT}.tmp" "${OUT}")
