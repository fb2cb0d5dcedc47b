/*
 * Translates network addresses between text, bytes, endpoints and a list of typed components. One
 * table gives each protocol its code, text name and kind of value, and both parsers, the validator
 * and the printer take their rules from it. parse, from_bytes and from_components check values
 * before handing the list to the private constructor, which writes the binary form; from_tcp and
 * the editing methods build from parts that are already well formed. Later readers such as
 * value_text and tcp_endpoint rely on those checks and copy values without testing sizes again.
 */
#include "p2p/core/multiaddr.hpp"

#include "p2p/core/varint.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace p2p {

namespace {

namespace ip = boost::asio::ip;

// How a protocol's value is written.
enum class Kind {
  none,     // no value
  ip4,      // 4 bytes
  ip6,      // 16 bytes
  port,     // u16 BE
  peer_id,  // lp(multihash), text base58btc
  name,     // lp(utf8), text as is
};

struct Entry {
  Protocol protocol;
  std::string_view name;
  Kind kind;
};

// A new Protocol enumerator needs a row here, because entry_of dereferences the lookup's result.
// The kind alone decides how a value is parsed, checked and printed.
constexpr std::array kTable = {
    Entry{Protocol::ip4, "ip4", Kind::ip4},
    Entry{Protocol::tcp, "tcp", Kind::port},
    Entry{Protocol::ip6, "ip6", Kind::ip6},
    Entry{Protocol::ip6zone, "ip6zone", Kind::name},
    Entry{Protocol::dns, "dns", Kind::name},
    Entry{Protocol::dns4, "dns4", Kind::name},
    Entry{Protocol::dns6, "dns6", Kind::name},
    Entry{Protocol::dnsaddr, "dnsaddr", Kind::name},
    Entry{Protocol::udp, "udp", Kind::port},
    Entry{Protocol::webrtc_direct, "webrtc-direct", Kind::none},
    Entry{Protocol::webrtc, "webrtc", Kind::none},
    Entry{Protocol::p2p_circuit, "p2p-circuit", Kind::none},
    Entry{Protocol::p2p, "p2p", Kind::peer_id},
    Entry{Protocol::https, "https", Kind::none},
    Entry{Protocol::tls, "tls", Kind::none},
    Entry{Protocol::sni, "sni", Kind::name},
    Entry{Protocol::noise, "noise", Kind::none},
    Entry{Protocol::quic, "quic", Kind::none},
    Entry{Protocol::quic_v1, "quic-v1", Kind::none},
    Entry{Protocol::webtransport, "webtransport", Kind::none},
    Entry{Protocol::ws, "ws", Kind::none},
    Entry{Protocol::wss, "wss", Kind::none},
    Entry{Protocol::http, "http", Kind::none},
};

// Host names are at most 253 characters; leave room for odd but harmless ones.
constexpr std::size_t kMaxNameLen = 255;
// A base58 peer id is at most ~60 characters; longer text is not one (and
// base58 decoding is quadratic, so do not try).
constexpr std::size_t kMaxPeerIdText = 128;

const Entry* find_entry(std::uint64_t code) {
  for (const auto& s : kTable)
    if (static_cast<std::uint64_t>(s.protocol) == code) return &s;
  return nullptr;
}

const Entry* find_entry(std::string_view name) {
  if (name == "ipfs") name = "p2p";
  for (const auto& s : kTable)
    if (s.name == name) return &s;
  return nullptr;
}

const Entry& entry_of(Protocol p) {
  // Components are only ever built from table entries.
  return *find_entry(static_cast<std::uint64_t>(p));
}

// A slash is refused because to_string writes names as they are: a dns value of "a/tcp/1" would
// print as /dns/a/tcp/1 and read back as two components.
bool valid_name(std::span<const std::uint8_t> v) {
  return !v.empty() && v.size() <= kMaxNameLen && std::find(v.begin(), v.end(), '/') == v.end();
}

std::optional<std::vector<std::uint8_t>> value_from_text(Kind kind, std::string_view text) {
  boost::system::error_code ec;
  switch (kind) {
    case Kind::none:
      return std::vector<std::uint8_t>{};
    case Kind::ip4: {
      auto a = ip::make_address_v4(std::string(text), ec);
      if (ec) return std::nullopt;
      auto b = a.to_bytes();
      return std::vector<std::uint8_t>(b.begin(), b.end());
    }
    case Kind::ip6: {
      if (text.find('%') != std::string_view::npos) return std::nullopt;  // zones are ip6zone's job
      auto a = ip::make_address_v6(std::string(text), ec);
      if (ec) return std::nullopt;
      auto b = a.to_bytes();
      return std::vector<std::uint8_t>(b.begin(), b.end());
    }
    case Kind::port: {
      // Digits are checked first because from_chars would stop quietly at a stray character,
      // turning "80x" into 80. Five digits are at most 99999, which fits unsigned, and the range
      // test follows.
      if (text.empty() || text.size() > 5 ||
          !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      unsigned port = 0;
      std::from_chars(text.data(), text.data() + text.size(), port);
      if (port > 65535) return std::nullopt;
      // High byte first: 4001 is 0x0FA1 and becomes 0x0F, 0xA1.
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    }
    case Kind::peer_id: {
      if (text.size() > kMaxPeerIdText) return std::nullopt;
      auto id = PeerId::from_base58(text);
      if (!id) return std::nullopt;
      return id->bytes();
    }
    case Kind::name: {
      std::vector<std::uint8_t> v(text.begin(), text.end());
      if (!valid_name(v)) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

// The sizes accepted here are what value_text and tcp_endpoint count on, so loosening a case means
// revisiting those readers.
bool valid_value(Kind kind, std::span<const std::uint8_t> v) {
  switch (kind) {
    case Kind::none:
      return v.empty();
    case Kind::ip4:
      return v.size() == 4;
    case Kind::ip6:
      return v.size() == 16;
    case Kind::port:
      return v.size() == 2;
    case Kind::peer_id:
      return PeerId::from_bytes(v).has_value();
    case Kind::name:
      return valid_name(v);
  }
  return false;
}

// For the length-prefixed kinds the 0 is only a placeholder, which from_bytes replaces with the
// length it reads.
std::size_t fixed_size(Kind kind) {
  switch (kind) {
    case Kind::none:
      return 0;
    case Kind::ip4:
      return 4;
    case Kind::ip6:
      return 16;
    case Kind::port:
      return 2;
    default:
      return 0;
  }
}

bool length_prefixed(Kind kind) { return kind == Kind::peer_id || kind == Kind::name; }

}  // namespace

std::string_view protocol_name(Protocol p) { return entry_of(p).name; }

std::string Component::value_text() const {
  switch (entry_of(protocol).kind) {
    case Kind::none:
      return {};
    case Kind::ip4: {
      ip::address_v4::bytes_type b{};
      std::copy_n(value.begin(), 4, b.begin());
      return ip::address_v4(b).to_string();
    }
    case Kind::ip6: {
      ip::address_v6::bytes_type b{};
      std::copy_n(value.begin(), 16, b.begin());
      return ip::address_v6(b).to_string();
    }
    case Kind::port:
      // port() answers only for tcp and udp, the two protocols whose row says Kind::port; another
      // such row would need adding there too.
      return std::to_string(*port());
    case Kind::peer_id:
      return PeerId::from_bytes(value)->to_base58();
    case Kind::name:
      return std::string(value.begin(), value.end());
  }
  return {};
}

std::optional<std::uint16_t> Component::port() const {
  if ((protocol != Protocol::tcp && protocol != Protocol::udp) || value.size() != 2) return std::nullopt;
  return static_cast<std::uint16_t>(value[0] << 8 | value[1]);
}

// Checks nothing itself, so callers must pass valid components. bytes_ is built once from the
// list, and no method edits one without the other. /dns/ab becomes 53, 2, 'a', 'b'; /tcp/4001 has
// no length byte and becomes 6, 0x0F, 0xA1.
Multiaddr::Multiaddr(std::vector<Component> components) : components_(std::move(components)) {
  for (const auto& c : components_) {
    varint::append(bytes_, static_cast<std::uint64_t>(c.protocol));
    if (length_prefixed(entry_of(c.protocol).kind)) varint::append(bytes_, c.value.size());
    bytes_.insert(bytes_.end(), c.value.begin(), c.value.end());
  }
}

std::optional<Multiaddr> Multiaddr::from_components(std::vector<Component> components) {
  for (const auto& c : components) {
    const Entry* s = find_entry(static_cast<std::uint64_t>(c.protocol));
    if (!s || !valid_value(s->kind, c.value)) return std::nullopt;
  }
  return Multiaddr(std::move(components));
}

std::optional<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  // Only one is removed: /tcp/80// still ends in an empty segment, which names no protocol and is
  // refused.
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);  // tolerate one trailing slash
  if (text.empty()) return Multiaddr();                              // "/" is the empty address
  std::vector<std::string_view> segments;
  for (;;) {
    auto slash = text.find('/');
    segments.push_back(text.substr(0, slash));
    // This test has to precede the removal: npos + 1 wraps to 0, and the loop would never advance.
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  std::vector<Component> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Entry* s = find_entry(segments[i]);
    if (!s) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> value;
    if (s->kind == Kind::none) {
      value.emplace();
    } else if (++i < segments.size()) {
      value = value_from_text(s->kind, segments[i]);
    }
    if (!value) return std::nullopt;
    out.push_back(Component{s->protocol, std::move(*value)});
  }
  return Multiaddr(std::move(out));
}

std::optional<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<Component> out;
  while (!bytes.empty()) {
    auto code = varint::decode(bytes);
    if (code.status != varint::Status::ok) return std::nullopt;
    bytes = bytes.subspan(code.consumed);
    const Entry* s = find_entry(code.value);
    if (!s) return std::nullopt;
    std::size_t len = fixed_size(s->kind);
    if (length_prefixed(s->kind)) {
      auto l = varint::decode(bytes);
      if (l.status != varint::Status::ok) return std::nullopt;
      bytes = bytes.subspan(l.consumed);
      // Compared at full width before the cast to size_t, so a huge claimed length cannot shrink
      // into a plausible one.
      if (l.value > bytes.size()) return std::nullopt;
      len = static_cast<std::size_t>(l.value);
    }
    if (len > bytes.size()) return std::nullopt;
    auto value = bytes.first(len);
    if (!valid_value(s->kind, value)) return std::nullopt;
    out.push_back(Component{s->protocol, {value.begin(), value.end()}});
    bytes = bytes.subspan(len);
  }
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::from_tcp(const ip::tcp::endpoint& ep) {
  ip::address a = ep.address();
  // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; name them as IPv4.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  // Value sizes are right by construction here, so valid_value is not called. Only the address
  // bytes are taken, so an IPv6 scope id is not carried over.
  std::vector<Component> c;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    c.push_back({Protocol::ip4, {b.begin(), b.end()}});
  } else {
    auto b = a.to_v6().to_bytes();
    c.push_back({Protocol::ip6, {b.begin(), b.end()}});
  }
  c.push_back({Protocol::tcp, {static_cast<std::uint8_t>(ep.port() >> 8), static_cast<std::uint8_t>(ep.port())}});
  return Multiaddr(std::move(c));
}

std::string Multiaddr::to_string() const {
  if (components_.empty()) return "/";
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += protocol_name(c.protocol);
    // Skipping the slash for value-less protocols keeps the text readable by parse, which would
    // take an extra one in mid-address as an empty name.
    if (entry_of(c.protocol).kind != Kind::none) {
      out += '/';
      out += c.value_text();
    }
  }
  return out;
}

