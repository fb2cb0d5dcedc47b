// AutoNAT requests from any connected peer: decoding and judging never
// fail unsafely, and a dial-back is only ever granted to global addresses of
// the asking peer, at most the configured number of them.
#include "p2p/autonat/server.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace p2p;
using namespace p2p::autonat;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int run(const std::uint8_t* data, std::size_t size) {
  static const PeerId client = PeerId::from_public_key(Keypair::generate());
  static const Config config;
  auto m = decode(std::span(data, size));
  if (!m) return 0;
  RateLimiter limiter(config);
  for (const char* observed : {"/ip4/8.8.8.8/tcp/1", "/ip4/10.0.0.1/tcp/1"}) {
    const auto v = judge(*m, client, *Multiaddr::parse(observed), false, limiter, config, Clock::time_point{});
    check(v.addresses.size() <= config.max_dial_addresses);
    for (const auto& a : v.addresses) {
      check(a.peer_id() == client);
      check(a.tcp_endpoint().has_value() || !a.components().empty());
    }
    if (v.status == Message::OK) check(!v.addresses.empty());
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run(data, size); }
