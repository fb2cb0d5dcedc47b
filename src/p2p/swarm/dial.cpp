// Dialling: by peer id (the address book and the behaviours' addresses)
// or by address; each attempt becomes one Connection task.
#include "p2p/swarm/error.hpp"
#include "p2p/swarm/swarm_impl.hpp"

#include <algorithm>

namespace p2p::swarm {

using boost::system::result;

// The addresses worth trying: TCP over IP, without a /p2p naming
// another peer, each once.
std::vector<Multiaddr> Swarm::Impl::usable(const std::optional<PeerId>& peer, std::vector<Multiaddr> candidates) const {
  std::vector<Multiaddr> out;
  for (auto& a : candidates) {
    if (!a.tcp_endpoint()) continue;
    auto named = a.peer_id();
    if (named && peer && *named != *peer) continue;
    Multiaddr bare = a.without_p2p();
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(std::move(bare));
  }
  return out;
}

result<ConnectionId> Swarm::Impl::dial_peer(const PeerId& peer, std::vector<Multiaddr> extra,
                               ConnectionId id) {
  if (peer == local_peer) return make_error_code(Error::dial_self);
  if (established.contains(peer)) return make_error_code(Error::already_connected);
  if (dialing.contains(peer)) return make_error_code(Error::already_dialing);
  const auto& known = address_book.of(peer);
  extra.insert(extra.end(), known.begin(), known.end());
  for (auto& b : behaviours) {
    auto more = b->addresses_of_peer(peer);
    extra.insert(extra.end(), more.begin(), more.end());
  }
  auto addresses = usable(peer, std::move(extra));
  if (addresses.empty()) return make_error_code(Error::no_addresses);
  if (inbound_pending_from(addresses)) {
    // Nodes that find each other at once dial each other at once; when a
    // connection from the peer's host is already being set up, wait for it
    // rather than set up a second one that one side would drop anyway.
    if (shut_down) return make_error_code(Error::swarm_shut_down);
    ++dialing[peer];
    held_dials.push_back(HeldDial{peer, id, std::move(addresses)});
    return id;
  }
  return start_dial(id, peer, std::move(addresses));
}

bool Swarm::Impl::inbound_pending_from(const std::vector<Multiaddr>& addresses) const {
  if (pending_incoming == 0) return false;
  for (const auto& [id, entry] : connections) {
    if (entry.role != Role::listener || entry.established) continue;
    auto remote = entry.endpoint.remote.tcp_endpoint();
    if (!remote) continue;
    for (const auto& a : addresses) {
      auto ep = a.tcp_endpoint();
      if (ep && ep->address() == remote->address()) return true;
    }
  }
  return false;
}

void Swarm::Impl::resume_held_dials() {
  held_dials_due = false;
  std::vector<HeldDial> held;
  held.swap(held_dials);
  for (auto& h : held) {
    if (!shut_down && inbound_pending_from(h.addresses)) {
      held_dials.push_back(std::move(h));
      continue;
    }
    release_dialing(h.peer);
    if (shut_down || established.contains(h.peer)) {
      // The dial is not needed (or can no longer be made): its id never
      // comes about, which the behaviours learn as for any dial.
      const auto error = make_error_code(shut_down ? Error::swarm_shut_down : Error::already_connected);
      for (auto& b : behaviours) b->on_dial_failure(h.peer, h.id, error);
      push_event(OutgoingConnectionError{h.peer, h.id, error});
      continue;
    }
    (void)start_dial(h.id, h.peer, std::move(h.addresses));
  }
}

// Dials the addresses as one connection attempt; a /p2p on the first
// names the peer they must all prove to be.
result<ConnectionId> Swarm::Impl::dial_addresses(std::vector<Multiaddr> candidates, ConnectionId id) {
  if (candidates.empty()) return make_error_code(Error::no_addresses);
  auto peer = candidates.front().peer_id();
  if (peer && *peer == local_peer) return make_error_code(Error::dial_self);
  auto addresses = usable(peer, std::move(candidates));
  if (addresses.empty()) return make_error_code(Error::unsupported_address);
  return start_dial(id, peer, std::move(addresses));
}

result<ConnectionId> Swarm::Impl::start_dial(ConnectionId id, std::optional<PeerId> peer, std::vector<Multiaddr> addresses) {
  if (shut_down) return make_error_code(Error::swarm_shut_down);
  start();
  auto connection = Connection::create(workers(), shared, id);
  Entry entry;
  entry.role = Role::dialer;
  entry.peer = peer;
  entry.commands = connection->commands();
  if (peer) {
    auto open = established.find(*peer);
    entry.blind = open == established.end() || open->second.empty();
  }
  entry.started = ++sequence;
  connections.emplace(id, std::move(entry));
  if (peer) ++dialing[*peer];
  connection->start_outbound(std::move(addresses), std::move(peer));
  return id;
}

}  // namespace p2p::swarm
