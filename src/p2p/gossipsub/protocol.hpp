#pragma once
// Gossipsub, "/meshsub/1.2.0", "/meshsub/1.1.0" and "/meshsub/1.0.0" (libp2p
// pubsub documents: gossipsub v1.0, v1.1 and v1.2). One RPC stream each way
// per peer: we write only on the stream we opened and read only from the
// ones the peer opened.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::gossipsub {

inline constexpr std::string_view kProtocolV12 = "/meshsub/1.2.0";
inline constexpr std::string_view kProtocolV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kProtocolV10 = "/meshsub/1.0.0";

// What a peer can do, by the protocol version negotiated with it.
enum class Version {
  v1_0,  // plain PRUNE
  v1_1,  // PRUNE with back-off
  v1_2,  // IDONTWANT
};

// Newest first, as we propose them.
inline std::vector<std::string> protocols() {
  return {std::string(kProtocolV12), std::string(kProtocolV11), std::string(kProtocolV10)};
}

inline std::optional<Version> version_of(std::string_view protocol) {
  if (protocol == kProtocolV12) return Version::v1_2;
  if (protocol == kProtocolV11) return Version::v1_1;
  if (protocol == kProtocolV10) return Version::v1_0;
  return std::nullopt;
}

}  // namespace p2p::gossipsub
