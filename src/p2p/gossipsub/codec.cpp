#include "p2p/gossipsub/codec.hpp"

#include "p2p/core/proto_frame.hpp"
#include "p2p/core/varint.hpp"

#include <algorithm>
#include <array>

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

namespace {

enum WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kGroupStart = 3, kGroupEnd = 4, kFixed32 = 5 };

// Protobuf varints may carry up to 10 bytes and need not be minimal (the
// multiformats rules of core/varint do not apply inside a message).
bool read_varint(std::span<const std::uint8_t> in, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 70 && at < in.size(); shift += 7) {
    const std::uint8_t b = in[at++];
    if (shift < 64) value |= std::uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

struct Field {
  std::uint64_t number = 0;
  std::uint8_t type = 0;
  std::span<const std::uint8_t> bytes;  // the body of a length-delimited field
};

// The next field at `at`, skipping over its value. False on bytes that are
// no protobuf (groups included: no pubsub message has any).
bool next_field(std::span<const std::uint8_t> in, std::size_t& at, Field& f) {
  std::uint64_t key = 0;
  if (!read_varint(in, at, key)) return false;
  f.number = key >> 3;
  f.type = static_cast<std::uint8_t>(key & 7);
  if (f.number == 0) return false;
  std::uint64_t v = 0;
  switch (f.type) {
    case kVarint: return read_varint(in, at, v);
    case kFixed64:
      if (in.size() - at < 8) return false;
      at += 8;
      return true;
    case kFixed32:
      if (in.size() - at < 4) return false;
      at += 4;
      return true;
    case kBytes:
      if (!read_varint(in, at, v) || v > in.size() - at) return false;
      f.bytes = in.subspan(at, v);
      at += v;
      return true;
    default: return false;
  }
}

std::optional<MessageView> split_message(std::span<const std::uint8_t> in) {
  MessageView m;
  std::size_t at = 0;
  Field f;
  while (at < in.size()) {
    if (!next_field(in, at, f)) return std::nullopt;
    if (f.type != kBytes) continue;  // a field of another type is unknown to us
    switch (f.number) {
      case 1: m.from = f.bytes; break;  // the last one wins, as in protobuf
      case 2: m.data = f.bytes; break;
      case 3: m.seqno = f.bytes; break;
      case 4: m.topic = f.bytes; break;
      case 5: m.signature = f.bytes; break;
      case 6: m.key = f.bytes; break;
      default: break;
    }
  }
  return m;
}

}  // namespace

std::optional<SplitRpc> split_rpc(std::span<const std::uint8_t> body) {
  SplitRpc rpc;
  std::size_t at = 0;
  Field f;
  while (at < body.size()) {
    if (!next_field(body, at, f)) return std::nullopt;
    if (f.type != kBytes || f.number > 3) continue;
    const int size = static_cast<int>(f.bytes.size());
    if (f.number == 1) {
      if (!rpc.subscriptions.emplace_back().ParsePartialFromArray(f.bytes.data(), size)) return std::nullopt;
    } else if (f.number == 2) {
      auto fields = split_message(f.bytes);
      if (!fields) return std::nullopt;
      rpc.messages.push_back({f.bytes, *fields});
    } else {
      // A repeated singular message field merges, as protobuf does.
      pb::ControlMessage part;
      if (!part.ParsePartialFromArray(f.bytes.data(), size)) return std::nullopt;
      if (rpc.control) rpc.control->MergeFrom(part);
      else rpc.control = std::move(part);
    }
  }
  return rpc;
}

Frame frame_message(std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, varint::kMaxBytes> inner{}, outer{};
  const std::size_t inner_len = varint::encode(message.size(), inner);
  const std::size_t body = 1 + inner_len + message.size();
  const std::size_t outer_len = varint::encode(body, outer);
  auto out = std::make_shared<std::vector<std::uint8_t>>();
  out->reserve(outer_len + body);
  out->insert(out->end(), outer.begin(), outer.begin() + outer_len);
  out->push_back(0x12);  // field 2 (publish), length-delimited
  out->insert(out->end(), inner.begin(), inner.begin() + inner_len);
  out->insert(out->end(), message.begin(), message.end());
  return out;
}

}  // namespace p2p::gossipsub
