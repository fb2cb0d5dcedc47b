/*
 * Remembers message ids for a limited time, recent messages in a row of windows, and back-offs per
 * topic and peer. None of it reads a clock: callers pass in the time, and messages age by a window
 * with each shift(). New messages enter the front window and leave from the back one, or earlier
 * when put() runs over the byte budget.
 */
#include "p2p/gossipsub/caches.hpp"

#include <algorithm>
#include <set>

namespace p2p::gossipsub {

bool TimeCache::insert(const MessageId& id, Clock::time_point now) {
  expire(now);
  // A repeated id keeps its first time, so seeing it again does not lengthen its stay.
  if (ids_.contains(id)) return false;
  order_.emplace_back(now, id);
  ids_.insert(order_.back().second);
  if (ids_.size() > capacity_) {
    // The id is read from the front element, so it must leave ids_ before that element is popped.
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
  return true;
}

void TimeCache::expire(Clock::time_point now) {
  // Stopping at the first live entry is enough as long as callers pass times that do not go
  // backwards.
  while (!order_.empty() && order_.front().first + ttl_ <= now) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
}

namespace {

std::size_t cost(const MessageCache::Entry& entry) {
  return (entry.frame ? entry.frame->size() : 0) + MessageCache::kEntryOverhead;
}

}  // namespace

bool MessageCache::put(const MessageId& id, Entry entry) {
  // Taken before the entry is moved from.
  const std::size_t size = cost(entry);
  if (!entries_.emplace(id, std::move(entry)).second) return false;
  history_.front().push_back(id);
  bytes_ += size;
  // Oldest first; the window's ids go with their messages, so each is
  // looked at once.
  for (auto window = history_.rbegin(); bytes_ > byte_budget_ && entries_.size() > 1 && window != history_.rend();) {
    // The new message stays even when it alone exceeds the budget. With a budget of 1000, two old
    // messages costing 400 each and a new one costing 500, dropping the oldest brings 1300 down to
    // 900 and the loop ends.
    if (window->empty() || (window->size() == 1 && window->front() == id)) {
      ++window;
      continue;
    }
    forget(window->front());
    window->pop_front();
  }
  return true;
}

void MessageCache::forget(const MessageId& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Must equal what put() added, so a cached entry's frame must not change size.
  bytes_ -= cost(it->second);
  entries_.erase(it);
}

const MessageCache::Entry* MessageCache::get(const MessageId& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

const MessageCache::Entry* MessageCache::get_for_iwant(const MessageId& id, const PeerId& peer, std::size_t limit) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  auto& served = it->second.iwant_served[peer];
  // With a limit of 3, a peer gets the same message three times and then null.
  if (served >= limit) return nullptr;
  ++served;
  return &it->second;
}

std::vector<MessageId> MessageCache::gossip_ids(const std::string& topic) const {
  std::vector<MessageId> out;
  // Window 0 is the newest. Messages in windows past gossip_windows_ can still be fetched but are
  // no longer announced.
  for (std::size_t w = 0; w < std::min(gossip_windows_, history_.size()); ++w)
    for (const auto& id : history_[w])
      if (auto it = entries_.find(id); it != entries_.end() && it->second.topic == topic) out.push_back(id);
  return out;
}

std::vector<std::string> MessageCache::gossip_topics() const {
  std::set<std::string> topics;
  for (std::size_t w = 0; w < std::min(gossip_windows_, history_.size()); ++w)
    for (const auto& id : history_[w])
      if (auto it = entries_.find(id); it != entries_.end()) topics.insert(it->second.topic);
  return {topics.begin(), topics.end()};
}

void MessageCache::shift() {
  for (const auto& id : history_.back()) forget(id);
  history_.pop_back();
  history_.emplace_front();
}

void Backoffs::set(const std::string& topic, const PeerId& peer, Clock::time_point until) {
  auto& slot = until_[topic][peer];
  // A new slot starts at the clock's epoch, and a shorter back-off cannot cut a longer one.
  slot = std::max(slot, until);
}

bool Backoffs::active(const std::string& topic, const PeerId& peer, Clock::time_point now,
                      Clock::duration slack) const {
  auto t = until_.find(topic);
  if (t == until_.end()) return false;
  auto p = t->second.find(peer);
  return p != t->second.end() && now < p->second + slack;
}

void Backoffs::expire(Clock::time_point now, Clock::duration slack) {
  for (auto t = until_.begin(); t != until_.end();) {
    // Uses the same bound as active(): with an end at 60 s and 1 s of slack, the entry holds until
    // 61 s and can go from then on.
    std::erase_if(t->second, [&](const auto& e) { return e.second + slack <= now; });
    t = t->second.empty() ? until_.erase(t) : std::next(t);
  }
}

}  // namespace p2p::gossipsub
