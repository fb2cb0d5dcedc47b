#pragma once
// Kademlia ("/ipfs/kad/1.0.0", libp2p kad-dht document) as a swarm
// behaviour: the routing table and the in-memory record store, and the
// answers a server-mode node gives to FIND_NODE, GET_VALUE, PUT_VALUE,
// ADD_PROVIDER, GET_PROVIDERS and PING. Its table also makes peers dialable
// by id (addresses_of_peer).
//
// Lives on the engine thread; its handlers (handler.hpp) read and write the
// request streams on the connections' strands. Outbound queries (lookups,
// bootstrap, re-publication) are not part of this behaviour yet.
#include "p2p/kad/config.hpp"
#include "p2p/kad/handler.hpp"
#include "p2p/kad/routing_table.hpp"
#include "p2p/kad/store.hpp"
#include "p2p/swarm/behaviour.hpp"

#include <deque>
#include <memory>
#include <unordered_map>

namespace p2p::kad {

enum class Mode { client, server };

// A peer entered the routing table (a BehaviourEvent).
struct RoutingUpdated {
  PeerId peer;
  Multiaddr address;
};

class Behaviour final : public swarm::Behaviour {
 public:
  Behaviour(PeerId local, Config config = {});

  // Server mode answers requests from any peer at once; it applies to
  // existing and future connections.
  void set_mode(Mode mode) { mode_ = mode; }
  Mode mode() const { return mode_; }
  // Records an address of a peer in the routing table (making it dialable by id).
  RoutingTable::Update add_address(const PeerId& peer, const Multiaddr& address);

  const RoutingTable& routing_table() const { return table_; }
  const MemoryStore& store() const { return store_; }

  // swarm::Behaviour
  std::vector<std::string> protocols() const override { return {std::string(kProtocol)}; }
  std::unique_ptr<swarm::ConnectionHandler> new_handler(const swarm::ConnectionInfo& info) override;
  void on_connection_established(const swarm::ConnectionInfo& info, std::size_t others) override;
  void on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) override;
  void on_handler_event(const PeerId& peer, swarm::ConnectionId id, std::any event) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;
  std::optional<swarm::ToSwarm> poll() override;

 private:
  // The answer to one request from `source`; none resets the stream.
  handler::Response answer(const PeerId& source, std::uint64_t id, const Message& request);
  std::vector<Message::Peer> closer_peers(const std::string& key, const PeerId& source) const;
  void confirm(const PeerId& peer, swarm::ConnectionId id);

  std::shared_ptr<const Config> config_;
  PeerId local_;
  Mode mode_ = Mode::client;
  RoutingTable table_;
  MemoryStore store_;
  // Connections of each peer, and whether we dialled them (only a dialled
  // address is one the peer can be reached at).
  std::unordered_map<PeerId, std::unordered_map<swarm::ConnectionId, swarm::Endpoint>> connections_;
  std::deque<swarm::ToSwarm> out_;
  Clock::time_point last_expiry_{};
};

}  // namespace p2p::kad
