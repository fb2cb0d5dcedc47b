/*
 * Turns the node's event stream into the plain-data status the console shows. Swarm events passed
 * to observe() update three linked records: open connections by id, facts about peers that are
 * connected, and a bounded memory of peers seen. The engine's own publishes are noted through
 * published(). snapshot() then joins these records with figures read live from the node and copies
 * everything into a NodeStatus. There is no locking here, so updates and snapshots must run on the
 * same thread.
 */
#include "engine/status_book.hpp"

#include <algorithm>
#include <unordered_set>

namespace engine {

namespace swarm = p2p::swarm;

namespace {

// An error code holding no error converts to false, so a close without a cause reads "closed".
std::string text_of(const boost::system::error_code& ec) { return ec ? ec.message() : std::string("closed"); }

const char* reachability(p2p::autonat::Reachability r) {
  switch (r) {
    case p2p::autonat::Reachability::public_: return "public";
    case p2p::autonat::Reachability::private_: return "private";
    case p2p::autonat::Reachability::unknown: break;
  }
  return "unknown";
}

}  // namespace

// Refreshes the peer's last-seen time and, if given, its address; nullopt leaves the stored
// addresses as they are. At capacity a new peer displaces the one seen longest ago, found by a
// linear scan.
void StatusBook::know(const p2p::PeerId& peer, const std::optional<p2p::Multiaddr>& address, Clock::time_point now) {
  auto it = known_.find(peer);
  if (it == known_.end()) {
    if (known_.size() >= max_known_) {
      auto oldest = std::min_element(known_.begin(), known_.end(),
                                     [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
      known_.erase(oldest);
    }
    it = known_.emplace(peer, Known{}).first;
  }
  it->second.seen = now;
  if (!address) return;
  auto& list = it->second.addresses;
  const auto plain = address->without_p2p();
  // Removing before appending moves a repeated address to the back, so the front is the stalest.
  // With A, B, C, D stored, B again gives A, C, D, B, and then E drops A.
  std::erase(list, plain);
  list.push_back(plain);
  constexpr std::size_t kAddressesPerPeer = 4;
  if (list.size() > kAddressesPerPeer) list.erase(list.begin());
}

void StatusBook::spoke(const p2p::PeerId& peer, const char* protocol) {
  // Only connected peers have facts; a late event of a closed one is dropped.
  if (auto it = facts_.find(peer); it != facts_.end()) it->second.protocols.insert(protocol);
}

void StatusBook::observe(const Node& node, const swarm::SwarmEvent& event, Clock::time_point now) {
  if (const auto* up = std::get_if<swarm::ConnectionEstablished>(&event)) {
    connections_[up->connection] = Connection{up->peer, up->endpoint, now};
    // try_emplace keeps the facts already gathered when this is a further connection to the same
    // peer.
    facts_.try_emplace(up->peer);
    // Where it was last seen, dialled or not (an inbound address's port is
    // the peer's own choice for that connection).
    know(up->peer, up->endpoint.remote, now);
    // know() has just made sure the entry exists, so operator[] cannot add one past the size
    // limit; keep this order.
    known_[up->peer].why.clear();
    return;
  }
  if (const auto* down = std::get_if<swarm::ConnectionClosed>(&event)) {
    connections_.erase(down->connection);
    // num_established counts the connections still left: closing one of two gives 1 and keeps the
    // facts, closing the last gives 0 and drops them.
    if (down->num_established == 0) {
      facts_.erase(down->peer);
      know(down->peer, std::nullopt, now);
      known_[down->peer].why = "disconnected: " + text_of(down->cause);
    }
    return;
  }
  if (const auto* failed = std::get_if<swarm::OutgoingConnectionError>(&event)) {
    // A dial may fail with no peer id known. Presence in facts_ means connected, so a failed extra
    // dial does not mark a connected peer as unreachable.
    if (failed->peer && *failed->peer != node.local_peer_id() && !facts_.contains(*failed->peer)) {
      know(*failed->peer, std::nullopt, now);
      known_[*failed->peer].why = "dial failed: " + text_of(failed->error);
    }
    return;
  }
  const auto* behaviour = std::get_if<swarm::BehaviourEvent>(&event);
  if (!behaviour) return;
  if (const auto* found = behaviour->get<p2p::mdns::Discovered>()) {
    for (const auto& [peer, address] : found->peers)
      if (peer != node.local_peer_id()) know(peer, address, now);
  } else if (const auto* ping = behaviour->get<p2p::ping::Event>()) {
    // A failed ping leaves the last measured round-trip time in place.
    if (ping->result) {
      spoke(ping->peer, "ping");
      if (auto it = facts_.find(ping->peer); it != facts_.end()) it->second.rtt = *ping->result;
    }
  } else if (const auto* sub = behaviour->get<p2p::gossipsub::Subscribed>()) {
    spoke(sub->peer, "gossipsub");
  } else if (const auto* message = behaviour->get<p2p::gossipsub::MessageEvent>()) {
    spoke(message->propagation_source, "gossipsub");
  } else if (const auto* query = behaviour->get<p2p::kad::QueryResult>()) {
    for (const auto& peer : query->closest) spoke(peer, "kad");
  } else if (const auto* mapped = behaviour->get<p2p::upnp::Mapped>()) {
    upnp_ = UpnpMapping{mapped->mapping.internal_address, mapped->mapping.external_address, mapped->mapping.port};
  }
}

void StatusBook::published(std::size_t bytes, std::optional<std::size_t> peers) {
  // Numbering continues when old packets are dropped, and trimming from the front keeps the list
  // oldest first.
  published_.push_back(PublishedPacket{next_packet_++, bytes, peers});
  if (published_.size() > max_published_) published_.pop_front();
}

NodeStatus StatusBook::snapshot(Node& node, Clock::time_point now) const {
  NodeStatus out;
  out.peer_id = node.local_peer_id().to_base58();
  for (const auto& a : node.swarm().listen_addresses()) out.listen_addresses.push_back(a.to_string());

  const auto& gossip = *node.behaviour().gossipsub;
  const auto mesh_list = gossip.mesh_peers(std::string(kChatTopic));
  const std::unordered_set<p2p::PeerId> mesh(mesh_list.begin(), mesh_list.end());

  // The connections of each peer, oldest first.
  std::unordered_map<p2p::PeerId, std::vector<std::pair<swarm::ConnectionId, const Connection*>>> by_peer;
  // The pointers refer into connections_, which must not change until the snapshot is done.
  for (const auto& [id, c] : connections_) by_peer[c.peer].emplace_back(id, &c);
  for (auto& [peer, list] : by_peer) {
    // The oldest connection decides direction and duration: with an inbound one from second 10 and
    // an outbound one from second 25, at second 60 the peer shows as inbound, connected for 50
    // seconds.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second->since < b.second->since; });
    ConnectedPeer p;
    p.id = peer.to_base58();
    p.outbound = list.front().second->endpoint.role == swarm::Role::dialer;
    p.connected_for = now - list.front().second->since;
    for (const auto& [id, c] : list) {
      p.addresses.push_back(c->endpoint.remote.without_p2p().to_string());
      auto local = c->endpoint.local.tcp_endpoint();
      auto remote = c->endpoint.remote.tcp_endpoint();
      // A connection without TCP endpoints on both sides still lists its address, but has no
      // socket to count bytes by.
      if (local && remote) p.sockets.push_back(StatusSocket{id, *local, *remote});
    }
    if (auto f = facts_.find(peer); f != facts_.end()) {
      p.protocols.assign(f->second.protocols.begin(), f->second.protocols.end());
      p.rtt = f->second.rtt;
    }
    p.gossip = gossip.is_explicit(peer) ? "explicit" : mesh.contains(peer) ? "mesh" : "connected";
    out.connected.push_back(std::move(p));
  }
  // Hash map order is unspecified; sorting by id keeps the list steady between snapshots.
  std::sort(out.connected.begin(), out.connected.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

  for (const auto& [peer, k] : known_) {
    // known_ also remembers connected peers, so they are skipped here to appear in one list only.
    if (by_peer.contains(peer)) continue;
    DiscoveredPeer d{peer.to_base58(), {}, now - k.seen, k.why};
    for (const auto& a : k.addresses) d.addresses.push_back(a.to_string());
    out.discovered.push_back(std::move(d));
  }
  std::sort(out.discovered.begin(), out.discovered.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

  const auto& counted = gossip.counters();
  // Filled by position with values of one type, so the order must match the fields of
  // GossipCounts; the compiler would not notice a swap.
  out.gossip = GossipCounts{counted.published_messages, counted.published_bytes,  counted.received_messages,
                            counted.received_bytes,     counted.relayed_messages, counted.relayed_bytes,
                            counted.refused,            counted.duplicates_dropped};
  out.published.assign(published_.begin(), published_.end());
  const auto& kad = *node.behaviour().kademlia;
  out.kad_table = kad.routing_table().size();
  out.kad_records = kad.store().records();
  out.kad_provided_keys = kad.store().provided_keys();
  out.autonat = reachability(node.behaviour().autonat->status());
  out.upnp = upnp_;
  return out;
}

}  // namespace engine
