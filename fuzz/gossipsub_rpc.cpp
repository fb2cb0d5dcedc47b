// Gossipsub RPC streams from untrusted peers: the bytes are cut into frames
// as a peer's stream would deliver them (in pieces of varying size), each
// frame is decoded, and every published message goes through the
// validator. Whatever decodes must encode to an RPC that decodes again to
// the same thing; a message the validator accepts must keep validating
// after the round trip and must have a well-formed id; the messages found
// in place (split_rpc) must get the same verdicts and ids.
#include "p2p/gossipsub/codec.hpp"
#include "p2p/gossipsub/message.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace p2p;
using namespace p2p::gossipsub;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const PeerId& local() {
  static const PeerId id = PeerId::from_public_key(Keypair::generate());
  return id;
}

void one_rpc(std::span<const std::uint8_t> body) {
  auto rpc = decode_rpc(body);
  if (!rpc) return;
  const Frame again = encode_frame(*rpc);
  auto reread = decode_rpc(std::span(*again).subspan(again->size() - body_size(again)));
  check(reread.has_value() && reread->publish_size() == rpc->publish_size() &&
        reread->subscriptions_size() == rpc->subscriptions_size());
  // The handler's reading, which leaves messages in place, agrees with
  // protobuf's on every message it finds (each may refuse wire forms the
  // other takes, such as groups).
  auto split = split_rpc(body);
  if (split) check(split->messages.size() == static_cast<std::size_t>(rpc->publish_size()));
  std::vector<std::uint8_t> scratch;
  for (int i = 0; i < rpc->publish_size(); ++i) {
    const auto verdict = validate(rpc->publish(i), local());
    if (split) {
      const auto& fields = split->messages[static_cast<std::size_t>(i)].fields;
      check(validate(fields, local(), scratch) == verdict);
      check(message_id(fields) == message_id(rpc->publish(i)));
    }
    if (verdict) continue;
    check(!validate(reread->publish(i), local()));
    check(!message_id(rpc->publish(i)).empty());
  }
}

int run(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FrameReader reader(1024 + in.ConsumeIntegralInRange<std::size_t>(0, 65536));
  while (in.remaining_bytes() > 0) {
    const auto piece = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 4096));
    auto room = reader.prepare(piece.size());
    check(room.size() >= piece.size());
    std::copy(piece.begin(), piece.end(), room.begin());
    reader.commit(piece.size());
    for (;;) {
      const auto next = reader.next();
      if (next.status == FrameReader::Status::frame) {
        one_rpc(next.payload);
        continue;
      }
      if (next.status != FrameReader::Status::need_more) return 0;  // the stream would be dropped
      break;
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run(data, size); }
