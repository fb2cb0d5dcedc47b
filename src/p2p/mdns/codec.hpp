#pragma once
// DNS messages as multicast DNS uses them (RFC 1035 section 4, RFC 6762),
// limited to what libp2p's mDNS discovery exchanges: PTR, TXT, SRV and A
// records. No I/O: parse() takes one datagram and answers a packet or
// nothing (malformed input is dropped whole); encode() writes names
// uncompressed.
//
// Layout: a 12-byte header (id, flags, four section counts, all 16-bit
// big endian), then questions (name, type, class) and records (name,
// type, class, 32-bit TTL, 16-bit rdata length, rdata). A name is a
// sequence of length-prefixed labels ending with a zero byte, or with a
// two-byte pointer (top bits 11) to an earlier name in the packet.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::mdns {

enum Type : std::uint16_t { kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33 };
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kCacheFlush = 0x8000;  // top bit of a record's class
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
// Larger datagrams are not read (nor sent).
inline constexpr std::size_t kMaxPacket = 4096;

struct Question {
  std::string name;  // dotted, without the root dot
  std::uint16_t type = kPtr;
  std::uint16_t klass = kClassIn;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  std::uint32_t ttl = 0;
  // The rdata, decoded for the types above.
  std::string target;                 // PTR; SRV's target host
  std::vector<std::string> strings;   // TXT character-strings
  std::array<std::uint8_t, 4> ipv4{}; // A
  std::uint16_t port = 0;             // SRV
  std::vector<std::uint8_t> raw;      // other types, kept as they came
};

struct Packet {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
};

std::optional<Packet> parse(std::span<const std::uint8_t> datagram);
// Fails (nullopt) when a name or string does not fit its length limits.
std::optional<std::vector<std::uint8_t>> encode(const Packet& packet);

// Names compare without regard to ASCII case or a trailing root dot.
bool same_name(std::string_view a, std::string_view b);

}  // namespace p2p::mdns
