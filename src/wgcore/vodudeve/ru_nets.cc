#include "wgcore/vodudeve/ru_nets.h"

#include <zlib.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace pellux::embedded {
extern const unsigned char ruNetsGz[];
extern const std::size_t ruNetsGzSize;
}  // namespace pellux::embedded

namespace pellux::wgcore::vodudeve {

namespace {

// The whole decompressed text, or nothing when the stream is damaged or cut
// short (zlib checks the gzip CRC-32 and length at the end).
bool gunzip(std::span<const uint8_t> gz, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;  // gzip wrapper only
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  std::array<char, 64 * 1024> chunk;
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - zs.avail_out);
    // Z_BUF_ERROR with input left means no progress; without input, the
    // stream ended early. Both are failures, as is any other error.
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::vector<std::string> parseNetList(std::span<const uint8_t> gz) {
  std::string text;
  if (gz.size() > UINT32_MAX || !gunzip(gz, text)) return {};
  std::vector<std::string> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

const std::vector<std::string>& BuiltinRUNets() {
  static const std::vector<std::string> list =
      parseNetList({embedded::ruNetsGz, embedded::ruNetsGzSize});
  return list;
}

}  // namespace pellux::wgcore::vodudeve
