// The built-in list of Russian IPv4 networks, sent direct in mode 0 while
// the backend has not supplied a list of its own. It is compiled into the
// program as gzip-compressed text (data/ru_nets.txt.gz: one canonical CIDR
// prefix per line, sorted by address; data/ru_nets.source names the data set
// it was made from) and decompressed once, on first use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pellux::wgcore::vodudeve {

// The list, decompressed at the first call (thread-safe) and kept for the
// life of the process. Empty if the compiled-in data does not decompress;
// mode 0 then sends everything through the tunnel.
const std::vector<std::string>& BuiltinRUNets();

// The lines of a gzip-compressed network list, each trimmed, blank lines
// skipped. Empty unless `gz` is one complete gzip stream whose check sum
// holds.
std::vector<std::string> parseNetList(std::span<const uint8_t> gz);

}  // namespace pellux::wgcore::vodudeve
