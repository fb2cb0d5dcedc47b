#pragma once
// Settings of the swarm: connection set-up, idleness, and the bound of
// every queue between the engine thread and the connection tasks.
#include "p2p/upgrade/upgrade.hpp"

#include <chrono>
#include <cstddef>

namespace p2p::swarm {

using namespace std::chrono_literals;

// The whole connection set-up (TCP connect, multistream, Noise, multistream,
// Yamux) must finish within this time or the attempt fails.
inline constexpr std::chrono::seconds kConnectionSetupTimeout = upgrade::kSetupTimeout;
// Default for Config::idle_connection_timeout.
inline constexpr std::chrono::seconds kDefaultIdleConnectionTimeout = 10s;
// Negotiating the protocol of one stream (multistream-select) must finish
// within this time, or the stream is reset.
inline constexpr std::chrono::seconds kStreamNegotiationTimeout = 10s;

struct Config {
  // A connection that no protocol keeps alive (no counted stream open and
  // no handler voting to keep it) is closed this long after it became idle.
  std::chrono::steady_clock::duration idle_connection_timeout = kDefaultIdleConnectionTimeout;
  // Limit of the whole connection set-up, per address tried.
  std::chrono::steady_clock::duration connection_setup_timeout = kConnectionSetupTimeout;
  // Limit of one stream's protocol negotiation.
  std::chrono::steady_clock::duration stream_negotiation_timeout = kStreamNegotiationTimeout;
  // Swarm events the engine loop has not taken yet. While the queue is full
  // the swarm takes nothing more from its connections, which in turn stop
  // reading from their peers.
  std::size_t event_buffer = 64;
  // Messages from all connection tasks to the swarm not yet handled (one
  // queue shared by every connection; senders beyond it wait in order).
  std::size_t connection_event_buffer = 64;
  // Commands from the swarm to one connection task not yet handled.
  std::size_t command_buffer = 16;
  // Inbound connections in set-up at once; while there are this many, the
  // listeners accept nothing and further peers wait in the listen backlog.
  std::size_t max_pending_incoming = 64;
  // Established connections to one peer; a further one is closed.
  std::size_t max_connections_per_peer = 8;
  // Inbound streams of one connection whose protocol is being negotiated;
  // further ones are reset.
  std::size_t max_negotiating_inbound_streams = 128;
  // Addresses tried at once when dialling one peer.
  std::size_t dial_concurrency = 8;
  // Address book: addresses kept per peer, and peers kept.
  std::size_t max_addresses_per_peer = 16;
  std::size_t max_address_book_peers = 4096;
};

}  // namespace p2p::swarm
