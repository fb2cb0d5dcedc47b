/*
 * Decides without I/O whether to dial a client back and on which addresses. judge() checks the
 * message, the claimed identity and the observed address, then builds the candidates and asks the
 * rate limiter last. Only the limiter keeps state between calls, so its caller must pass the same
 * one each time.
 */
#include "p2p/autonat/server.hpp"

#include <algorithm>

namespace p2p::autonat {

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool in_v4(std::uint32_t ip, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip & mask) == (net & mask);
}

bool global_v4(const boost::asio::ip::address_v4& a) {
  const std::uint32_t ip = a.to_uint();
  struct Net {
    std::uint32_t net;
    int bits;
  };
  // Special-purpose ranges (RFC 6890 and successors) that no one outside reaches.
  static constexpr Net kReserved[] = {
      {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
      {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0a80000, 16}, {0xc6120000, 15},
      {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
  };
  return std::none_of(std::begin(kReserved), std::end(kReserved), [&](const Net& n) { return in_v4(ip, n.net, n.bits); });
}

bool global_v6(const boost::asio::ip::address_v6& a) {
  // Judged by the IPv4 address inside. Mapped addresses begin with zero bytes, so the prefix test
  // below would turn them all down.
  if (a.is_v4_mapped()) return global_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a));
  const auto b = a.to_bytes();
  // Global unicast is 2000::/3, less the documentation prefix 2001:db8::/32.
  if ((b[0] & 0xe0) != 0x20) return false;
  return !(b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8);
}

std::optional<Component> ip_component(const Multiaddr& a) {
  for (const auto& c : a.components())
    if (c.protocol == Protocol::ip4 || c.protocol == Protocol::ip6) return c;
  return std::nullopt;
}

std::optional<boost::asio::ip::address> ip_of(const Component& c) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(c.value_text(), ec);
  if (ec) return std::nullopt;
  return ip;
}

Verdict refuse(Message::ResponseStatus status, std::string text) { return Verdict{status, std::move(text), {}}; }

}  // namespace

bool is_global(const boost::asio::ip::address& ip) {
  return ip.is_v4() ? global_v4(ip.to_v4()) : global_v6(ip.to_v6());
}

// A sliding window: an entry stops counting exactly one second after it was added. Trimming from
// the front relies on now not going backwards between calls. With the default of 3 per client, a
// fourth request within the second is refused, and as refusals are not recorded they do not
// prolong the wait.
bool RateLimiter::admit(const PeerId& peer, Clock::time_point now) {
  while (!recent_.empty() && recent_.front().first + std::chrono::seconds(1) <= now) recent_.pop_front();
  if (recent_.size() >= total_max_) return false;
  const auto mine = static_cast<std::size_t>(
      std::count_if(recent_.begin(), recent_.end(), [&](const auto& r) { return r.second == peer; }));
  if (mine >= peer_max_) return false;
  recent_.emplace_back(now, peer);
  return true;
}

Verdict judge(const Message& request, const PeerId& client, const Multiaddr& observed, bool dialling,
              RateLimiter& limiter, const Config& config, Clock::time_point now) {
  if (!request.has_type() || request.type() != Message::DIAL || !request.has_dial() || !request.dial().has_peer())
    return refuse(Message::E_BAD_REQUEST, "bad request");
  const auto& info = request.dial().peer();
  auto claimed = PeerId::from_bytes(bytes_of(info.id()));
  // The id in the message must be that of the connected peer, so a client cannot ask for dials on
  // behalf of another.
  if (!claimed || *claimed != client) return refuse(Message::E_BAD_REQUEST, "peer id mismatch");
  if (dialling) return refuse(Message::E_DIAL_REFUSED, "dial-back already running");

  const auto observed_ip = ip_component(observed);
  const auto observed_addr = observed_ip ? ip_of(*observed_ip) : std::nullopt;
  // The observed ip goes into every candidate, so one that is unusable rules them all out at once.
  if (!observed_addr || (config.only_global_ips && !is_global(*observed_addr)))
    return refuse(Message::E_DIAL_REFUSED, "refusing to dial peer with blocked observed address");

  std::vector<Multiaddr> candidates;
  for (const auto& raw : info.addrs()) {
    auto address = Multiaddr::from_bytes(bytes_of(raw));
    // A bad address costs only itself; the request goes on with the rest.
    if (!address) continue;
    const auto& parts = address->components();
    // A relayed address would show that the relay is reachable, not the client.
    if (std::any_of(parts.begin(), parts.end(), [](const Component& c) { return c.protocol == Protocol::p2p_circuit; }))
      continue;
    // The client's own address as we see it replaces whatever it claims.
    std::vector<Component> rewritten;
    bool replaced = false;
    for (const auto& c : parts) {
      if (!replaced && (c.protocol == Protocol::ip4 || c.protocol == Protocol::ip6)) {
        rewritten.push_back(*observed_ip);
        replaced = true;
      } else {
        rewritten.push_back(c);
      }
    }
    // An address without an ip part, such as a DNS name, could lead anywhere and is dropped.
    if (!replaced) continue;
    auto candidate = Multiaddr::from_components(std::move(rewritten));
    if (!candidate) continue;
    auto with_id = candidate->with_p2p(client);
    if (!with_id) continue;  // it names another peer
    // Compared after rewriting, since two claims that differ only in their ip become the same
    // address.
    if (std::find(candidates.begin(), candidates.end(), *with_id) != candidates.end()) continue;
    candidates.push_back(std::move(*with_id));
    if (candidates.size() >= config.max_dial_addresses) break;
  }
  if (candidates.empty()) return refuse(Message::E_DIAL_REFUSED, "no dialable addresses");
  // Asked last because admit() counts what it accepts: a request refused above uses up none of the
  // client's allowance.
  if (!limiter.admit(client, now)) return refuse(Message::E_DIAL_REFUSED, "too many dial-back requests");
  return Verdict{Message::OK, {}, std::move(candidates)};
}

}  // namespace p2p::autonat
