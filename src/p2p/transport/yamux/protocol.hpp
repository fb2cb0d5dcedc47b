#pragma once
// Yamux's multistream-select protocol id (libp2p's yamux document).
#include <string_view>

namespace p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";

}  // namespace p2p::yamux
