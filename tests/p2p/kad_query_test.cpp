// Our own Kademlia queries. The lookup alone against a simulated network
// (it finds the true closest peers, never asks more than the parallelism
// at once, steps around peers that fail), then real swarms on loopback:
// a node told of one peer bootstraps by itself and ends up knowing the
// peers behind it; records and provider announcements reach the closest
// peers and are found again by others; a peer that is gone or speaks no
// Kademlia ends its requests instead of holding the query; the store's
// upkeep sends records and announcements to peers learnt later and keeps
// our own records alive, while copies keep their original's end; and an
// address given to the table is enough for gossip to dial a peer by id.
#include "p2p/gossipsub/behaviour.hpp"
#include "p2p/kad/behaviour.hpp"
#include "p2p/kad/query.hpp"
#include "swarm_fixture.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace p2p::testing {
namespace {

using kad::Bytes;
using kad::ClosestPeers;
using kad::Key;


// A peer id of the sha256 form from random bytes: cheap, and as good as any
// for positions in the key space.
PeerId cheap_peer() {
  std::vector<std::uint8_t> mh{0x12, 0x20};
  for (int i = 0; i < 32; ++i) mh.push_back(static_cast<std::uint8_t>(std::rand()));
  return *PeerId::from_bytes(mh);
}

std::vector<PeerId> sorted_by_distance(std::vector<PeerId> peers, const Key& target) {
  std::vector<std::pair<kad::Distance, PeerId>> keyed;
  for (auto& p : peers) keyed.emplace_back(kad::distance(Key::of(p), target), std::move(p));
  std::sort(keyed.begin(), keyed.end());
  std::vector<PeerId> out;
  for (auto& [d, p] : keyed) out.push_back(std::move(p));
  return out;
}

// Runs a lookup over `network`, where every peer has a routing table
// holding everyone else (as far as its buckets take them) and answers with
// the closest to the target it holds; peers in `dead` fail. Answers carry
// 30 peers rather than 20, so the dead ones they name cannot crowd a live
// peer out of every answer (a limit of the network, not of the lookup). Returns the
// result and the most requests that were ever in flight at once.
std::pair<std::vector<PeerId>, std::size_t> simulate(const std::vector<PeerId>& network, const std::set<PeerId>& dead,
                                                     const Key& target, std::size_t k, std::size_t alpha) {
  const auto now = kad::Clock::now();
  const Multiaddr address = *Multiaddr::parse("/ip4/10.0.0.1/tcp/4001");
  std::map<PeerId, kad::RoutingTable> tables;
  for (const auto& p : network) {
    auto& table = tables.emplace(p, kad::RoutingTable(p, 20, 60s)).first->second;
    for (const auto& q : network) table.add_address(q, address, true, now);
  }
  ClosestPeers lookup(target, k, alpha, 200);
  for (std::size_t i = 0; i < 3; ++i) lookup.add(network[i]);  // whoever we happen to know
  std::size_t most = 0;
  std::vector<PeerId> asked;
  while (!lookup.finished()) {
    auto next = lookup.next();
    asked.insert(asked.end(), next.begin(), next.end());
    most = std::max(most, lookup.waiting());
    if (asked.empty()) break;
    // Answer the oldest request first, as a network would, roughly.
    const PeerId peer = asked.front();
    asked.erase(asked.begin());
    if (dead.contains(peer)) {
      lookup.failed(peer);
      continue;
    }
    for (const auto& e : tables.at(peer).closest(target, 30)) lookup.add(e.peer);
    lookup.succeeded(peer);
  }
  return {lookup.closest(), most};
}

TEST(KadLookup, FindsTheTrueClosestPeersWithinTheParallelism) {
  std::vector<PeerId> network;
  for (int i = 0; i < 150; ++i) network.push_back(cheap_peer());
  const Key target = Key::of(cheap_peer());
  std::set<PeerId> dead;
  for (std::size_t i = 3; i < network.size(); i += 7) dead.insert(network[i]);
  for (const auto& [k, alpha, with_dead] : {std::tuple{20u, 3u, false}, std::tuple{20u, 3u, true}, std::tuple{5u, 1u, true}}) {
    auto [found, most] = simulate(network, with_dead ? dead : std::set<PeerId>{}, target, k, alpha);
    std::vector<PeerId> alive;
    for (const auto& p : network)
      if (!with_dead || !dead.contains(p)) alive.push_back(p);
    auto expected = sorted_by_distance(alive, target);
    expected.resize(k);
    std::size_t common = 0;
    for (const auto& p : found) common += std::count(expected.begin(), expected.end(), p);
    EXPECT_EQ(found, expected) << "found " << found.size() << " common " << common << " k " << k << " alpha " << alpha << " dead " << with_dead;
    EXPECT_LE(most, alpha);
  }
}

TEST(KadLookup, EndsWhenNobodyIsLeftToAsk) {
  ClosestPeers lookup(Key::of(cheap_peer()), 20, 3, 200);
  EXPECT_TRUE(lookup.finished());  // nobody known
  const PeerId only = cheap_peer();
  lookup.add(only);
  EXPECT_FALSE(lookup.finished());
  EXPECT_EQ(lookup.next(), std::vector<PeerId>{only});
  EXPECT_TRUE(lookup.next().empty());  // already waiting
  lookup.failed(only);
  EXPECT_TRUE(lookup.finished());
  EXPECT_TRUE(lookup.closest().empty());
}

class KadQueries : public SwarmFixture {
 protected:
  // Lets the queries end (they would dial again), then closes every
  // connection and lets the connection tasks end while the swarms and the
  // runtime are still there.
  void TearDown() override {
    run_until([&] {
      return std::all_of(kads_.begin(), kads_.end(), [](const auto& k) { return k->running_queries() == 0; });
    }, 3s);  // the store's upkeep on short timers never stops for long
    // A dial still under way may bring a connection back: close again
    // until everything has stayed closed for a while.
    auto all_closed = [&] {
      return std::all_of(tracked_.begin(), tracked_.end(), [](TestNode* n) { return n->swarm->connected_peers().empty(); });
    };
    for (int round = 0; round < 20; ++round) {
      for (auto* n : tracked_)
        for (const auto& p : n->swarm->connected_peers()) n->swarm->disconnect(p);
      run_for(300ms);
      if (!all_closed()) continue;
      run_for(1s);
      if (all_closed()) break;
    }
  }
  TestNode& node(NodeOptions o) {
    tracked_.push_back(&make_node(std::move(o)));
    return *tracked_.back();
  }
  struct Peer {
    TestNode* node;
    std::shared_ptr<kad::Behaviour> kad;
  };
  Peer make_peer(kad::Config config = {}) {
    Keypair key = Keypair::generate();
    auto kad = std::make_shared<kad::Behaviour>(rt_.engine().get_executor(), PeerId::from_public_key(key), config);
    kad->set_mode(kad::Mode::server);
    kads_.push_back(kad);
    return {&node({.with_ping = false, .extra = {kad}, .keypair = key}), kad};
  }
  static void tell(const Peer& who, const Peer& about) {
    who.kad->add_address(about.node->id(), about.node->swarm->listen_addresses().at(0));
  }
  static std::optional<kad::QueryResult> result(const Peer& p, kad::QueryId id) {
    for (auto& e : p.node->all<swarm::BehaviourEvent>())
      if (auto* r = e.get<kad::QueryResult>(); r && r->id == id) return *r;
    return std::nullopt;
  }
  kad::QueryResult wait_result(const Peer& p, std::optional<kad::QueryId> id) {
    EXPECT_TRUE(id);
    std::optional<kad::QueryResult> r;
    EXPECT_TRUE(run_until([&] { return (r = result(p, id.value_or(0))).has_value(); }, 20s));
    return r.value_or(kad::QueryResult{});
  }
  static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

