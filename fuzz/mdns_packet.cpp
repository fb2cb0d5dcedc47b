// mDNS datagrams from anyone on the local network: parsing never fails
// unsafely, whatever parses and can be written again reads back the same,
// announced peers are only ever taken from well-formed addresses, and the
// discovered-peer table the behaviour feeds them to keeps its bound.
#include "p2p/mdns/peers.hpp"
#include "p2p/mdns/records.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace p2p;
using namespace p2p::mdns;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const PeerId& self() {
  static const PeerId id = PeerId::from_public_key(Keypair::generate());
  return id;
}

int run(const std::uint8_t* data, std::size_t size) {
  auto packet = parse(std::span(data, size));
  if (!packet) return 0;
  auto found = found_peers(*packet, self());
  for (auto& f : found) {
    check(f.peer != self());
    check(f.address.peer_id() == f.peer);
    // As the behaviour takes it: dialled at the datagram's source.
    f.address = as_seen_from(f.address, boost::asio::ip::address_v4(0x0a000002u));
    check(f.address.peer_id() == f.peer);
  }
  DiscoveredPeers table(4, std::chrono::seconds(3600));
  const auto now = Clock::now();
  const auto fresh = table.observe(found, now);
  check(fresh.size() <= 4 && table.size() == fresh.size());
  check(table.expire(now + std::chrono::hours(2)).size() == fresh.size() && table.size() == 0);
  (void)asks_for_service(*packet);
  if (auto again = encode(*packet)) {
    if (again->size() > kMaxPacket) return 0;
    auto reread = parse(*again);
    check(reread.has_value());
    check(reread->questions.size() == packet->questions.size() && reread->answers.size() == packet->answers.size() &&
          reread->additionals.size() == packet->additionals.size());
    check(found_peers(*reread, self()).size() == found_peers(*packet, self()).size());
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run(data, size); }
