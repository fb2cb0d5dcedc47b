#pragma once
// Addresses the node was told for peers (Swarm::add_address), for dialling
// them by peer id. Bounded both ways: at most max_peers peers (an arbitrary
// one goes when a new one would exceed it) and max_per_peer addresses each
// (the oldest goes). Engine thread only, inside the swarm.
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace p2p::swarm {

class AddressBook {
 public:
  AddressBook(std::size_t max_peers, std::size_t max_per_peer) : max_peers_(max_peers), max_per_peer_(max_per_peer) {}

  // Keeps a TCP address of `peer`, without its /p2p (which must name the
  // same peer: otherwise the address is ignored).
  void add(const PeerId& peer, const Multiaddr& address);
  // What is known for `peer`, oldest first.
  const std::vector<Multiaddr>& of(const PeerId& peer) const;

 private:
  std::size_t max_peers_;
  std::size_t max_per_peer_;
  std::unordered_map<PeerId, std::vector<Multiaddr>> book_;
};

}  // namespace p2p::swarm
