#pragma once
// Settings of mDNS discovery (the common libp2p defaults).
#include <chrono>
#include <cstddef>

namespace p2p::mdns {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

struct Config {
  // Lifetime of the records we announce, in seconds.
  std::chrono::seconds ttl = 360s;
  // Steady query interval. Until a first answer comes, queries are sent
  // after probe_start and then twice as long each time up to that interval,
  // so a node that starts alone still finds the next one soon.
  Duration query_interval = 300s;
  Duration probe_start = 500ms;
  // IPv6 multicast discovery (not built: IPv4 only).
  bool enable_ipv6 = false;
  // Answers and announcements on one interface at most once per this
  // (RFC 6762 section 6); a query inside the window is answered at its end.
  Duration min_answer_interval = 1s;
  // Delay of the unsolicited announcement after our addresses changed, so a
  // burst of new listen addresses goes out as one.
  Duration announce_delay = 100ms;
  // Discovered (peer, address) entries kept at most; newcomers beyond it
  // are ignored until others expire.
  std::size_t max_discovered = 1024;
  // Records' TTLs from peers are capped at this (a peer cannot pin itself
  // in our table for days).
  std::chrono::seconds max_ttl = 3600s;
};

// Why a config cannot be used, if it cannot.
inline const char* config_problem(const Config& c) {
  if (c.enable_ipv6) return "IPv6 discovery is not supported";
  if (c.ttl.count() <= 0 || c.ttl.count() > 0x7fffffff) return "record TTL out of range";
  if (c.query_interval <= Duration::zero() || c.probe_start <= Duration::zero()) return "query interval must be positive";
  if (c.max_discovered == 0) return "the discovered-peer table needs room";
  return nullptr;
}

}  // namespace p2p::mdns
