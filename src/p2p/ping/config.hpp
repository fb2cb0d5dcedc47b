#pragma once
// Settings of the ping protocol (the common libp2p defaults).
#include <chrono>
#include <cstddef>

namespace p2p::ping {

using namespace std::chrono_literals;

struct Config {
  // Between two outbound pings on a connection; the first goes out as soon
  // as the connection is up.
  std::chrono::steady_clock::duration interval = 15s;
  // For the echo of one outbound ping (the stream is dropped and a new one
  // opened for the next ping when it passes).
  std::chrono::steady_clock::duration timeout = 20s;
  // How long an inbound ping stream may stay silent before we close it.
  // Well above the intervals peers ping at (rust 15 s, js 10 s), so only a
  // stream that was abandoned ever reaches it.
  std::chrono::steady_clock::duration inbound_idle_timeout = 60s;
  // Inbound ping streams served at once per connection; a newer one
  // replaces the oldest (peers that open a stream per ping may briefly
  // overlap two).
  std::size_t max_inbound_streams = 2;
};

}  // namespace p2p::ping
