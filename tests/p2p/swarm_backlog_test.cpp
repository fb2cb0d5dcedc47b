// The set-up limit of inbound connections: peers beyond it wait in the
// listen backlog and are taken as set-ups end, instead of being accepted
// and dropped (a burst of peers dialling at once all gets in).
#include "swarm_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace p2p::testing {
namespace {

using SwarmBacklog = SwarmFixture;

TEST_F(SwarmBacklog, PeersBeyondTheSetUpLimitWaitAndGetIn) {
  swarm::Config limited;
  limited.max_pending_incoming = 2;
  auto& a = make_node({.config = limited});
  auto& b = make_node({.listen = false});

  // Two connections that never say a word hold both set-up slots.
  boost::asio::io_context io;
  const auto where = *a.swarm->listen_addresses().at(0).tcp_endpoint();
  boost::asio::ip::tcp::socket mute1(io), mute2(io);
  mute1.connect(where);
  mute2.connect(where);
  run_for(200ms);

  ASSERT_TRUE(b.swarm->dial(a.address()));
  run_for(500ms);
  EXPECT_EQ(b.count<swarm::OutgoingConnectionError>(), 0u) << "the waiting peer was dropped";
  EXPECT_EQ(b.count<swarm::ConnectionEstablished>(), 0u) << "a set-up beyond the limit ran";

  mute1.close();  // its set-up fails, and the slot goes to the peer waiting
  ASSERT_TRUE(run_until([&] { return a.swarm->is_connected(b.id()) && b.swarm->is_connected(a.id()); }));
  EXPECT_EQ(b.count<swarm::OutgoingConnectionError>(), 0u);
}

}  // namespace
}  // namespace p2p::testing
