/*
 * Builds and reads the DNS packets that announce peers and look for them. Outgoing, query() asks
 * one question, while answers() fills a PTR-plus-TXT template with address strings and encodes it
 * whenever the next string would not fit. Incoming, found_peers() follows each service PTR to the
 * TXT records its target owns and parses their strings back into addresses. No state is kept
 * between calls.
 */
#include "p2p/mdns/records.hpp"

namespace p2p::mdns {

namespace {

constexpr std::size_t kMaxTxtString = 255;

std::string owner_name(std::string_view peer_name) { return std::string(peer_name) + "." + std::string(kServiceName); }

Packet answer_header(std::uint16_t id, std::string_view peer_name, std::uint32_t ttl) {
  Packet p;
  p.id = id;
  p.flags = kFlagResponse | kFlagAuthoritative;
  Record ptr;
  ptr.name = std::string(kServiceName);
  ptr.type = kPtr;
  ptr.klass = kClassIn;
  ptr.ttl = ttl;
  ptr.target = owner_name(peer_name);
  p.answers.push_back(std::move(ptr));
  Record txt;
  txt.name = owner_name(peer_name);
  txt.type = kTxt;
  // One peer owns the TXT name, so its record may replace cached ones. The PTR name is shared by
  // all peers, and the cache-flush bit there would push out the others' pointers.
  txt.klass = kClassIn | kCacheFlush;
  txt.ttl = ttl;
  p.additionals.push_back(std::move(txt));
  return p;
}

}  // namespace

std::vector<std::uint8_t> query(std::uint16_t id) {
  Packet p;
  p.id = id;
  p.questions.push_back(Question{std::string(kServiceName), kPtr, kClassIn});
  return *encode(p);
}

bool asks_for_service(const Packet& packet) {
  for (const auto& q : packet.questions)
    if (same_name(q.name, kServiceName)) return true;
  return false;
}

std::vector<std::vector<std::uint8_t>> answers(std::uint16_t id, std::string_view peer_name,
                                               const std::vector<Multiaddr>& addresses, std::uint32_t ttl) {
  std::vector<std::vector<std::uint8_t>> out;
  Packet p = answer_header(id, peer_name, ttl);
  auto flush = [&] {
    // With no usable address nothing is encoded, so answers() can return an empty list.
    if (p.additionals[0].strings.empty()) return;
    if (auto bytes = encode(p)) out.push_back(std::move(*bytes));
    p.additionals[0].strings.clear();
  };
  std::size_t size = encode(p)->size();
  for (const auto& a : addresses) {
    std::string s = std::string(kDnsaddrPrefix) + a.to_string();
    if (s.size() > kMaxTxtString) continue;  // cannot be announced
    // Each string costs its length plus one length byte: 100 characters add 101. After a flush the
    // count restarts from the emptied template.
    if (size + s.size() + 1 > kMaxPacket) {
      flush();
      size = encode(p)->size();
    }
    size += s.size() + 1;
    p.additionals[0].strings.push_back(std::move(s));
  }
  flush();
  return out;
}

std::vector<Found> found_peers(const Packet& packet, const PeerId& self) {
  std::vector<Found> out;
  for (const auto& ptr : packet.answers) {
    if (ptr.type != kPtr || !same_name(ptr.name, kServiceName)) continue;
    std::optional<PeerId> peer;
    std::vector<Multiaddr> addresses;
    bool consistent = true;
    auto take = [&](const Record& txt) {
      if (txt.type != kTxt || !same_name(txt.name, ptr.target)) return;
      for (const auto& s : txt.strings) {
        if (!s.starts_with(kDnsaddrPrefix)) continue;
        auto address = Multiaddr::parse(std::string_view(s).substr(kDnsaddrPrefix.size()));
        if (!address) continue;
        auto id = address->peer_id();
        if (!id) continue;
        // Two different ids under one PTR target discard all its addresses, even those already
        // collected.
        if (peer && *peer != *id) consistent = false;
        peer = id;
        addresses.push_back(std::move(*address));
      }
    };
    for (const auto& r : packet.answers) take(r);
    for (const auto& r : packet.additionals) take(r);
    if (!peer || !consistent || *peer == self) continue;
    for (auto& a : addresses) out.push_back(Found{*peer, std::move(a), std::chrono::seconds(ptr.ttl)});
  }
  return out;
}

}  // namespace p2p::mdns
