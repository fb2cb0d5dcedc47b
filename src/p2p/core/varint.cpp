/*
 * Encodes and strictly decodes unsigned varints and the length-prefixed frames built on them.
 * decode_frame() runs decode() on the prefix and checks the limit before it looks at how much of
 * the body has arrived. No state is kept between calls, so after need_more the caller passes the
 * same bytes again with more behind them.
 */
#include "p2p/core/varint.hpp"

#include <cstdlib>

namespace p2p::varint {

Decoded decode(std::span<const std::uint8_t> in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size() && i < kMaxBytes; ++i) {
    const std::uint8_t b = in[i];
    // The bytes 0xAC 0x02 give 44, then 2 << 7 = 256, so 300 with two bytes consumed.
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero group after other groups means padding: refuse it.
      if (b == 0 && i > 0) return {Status::malformed, 0, 0};
      return {Status::ok, value, i + 1};
    }
  }
  if (in.size() >= kMaxBytes) return {Status::malformed, 0, 0};
  return {Status::need_more, 0, 0};
}

std::size_t encoded_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::size_t encode(std::uint64_t v, std::span<std::uint8_t, kMaxBytes> out) {
  if (v > kMaxValue) std::abort();
  std::size_t i = 0;
  while (v >= 0x80) {
    out[i++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[i++] = static_cast<std::uint8_t>(v);
  return i;
}

void append(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t buf[kMaxBytes];
  const std::size_t n = encode(v, buf);
  out.insert(out.end(), buf, buf + n);
}

Frame decode_frame(std::span<const std::uint8_t> in, std::size_t max_len) {
  const Decoded len = decode(in);
  if (len.status == Status::need_more) return {};
  if (len.status == Status::malformed) return {FrameStatus::malformed};
  Frame f;
  f.announced = len.value;
  if (len.value > max_len) {
    f.status = FrameStatus::too_large;
    return f;
  }
  const std::size_t body = static_cast<std::size_t>(len.value);
  // Subtracting avoids the overflow that adding prefix and body could cause with a huge max_len.
  // announced is already set, so the caller can work out how much is lacking.
  if (in.size() - len.consumed < body) return f;  // need_more
  f.status = FrameStatus::ok;
  f.payload = in.subspan(len.consumed, body);
  f.consumed = len.consumed + body;
  return f;
}

void append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload) {
  append(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace p2p::varint
