#pragma once
// Gossipsub's wire format: each RPC travels as uvarint(len) || RPC
// protobuf (rpc.proto) on a one-way stream. No I/O here: the handler reads
// frames with read_frame (transport/read_frame.hpp) and decodes them.
#include "p2p/core/proto/rpc.pb.h"
#include "p2p/core/proto_frame.hpp"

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

}  // namespace p2p::gossipsub
