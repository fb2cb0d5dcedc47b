#pragma once
// The IPv4 interfaces mDNS runs on, and which of our addresses we announce
// on each.
#include "p2p/core/multiaddr.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <vector>

namespace p2p::mdns {

struct Interface {
  std::string name;
  boost::asio::ip::address_v4 address;
  boost::asio::ip::address_v4 netmask;

  friend bool operator==(const Interface&, const Interface&) = default;
};

// Every address of an interface that is up and multicast-capable, loopback
// excluded (no peer is behind it). Fails only when the system cannot list
// its interfaces.
boost::system::result<std::vector<Interface>> multicast_interfaces();

// What we announce on `iface`: those of our listen addresses that lie in
// its subnet; when none does (we listen on another address only), every
// listen address but loopback ones. Loopback addresses are never announced:
// a peer on another machine would dial itself.
std::vector<Multiaddr> addresses_for(const Interface& iface, const std::vector<Multiaddr>& listen);

}  // namespace p2p::mdns
