// Two swarms that dial each other at once: both sides keep the same one
// connection, and a dial by peer id waits for a connection from the
// peer's host that is being set up instead of crossing it.
#include "swarm_fixture.hpp"

#include "p2p/swarm/error.hpp"

namespace p2p::testing {
namespace {

using SwarmCrossing = SwarmFixture;

// The connection each side still holds, seen from a: its id at a and at b
// differ, so it is named by who dialled it.
struct Kept {
  std::size_t at_a = 0, at_b = 0;
  std::optional<swarm::Role> a_role, b_role;
};

Kept kept(TestNode& a, TestNode& b) {
  Kept k;
  auto live = [](TestNode& n, const PeerId& peer, std::size_t& count, std::optional<swarm::Role>& role) {
    for (const auto& e : n.all<swarm::ConnectionEstablished>()) {
      if (e.peer != peer) continue;
      bool closed = false;
      for (const auto& c : n.all<swarm::ConnectionClosed>()) closed |= c.connection == e.connection;
      if (closed) continue;
      ++count;
      role = e.endpoint.role;
    }
  };
  live(a, b.id(), k.at_a, k.a_role);
  live(b, a.id(), k.at_b, k.b_role);
  return k;
}

// Both sides dial by address at the same moment, many times over with
// fresh pairs, so that either connection may be established first on
// either side.
TEST_F(SwarmCrossing, BothSidesKeepTheConnectionTheSmallerIdDialled) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto& a = make_node();
    auto& b = make_node();
    ASSERT_TRUE(a.swarm->dial(b.address()));
    ASSERT_TRUE(b.swarm->dial(a.address()));
    // Settled: each side has one connection left and both dials ended.
    auto settled = [&] {
      auto k = kept(a, b);
      const auto ended = [](TestNode& n) {
        return n.count<swarm::ConnectionEstablished>() + n.count<swarm::OutgoingConnectionError>() +
                   n.count<swarm::IncomingConnectionError>() >=
               2;
      };
      return k.at_a == 1 && k.at_b == 1 && ended(a) && ended(b);
    };
    ASSERT_TRUE(run_until(settled));
    run_for(100ms);  // nothing more closes
    auto k = kept(a, b);
    ASSERT_EQ(k.at_a, 1u);
    ASSERT_EQ(k.at_b, 1u);
    // The same connection: dialled by the smaller id, at both ends.
    const bool a_smaller = a.id() < b.id();
    EXPECT_EQ(*k.a_role, a_smaller ? swarm::Role::dialer : swarm::Role::listener);
    EXPECT_EQ(*k.b_role, a_smaller ? swarm::Role::listener : swarm::Role::dialer);
    EXPECT_TRUE(a.swarm->is_connected(b.id()));
    EXPECT_TRUE(b.swarm->is_connected(a.id()));
    // A connection refused before its handlers started was refused as a
    // crossing (one closed after them may see the peer's close first).
    for (auto* n : {&a, &b}) {
      for (const auto& e : n->all<swarm::OutgoingConnectionError>()) EXPECT_EQ(e.error, swarm::Error::crossed_dial);
      for (const auto& e : n->all<swarm::IncomingConnectionError>()) EXPECT_EQ(e.error, swarm::Error::crossed_dial);
    }
  }
}

// Connections dialled the same way are not crossings: a second dial by
// address to a connected peer stays up beside the first.
TEST_F(SwarmCrossing, ASecondConnectionDialledTheSameWayStays) {
  auto& a = make_node();
  auto& b = make_node();
  connect(a, b);
  ASSERT_TRUE(a.swarm->dial(b.address()));
  ASSERT_TRUE(run_until([&] { return a.count<swarm::ConnectionEstablished>() == 2; }));
  run_for(100ms);
  EXPECT_EQ(kept(a, b).at_a, 2u);
  EXPECT_EQ(kept(a, b).at_b, 2u);
}

// A dial the other way beside an established connection, as an AutoNAT
// server dials a client back, is made on purpose: both connections stay,
// whichever peer id is smaller.
TEST_F(SwarmCrossing, ADialBackBesideAnEstablishedConnectionStays) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto& a = make_node();
    auto& b = make_node();
    connect(a, b);
    ASSERT_TRUE(b.swarm->dial(a.address()));
    ASSERT_TRUE(run_until([&] { return b.count<swarm::ConnectionEstablished>() == 2; }));
    run_for(100ms);
    EXPECT_EQ(kept(a, b).at_a, 2u);
    EXPECT_EQ(kept(a, b).at_b, 2u);
  }
}

// While a connection from b's host is being set up at a (here held in
// its TCP state: b's side never speaks), a's dial of b by peer id waits;
// once that set-up ends, the dial goes ahead. A dial whose peer got
// connected meanwhile ends as already connected, without a connection.
TEST_F(SwarmCrossing, ADialByPeerIdWaitsForAnInboundSetUpFromThePeersHost) {
  auto& a = make_node({.config = {.connection_setup_timeout = 1s}});
  auto& b = make_node();
  a.swarm->add_address(b.id(), b.address());

  // A silent TCP client from loopback, b's host: a set-up under way at a.
  boost::asio::ip::tcp::socket silent(rt_.engine());
  const auto a_endpoint = *a.swarm->listen_addresses()[0].tcp_endpoint();
  silent.connect(a_endpoint);
  run_for(100ms);  // accepted

  auto id = a.swarm->dial(b.id());
  ASSERT_TRUE(id);
  EXPECT_EQ(a.swarm->dial(b.id()).error(), swarm::Error::already_dialing);
  run_for(500ms);
  EXPECT_EQ(a.count<swarm::ConnectionEstablished>(), 0u) << "dialled while a set-up from b's host was under way";
  // The silent set-up times out; the dial is made then.
  ASSERT_TRUE(run_until([&] { return a.count<swarm::ConnectionEstablished>() == 1; }, 5s));
  EXPECT_EQ(a.all<swarm::ConnectionEstablished>()[0].connection, *id);
  EXPECT_EQ(a.all<swarm::ConnectionEstablished>()[0].endpoint.role, swarm::Role::dialer);
  EXPECT_EQ(a.count<swarm::IncomingConnectionError>(), 1u);
  a.swarm->disconnect(b.id());
  ASSERT_TRUE(run_until([&] { return !a.swarm->is_connected(b.id()) && !b.swarm->is_connected(a.id()); }));

  // Held again, and this time b connects first: the held dial is not made.
  boost::asio::ip::tcp::socket silent2(rt_.engine());
  silent2.connect(a_endpoint);
  run_for(100ms);
  auto held = a.swarm->dial(b.id());
  ASSERT_TRUE(held);
  const auto before = a.count<swarm::ConnectionEstablished>();
  ASSERT_TRUE(b.swarm->dial(a.address()));
  ASSERT_TRUE(run_until([&] {
    for (const auto& e : a.all<swarm::OutgoingConnectionError>())
      if (e.connection == *held) return true;
    return false;
  }, 5s));
  for (const auto& e : a.all<swarm::OutgoingConnectionError>())
    if (e.connection == *held) {
      EXPECT_EQ(e.error, swarm::Error::already_connected);
    }
  EXPECT_EQ(a.count<swarm::ConnectionEstablished>(), before + 1);
  EXPECT_EQ(a.all<swarm::ConnectionEstablished>().back().endpoint.role, swarm::Role::listener);
}

}  // namespace
}  // namespace p2p::testing
