// Kademlia's pure parts: the routing table's bucket rules, closest-peer
// answers, the record store's limits and expiry, and the message codec
// against the wire's own examples.
#include "p2p/kad/codec.hpp"
#include "p2p/kad/routing_table.hpp"
#include "p2p/kad/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;

PeerId random_peer() { return PeerId::from_public_key(Keypair::generate()); }

Multiaddr any_address() { return *Multiaddr::parse("/ip4/10.0.0.1/tcp/4001"); }

// `n` peers that all fall into the farthest bucket (index 255) of `local`.
std::vector<PeerId> far_peers(const PeerId& local, std::size_t n) {
  std::vector<PeerId> out;
  while (out.size() < n) {
    PeerId p = random_peer();
    if (bucket_index(Key::of(local), Key::of(p)) == 255u) out.push_back(p);
  }
  return out;
}

TEST(KadRoutingTable, ClosestAnswersNearestFirstWithoutTheAsker) {
  const PeerId local = random_peer();
  RoutingTable table(local, 20, 60s);
  const auto t0 = Clock::now();
  std::vector<PeerId> peers;
  for (int i = 0; i < 60; ++i) {
    peers.push_back(random_peer());
    table.add_address(peers.back(), any_address(), true, t0);
  }
  EXPECT_EQ(table.add_address(local, any_address(), true, t0), RoutingTable::Update::self);
  const Key target = Key::of(random_peer());
  auto closest = table.closest(target, 20, peers[0]);
  ASSERT_EQ(closest.size(), std::min<std::size_t>(20, table.size() - (table.find(peers[0]) ? 1 : 0)));
  // Every peer left out is at least as far as every peer given.
  for (const auto& p : peers) {
    if (p == peers[0] || !table.find(p)) continue;
    if (std::any_of(closest.begin(), closest.end(), [&](const Entry& e) { return e.peer == p; })) continue;
    EXPECT_GE(distance(Key::of(p), target), distance(closest.back().key, target));
  }
  EXPECT_TRUE(std::is_sorted(closest.begin(), closest.end(), [&](const Entry& a, const Entry& b) {
    return distance(a.key, target) < distance(b.key, target);
  }));
  EXPECT_TRUE(std::none_of(closest.begin(), closest.end(), [&](const Entry& e) { return e.peer == peers[0]; }));
}

TEST(KadRoutingTable, FullBucketRules) {
  const PeerId local = random_peer();
  RoutingTable table(local, 20, 60s);
  const auto t0 = Clock::now();
  auto peers = far_peers(local, 24);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(table.add_address(peers[i], any_address(), false, t0), RoutingTable::Update::inserted);
  // A known peer only gains the address.
  EXPECT_EQ(table.add_address(peers[3], *Multiaddr::parse("/ip4/10.0.0.2/tcp/1"), false, t0), RoutingTable::Update::updated);
  EXPECT_EQ(table.find(peers[3])->addresses.size(), 2u);
  // Full: a disconnected newcomer is refused, a connected one waits, a second one is refused.
  EXPECT_EQ(table.add_address(peers[20], any_address(), false, t0), RoutingTable::Update::refused);
  EXPECT_EQ(table.add_address(peers[21], any_address(), true, t0), RoutingTable::Update::pending);
  EXPECT_EQ(table.add_address(peers[22], any_address(), true, t0), RoutingTable::Update::refused);
  // After the wait it replaces the oldest disconnected entry.
  table.set_connected(peers[5], true, t0 + 61s);
  EXPECT_EQ(table.find(peers[0]), nullptr);
  ASSERT_NE(table.find(peers[21]), nullptr);
  EXPECT_EQ(table.size(), 20u);

  // When the entry it would replace reconnects first, the newcomer loses.
  RoutingTable all_back(local, 2, 60s);
  all_back.add_address(peers[0], any_address(), false, t0);
  all_back.add_address(peers[1], any_address(), true, t0);
  EXPECT_EQ(all_back.add_address(peers[2], any_address(), true, t0), RoutingTable::Update::pending);
  all_back.set_connected(peers[0], true, t0 + 1s);
  all_back.set_connected(peers[1], true, t0 + 61s);
  EXPECT_EQ(all_back.find(peers[2]), nullptr);
  EXPECT_NE(all_back.find(peers[0]), nullptr);
  // Every entry connected: no newcomer can wait.
  EXPECT_EQ(all_back.add_address(peers[3], any_address(), true, t0 + 62s), RoutingTable::Update::refused);
}

