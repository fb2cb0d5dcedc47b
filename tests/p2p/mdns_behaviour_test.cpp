// Two mDNS behaviours and a hand-driven socket on one link: they find each
// other (only addresses of the link's subnet), serve dials by id, expire
// when the other goes; a query is answered on its link; garbage changes
// nothing; a forged answer is taken at its source address; queries go on
// while they bring new peers. Runs in a
// network namespace of its own (support/isolated.sh), whose lan0 is the
// only multicast interface.
#include "p2p/mdns/behaviour.hpp"
#include "p2p/mdns/codec.hpp"
#include "p2p/mdns/records.hpp"
#include "p2p/mdns/socket.hpp"
#include "support/run_until.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace p2p::mdns {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

const Interface kLan{"lan0", ip::make_address_v4("10.99.0.1"), ip::make_address_v4("255.255.255.0")};

Multiaddr addr(std::string_view text) { return *Multiaddr::parse(text); }
Multiaddr addr(std::string_view text, const PeerId& id) { return *addr(text).with_p2p(id); }

class MdnsBehaviour : public ::testing::Test {
 protected:
  void SetUp() override {
    auto up = multicast_interfaces();
    ASSERT_TRUE(up);
    // Anywhere else these tests would multicast onto a real network.
    ASSERT_EQ(*up, std::vector<Interface>{kLan}) << "run through tests/support/isolated.sh";
  }

  std::shared_ptr<Behaviour> make(const PeerId& id, Config config = {}) {
    auto b = Behaviour::create(io_.get_executor(), id, config);
    EXPECT_TRUE(b) << (b ? "" : b.error());
    return b ? *b : nullptr;
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return test_support::run_until(io_, done, timeout, 5ms);
  }

  // The events the behaviour has for the swarm.
  template <class T>
  std::vector<T> events(Behaviour& b) {
    std::vector<T> out;
    while (auto r = b.poll()) {
      auto* g = std::get_if<swarm::GenerateEvent>(&*r);
      EXPECT_NE(g, nullptr) << "mDNS asks the swarm for nothing but events";
      if (!g) continue;
      if (auto* e = std::any_cast<T>(&g->event)) out.push_back(*e);
    }
    return out;
  }
  // Collects Discovered entries until `want` is among them.
  bool discovers(Behaviour& b, const Entry& want, std::vector<Entry>& seen) {
    return run_until([&] {
      for (auto& d : events<Discovered>(b)) seen.insert(seen.end(), d.peers.begin(), d.peers.end());
      return std::find(seen.begin(), seen.end(), want) != seen.end();
    });
  }

  boost::asio::io_context io_;
  const PeerId a_ = PeerId::from_public_key(Keypair::generate());
  const PeerId b_ = PeerId::from_public_key(Keypair::generate());
};

TEST_F(MdnsBehaviour, TwoFindEachOtherAtTheirLinkAddressesAndExpireWhenOneGoes) {
  Config short_lived;
  short_lived.ttl = 2s;
  auto a = make(a_, short_lived);
  auto b = make(b_, short_lived);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->interfaces(), std::vector<Interface>{kLan});
  a->on_new_listen_addr(addr("/ip4/127.0.0.1/tcp/1111"));
  a->on_new_listen_addr(addr("/ip4/10.99.0.1/tcp/1111"));
  b->on_new_listen_addr(addr("/ip4/10.99.0.1/tcp/2222"));

  std::vector<Entry> by_a, by_b;
  const Entry a_found(b_, addr("/ip4/10.99.0.1/tcp/2222", b_));
  const Entry b_found(a_, addr("/ip4/10.99.0.1/tcp/1111", a_));
  ASSERT_TRUE(discovers(*a, a_found, by_a));
  ASSERT_TRUE(discovers(*b, b_found, by_b));
  run_until([] { return false; }, 300ms);
  for (auto& d : events<Discovered>(*a)) by_a.insert(by_a.end(), d.peers.begin(), d.peers.end());
  EXPECT_EQ(by_a, std::vector<Entry>{a_found}) << "once, and never loopback or ourselves";
  EXPECT_EQ(a->addresses_of_peer(b_), std::vector<Multiaddr>{a_found.second});

  b.reset();
  std::vector<Expired> expired;
  ASSERT_TRUE(run_until([&] {
    for (auto& e : events<Expired>(*a)) expired.push_back(e);
    return !expired.empty();
  }, 5s));
  EXPECT_EQ(expired.front().peers, std::vector<Entry>{a_found});
  EXPECT_TRUE(a->addresses_of_peer(b_).empty());
}

