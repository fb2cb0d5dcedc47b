#pragma once
// Settings of AutoNAT v1 (the common libp2p defaults).
#include "p2p/autonat/protocol.hpp"

#include <chrono>
#include <cstddef>

namespace p2p::autonat {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

struct Config {
  // Largest message either way.
  std::size_t max_message_size = 1024;
  // As client: one probe's time limit, the first probe after start, the next
  // one once confidence is at its ceiling or otherwise, the ceiling, and how
  // soon one server may be asked again.
  Duration probe_timeout = 30s;
  Duration first_probe_after = 15s;
  Duration refresh_interval = 900s;
  Duration retry_interval = 90s;
  std::size_t confidence_max = 3;
  Duration throttle_server_period = 90s;
  // Probe through connected peers; dial back and ask only with global addresses.
  bool use_connected = true;
  bool only_global_ips = true;
  // As server, in any one second: dial-backs in total and per client; and
  // addresses dialled back per request at most.
  std::size_t throttle_global_max = 30;
  std::size_t throttle_peer_max = 3;
  std::size_t max_dial_addresses = 16;
};

}  // namespace p2p::autonat
