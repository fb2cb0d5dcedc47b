#pragma once
// Gossipsub's wire format: each RPC travels as uvarint(len) || RPC
// protobuf (rpc.proto) on a one-way stream. No I/O here: the handler reads
// frames with read_frame (transport/read_frame.hpp) and decodes them.
#include "p2p/core/proto/rpc.pb.h"
#include "p2p/core/proto_frame.hpp"
#include "p2p/gossipsub/message.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace p2p::gossipsub {

// An encoded, length-prefixed RPC, shared by every peer it goes to.
using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;

// Encodes `rpc` with its length prefix.
Frame encode_frame(const pb::RPC& rpc);
// The size of the RPC body alone (what the transmit limit applies to).
std::size_t body_size(const Frame& frame);

// Decodes an RPC body. Unknown fields are kept aside and ignored (newer
// protocol versions add some); a message lacking its topic does not spoil
// the rest of the RPC (the validator drops that message alone). nullopt
// when the bytes are not a protobuf of this shape.
std::optional<pb::RPC> decode_rpc(std::span<const std::uint8_t> body);

// A received RPC with its messages left in place: each is its encoded
// bytes (pointing into the body) and its fields found in them, so a copy
// of a known message costs no decoding and a new one is forwarded as it
// came. Subscriptions and control are decoded as decode_rpc does.
struct SplitRpc {
  struct Message {
    std::span<const std::uint8_t> bytes;
    MessageView fields;
  };
  std::vector<pb::RPC::SubOpts> subscriptions;
  std::vector<Message> messages;
  std::optional<pb::ControlMessage> control;
};
// nullopt where decode_rpc refuses the body, and for wire forms no pubsub
// peer sends (groups).
std::optional<SplitRpc> split_rpc(std::span<const std::uint8_t> body);

// The frame of an RPC that carries one encoded message.
Frame frame_message(std::span<const std::uint8_t> message);

}  // namespace p2p::gossipsub
