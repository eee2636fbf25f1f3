// IP protocol numbers the router deals in.
#pragma once

#include <cstdint>

namespace pellux::wgcore::vodudeve {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

}  // namespace pellux::wgcore::vodudeve
