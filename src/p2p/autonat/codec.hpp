#pragma once
// AutoNAT v1's wire format: each DIAL request and DIAL_RESPONSE is
// uvarint(len) || Message protobuf (autonat.proto), at most
// Config::max_message_size bytes, one each way per stream. No I/O here.
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/proto/autonat.pb.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace p2p::autonat {

using Message = pb::autonat::Message;

// The message in a body; nullopt when the bytes are no message (a
// malformed request, answered E_BAD_REQUEST).
std::optional<Message> decode(std::span<const std::uint8_t> body);
// The message with its length prefix.
std::vector<std::uint8_t> encode_frame(const Message& message);

// A DIAL_RESPONSE.
Message response(Message::ResponseStatus status, std::string text, const std::optional<Multiaddr>& address = std::nullopt);

}  // namespace p2p::autonat
