#pragma once
// The caches of the router: the message cache that serves IWANT and feeds
// IHAVE gossip, time-limited id sets (seen messages, our publications,
// a peer's IDONTWANT) and prune back-offs. Plain data structures of the
// engine thread; the caller passes the time in.
#include "p2p/core/peer_id.hpp"
#include "p2p/gossipsub/codec.hpp"
#include "p2p/gossipsub/message.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace p2p::gossipsub {

using Clock = std::chrono::steady_clock;

// Ids remembered for a fixed time after their first insertion (lookups do
// not refresh them), optionally capped in number (the oldest go first).
class TimeCache {
 public:
  TimeCache(Clock::duration ttl, std::size_t capacity = SIZE_MAX) : ttl_(ttl), capacity_(capacity) {}

  // False when the id was already there.
  bool insert(const MessageId& id, Clock::time_point now);
  bool contains(const MessageId& id) const { return ids_.contains(id); }
  void expire(Clock::time_point now);
  std::size_t size() const { return ids_.size(); }

 private:
  Clock::duration ttl_;
  std::size_t capacity_;
  // Each id is stored once, in order_; the set views it there (a deque's
  // elements stay in place as it grows at the back and shrinks at the front).
  std::unordered_set<std::string_view> ids_;
  std::deque<std::pair<Clock::time_point, MessageId>> order_;
};

// Ids of messages validated and accepted, written by the router and read
// by every connection's handler, so that a copy of one is dropped before
// any signature work. A forged copy of an id never accepted is not here
// and is checked as usual.
class ValidatedIds {
 public:
  ValidatedIds(Clock::duration ttl, std::size_t capacity) : ids_(ttl, capacity) {}
  void insert(const MessageId& id, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    ids_.insert(id, now);
  }
  bool contains(const MessageId& id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
  }

 private:
  mutable std::mutex mutex_;
  TimeCache ids_;
};

// Messages of the last few heartbeats, as the frames that carry them, up
// to a byte budget: beyond it the oldest go first, so a fast upload or a
// flooding peer costs the node at most the budget, not all its traffic
// of the whole history (a message gone early is only not served to IWANT,
// nor advertised in IHAVE).
class MessageCache {
 public:
  struct Entry {
    Frame frame;        // an RPC holding just this message
    std::string topic;
    PeerId author;
    std::size_t size;   // the encoded message
    std::unordered_map<PeerId, std::uint32_t> iwant_served;
    std::size_t data_bytes = 0;  // the message's payload, for the counters
  };

  // What an entry costs beside its frame (its id twice, the map's node,
  // author, topic): counted against the budget, so a flood of tiny
  // messages is held to it as well.
  static constexpr std::size_t kEntryOverhead = 512;

  MessageCache(std::size_t windows, std::size_t gossip_windows, std::size_t byte_budget = SIZE_MAX)
      : windows_(windows), gossip_windows_(gossip_windows), byte_budget_(byte_budget) {
    history_.resize(windows_);
  }

  // False (and nothing stored) when the id is cached already. The newest
  // message stays even when it alone is over the budget.
  bool put(const MessageId& id, Entry entry);
  const Entry* get(const MessageId& id) const;
  // The message for an IWANT from `peer`, unless that peer has had it
  // `limit` times already through IWANT.
  const Entry* get_for_iwant(const MessageId& id, const PeerId& peer, std::size_t limit);
  // Ids of `topic` in the newest gossip windows.
  std::vector<MessageId> gossip_ids(const std::string& topic) const;
  // Topics with messages in the gossip windows.
  std::vector<std::string> gossip_topics() const;
  // Opens a new window and forgets the oldest one's messages.
  void shift();
  std::size_t size() const { return entries_.size(); }
  // The bytes held, as counted against the budget.
  std::size_t bytes() const { return bytes_; }

 private:
  void forget(const MessageId& id);

  std::size_t windows_;
  std::size_t gossip_windows_;
  std::size_t byte_budget_;
  std::size_t bytes_ = 0;
  std::unordered_map<MessageId, Entry> entries_;
  std::deque<std::deque<MessageId>> history_;  // newest first, each in arrival order
};

// Back-offs per (topic, peer): no GRAFT either way until they run out.
class Backoffs {
 public:
  // Keeps the later of the current and the new expiry.
  void set(const std::string& topic, const PeerId& peer, Clock::time_point until);
  // Whether the back-off still runs at `now` (callers add their slack).
  bool active(const std::string& topic, const PeerId& peer, Clock::time_point now,
              Clock::duration slack = Clock::duration::zero()) const;
  void expire(Clock::time_point now, Clock::duration slack);

 private:
  std::map<std::string, std::unordered_map<PeerId, Clock::time_point>> until_;
};

}  // namespace p2p::gossipsub
