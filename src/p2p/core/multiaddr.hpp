#pragma once
// Multiaddr: a self-describing network address, as a chain of components.
//
//   binary:  uvarint(code) || value, repeated   (value: fixed size, none, or lp(bytes))
//   text:    /name/value, repeated              e.g. /ip4/192.168.1.5/tcp/4001/p2p/12D3KooW...
//
// Fully supported: ip4, ip6, tcp, udp, p2p (read "/ipfs/" as a synonym,
// always write "/p2p/"). dns, dns4, dns6, dnsaddr, ip6zone and sni are kept
// as opaque names, and the value-less transport markers (quic-v1, ws, tls,
// p2p-circuit, ...) are known, so that a peer's list of addresses does not
// fail on them; this node dials none of those. Any other protocol code makes
// the address unparsable: callers skip that address and keep the others.
//
// A Multiaddr is an immutable value: the parsed components and the canonical
// binary form, which equality and hashing use.
#include "p2p/core/peer_id.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

// Multicodec codes of the protocols we know.
enum class Protocol : std::uint32_t {
  ip4 = 4,
  tcp = 6,
  ip6 = 41,
  ip6zone = 42,
  dns = 53,
  dns4 = 54,
  dns6 = 55,
  dnsaddr = 56,
  udp = 273,
  webrtc_direct = 280,
  webrtc = 281,
  p2p_circuit = 290,
  p2p = 421,
  https = 443,
  tls = 448,
  sni = 449,
  noise = 454,
  quic = 460,
  quic_v1 = 461,
  webtransport = 465,
  ws = 477,
  wss = 478,
  http = 480,
};

// The text name of a protocol ("ip4", "quic-v1", ...).
std::string_view protocol_name(Protocol p);

struct Component {
  Protocol protocol;
  std::vector<std::uint8_t> value;  // binary value, without any length prefix

  // The value in text form ("192.168.1.5", "4001", "12D3KooW..."); empty
  // for value-less protocols.
  std::string value_text() const;
  // The port of a tcp or udp component.
  std::optional<std::uint16_t> port() const;

  friend bool operator==(const Component&, const Component&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;  // the empty address ("/")

  // nullopt for unknown protocols, bad values, or malformed text/bytes.
  static std::optional<Multiaddr> parse(std::string_view text);
  static std::optional<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes);
  static std::optional<Multiaddr> from_components(std::vector<Component> components);
  // /ip4/<a>/tcp/<port> or /ip6/<a>/tcp/<port>.
  static Multiaddr from_tcp(const boost::asio::ip::tcp::endpoint& ep);

  std::string to_string() const;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::vector<Component>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  // ip4|ip6 then tcp, optionally followed by /p2p: the endpoint to dial.
  // nullopt for anything else (dns names are not resolved by this node).
  std::optional<boost::asio::ip::tcp::endpoint> tcp_endpoint() const;
  // The peer id of a trailing /p2p component.
  std::optional<PeerId> peer_id() const;
  // This address ending in /p2p/<id>: unchanged if it already ends with
  // that id, nullopt if it ends with a different one.
  std::optional<Multiaddr> with_p2p(const PeerId& id) const;
  // This address without a trailing /p2p component.
  Multiaddr without_p2p() const;
  // This address followed by `tail`'s components.
  Multiaddr concat(const Multiaddr& tail) const;

  friend bool operator==(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ == b.bytes_; }
  friend std::strong_ordering operator<=>(const Multiaddr& a, const Multiaddr& b) {
    return compare_bytes(a.bytes_, b.bytes_);
  }

 private:
  explicit Multiaddr(std::vector<Component> components);
  std::vector<Component> components_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::Multiaddr> {
  std::size_t operator()(const p2p::Multiaddr& a) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size()));
  }
};
