#pragma once
// What the gossipsub behaviour reports (as swarm BehaviourEvents).
#include "p2p/core/peer_id.hpp"
#include "p2p/gossipsub/message.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace p2p::gossipsub {

// A valid message, new to us, on a topic we are subscribed to.
struct MessageEvent {
  PeerId propagation_source;  // the peer it came from
  MessageId id;
  PeerId author;
  std::string topic;
  std::vector<std::uint8_t> data;
};
struct Subscribed {
  PeerId peer;
  std::string topic;
};
struct Unsubscribed {
  PeerId peer;
  std::string topic;
};
// The peer refused every gossipsub version.
struct NotSupported {
  PeerId peer;
};

}  // namespace p2p::gossipsub
