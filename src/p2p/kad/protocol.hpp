#pragma once
// Kademlia's protocol id (libp2p's Kademlia DHT document). The wire format
// is codec.hpp; the settings are config.hpp.
#include <string_view>

namespace p2p::kad {

inline constexpr std::string_view kProtocol = "/ipfs/kad/1.0.0";

}  // namespace p2p::kad
