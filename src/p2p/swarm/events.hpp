#pragma once
// What the swarm reports to the engine loop.
#include "p2p/swarm/types.hpp"

#include <boost/system/error_code.hpp>

#include <any>
#include <cstddef>
#include <optional>
#include <variant>

namespace p2p::swarm {

// One of the addresses a listener is reachable at.
struct NewListenAddr {
  ListenerId listener;
  Multiaddr address;
};
// A listener stopped accepting (a fatal accept error).
struct ListenerClosed {
  ListenerId listener;
  boost::system::error_code error;
};
struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  Endpoint endpoint;
  std::size_t num_established;  // the peer's connections, this one included
};
struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  Endpoint endpoint;
  std::size_t num_established;  // the peer's connections still open
  boost::system::error_code cause;
};
struct OutgoingConnectionError {
  std::optional<PeerId> peer;  // the peer we meant to reach, if known
  ConnectionId connection;
  boost::system::error_code error;
};
struct IncomingConnectionError {
  ConnectionId connection;
  Multiaddr remote;
  boost::system::error_code error;
};
// An event of one of the behaviours (GenerateEvent); the behaviour's own
// documentation says which types it carries.
struct BehaviourEvent {
  std::any event;

  template <class T>
  const T* get() const {
    return std::any_cast<T>(&event);
  }
};

using SwarmEvent = std::variant<NewListenAddr, ListenerClosed, ConnectionEstablished, ConnectionClosed,
                                OutgoingConnectionError, IncomingConnectionError, BehaviourEvent>;

}  // namespace p2p::swarm
