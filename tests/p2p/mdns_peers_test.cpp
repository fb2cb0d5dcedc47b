// mDNS discovery without sockets: the discovered-peer table (new entries
// once, refreshed lifetimes, goodbyes, its bound, expiry), addresses taken
// as seen from the datagram's source, and which of our addresses each
// interface announces.
#include "p2p/mdns/interfaces.hpp"
#include "p2p/mdns/peers.hpp"

#include <gtest/gtest.h>

namespace p2p::mdns {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

const PeerId kA = PeerId::from_public_key(Keypair::generate());
const PeerId kB = PeerId::from_public_key(Keypair::generate());

Multiaddr addr(std::string_view text, const PeerId& id) { return *Multiaddr::parse(std::string(text) + "/p2p/" + id.to_base58()); }
Found found(const PeerId& id, std::string_view text, std::chrono::seconds ttl = 360s) { return Found{id, addr(text, id), ttl}; }

TEST(MdnsPeers, NewEntriesAreReportedOnceAndLiveAsLongAsTheirLatestTtl) {
  DiscoveredPeers table(16, 3600s);
  const auto t0 = Clock::time_point{} + 1000s;
  const auto fresh = table.observe({found(kA, "/ip4/10.0.0.2/tcp/1"), found(kA, "/ip4/10.0.0.2/tcp/1"),
                                    found(kB, "/ip4/10.0.0.3/tcp/2", 100s)},
                                   t0);
  ASSERT_EQ(fresh.size(), 2u);  // the repeat inside one answer counts once
  EXPECT_EQ(fresh[0], Entry(kA, addr("/ip4/10.0.0.2/tcp/1", kA)));
  EXPECT_EQ(fresh[1].first, kB);

  // Seen again later: not new, but its lifetime starts over.
  EXPECT_TRUE(table.observe({found(kB, "/ip4/10.0.0.3/tcp/2", 100s)}, t0 + 90s).empty());
  EXPECT_EQ(table.next_expiry(), t0 + 190s);
  EXPECT_TRUE(table.expire(t0 + 189s).empty());
  EXPECT_EQ(table.expire(t0 + 190s), std::vector<Entry>{Entry(kB, addr("/ip4/10.0.0.3/tcp/2", kB))});
  EXPECT_EQ(table.addresses_of(kA), std::vector<Multiaddr>{addr("/ip4/10.0.0.2/tcp/1", kA)});
  EXPECT_TRUE(table.addresses_of(kB).empty());
  EXPECT_EQ(table.expire(t0 + 360s).size(), 1u);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.next_expiry());
}

TEST(MdnsPeers, GoodbyesCapsAndTheBound) {
  DiscoveredPeers table(2, 600s);
  const auto t0 = Clock::time_point{} + 1000s;
  // TTL 0 for an unknown entry: nothing; for a known one: gone at once.
  EXPECT_TRUE(table.observe({found(kA, "/ip4/10.0.0.2/tcp/1", 0s)}, t0).empty());
  EXPECT_EQ(table.size(), 0u);
  table.observe({found(kA, "/ip4/10.0.0.2/tcp/1")}, t0);
  table.observe({found(kA, "/ip4/10.0.0.2/tcp/1", 0s)}, t0 + 1s);
  EXPECT_EQ(table.expire(t0 + 1s).size(), 1u);

  // A peer cannot stay longer than the cap, whatever TTL it claims.
  table.observe({found(kA, "/ip4/10.0.0.2/tcp/1", 86400s)}, t0);
  EXPECT_EQ(table.next_expiry(), t0 + 600s);
  // Full: newcomers wait until room is made.
  EXPECT_EQ(table.observe({found(kB, "/ip4/10.0.0.3/tcp/1"), found(kB, "/ip4/10.0.0.3/tcp/2")}, t0).size(), 1u);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.expire(t0 + 360s).size(), 1u);  // B's first
  EXPECT_EQ(table.observe({found(kB, "/ip4/10.0.0.3/tcp/2")}, t0 + 360s).size(), 1u);
}

TEST(MdnsPeers, AddressesAreTakenAtTheDatagramsSource) {
  const auto source = ip::make_address_v4("192.168.1.7");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.7/tcp/4001"},
      {"/ip4/172.17.0.1/tcp/4001", "/ip4/192.168.1.7/tcp/4001"},
      {"/ip4/192.168.1.7/tcp/4001", "/ip4/192.168.1.7/tcp/4001"},
      {"/ip6/::1/tcp/4001", "/ip6/::1/tcp/4001"},  // no IPv4 part: kept
      {"/dns4/example.org/tcp/4001", "/dns4/example.org/tcp/4001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Multiaddr out = as_seen_from(addr(c.in, kA), source);
    EXPECT_EQ(out, addr(c.out, kA));
    EXPECT_EQ(out.peer_id(), kA);
  }
}

TEST(MdnsPeers, EachInterfaceAnnouncesTheAddressesOfItsSubnet) {
  const Interface lan{"eth0", ip::make_address_v4("192.168.1.10"), ip::make_address_v4("255.255.255.0")};
  const Interface other{"wg0", ip::make_address_v4("10.8.0.2"), ip::make_address_v4("255.255.0.0")};
  const auto m = [](std::string_view t) { return *Multiaddr::parse(t); };
  const std::vector<Multiaddr> listen = {m("/ip4/127.0.0.1/tcp/5000"), m("/ip4/192.168.1.10/tcp/5000"),
                                         m("/ip4/172.17.0.1/tcp/5000"), m("/ip4/10.8.0.2/tcp/5000")};
  EXPECT_EQ(addresses_for(lan, listen), std::vector<Multiaddr>{m("/ip4/192.168.1.10/tcp/5000")});
  EXPECT_EQ(addresses_for(other, listen), std::vector<Multiaddr>{m("/ip4/10.8.0.2/tcp/5000")});
  // None in the subnet: every address but loopback; loopback alone: nothing.
  const Interface far{"eth1", ip::make_address_v4("10.1.0.1"), ip::make_address_v4("255.255.255.0")};
  EXPECT_EQ(addresses_for(far, {listen[0], listen[2]}), std::vector<Multiaddr>{m("/ip4/172.17.0.1/tcp/5000")});
  EXPECT_TRUE(addresses_for(lan, {listen[0]}).empty());
}

}  // namespace
}  // namespace p2p::mdns
