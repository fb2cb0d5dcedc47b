/*
 * Turns Kademlia messages and peers into wire form and back. The directions differ in framing:
 * encode_frame adds the length prefix, while decode takes a body whose prefix is already gone.
 */
#include "p2p/kad/codec.hpp"

#include "p2p/core/proto_frame.hpp"

namespace p2p::kad {

namespace {

// The span borrows from s, so it must not outlive the string.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<Message> decode(std::span<const std::uint8_t> body) {
  Message m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) return std::nullopt;
  return m;
}

std::vector<std::uint8_t> encode_frame(const Message& message) { return encode_length_prefixed(message); }

Message::Peer to_wire(const PeerInfo& info) {
  Message::Peer p;
  p.set_id(info.peer.bytes().data(), info.peer.bytes().size());
  for (const auto& a : info.addresses) p.add_addrs(a.bytes().data(), a.bytes().size());
  if (info.connected) p.set_connection(Message::CONNECTED);
  return p;
}

std::optional<PeerInfo> from_wire(const Message::Peer& peer) {
  auto id = PeerId::from_bytes(bytes_of(peer.id()));
  if (!id) return std::nullopt;
  PeerInfo info{*id, {}, peer.connection() == Message::CONNECTED};
  // A peer whose addresses all fail to parse still comes back, with an empty list.
  for (const auto& a : peer.addrs())
    if (auto address = Multiaddr::from_bytes(bytes_of(a))) info.addresses.push_back(std::move(*address));
  return info;
}

}  // namespace p2p::kad
