#pragma once
// The Yamux frame header (as HashiCorp's Yamux protocol document defines
// it; "/yamux/1.0.0" in libp2p). No I/O here: the session feeds the
// decoder bytes and writes what the encoder produces.
//
// Header, 12 bytes, big-endian:
//   0  u8   version (0)
//   1  u8   type: 0 Data, 1 Window Update, 2 Ping, 3 Go Away
//   2  u16  flags: 0x1 SYN, 0x2 ACK, 0x4 FIN, 0x8 RST
//   4  u32  stream id (0 for Ping and Go Away)
//   8  u32  length: Data body length that follows / window delta /
//           ping opaque value / go-away code
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace p2p::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;

enum class GoAwayCode : std::uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

struct Header {
  std::uint8_t version = kVersion;
  FrameType type = FrameType::data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  bool has(std::uint16_t flag) const { return (flags & flag) != 0; }
  friend bool operator==(const Header&, const Header&) = default;
};

void encode_header(const Header& h, std::span<std::uint8_t, kHeaderSize> out);
std::array<std::uint8_t, kHeaderSize> encode_header(const Header& h);

enum class DecodeStatus { frame, need_more, malformed };

struct Decoded {
  DecodeStatus status = DecodeStatus::need_more;
  Header header;                 // valid when status == frame
  std::string_view problem;      // why, when status == malformed
};

// Decodes the header at the front of `in` (exactly kHeaderSize bytes are
// its; a Data body follows). Malformed: a version other than 0, an unknown
// type, flag bits beyond the four, SYN with ACK, Data or Window Update on
// stream 0, Ping or Go Away on another stream, a Ping whose flags are not
// exactly SYN (request) or ACK (answer). Any of these ends the session.
Decoded decode_header(std::span<const std::uint8_t> in);

}  // namespace p2p::yamux
