#pragma once
// Settings of the Kademlia DHT (the common libp2p defaults).
#include <chrono>
#include <cstddef>
#include <string_view>

namespace p2p::kad {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::string_view kProtocol = "/ipfs/kad/1.0.0";

struct Config {
  // Largest message either way.
  std::size_t max_message_size = 16384;
  // Peers per bucket (K), and peers a record is stored at.
  std::size_t bucket_size = 20;
  std::size_t replication_factor = 20;
  // Requests a query has in flight at once, and how long a query may take.
  std::size_t parallelism = 3;
  Duration query_timeout = 60s;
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
  // A newcomer waits this long to replace a disconnected peer of a full bucket.
  Duration pending_entry_timeout = 60s;
  // In-memory store: records, value size, provided keys, providers per key.
  std::size_t max_records = 1024;
  std::size_t max_value_size = 65 * 1024;
  std::size_t max_provided_keys = 1024;
  std::size_t max_providers_per_key = 20;
};

}  // namespace p2p::kad
