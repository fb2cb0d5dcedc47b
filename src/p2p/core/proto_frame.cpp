#include "p2p/core/proto_frame.hpp"

#include "p2p/core/varint.hpp"

namespace p2p {

std::vector<std::uint8_t> encode_length_prefixed(const google::protobuf::MessageLite& message) {
  const std::size_t body = message.ByteSizeLong();
  std::vector<std::uint8_t> out;
  out.reserve(body + varint::kMaxBytes);
  varint::append(out, body);
  const std::size_t prefix = out.size();
  out.resize(prefix + body);
  message.SerializeWithCachedSizesToArray(out.data() + prefix);
  return out;
}

}  // namespace p2p
