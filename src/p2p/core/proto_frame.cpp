/*
 * Writes protobuf messages behind a varint length and cuts such frames back out of a byte buffer.
 * FrameReader keeps its unread bytes in buf_ from begin_ up to end_: prepare() hands out space
 * behind end_, commit() moves end_ over what was read, and next() moves begin_ past each frame. A
 * refused body leaves begin_ at its prefix until discard() steps over the prefix and sets skip_,
 * which next() works off before it parses again.
 */
#include "p2p/core/proto_frame.hpp"

#include "p2p/core/varint.hpp"

#include <algorithm>
#include <cstring>

namespace p2p {

std::vector<std::uint8_t> encode_length_prefixed(const google::protobuf::MessageLite& message) {
  const std::size_t body = message.ByteSizeLong();
  std::vector<std::uint8_t> out;
  out.reserve(body + varint::kMaxBytes);
  varint::append(out, body);
  const std::size_t prefix = out.size();
  out.resize(prefix + body);
  // Relies on the sizes cached by ByteSizeLong() above, so the message must not change in between.
  message.SerializeWithCachedSizesToArray(out.data() + prefix);
  return out;
}

std::span<std::uint8_t> FrameReader::prepare(std::size_t min) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // Give back what one large frame made us hold.
    constexpr std::size_t kKept = 128 * 1024;
    if (buf_.size() > kKept && min <= kKept) std::vector<std::uint8_t>().swap(buf_);
  }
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
  if (skip_ > 0) {
    const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, end_ - begin_));
    begin_ += dropped;
    skip_ -= dropped;
    if (skip_ > 0) return {Status::need_more, {}};
  }
  const auto frame =
      varint::decode_frame(std::span<const std::uint8_t>(buf_.data() + begin_, end_ - begin_), max_body_);
  switch (frame.status) {
    case varint::FrameStatus::ok:
      begin_ += frame.consumed;
      return {Status::frame, frame.payload};
    case varint::FrameStatus::need_more: return {Status::need_more, {}};
    case varint::FrameStatus::malformed: return {Status::malformed, {}};
    case varint::FrameStatus::too_large: refused_ = frame.announced; return {Status::too_large, {}};
  }
  return {Status::malformed, {}};
}

void FrameReader::discard() {
  // A refused length is above max_body_ and so at least 1, which lets 0 mean that nothing is
  // refused.
  if (refused_ == 0) return;
  begin_ += varint::encoded_size(refused_);  // the prefix is minimal, so its size follows from the value
  skip_ = refused_;
  refused_ = 0;
}

std::size_t FrameReader::missing() const {
  if (skip_ > 0) return 0;
  const auto frame =
      varint::decode_frame(std::span<const std::uint8_t>(buf_.data() + begin_, end_ - begin_), max_body_);
  if (frame.status != varint::FrameStatus::need_more || frame.announced == 0) return 0;
  // With a 300-byte body announced and 12 bytes held, this gives 2 + 300 - 12 = 290.
  return varint::encoded_size(frame.announced) + frame.announced - (end_ - begin_);
}

}  // namespace p2p
