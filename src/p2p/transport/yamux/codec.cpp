/*
 * Converts frame headers between the Header struct and their 12 wire bytes, writing multi-byte
 * fields high byte first. Decoding reads the fields and then checks them, so a header reported as
 * a frame already meets the per-type rules on flags and stream ids. No state is kept between
 * calls; the caller collects partial headers itself.
 */
#include "p2p/transport/yamux/codec.hpp"

namespace p2p::yamux {

namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The text is held as a view, so it must outlive the result; the callers here pass string
// literals.
Decoded malformed(std::string_view why) { return {DecodeStatus::malformed, {}, why}; }

}  // namespace

void encode_header(const Header& h, std::span<std::uint8_t, kHeaderSize> out) {
  out[0] = h.version;
  out[1] = static_cast<std::uint8_t>(h.type);
  put_u16(&out[2], h.flags);
  put_u32(&out[4], h.stream_id);
  put_u32(&out[8], h.length);
}

std::array<std::uint8_t, kHeaderSize> encode_header(const Header& h) {
  std::array<std::uint8_t, kHeaderSize> out{};
  encode_header(h, std::span<std::uint8_t, kHeaderSize>(out));
  return out;
}

Decoded decode_header(std::span<const std::uint8_t> in) {
  // A default Decoded has the status need_more, so a short input is not an error.
  if (in.size() < kHeaderSize) return {};
  Header h;
  h.version = in[0];
  std::uint8_t type = in[1];
  h.flags = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = get_u32(&in[4]);
  h.length = get_u32(&in[8]);
  if (h.version != kVersion) return malformed("unsupported version");
  // Checked before the cast, so the switch below meets named enumerators only.
  if (type > static_cast<std::uint8_t>(FrameType::go_away)) return malformed("unknown frame type");
  h.type = static_cast<FrameType>(type);
  if ((h.flags & ~(kSyn | kAck | kFin | kRst)) != 0) return malformed("unknown flags");
  switch (h.type) {
    case FrameType::data:
    case FrameType::window_update:
      if (h.stream_id == 0) return malformed("stream frame on the session id");
      if (h.has(kSyn) && h.has(kAck)) return malformed("SYN together with ACK");
      break;
    case FrameType::ping:
      if (h.stream_id != 0) return malformed("ping on a stream id");
      // Compares the whole flags value: SYN with FIN (0x5) passes the mask above but fails here.
      if (h.flags != kSyn && h.flags != kAck) return malformed("ping flags");
      break;
    case FrameType::go_away:
      if (h.stream_id != 0) return malformed("go-away on a stream id");
      break;
  }
  return {DecodeStatus::frame, h, {}};
}

}  // namespace p2p::yamux
