#pragma once
// Names the swarm, its connections and the behaviours share.
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

#include <cstdint>

namespace p2p::swarm {

// Unique in the process; never reused.
using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;

// A fresh connection id. Behaviours take one when they ask for a dial, so
// they can recognise that dial's outcome in the hooks.
ConnectionId next_connection_id();

// Which side opened the connection. The dialer is the Noise initiator and
// the Yamux client.
enum class Role { dialer, listener };

struct Endpoint {
  Role role = Role::dialer;
  Multiaddr remote;  // the peer's transport address (what we dialled, or where it came from)
  Multiaddr local;   // our side of the socket
};

struct ConnectionInfo {
  PeerId peer;
  ConnectionId id = 0;
  Endpoint endpoint;
};

}  // namespace p2p::swarm
