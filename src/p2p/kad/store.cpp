/*
 * Holds records and provider lists in two maps with separate limits. Expiry works in two steps:
 * get, due and providers skip what is past its time, while expire frees the memory and the places
 * under the limits, so it has to be called regularly.
 */
#include "p2p/kad/store.hpp"

#include <algorithm>

namespace p2p::kad {

// A known key is replaced even when the store is full, expiry and upkeep times included.
MemoryStore::Refused MemoryStore::put(StoredRecord record) {
  if (record.value.size() > config_.max_value_size) return Refused::value_too_large;
  auto it = records_.find(record.key);
  if (it != records_.end()) {
    it->second = std::move(record);
    return Refused::none;
  }
  if (records_.size() >= config_.max_records) return Refused::too_many_records;
  Bytes key = record.key;
  records_.emplace(std::move(key), std::move(record));
  return Refused::none;
}

const StoredRecord* MemoryStore::get(const Bytes& key, Clock::time_point now) const {
  auto it = records_.find(key);
  if (it == records_.end() || it->second.expires <= now) return nullptr;
  return &it->second;
}

// Unlike get, this also returns a record that has expired but is still held.
StoredRecord* MemoryStore::find(const Bytes& key) {
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : &it->second;
}

std::vector<Bytes> MemoryStore::due(Clock::time_point now) const {
  std::vector<Bytes> out;
  for (const auto& [key, r] : records_) {
    if (r.expires <= now) continue;
    if (r.replicate_at <= now || (r.publish_at && *r.publish_at <= now)) out.push_back(key);
  }
  return out;
}

MemoryStore::Refused MemoryStore::add_provider(const Bytes& key, ProviderRecord provider) {
  // Oversized addresses go before the count is cut, so they take no place from usable ones: with a
  // limit of 2, long, short, short keeps both short ones.
  std::erase_if(provider.addresses, [&](const Multiaddr& a) { return a.bytes().size() > config_.max_address_size; });
  if (provider.addresses.size() > config_.max_provider_addresses) provider.addresses.resize(config_.max_provider_addresses);
  auto it = providers_.find(key);
  if (it == providers_.end()) {
    if (providers_.size() >= config_.max_provided_keys) return Refused::too_many_keys;
    it = providers_.emplace(key, std::vector<ProviderRecord>{}).first;
  }
  auto& list = it->second;
  // A known provider is replaced whole, so it can renew its expiry even when the list is full.
  for (auto& p : list) {
    if (p.provider == provider.provider) {
      p = std::move(provider);
      return Refused::none;
    }
  }
  if (list.size() >= config_.max_providers_per_key) return Refused::too_many_providers;
  list.push_back(std::move(provider));
  return Refused::none;
}

std::vector<ProviderRecord> MemoryStore::providers(const Bytes& key, Clock::time_point now) const {
  std::vector<ProviderRecord> out;
  if (auto it = providers_.find(key); it != providers_.end())
    for (const auto& p : it->second)
      if (p.expires > now) out.push_back(p);
  return out;
}

void MemoryStore::expire(Clock::time_point now) {
  std::erase_if(records_, [&](const auto& r) { return r.second.expires <= now; });
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second, [&](const ProviderRecord& p) { return p.expires <= now; });
    // A key left without providers is erased, or it would go on counting towards
    // max_provided_keys.
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

// Counts payload only, not the maps' own overhead. A record's key counts twice, since the map and
// the record each hold a copy.
std::size_t MemoryStore::payload_bytes() const {
  std::size_t n = 0;
  for (const auto& [key, r] : records_) n += key.size() + r.key.size() + r.value.size() + (r.publisher ? r.publisher->bytes().size() : 0);
  for (const auto& [key, list] : providers_) {
    n += key.size();
    for (const auto& p : list) {
      n += p.provider.bytes().size();
      for (const auto& a : p.addresses) n += a.bytes().size();
    }
  }
  return n;
}

}  // namespace p2p::kad
