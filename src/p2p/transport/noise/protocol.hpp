#pragma once
// Noise's names: the multistream-select id that selects it, and the Noise
// protocol name its handshake hashes first (libp2p's noise document).
#include <string_view>

namespace p2p::noise {

// multistream-select protocol id.
inline constexpr std::string_view kProtocolId = "/noise";
// The Noise protocol name; exactly 32 bytes, so it is the initial hash as is.
inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";

}  // namespace p2p::noise
