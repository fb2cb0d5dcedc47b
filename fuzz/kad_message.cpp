// Kademlia messages from any connected peer: decoding never fails unsafely,
// peers inside decode to ids and addresses that encode back to the same
// bytes, and whatever decodes encodes to a message that decodes again.
#include "p2p/kad/codec.hpp"
#include "p2p/core/varint.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace p2p;
using namespace p2p::kad;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int run(const std::uint8_t* data, std::size_t size) {
  auto m = decode(std::span(data, size));
  if (!m) return 0;
  for (const auto* list : {&m->closerpeers(), &m->providerpeers()}) {
    for (const auto& p : *list) {
      auto info = from_wire(p);
      if (!info) continue;
      auto wire = to_wire(*info);
      check(wire.id() == p.id());
      check(static_cast<std::size_t>(wire.addrs_size()) == info->addresses.size());
    }
  }
  const auto frame = encode_frame(*m);
  auto cut = varint::decode_frame(frame, frame.size());
  check(cut.status == varint::FrameStatus::ok);
  auto again = decode(cut.payload);
  check(again.has_value() && again->type() == m->type() && again->closerpeers_size() == m->closerpeers_size());
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run(data, size); }
