/*
 * Converts between protobuf messages and stream bytes, and builds the responses that both the
 * behaviour and the handler send.
 */
#include "p2p/autonat/codec.hpp"

#include "p2p/core/proto_frame.hpp"

namespace p2p::autonat {

// Success means only that the bytes parsed; judge() still checks that the type, the dial and the
// peer are present.
std::optional<Message> decode(std::span<const std::uint8_t> body) {
  Message m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) return std::nullopt;
  return m;
}

std::vector<std::uint8_t> encode_frame(const Message& message) { return encode_length_prefixed(message); }

Message response(Message::ResponseStatus status, std::string text, const std::optional<Multiaddr>& address) {
  Message m;
  m.set_type(Message::DIAL_RESPONSE);
  auto* r = m.mutable_dialresponse();
  r->set_status(status);
  if (!text.empty()) r->set_statustext(std::move(text));
  if (address) r->set_addr(address->bytes().data(), address->bytes().size());
  return m;
}

}  // namespace p2p::autonat
