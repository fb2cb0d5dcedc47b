#pragma once
// What the engine loop notes about the network for the status page, and
// the snapshot it answers a status request with.
//
// The node's members know who is connected, the mesh, the routing table;
// they do not keep when a connection began, a peer's last round trip, why
// a discovered peer is not connected, or what became of a published
// packet. The book keeps those from the events the loop sees anyway, and
// nothing else: it never acts on the node and prints nothing.
//
// Engine context only, like the node. Bounded: at most max_known peers
// that are discovered but not connected (the longest unseen go first) and
// the last max_published packets.
#include "engine/node.hpp"
#include "engine/state/status.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace engine {

class StatusBook {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StatusBook(std::size_t max_known = 256, std::size_t max_published = 64)
      : max_known_(max_known), max_published_(max_published) {}

  // Every node event, before the loop handles it.
  void observe(const Node& node, const p2p::swarm::SwarmEvent& event, Clock::time_point now = Clock::now());
  // A packet the loop published: how many peers took it (0 for a refused
  // one), or nullopt when the router does not say.
  void published(std::size_t bytes, std::optional<std::size_t> peers);

  NodeStatus snapshot(Node& node, Clock::time_point now = Clock::now()) const;

 private:
  struct Connection {
    p2p::PeerId peer;
    p2p::swarm::Endpoint endpoint;
    Clock::time_point since;
  };
  // What a connected peer showed of itself; forgotten with its last connection.
  struct Facts {
    std::set<std::string> protocols;
    std::optional<Clock::duration> rtt;
  };
  struct Known {
    std::vector<p2p::Multiaddr> addresses;  // newest last, without /p2p
    Clock::time_point seen;
    std::string why;  // why it is not connected, when known
  };

  void know(const p2p::PeerId& peer, const std::optional<p2p::Multiaddr>& address, Clock::time_point now);
  void spoke(const p2p::PeerId& peer, const char* protocol);

  std::size_t max_known_;
  std::size_t max_published_;
  std::unordered_map<p2p::swarm::ConnectionId, Connection> connections_;
  std::unordered_map<p2p::PeerId, Facts> facts_;
  std::unordered_map<p2p::PeerId, Known> known_;
  std::deque<PublishedPacket> published_;
  std::uint64_t next_packet_ = 1;
  std::optional<UpnpMapping> upnp_;
};

}  // namespace engine
