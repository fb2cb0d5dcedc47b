#pragma once
// The DHT's in-memory record store: values by key, and providers by key,
// each with an expiry, within fixed limits so no peer can make it grow
// without bound: at most max_records records (each no larger than a
// message), max_provided_keys keys with at most max_providers_per_key
// providers each, every provider with at most max_provider_addresses
// addresses of at most max_address_size bytes. Plain data of the engine
// thread; time is passed in.
//
// Records also carry their upkeep times: every record is sent again to the
// peers closest to its key once per re-replication interval, and a record
// we published ourselves is published anew (with a fresh lifetime) once per
// re-publication interval. The behaviour's timer asks for what is due.
#include "p2p/core/multiaddr.hpp"
#include "p2p/kad/config.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace p2p::kad {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct StoredRecord {
  Bytes key;
  Bytes value;
  std::optional<PeerId> publisher;
  Clock::time_point expires;
  // Next re-replication to the closest peers, and, for our own records,
  // next re-publication.
  Clock::time_point replicate_at = Clock::time_point::max();
  std::optional<Clock::time_point> publish_at;
};

struct ProviderRecord {
  PeerId provider;
  std::vector<Multiaddr> addresses;
  Clock::time_point expires;
};

class MemoryStore {
 public:
  enum class Refused { none, too_many_records, value_too_large, too_many_keys, too_many_providers };

  explicit MemoryStore(const Config& config) : config_(config) {}

  Refused put(StoredRecord record);
  // The record, unless absent or expired.
  const StoredRecord* get(const Bytes& key, Clock::time_point now) const;
  StoredRecord* find(const Bytes& key);
  void remove(const Bytes& key) { records_.erase(key); }
  // Keys of the unexpired records due for re-replication or re-publication.
  std::vector<Bytes> due(Clock::time_point now) const;

  // Adds or refreshes one provider of `key` (its addresses cut to the limits).
  Refused add_provider(const Bytes& key, ProviderRecord provider);
  // The unexpired providers of `key`.
  std::vector<ProviderRecord> providers(const Bytes& key, Clock::time_point now) const;

  // Drops what has expired.
  void expire(Clock::time_point now);
  std::size_t records() const { return records_.size(); }
  std::size_t provided_keys() const { return providers_.size(); }
  // Bytes of keys, values, ids and addresses held (what a flood could grow).
  std::size_t payload_bytes() const;

 private:
  Config config_;
  std::map<Bytes, StoredRecord, BytesLess> records_;
  std::map<Bytes, std::vector<ProviderRecord>, BytesLess> providers_;
};

}  // namespace p2p::kad
