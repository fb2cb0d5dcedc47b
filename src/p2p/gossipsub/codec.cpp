#include "p2p/gossipsub/codec.hpp"

#include "p2p/core/proto_frame.hpp"
#include "p2p/core/varint.hpp"


namespace p2p::gossipsub {

Frame encode_frame(const pb::RPC& rpc) {
  return std::make_shared<const std::vector<std::uint8_t>>(encode_length_prefixed(rpc));
}

std::size_t body_size(const Frame& frame) {
  const auto prefix = varint::decode(*frame);
  return frame->size() - prefix.consumed;
}

std::optional<pb::RPC> decode_rpc(std::span<const std::uint8_t> body) {
  pb::RPC rpc;
  // Partial: a message without its required topic is judged on its own.
  if (!rpc.ParsePartialFromArray(body.data(), static_cast<int>(body.size()))) return std::nullopt;
  return rpc;
}

}  // namespace p2p::gossipsub
