#include "p2p/mdns/peers.hpp"

#include <algorithm>

namespace p2p::mdns {

std::vector<Entry> DiscoveredPeers::observe(const std::vector<Found>& found, Clock::time_point now) {
  std::vector<Entry> fresh;
  for (const auto& f : found) {
    Entry entry{f.peer, f.address};
    const auto until = now + std::min(f.ttl, max_ttl_);
    if (auto it = entries_.find(entry); it != entries_.end()) {
      it->second = until;
      continue;
    }
    if (f.ttl.count() <= 0 || entries_.size() >= max_) continue;
    entries_.emplace(entry, until);
    fresh.push_back(std::move(entry));
  }
  return fresh;
}

std::vector<Entry> DiscoveredPeers::expire(Clock::time_point now) {
  std::vector<Entry> gone;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second <= now) {
      gone.push_back(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::optional<Clock::time_point> DiscoveredPeers::next_expiry() const {
  std::optional<Clock::time_point> first;
  for (const auto& [entry, until] : entries_)
    if (!first || until < *first) first = until;
  return first;
}

std::vector<Multiaddr> DiscoveredPeers::addresses_of(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  for (const auto& [entry, until] : entries_)
    if (entry.first == peer) out.push_back(entry.second);
  return out;
}

Multiaddr as_seen_from(const Multiaddr& address, const boost::asio::ip::address_v4& source) {
  auto components = address.components();
  for (auto& c : components) {
    if (c.protocol != Protocol::ip4) continue;
    const auto bytes = source.to_bytes();
    c.value.assign(bytes.begin(), bytes.end());
    break;
  }
  auto rewritten = Multiaddr::from_components(std::move(components));
  return rewritten ? *rewritten : address;
}

}  // namespace p2p::mdns
