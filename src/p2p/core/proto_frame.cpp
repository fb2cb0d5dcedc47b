#include "p2p/core/proto_frame.hpp"

#include "p2p/core/varint.hpp"

#include <cstring>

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

std::span<std::uint8_t> FrameReader::prepare(std::size_t min) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buf_.size() - end_ < min) {
    // Move the unread tail to the front before growing.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - end_ < min) buf_.resize(end_ + min);
  }
  return std::span<std::uint8_t>(buf_).subspan(end_);
}

FrameReader::Next FrameReader::next() {
  const auto frame =
      varint::decode_frame(std::span<const std::uint8_t>(buf_.data() + begin_, end_ - begin_), max_body_);
  switch (frame.status) {
    case varint::FrameStatus::ok:
      begin_ += frame.consumed;
      return {Status::frame, frame.payload};
    case varint::FrameStatus::need_more: return {Status::need_more, {}};
    case varint::FrameStatus::malformed: return {Status::malformed, {}};
    case varint::FrameStatus::too_large: return {Status::too_large, {}};
  }
  return {Status::malformed, {}};
}

}  // namespace p2p
