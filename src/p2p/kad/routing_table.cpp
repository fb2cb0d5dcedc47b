/*
 * Files each peer in the bucket picked by its distance from the local key, with disconnected
 * entries ahead of connected ones. No timer runs here: a pending newcomer whose wait is over
 * enters only when add_address or set_connected next touches its bucket. closest, find, size and
 * filled_buckets read the entries alone, so a pending peer does not show up in them.
 */
#include "p2p/kad/routing_table.hpp"

#include <algorithm>

namespace p2p::kad {

RoutingTable::RoutingTable(PeerId local, std::size_t bucket_size, Clock::duration pending_timeout,
                           std::size_t max_addresses)
    : local_(std::move(local)),
      local_key_(Key::of(local_)),
      bucket_size_(bucket_size),
      pending_timeout_(pending_timeout),
      max_addresses_(max_addresses),
      buckets_(256) {}

// The caller makes sure there is room. With d for disconnected and c for connected, a disconnected
// entry joins d1 d2 c1 as the third, a connected one as the last.
void RoutingTable::place(Bucket& bucket, Entry entry) {
  // Disconnected entries before connected ones; the newest of each group last.
  auto end_of_group = entry.connected ? bucket.entries.end()
                                      : std::find_if(bucket.entries.begin(), bucket.entries.end(),
                                                     [](const Entry& e) { return e.connected; });
  bucket.entries.insert(end_of_group, std::move(entry));
}

// With 20 places all taken, a disconnected first entry leaves and the newcomer makes 20 again; if
// the first entry is connected, so are all the others, and the newcomer is dropped.
void RoutingTable::apply_pending(Bucket& bucket, Clock::time_point now) {
  if (!bucket.pending || bucket.pending->ready > now) return;
  Entry newcomer = std::move(bucket.pending->entry);
  bucket.pending.reset();
  if (!bucket.entries.empty() && !bucket.entries.front().connected) bucket.entries.erase(bucket.entries.begin());
  if (bucket.entries.size() < bucket_size_) place(bucket, std::move(newcomer));
}

RoutingTable::Update RoutingTable::add_address(const PeerId& peer, const Multiaddr& address, bool connected,
                                               Clock::time_point now) {
  const auto index = bucket_index(local_key_, Key::of(peer));
  if (!index) return Update::self;
  Bucket& bucket = buckets_[*index];
  apply_pending(bucket, now);
  auto add_to = [&](std::vector<Multiaddr>& addresses) {
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end() && addresses.size() < max_addresses_)
      addresses.push_back(address);
  };
  // The connected argument is not applied to a peer already here; its status changes through
  // set_connected.
  for (auto& e : bucket.entries) {
    if (e.peer == peer) {
      add_to(e.addresses);
      return Update::updated;
    }
  }
  if (bucket.pending && bucket.pending->entry.peer == peer) {
    add_to(bucket.pending->entry.addresses);
    return Update::pending;
  }
  Entry entry{peer, Key::of(peer), {address}, connected};
  if (bucket.entries.size() < bucket_size_) {
    place(bucket, std::move(entry));
    return Update::inserted;
  }
  // In a full bucket only a disconnected first entry can be replaced, and one newcomer waits at a
  // time; others are refused until it is settled.
  if (connected && !bucket.pending && !bucket.entries.front().connected) {
    bucket.pending = Pending{std::move(entry), now + pending_timeout_};
    return Update::pending;
  }
  return Update::refused;
}

void RoutingTable::set_connected(const PeerId& peer, bool connected, Clock::time_point now) {
  const auto index = bucket_index(local_key_, Key::of(peer));
  if (!index) return;
  Bucket& bucket = buckets_[*index];
  auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(), [&](const Entry& e) { return e.peer == peer; });
  if (it != bucket.entries.end()) {
    Entry entry = std::move(*it);
    bucket.entries.erase(it);
    entry.connected = connected;
    place(bucket, std::move(entry));
    // The entry a pending newcomer would replace came back: the newcomer loses.
    if (connected && bucket.pending && (bucket.entries.empty() || bucket.entries.front().connected)) bucket.pending.reset();
  } else if (bucket.pending && bucket.pending->entry.peer == peer) {
    bucket.pending->entry.connected = connected;
  }
  // Runs after the change, so a first entry that reconnects just as the wait ends is judged by its
  // new status.
  apply_pending(bucket, now);
}

void RoutingTable::remove(const PeerId& peer) {
  const auto index = bucket_index(local_key_, Key::of(peer));
  if (!index) return;
  Bucket& bucket = buckets_[*index];
  std::erase_if(bucket.entries, [&](const Entry& e) { return e.peer == peer; });
  // Without this a removed peer could still enter the bucket once its wait is over.
  if (bucket.pending && bucket.pending->entry.peer == peer) bucket.pending.reset();
}

// Sorts pointers and copies only the result, which therefore outlives changes to the table. With
// count 20 and 7 entries, all 7 come back.
std::vector<Entry> RoutingTable::closest(const Key& target, std::size_t count, const std::optional<PeerId>& except) const {
  std::vector<const Entry*> all;
  for (const auto& b : buckets_)
    for (const auto& e : b.entries)
      if (!except || e.peer != *except) all.push_back(&e);
  const std::size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [&](const Entry* a, const Entry* b) { return distance(a->key, target) < distance(b->key, target); });
  std::vector<Entry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(*all[i]);
  return out;
}

// The pointer holds only until the bucket changes, since entries move within their vector.
const Entry* RoutingTable::find(const PeerId& peer) const {
  const auto index = bucket_index(local_key_, Key::of(peer));
  if (!index) return nullptr;
  for (const auto& e : buckets_[*index].entries)
    if (e.peer == peer) return &e;
  return nullptr;
}

std::size_t RoutingTable::size() const {
  std::size_t n = 0;
  for (const auto& b : buckets_) n += b.entries.size();
  return n;
}

// The order is ascending, and refresh_keys relies on it to take front() as the lowest index.
std::vector<std::size_t> RoutingTable::filled_buckets() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < buckets_.size(); ++i)
    if (!buckets_[i].entries.empty()) out.push_back(i);
  return out;
}

}  // namespace p2p::kad
