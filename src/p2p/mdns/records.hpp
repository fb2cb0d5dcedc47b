#pragma once
// libp2p's mDNS discovery on top of DNS packets (libp2p mDNS document):
// a query asks for PTR records of "_p2p._udp.local"; an answer points that
// name at a peer name and carries the peer's addresses as TXT strings
// "dnsaddr=<multiaddr>/p2p/<peer id>". Pure functions, no I/O.
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/mdns/codec.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::mdns {

inline constexpr std::string_view kServiceName = "_p2p._udp.local";
inline constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";

// One address of a peer found in an answer, with /p2p/<id> at its end.
struct Found {
  PeerId peer;
  Multiaddr address;
  std::chrono::seconds ttl;
};

// The query datagram.
std::vector<std::uint8_t> query(std::uint16_t id);

// Whether the packet asks for our service (whatever its flags: peers send
// queries with odd ones).
bool asks_for_service(const Packet& packet);

// Our answer: a PTR from the service to `<peer_name>._p2p._udp.local`, and
// one TXT record per datagram with the addresses (each `address` must end
// with /p2p/<our id>), split so every datagram stays under kMaxPacket.
// `peer_name` is one DNS label of random letters and digits.
std::vector<std::vector<std::uint8_t>> answers(std::uint16_t id, std::string_view peer_name,
                                               const std::vector<Multiaddr>& addresses, std::uint32_t ttl);

// The peers an answer announces, other than `self`: TXT strings owned by a
// name that a service PTR in the answers points at (or, as js sends them,
// TXT records in the answer section), each a dnsaddr ending with the id of
// the same peer. The TTL is the PTR record's.
std::vector<Found> found_peers(const Packet& packet, const PeerId& self);

}  // namespace p2p::mdns
