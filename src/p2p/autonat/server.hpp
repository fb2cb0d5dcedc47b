#pragma once
// The server's side of AutoNAT v1 without I/O: whether to dial a client
// back, and on which addresses (the wire format is codec.hpp). Plain data
// of the engine thread; time is passed in.
#include "p2p/autonat/codec.hpp"
#include "p2p/autonat/config.hpp"
#include "p2p/core/multiaddr.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace p2p::autonat {

using Clock = std::chrono::steady_clock;

// Whether an address is reachable from the public internet: not private,
// loopback, link-local, shared (CGNAT), documentation, multicast or
// otherwise reserved.
bool is_global(const boost::asio::ip::address& ip);

// Dial-backs accepted in the last second, in total and per client.
class RateLimiter {
 public:
  explicit RateLimiter(const Config& config) : total_max_(config.throttle_global_max), peer_max_(config.throttle_peer_max) {}
  // Counts the request if it is within both limits.
  bool admit(const PeerId& peer, Clock::time_point now);

 private:
  std::size_t total_max_;
  std::size_t peer_max_;
  std::deque<std::pair<Clock::time_point, PeerId>> recent_;
};

struct Verdict {
  Message::ResponseStatus status = Message::OK;  // OK: dial `addresses` back
  std::string text;
  std::vector<Multiaddr> addresses;
};

// Judges a DIAL from `client`, whose connection comes from `observed`.
// `dialling` tells whether a dial-back for it is already running.
Verdict judge(const Message& request, const PeerId& client, const Multiaddr& observed, bool dialling,
              RateLimiter& limiter, const Config& config, Clock::time_point now);

}  // namespace p2p::autonat