  std::vector<TestNode*> tracked_;
  std::vector<std::shared_ptr<kad::Behaviour>> kads_;
};

TEST_F(KadQueries, BootstrapFollowsAnswersAndFillsTheTable) {
  // a knows only b; b knows c; c knows d. Nobody calls bootstrap: a's
  // table growing from empty starts one within the throttle.
  auto a = make_peer(), b = make_peer(), c = make_peer(), d = make_peer();
  tell(b, c);
  tell(c, d);
  tell(a, b);
  ASSERT_TRUE(run_until([&] { return a.kad->routing_table().size() == 3; }, 20s));
  for (const auto* p : {&b, &c, &d}) {
    const auto* entry = a.kad->routing_table().find(p->node->id());
    ASSERT_TRUE(entry);
    // Dialled and answering: the address is the one it listens on.
    EXPECT_EQ(entry->addresses.at(0), p->node->address());
  }
  // The bootstrap's result names the peers that answered.
  std::optional<kad::QueryResult> done;
  ASSERT_TRUE(run_until([&] {
    for (auto& e : a.node->all<swarm::BehaviourEvent>())
      if (auto* r = e.get<kad::QueryResult>(); r && r->kind == kad::QueryKind::bootstrap) done = *r;
    return done.has_value();
  }));
  EXPECT_FALSE(done->timed_out);
  EXPECT_FALSE(done->closest.empty());
}

TEST_F(KadQueries, RecordsAndProvidersReachTheClosestPeersAndAreFoundAgain) {
  std::vector<Peer> peers;
  for (int i = 0; i < 5; ++i) peers.push_back(make_peer());
  // A line: each knows the next, so nobody knows everyone at first.
  for (std::size_t i = 0; i + 1 < peers.size(); ++i) tell(peers[i], peers[i + 1]);
  const Peer& writer = peers.front();
  const Peer& reader = peers.back();

  const auto put = wait_result(writer, writer.kad->put_record(bytes("a key"), bytes("a value")));
  EXPECT_FALSE(put.timed_out);
  EXPECT_EQ(put.stored, 4u);  // every other peer is among the K closest
  for (std::size_t i = 1; i < peers.size(); ++i)
    EXPECT_TRUE(peers[i].kad->store().get(bytes("a key"), kad::Clock::now())) << i;

  tell(reader, writer);
  const auto got = wait_result(reader, reader.kad->get_record(bytes("a key")));
  ASSERT_TRUE(got.value);
  EXPECT_EQ(*got.value, bytes("a value"));
  const auto missing = wait_result(reader, reader.kad->get_record(bytes("no such key")));
  EXPECT_FALSE(missing.value);
  EXPECT_FALSE(missing.timed_out);

  const auto provided = wait_result(writer, writer.kad->start_providing(bytes("content")));
  EXPECT_EQ(provided.stored, 4u);
  const auto found = wait_result(reader, reader.kad->get_providers(bytes("content")));
  ASSERT_EQ(found.providers.size(), 1u);
  EXPECT_EQ(found.providers[0].peer, writer.node->id());
  EXPECT_EQ(found.providers[0].addresses.at(0), writer.node->swarm->listen_addresses().at(0));
}

TEST_F(KadQueries, TheStoresUpkeepReplicatesAndRepublishes) {
  // Short intervals so the timers' work shows within the test.
  kad::Config fast;
  fast.maintenance_interval = 100ms;
  fast.replication_interval = 500ms;
  fast.publication_interval = 500ms;
  fast.record_ttl = 1s;
  fast.provider_publication_interval = 500ms;
  fast.provider_ttl = 2s;
  auto writer = make_peer(fast), first = make_peer(fast), later = make_peer(fast);
  tell(writer, first);
  ASSERT_FALSE(wait_result(writer, writer.kad->put_record(bytes("mine"), bytes("v1"))).timed_out);
  wait_result(writer, writer.kad->start_providing(bytes("content")));
  ASSERT_TRUE(first.kad->store().get(bytes("mine"), kad::Clock::now()));
  // A peer the writer learns of later gets the record and the announcement
  // from the upkeep, with no new put.
  tell(writer, later);
  ASSERT_TRUE(run_until([&] {
    return later.kad->store().get(bytes("mine"), kad::Clock::now()) &&
           !later.kad->store().providers(bytes("content"), kad::Clock::now()).empty();
  }, 20s));
  // Re-publication keeps our own record alive past its first lifetime,
  // while the copies at the others are refreshed by it too.
  run_for(1500ms);
  EXPECT_TRUE(writer.kad->store().get(bytes("mine"), kad::Clock::now()));
  EXPECT_TRUE(first.kad->store().get(bytes("mine"), kad::Clock::now()));
  // A re-replicated copy carries the time its original has left, so the
  // peers passing it on cannot keep it alive by themselves.
  const auto* copy = first.kad->store().get(bytes("mine"), kad::Clock::now());
  ASSERT_TRUE(copy);
  EXPECT_LE(copy->expires, kad::Clock::now() + fast.record_ttl + 1s);
}

TEST_F(KadQueries, PeersThatAreGoneOrSpeakNoKademliaFailTheirRequests) {
  auto a = make_peer(), b = make_peer();
  auto& mute = node({.with_ping = false});  // no Kademlia at all
  tell(a, b);
  a.kad->add_address(mute.id(), mute.swarm->listen_addresses().at(0));
  // An address where nobody listens any more.
  const PeerId gone = cheap_peer();
  a.kad->add_address(gone, *Multiaddr::parse("/ip4/127.0.0.1/tcp/1"));
  const auto r = wait_result(a, a.kad->get_closest_peers(b.node->id().bytes()));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.closest, std::vector<PeerId>{b.node->id()});
  EXPECT_TRUE(run_until([&] { return a.kad->running_queries() == 0; }));
}

TEST_F(KadQueries, AnAddressInTheTableLetsGossipDialThePeerById) {
  Keypair key = Keypair::generate();
  auto kad = std::make_shared<kad::Behaviour>(rt_.engine().get_executor(), PeerId::from_public_key(key));
  auto gossip = std::make_shared<gossipsub::Behaviour>(rt_.engine().get_executor(), key);
  kads_.push_back(kad);
  auto& a = node({.with_ping = false, .extra = {gossip, kad}, .keypair = key});
  auto& b = node({.with_ping = false});
  kad->add_address(b.id(), b.swarm->listen_addresses().at(0));
  gossip->add_explicit_peer(b.id());
  ASSERT_TRUE(run_until([&] { return a.swarm->is_connected(b.id()); }));
}

}  // namespace
}  // namespace p2p::testing
