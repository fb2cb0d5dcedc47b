#pragma once
// The node's libp2p stack: the swarm (TCP, Noise, Yamux) with the composed
// NodeBehaviour, built from the node identity.
//
// The Node lives on the engine context and is touched only there (the
// engine main and the engine loop); its connections run on the workers.
#include "engine/identity.hpp"
#include "p2p/autonat/behaviour.hpp"
#include "p2p/gossipsub/behaviour.hpp"
#include "p2p/kad/behaviour.hpp"
#include "p2p/mdns/behaviour.hpp"
#include "p2p/ping/behaviour.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/upnp/behaviour.hpp"
#include "runtime/executor_source.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace engine {

namespace asio = boost::asio;

// Node settings. A connection that no protocol keeps alive is closed after
// a minute of idleness (longer than the stack's 10 s, so peers found on the
// LAN stay connected between gossip rounds).
inline constexpr std::chrono::seconds kIdleConnectionTimeout{60};

p2p::swarm::Config node_swarm_config();

// The chat topic; its id on the wire is the plain name.
inline constexpr std::string_view kChatTopic = "tavrin-chat";

// The protocols the node runs, composed into one behaviour set, in the
// order they are built. Each member's events reach the engine loop as swarm
// BehaviourEvents holding the member's own event type.
struct NodeBehaviour {
  std::shared_ptr<p2p::gossipsub::Behaviour> gossipsub;  // signed messages, default settings
  std::shared_ptr<p2p::kad::Behaviour> kademlia;         // in-memory store, server mode from start-up
  std::shared_ptr<p2p::mdns::Behaviour> mdns;            // IPv4 LAN discovery, default settings
  std::shared_ptr<p2p::upnp::Behaviour> upnp;            // maps the listen port if the LAN has a gateway
  std::shared_ptr<p2p::autonat::Behaviour> autonat;      // probes and answers for global addresses only
  std::shared_ptr<p2p::ping::Behaviour> ping;
};

class Node {
 public:
  // Throws Fault("Gossipsub config", ...) or Fault("mDNS config", ...)
  // when the gossip or the mDNS member cannot be made.
  Node(asio::any_io_executor engine, runtime::ExecutorSource workers, const NodeIdentity& identity);

  const p2p::PeerId& local_peer_id() const { return swarm_.local_peer_id(); }
  p2p::swarm::Swarm& swarm() { return swarm_; }
  NodeBehaviour& behaviour() { return behaviour_; }

  // Joins a gossip topic; the error text says why it was refused.
  boost::system::result<void, std::string> subscribe(std::string_view topic);
  // Starts listening; the addresses follow as NewListenAddr events. The
  // error text describes a refused address or a failed bind.
  boost::system::result<void, std::string> listen(std::string_view address);

  // The node's event stream (see p2p::swarm::Swarm); it never ends.
  std::optional<p2p::swarm::SwarmEvent> try_next_event() { return swarm_.try_next_event(); }
  asio::awaitable<void> wait_event() { return swarm_.wait_event(); }

 private:
  p2p::swarm::Swarm swarm_;
  NodeBehaviour behaviour_;
};

// Builds the node: transport, behaviours, node settings. Fails, with the
// error's text, when the Noise configuration cannot be made from the key
// pair.
boost::system::result<std::unique_ptr<Node>, std::string> build_node(const NodeIdentity& identity,
                                                                    asio::any_io_executor engine,
                                                                    runtime::ExecutorSource workers);

}  // namespace engine
