#pragma once
// The peers mDNS has found: (peer, address) entries, each until its TTL
// runs out. Pure bookkeeping, no I/O; the behaviour feeds it answers and
// the clock.
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/mdns/config.hpp"
#include "p2p/mdns/records.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace p2p::mdns {

using Entry = std::pair<PeerId, Multiaddr>;

class DiscoveredPeers {
 public:
  DiscoveredPeers(std::size_t max_entries, std::chrono::seconds max_ttl) : max_(max_entries), max_ttl_(max_ttl) {}

  // Takes the entries of one answer seen at `now` and returns those that
  // were not known before, in the answer's order, each once. A known entry
  // gets the new lifetime; a TTL of 0 is a goodbye: the entry expires at
  // the next expire(). Beyond the table's bound newcomers are dropped.
  std::vector<Entry> observe(const std::vector<Found>& found, Clock::time_point now);
  // Removes the entries whose lifetime is over and returns them.
  std::vector<Entry> expire(Clock::time_point now);
  // When expire() next has something to do.
  std::optional<Clock::time_point> next_expiry() const;

  // The unexpired addresses of a peer.
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t max_;
  std::chrono::seconds max_ttl_;
  std::map<Entry, Clock::time_point> entries_;  // entry -> end of its lifetime
};

// An answer's address as dialled from here: its first IPv4 component is
// replaced with the datagram's source, the one address of the peer we know
// to be reachable (peers list loopback and other subnets too). Addresses
// without an IPv4 component stay as they are.
Multiaddr as_seen_from(const Multiaddr& address, const boost::asio::ip::address_v4& source);

}  // namespace p2p::mdns