std::optional<ip::tcp::endpoint> Multiaddr::tcp_endpoint() const {
  const auto& c = components_;
  if (c.size() < 2 || c.size() > 3) return std::nullopt;
  if (c.size() == 3 && c[2].protocol != Protocol::p2p) return std::nullopt;
  if (c[1].protocol != Protocol::tcp) return std::nullopt;
  ip::address a;
  if (c[0].protocol == Protocol::ip4) {
    ip::address_v4::bytes_type b{};
    std::copy_n(c[0].value.begin(), 4, b.begin());
    a = ip::address_v4(b);
  } else if (c[0].protocol == Protocol::ip6) {
    ip::address_v6::bytes_type b{};
    std::copy_n(c[0].value.begin(), 16, b.begin());
    a = ip::address_v6(b);
  } else {
    return std::nullopt;
  }
  return ip::tcp::endpoint(a, *c[1].port());
}

std::optional<PeerId> Multiaddr::peer_id() const {
  // Only the last component counts. In /p2p/A/p2p-circuit/p2p/B the answer is B, and in
  // /p2p/A/p2p-circuit there is none.
  if (components_.empty() || components_.back().protocol != Protocol::p2p) return std::nullopt;
  return PeerId::from_bytes(components_.back().value);
}

std::optional<Multiaddr> Multiaddr::with_p2p(const PeerId& id) const {
  // Earlier ids do not conflict: an address ending in /p2p-circuit gets the new id appended even
  // if a relay's id sits before it.
  if (auto have = peer_id()) {
    if (*have == id) return *this;
    return std::nullopt;
  }
  auto c = components_;
  c.push_back({Protocol::p2p, id.bytes()});
  return Multiaddr(std::move(c));
}

Multiaddr Multiaddr::without_p2p() const {
  if (!peer_id()) return *this;
  auto c = components_;
  // Removes a single component, so ids further forward stay.
  c.pop_back();
  return Multiaddr(std::move(c));
}

// Joining two valid lists needs no fresh check; the constructor encodes the combined list anew.
Multiaddr Multiaddr::concat(const Multiaddr& tail) const {
  auto c = components_;
  c.insert(c.end(), tail.components_.begin(), tail.components_.end());
  return Multiaddr(std::move(c));
}

}  // namespace p2p
