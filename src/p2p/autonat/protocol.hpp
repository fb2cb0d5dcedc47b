#pragma once
// AutoNAT v1's protocol id (libp2p's AutoNAT document). The wire format is
// codec.hpp; the settings are config.hpp.
#include <string_view>

namespace p2p::autonat {

inline constexpr std::string_view kProtocol = "/libp2p/autonat/1.0.0";

}  // namespace p2p::autonat
