#pragma once
// Running totals of the router's message traffic, for status pages. Bytes
// are message data bytes (the payload, not the RPC around it).
#include <cstdint>

namespace p2p::gossipsub {

struct Counters {
  std::uint64_t published_messages = 0;  // our own, accepted by at least one peer's queue
  std::uint64_t published_bytes = 0;
  std::uint64_t received_messages = 0;   // new messages delivered to us
  std::uint64_t received_bytes = 0;
  std::uint64_t relayed_messages = 0;    // copies queued to peers (forwards and IWANT answers)
  std::uint64_t relayed_bytes = 0;
  std::uint64_t refused = 0;             // messages that failed validation or the size limit
  std::uint64_t duplicates_dropped = 0;  // copies of messages already seen
};

}  // namespace p2p::gossipsub
