#pragma once
// The Kademlia routing table: 256 buckets by distance from our own key, at
// most K peers each. Within a bucket disconnected peers come first, then
// connected ones, each group oldest first (by the last change of status),
// so the entry a newcomer may replace is always the first one. A full
// bucket takes a connected newcomer only as its single pending entry,
// which replaces the first entry after a time if that one is still
// disconnected then. Plain data of the engine thread; time is passed in.
#include "p2p/core/multiaddr.hpp"
#include "p2p/kad/key.hpp"

#include <chrono>
#include <optional>
#include <vector>

namespace p2p::kad {

using Clock = std::chrono::steady_clock;

struct Entry {
  PeerId peer;
  Key key;
  std::vector<Multiaddr> addresses;
  bool connected = false;
};

class RoutingTable {
 public:
  enum class Update {
    inserted,  // a new entry
    updated,   // the peer was there already
    pending,   // waiting to replace a disconnected peer of a full bucket
    refused,   // full bucket, no room to wait for
    self,      // our own id
  };

  RoutingTable(PeerId local, std::size_t bucket_size, Clock::duration pending_timeout,
               std::size_t max_addresses = 16);

  // Records an address of `peer` (with its current connectivity).
  Update add_address(const PeerId& peer, const Multiaddr& address, bool connected, Clock::time_point now);
  // The peer's connection status changed; a known peer moves to the end of its group.
  void set_connected(const PeerId& peer, bool connected, Clock::time_point now);
  void remove(const PeerId& peer);

  // Up to `count` entries closest to `target`, nearest first, without `except`.
  std::vector<Entry> closest(const Key& target, std::size_t count, const std::optional<PeerId>& except = std::nullopt) const;
  const Entry* find(const PeerId& peer) const;
  std::size_t size() const;
  // Indices of the buckets holding at least one entry.
  std::vector<std::size_t> filled_buckets() const;

 private:
  struct Pending {
    Entry entry;
    Clock::time_point ready;
  };
  struct Bucket {
    std::vector<Entry> entries;
    std::optional<Pending> pending;
  };
  void apply_pending(Bucket& bucket, Clock::time_point now);
  static void place(Bucket& bucket, Entry entry);

  PeerId local_;
  Key local_key_;
  std::size_t bucket_size_;
  Clock::duration pending_timeout_;
  std::size_t max_addresses_;
  std::vector<Bucket> buckets_;
};

}  // namespace p2p::kad
