#pragma once
// The DHT's in-memory record store: values by key, and providers by key,
// each with an expiry, within fixed limits so no peer can make it grow
// without bound. Plain data of the engine thread; time is passed in.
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
  void remove(const Bytes& key) { records_.erase(key); }

  // Adds or refreshes one provider of `key`.
  Refused add_provider(const Bytes& key, ProviderRecord provider);
  // The unexpired providers of `key`.
  std::vector<ProviderRecord> providers(const Bytes& key, Clock::time_point now) const;

  // Drops what has expired.
  void expire(Clock::time_point now);
  std::size_t records() const { return records_.size(); }
  std::size_t provided_keys() const { return providers_.size(); }

 private:
  Config config_;
  std::map<Bytes, StoredRecord> records_;
  std::map<Bytes, std::vector<ProviderRecord>> providers_;
};

}  // namespace p2p::kad
