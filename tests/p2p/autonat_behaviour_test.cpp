// AutoNAT between our swarms on loopback: a loopback client is refused, a
// dial-back succeeds on a new connection when the global-address rule is
// off, a bad request is answered as such, and a client probing a server
// turns public.
#include "p2p/autonat/behaviour.hpp"
#include "p2p/core/varint.hpp"
#include "swarm_fixture.hpp"

#include <utility>

namespace p2p::testing {
namespace {

using autonat::Message;

// Writes `bytes` and reads the one response.
swarm::StreamProtocol::Exchange send(std::vector<std::uint8_t> bytes) {
  // The bytes are moved into the closure because the exchange runs after send has returned. A
  // failed write or read becomes the result's error; success carries a Message inside the any,
  // which ask casts back.
  return [bytes = std::move(bytes)](swarm::Stream& s) -> asio::awaitable<boost::system::result<std::any>> {
    if (auto ec = co_await s.write(bytes)) co_return boost::system::result<std::any>(boost::system::in_place_error, ec);
    co_await s.close_write();
    std::vector<std::uint8_t> buf, chunk(512);
    for (;;) {
      // Each pass parses the buffer from its start again, so a response split over several reads
      // is found once its last byte is in. A status other than ok leads to another read, and a
      // read error ends the loop.
      auto cut = varint::decode_frame(buf, 4096);
      if (cut.status == varint::FrameStatus::ok) co_return std::any(*autonat::decode(cut.payload));
      auto [ec, n] = co_await s.read_some(chunk);
      if (ec) co_return boost::system::result<std::any>(boost::system::in_place_error, ec);
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
  };
}

std::vector<std::uint8_t> dial_request(const PeerId& id, const std::vector<Multiaddr>& addresses) {
  Message m;
  m.set_type(Message::DIAL);
  auto* peer = m.mutable_dial()->mutable_peer();
  peer->set_id(id.bytes().data(), id.bytes().size());
  for (const auto& a : addresses) peer->add_addrs(a.bytes().data(), a.bytes().size());
  return autonat::encode_frame(m);
}

class Autonat : public SwarmFixture {
 protected:
  // The key is made first because the behaviour needs the peer id before the node exists. The node
  // then gets the same key, so both act under one identity.
  TestNode& server(autonat::Config config) {
    Keypair key = Keypair::generate();
    auto b = std::make_shared<autonat::Behaviour>(rt_.engine().get_executor(), PeerId::from_public_key(key), config);
    return make_node({.with_ping = false, .extra = {b}, .keypair = key});
  }
  // Pumps the fixture until the outcome with this request's id shows up. A timeout is recorded as
  // a test failure; then, as after a failed exchange, an empty Message is returned, so the calling
  // test goes on.
  Message ask(TestNode& client, TestNode& to, std::vector<std::uint8_t> bytes) {
    const auto id = client.streams->request(to.id(), std::string(autonat::kProtocol), send(std::move(bytes)));
    std::optional<boost::system::result<std::any>> outcome;
    EXPECT_TRUE(run_until([&] {
      for (const auto& o : client.outcomes())
        if (o.request == id) outcome.emplace(std::as_const(o.result));
      return outcome.has_value();
    }));
    if (!outcome || !*outcome) return Message{};
    return std::any_cast<Message>(**outcome);
  }
};

TEST_F(Autonat, ServerRefusesLoopbackClientsAndBadRequests) {
  auto& s = server({});
  auto& client = make_node({.with_ping = false});
  connect(client, s);
  auto r = ask(client, s, dial_request(client.id(), {client.swarm->listen_addresses().at(0)}));
  EXPECT_EQ(r.dialresponse().status(), Message::E_DIAL_REFUSED);
  EXPECT_EQ(r.dialresponse().statustext(), "refusing to dial peer with blocked observed address");
  // The prefix 3 matches the body's length, but the field inside claims ff 01, that is 255 bytes,
  // and none follow. Framing succeeds and decoding fails.
  EXPECT_EQ(ask(client, s, {0x03, 0x0a, 0xff, 0x01}).dialresponse().status(), Message::E_BAD_REQUEST);
  // The client names the server's id instead of its own.
  EXPECT_EQ(ask(client, s, dial_request(s.id(), {})).dialresponse().status(), Message::E_BAD_REQUEST);
  EXPECT_EQ(client.count<swarm::ConnectionEstablished>(), 1u);  // nothing was dialled back
}

TEST_F(Autonat, DialBackOnANewConnectionWhenLocalAddressesAreAllowed) {
  autonat::Config c;
  c.only_global_ips = false;
  auto& s = server(c);
  auto& client = make_node({.with_ping = false});
  connect(client, s);
  const auto listen = client.swarm->listen_addresses().at(0);
  auto r = ask(client, s, dial_request(client.id(), {listen}));
  ASSERT_EQ(r.dialresponse().status(), Message::OK) << r.dialresponse().statustext();
  auto reached = Multiaddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(r.dialresponse().addr().data()),
                                                 r.dialresponse().addr().size()));
  ASSERT_TRUE(reached);
  // The server reports the address it reached with the client's id appended, so the plain listen
  // address has to be extended before comparing.
  EXPECT_EQ(*reached, *listen.with_p2p(client.id()));
  // The dial-back came in as a second connection, which the server then closed.
  EXPECT_TRUE(run_until([&] { return client.count<swarm::ConnectionEstablished>() == 2 && client.count<swarm::ConnectionClosed>() == 1; }));
  EXPECT_TRUE(client.swarm->is_connected(s.id()));
}

TEST_F(Autonat, ClientProbesAServerAndTurnsPublic) {
  autonat::Config c;
  c.only_global_ips = false;
  // The first probe has to fall within the time run_until waits.
  c.first_probe_after = std::chrono::milliseconds(200);
  auto& s = server(c);
  Keypair key = Keypair::generate();
  // The test keeps its own pointer to the behaviour, so it can compare the status read directly
  // with the one in the event.
  auto probing = std::make_shared<autonat::Behaviour>(rt_.engine().get_executor(), PeerId::from_public_key(key), c);
  auto& client = make_node({.with_ping = false, .extra = {probing}, .keypair = key});
  connect(client, s);
  std::optional<autonat::StatusChanged> changed;
  // The event reaches the collector a moment after the status changes.
  ASSERT_TRUE(run_until([&] {
    // The loop keeps the last change seen, so the check on old_status below also shows that no
    // other status came between unknown and public.
    for (auto& b : client.all<swarm::BehaviourEvent>())
      if (auto* e = b.get<autonat::StatusChanged>()) changed = *e;
    return changed.has_value();
  }));
  EXPECT_EQ(probing->status(), autonat::Reachability::public_);
  EXPECT_EQ(changed->new_status, autonat::Reachability::public_);
  EXPECT_EQ(changed->old_status, autonat::Reachability::unknown);
  ASSERT_TRUE(changed->address);
  EXPECT_EQ(changed->address->peer_id(), client.id());
}

TEST(AutonatConfidence, OneContraryAnswerOnlyLowersIt) {
  using R = autonat::Reachability;
  autonat::Confidence c(3);
  EXPECT_EQ(c.observe(R::public_), R::public_);  // from unknown at zero: flips
  // The flip left the confidence at 0. Three of these five answers raise it to the ceiling of 3
  // and the other two leave it there.
  for (int i = 0; i < 5; ++i) c.observe(R::public_);
  EXPECT_TRUE(c.at_ceiling());
  EXPECT_EQ(c.observe(R::private_), R::public_);
  EXPECT_EQ(c.confidence(), 2u);
  // An unknown answer neither lowers the confidence nor changes the status.
  EXPECT_EQ(c.observe(R::unknown), R::public_);
  EXPECT_EQ(c.confidence(), 2u);
  // These two take the confidence from 2 to 0 with the status still public. Only the next contrary
  // answer, arriving at zero, flips it, and the new status starts at 0 again.
  c.observe(R::private_);
  c.observe(R::private_);
  EXPECT_EQ(c.observe(R::private_), R::private_);
  EXPECT_EQ(c.confidence(), 0u);
}

}  // namespace
}  // namespace p2p::testing
