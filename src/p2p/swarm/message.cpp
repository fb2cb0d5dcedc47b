#include "p2p/swarm/message.hpp"

#include <atomic>

namespace p2p::swarm {

namespace {
// Connection strands and the engine thread may both count.
std::atomic<std::uint64_t> mismatched{0};
}  // namespace

std::uint64_t mismatched_messages() { return mismatched.load(std::memory_order_relaxed); }

namespace detail {
void count_mismatch() { mismatched.fetch_add(1, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace p2p::swarm
