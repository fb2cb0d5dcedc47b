#pragma once
// Kademlia's wire format: each request and response is uvarint(len) ||
// Message protobuf (kad.proto), at most Config::max_message_size bytes. No
// I/O here.
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/proto/kad.pb.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace p2p::kad {

using Message = pb::kad::Message;

// A message body, or nullopt when the bytes are no Message.
std::optional<Message> decode(std::span<const std::uint8_t> body);
// The message with its length prefix.
std::vector<std::uint8_t> encode_frame(const Message& message);

// A peer as messages carry it: id bytes, binary addresses, connectivity.
struct PeerInfo {
  PeerId peer;
  std::vector<Multiaddr> addresses;  // the undecodable ones are left out
  bool connected = false;
};
Message::Peer to_wire(const PeerInfo& info);
// nullopt when the id is no peer id.
std::optional<PeerInfo> from_wire(const Message::Peer& peer);

}  // namespace p2p::kad
