/*
 * Stores bare TCP addresses per peer, evicting to make room before it inserts.
 */
#include "p2p/swarm/address_book.hpp"

#include <algorithm>

namespace p2p::swarm {

void AddressBook::add(const PeerId& peer, const Multiaddr& address) {
  auto named = address.peer_id();
  if (named && *named != peer) return;
  if (!address.tcp_endpoint()) return;
  // Only a new peer evicts another; a known one can still gain addresses in a full book.
  if (!book_.contains(peer) && book_.size() >= max_peers_) book_.erase(book_.begin());
  auto& list = book_[peer];
  Multiaddr bare = address.without_p2p();
  // A repeated address keeps its place and does not become newer.
  if (std::find(list.begin(), list.end(), bare) != list.end()) return;
  if (list.size() >= max_per_peer_) list.erase(list.begin());
  list.push_back(std::move(bare));
}

const std::vector<Multiaddr>& AddressBook::of(const PeerId& peer) const {
  static const std::vector<Multiaddr> none;
  auto it = book_.find(peer);
  return it == book_.end() ? none : it->second;
}

}  // namespace p2p::swarm
