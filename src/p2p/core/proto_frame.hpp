#pragma once
// A protobuf message as gossipsub, Kademlia and AutoNAT send it:
// uvarint(length) || message, serialised straight into one buffer.
#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <vector>

namespace p2p {

std::vector<std::uint8_t> encode_length_prefixed(const google::protobuf::MessageLite& message);

}  // namespace p2p