TEST(KadStore, LimitsAndExpiry) {
  Config c;
  c.max_records = 2;
  c.max_value_size = 8;
  c.max_provided_keys = 1;
  c.max_providers_per_key = 2;
  MemoryStore store(c);
  const auto t0 = Clock::now();
  const Bytes a = {1}, b = {2}, d = {3};
  EXPECT_EQ(store.put({a, Bytes(8, 0), std::nullopt, t0 + 10s}), MemoryStore::Refused::none);
  EXPECT_EQ(store.put({b, Bytes(9, 0), std::nullopt, t0 + 10s}), MemoryStore::Refused::value_too_large);
  EXPECT_EQ(store.put({b, Bytes(1, 0), std::nullopt, t0 + 1s}), MemoryStore::Refused::none);
  EXPECT_EQ(store.put({d, Bytes(1, 0), std::nullopt, t0 + 10s}), MemoryStore::Refused::too_many_records);
  EXPECT_EQ(store.put({a, Bytes(2, 7), std::nullopt, t0 + 10s}), MemoryStore::Refused::none);  // replacing is fine
  EXPECT_EQ(store.get(a, t0)->value, Bytes(2, 7));
  EXPECT_EQ(store.get(b, t0 + 1s), nullptr);  // expired, though still held
  store.expire(t0 + 1s);
  EXPECT_EQ(store.records(), 1u);

  const PeerId p1 = random_peer(), p2 = random_peer(), p3 = random_peer();
  EXPECT_EQ(store.add_provider(a, {p1, {}, t0 + 10s}), MemoryStore::Refused::none);
  EXPECT_EQ(store.add_provider(a, {p2, {}, t0 + 1s}), MemoryStore::Refused::none);
  EXPECT_EQ(store.add_provider(a, {p3, {}, t0 + 10s}), MemoryStore::Refused::too_many_providers);
  EXPECT_EQ(store.add_provider(a, {p1, {any_address()}, t0 + 20s}), MemoryStore::Refused::none);  // a refresh
  EXPECT_EQ(store.add_provider(b, {p1, {}, t0 + 10s}), MemoryStore::Refused::too_many_keys);
  EXPECT_EQ(store.providers(a, t0 + 2s).size(), 1u);
  EXPECT_EQ(store.providers(a, t0 + 2s)[0].addresses.size(), 1u);
}

TEST(KadCodec, WireExamplesAndRoundTrips) {
  const PeerId peer = random_peer();
  // FIND_NODE for a peer id, as the wire shows it: 08 04 12 26 <38 bytes>.
  std::vector<std::uint8_t> find_node = {0x08, 0x04, 0x12, 0x26};
  find_node.insert(find_node.end(), peer.bytes().begin(), peer.bytes().end());
  auto m = decode(find_node);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type(), Message::FIND_NODE);
  EXPECT_EQ(m->key(), std::string(peer.bytes().begin(), peer.bytes().end()));

  // proto3: a PUT_VALUE writes no type field at all.
  Message put;
  put.set_key("k");
  put.mutable_record()->set_key("k");
  put.mutable_record()->set_value("v");
  const auto frame = encode_frame(put);
  EXPECT_EQ(frame[1], 0x12);
  auto back = decode(std::span(frame).subspan(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type(), Message::PUT_VALUE);

  const PeerInfo info{peer, {any_address()}, true};
  auto again = from_wire(to_wire(info));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->peer, peer);
  EXPECT_EQ(again->addresses, info.addresses);
  EXPECT_TRUE(again->connected);
  Message::Peer bad;
  bad.set_id("not a peer id");
  EXPECT_FALSE(from_wire(bad));

  const std::vector<std::uint8_t> garbage = {0x0a, 0xff, 0xff};
  EXPECT_FALSE(decode(garbage));
}

}  // namespace
}  // namespace p2p::kad
