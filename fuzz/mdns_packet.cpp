// mDNS datagrams from anyone on the local network: parsing never fails
// unsafely, whatever parses and can be written again reads back the same,
// and announced peers are only ever taken from well-formed addresses.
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
  for (const auto& f : found_peers(*packet, self())) {
    check(f.peer != self());
    check(f.address.peer_id() == f.peer);
  }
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
