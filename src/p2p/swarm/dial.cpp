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
  return start_dial(id, peer, std::move(addresses));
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
  connections.emplace(id, std::move(entry));
  if (peer) ++dialing[*peer];
  connection->start_outbound(std::move(addresses), std::move(peer));
  return id;
}

}  // namespace p2p::swarm
