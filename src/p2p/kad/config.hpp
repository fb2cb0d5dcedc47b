#pragma once
// Settings of the Kademlia DHT (the common libp2p defaults).
#include "p2p/kad/protocol.hpp"

#include <chrono>
#include <cstddef>

namespace p2p::kad {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

struct Config {
  // Largest message either way.
  std::size_t max_message_size = 16384;
  // Peers per bucket (K), and peers a record is stored at.
  std::size_t bucket_size = 20;
  std::size_t replication_factor = 20;
  // Requests a query has in flight at once, and how long a query may take.
  std::size_t parallelism = 3;
  Duration query_timeout = 60s;
  // One request of a query: opening the stream, writing, reading the answer.
  Duration request_timeout = 10s;
  // Queries running at once (ours and the store's upkeep); more are refused
  // until one ends, so a burst of work never piles up without bound.
  std::size_t max_queries = 32;
  // Peers a query keeps in view: the closest ones win, the farthest are
  // forgotten (a lookup only ever needs the K closest).
  std::size_t max_query_candidates = 200;
  // Records: lifetime, re-replication and re-publication intervals.
  Duration record_ttl = 48h;
  Duration replication_interval = 1h;
  Duration publication_interval = 22h;
  // Provider records: lifetime and re-publication interval.
  Duration provider_ttl = 48h;
  Duration provider_publication_interval = 12h;
  // Bootstrap every, and at most once per when the routing table changes.
  Duration bootstrap_interval = 300s;
  Duration automatic_bootstrap_throttle = 500ms;
  // How often expired entries are dropped and due records and provider
  // announcements sent out again.
  Duration maintenance_interval = 60s;
  // Request streams per connection: the peer's being served at once (more
  // are reset), and ours open at once (more fail at once).
  std::size_t max_inbound_streams = 32;
  std::size_t max_outbound_streams = 32;
  // A peer's request stream may stay quiet this long between requests.
  Duration inbound_idle_timeout = 10s;
  // A newcomer waits this long to replace a disconnected peer of a full bucket.
  Duration pending_entry_timeout = 60s;
  // In-memory store: records, value size, provided keys, providers per key.
  std::size_t max_records = 1024;
  std::size_t max_value_size = 65 * 1024;
  std::size_t max_provided_keys = 1024;
  std::size_t max_providers_per_key = 20;
  // Addresses kept per provider, and the longest address kept: a provider
  // announcement cannot make an entry larger than this.
  std::size_t max_provider_addresses = 8;
  std::size_t max_address_size = 256;
};

}  // namespace p2p::kad