TEST_F(MdnsBehaviour, AnswersQueriesIgnoresGarbageAndTakesAnswersAtTheirSource) {
  auto a = make(a_);
  ASSERT_TRUE(a);
  a->on_new_listen_addr(addr("/ip4/10.99.0.1/tcp/1111"));
  auto probe = open_socket(io_.get_executor(), kLan);
  ASSERT_TRUE(probe);
  const ip::udp::endpoint group(kGroup, kPort);
  auto send = [&](const std::vector<std::uint8_t>& d) { probe->send_to(boost::asio::buffer(d), group); };
  // Whatever reaches the probe's (non-blocking) socket, parsed. Not by
  // available(): an empty datagram at the head of the queue reads as zero.
  std::vector<Packet> heard;
  auto listen = [&] {
    std::vector<std::uint8_t> buf(kMaxPacket);
    for (;;) {
      boost::system::error_code ec;
      ip::udp::endpoint from;
      const auto n = probe->receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec) return;
      if (auto p = parse(std::span(buf.data(), n))) heard.push_back(std::move(*p));
    }
  };
  const PeerId stranger = PeerId::from_public_key(Keypair::generate());
  auto announces_a = [&] {
    listen();
    for (const auto& p : heard)
      for (const auto& f : found_peers(p, stranger))
        if (f.peer == a_ && f.address == addr("/ip4/10.99.0.1/tcp/1111", a_)) return true;
    return false;
  };
  ASSERT_TRUE(run_until(announces_a)) << "the unsolicited announcement";

  // Garbage, a query for another service, an answer with broken dnsaddrs.
  const PeerId c = PeerId::from_public_key(Keypair::generate());
  Packet other;
  other.questions.push_back(Question{"_http._tcp.local", kPtr, kClassIn});
  auto broken = answers(0, "brokenpeername0000000000000000000", {addr("/ip4/10.99.0.9/tcp/7", c)}, 360);
  for (auto& d : broken)
    for (auto& byte : d)
      if (byte == '/') byte = '#';
  auto truncated = query(7);
  truncated.resize(truncated.size() - 3);
  const std::vector<std::vector<std::uint8_t>> junk = {{}, {0xff}, std::vector<std::uint8_t>(12, 0xff), truncated,
                                                       *encode(other), broken.at(0)};
  for (const auto& d : junk) send(d);
  run_until([] { return false; }, 300ms);
  EXPECT_TRUE(events<Discovered>(*a).empty());

  // A query is answered on the link.
  heard.clear();
  send(query(0x4242));
  ASSERT_TRUE(run_until(announces_a, 5s)) << "the answer to a query";

  // An answer from a peer listing loopback: taken at the datagram's source.
  for (auto& d : answers(0, "forgedpeername00000000000000000000", {addr("/ip4/127.0.0.1/tcp/7", c)}, 360)) send(d);
  std::vector<Entry> seen;
  EXPECT_TRUE(discovers(*a, Entry(c, addr("/ip4/10.99.0.1/tcp/7", c)), seen));
}

// Answers lost in a burst (a LAN of nodes starting at once) are asked for
// again: while a round brings a peer not seen before, the next query
// follows on the probe schedule; after a round that brings nothing new,
// the node waits the query interval.
TEST_F(MdnsBehaviour, ProbesOnWhileRoundsFindNewPeersThenWaitsTheInterval) {
  Config config;
  config.probe_start = 100ms;
  config.query_interval = 60s;
  auto a = make(a_, config);
  ASSERT_TRUE(a);
  auto probe = open_socket(io_.get_executor(), kLan);
  ASSERT_TRUE(probe);
  const ip::udp::endpoint group(kGroup, kPort);
  int queries = 0;
  std::vector<std::uint8_t> buf(kMaxPacket);
  // Counts a's queries; answers the first three, each with a new peer.
  auto hear = [&] {
    for (;;) {
      boost::system::error_code ec;
      ip::udp::endpoint from;
      const auto n = probe->receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec) return;
      auto p = parse(std::span(buf.data(), n));
      if (!p || !asks_for_service(*p)) continue;
      if (++queries > 3) continue;
      const PeerId peer = PeerId::from_public_key(Keypair::generate());
      for (auto& d : answers(0, "probedpeername000000000000000000000", {addr("/ip4/10.99.0.7/tcp/7", peer)}, 360))
        probe->send_to(boost::asio::buffer(d), group);
    }
  };
  // Three rounds found a peer each, the fourth none: five queries.
  ASSERT_TRUE(run_until([&] { hear(); return queries >= 5; }, 10s)) << queries << " queries";
  // The probe schedule would ask again within 1.6 s; the interval is 60 s.
  run_until([&] { hear(); return queries > 5; }, 2500ms);
  EXPECT_EQ(queries, 5);
  EXPECT_EQ(events<Discovered>(*a).size(), 3u);
}

}  // namespace
}  // namespace p2p::mdns
