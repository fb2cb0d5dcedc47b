// Two of our swarms on loopback: dialling by address and by peer id, peer
// authentication, dial failures, and the dispatch of inbound streams.
#include "swarm_fixture.hpp"

#include "p2p/swarm/error.hpp"
#include "p2p/transport/multistream.hpp"
#include "p2p/transport/noise/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::testing {
namespace {

using SwarmConnect = SwarmFixture;
using boost::system::result;

// Each test starts an operation, pumps the engine context with run_until until the expected events
// have been collected, and then reads them, so the ASSERT on the wait also guards the indexing
// after it. The helpers echo and say are the two ends of one stream exchange: say ends its side
// after the text, echo reads up to that end and closes in turn, and that close finishes say's
// read. Dialer makes its dials through poll instead of calling the swarm, and matches outcomes by
// connection id.
constexpr std::string_view kEcho = "/test/echo/1.0.0";

// (A std::any could hold the code itself, so say which side it is.)
result<std::any> failed(error_code ec) { return {boost::system::in_place_error, ec}; }

// Echoes one stream back until its end.
asio::awaitable<void> echo(swarm::Stream stream, PeerId) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto [ec, n] = co_await stream.read_some(buf);
    // End of stream and a real failure both arrive as an error code, so either one leaves the loop
    // and the write side is still closed.
    if (ec) break;
    // A true value here is a write error; nothing more can be echoed, so the close is skipped.
    if (co_await stream.write(std::span(buf.data(), n))) co_return;
  }
  co_await stream.close_write();
}

// Writes `text`, ends its side, and reads the answer to the end.
swarm::StreamProtocol::Exchange say(std::string text) {
  // The coroutine reads text through the closure rather than from its own frame, so the closure
  // must stay alive until the exchange has finished.
  return [text](swarm::Stream& s) -> asio::awaitable<result<std::any>> {
    if (auto ec = co_await s.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
      co_return failed(ec);
    // Without this half-close echo would keep waiting for more input while the loop below waited
    // for its end.
    co_await s.close_write();
    std::string answer;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto [ec, n] = co_await s.read_some(buf);
      // End of stream is the normal finish; any other error fails the exchange even if part of the
      // answer has arrived.
      if (ec == asio::error::eof) break;
      if (ec) co_return failed(ec);
      answer.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    co_return std::any(answer);
  };
}

void serve_echo(swarm::StreamProtocol& p) { p.serve(std::string(kEcho), echo); }

TEST_F(SwarmConnect, DialByAddressEstablishesOnBothSides) {
  auto& a = make_node();
  auto& b = make_node();
  ASSERT_TRUE(b.swarm->dial(a.address()));
  ASSERT_TRUE(run_until([&] {
    return a.count<swarm::ConnectionEstablished>() == 1 && b.count<swarm::ConnectionEstablished>() == 1;
  }));
  auto at_a = a.all<swarm::ConnectionEstablished>()[0];
  auto at_b = b.all<swarm::ConnectionEstablished>()[0];
  EXPECT_EQ(at_a.peer, b.id());
  EXPECT_EQ(at_b.peer, a.id());
  EXPECT_EQ(at_a.endpoint.role, swarm::Role::listener);
  EXPECT_EQ(at_b.endpoint.role, swarm::Role::dialer);
  // The dialled address carried /p2p/<id>, but the endpoint reports the plain listen address
  // without it.
  EXPECT_EQ(at_b.endpoint.remote, a.swarm->listen_addresses()[0]);
  EXPECT_EQ(at_a.num_established, 1u);
  EXPECT_TRUE(a.swarm->is_connected(b.id()));
  EXPECT_TRUE(b.swarm->is_connected(a.id()));
}

TEST_F(SwarmConnect, DialByPeerIdUsesKnownAddresses) {
  auto& a = make_node();
  auto& b = make_node();
  // With no address known the dial fails in its return value, so no event follows.
  EXPECT_EQ(b.swarm->dial(a.id()).error(), swarm::Error::no_addresses);

  // An unreachable address first: the dial still succeeds through the good one.
  b.swarm->add_address(a.id(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/1"));
  b.swarm->add_address(a.id(), a.address());
  ASSERT_TRUE(b.swarm->dial(a.id()));
  // The engine has not run since the dial above, so that dial is still pending here.
  EXPECT_EQ(b.swarm->dial(a.id()).error(), swarm::Error::already_dialing);
  ASSERT_TRUE(run_until([&] { return b.count<swarm::ConnectionEstablished>() == 1; }));
  EXPECT_EQ(b.all<swarm::ConnectionEstablished>()[0].peer, a.id());
  EXPECT_EQ(b.swarm->dial(a.id()).error(), swarm::Error::already_connected);
  // Neither the dials rejected in their return value nor the dead first address produce an error
  // event, because the accepted dial as a whole succeeded.
  EXPECT_EQ(b.count<swarm::OutgoingConnectionError>(), 0u);
}

TEST_F(SwarmConnect, WrongPeerIdIsRefusedDuringTheHandshake) {
  auto& a = make_node();
  auto& b = make_node();
  const PeerId other = PeerId::from_public_key(Keypair::generate());
  // The address leads to a but names another peer, so the TCP connection succeeds and only the
  // identity check can fail.
  auto wrong = *a.swarm->listen_addresses()[0].with_p2p(other);
  auto id = b.swarm->dial(wrong);
  ASSERT_TRUE(id);
  ASSERT_TRUE(run_until([&] { return b.count<swarm::OutgoingConnectionError>() == 1; }));
  auto err = b.all<swarm::OutgoingConnectionError>()[0];
  EXPECT_EQ(err.connection, *id);
  // The event names the peer that was asked for, not the one that answered.
  EXPECT_EQ(err.peer, other);
  EXPECT_EQ(err.error, noise::Error::peer_mismatch);
  // The listener learns of the failure on its own, perhaps later than the dialer, hence a second
  // wait.
  ASSERT_TRUE(run_until([&] { return a.count<swarm::IncomingConnectionError>() == 1; }));
  EXPECT_EQ(a.count<swarm::ConnectionEstablished>(), 0u);
  EXPECT_EQ(b.count<swarm::ConnectionEstablished>(), 0u);
  EXPECT_FALSE(b.swarm->is_connected(other));
  EXPECT_FALSE(b.swarm->is_connected(a.id()));
}

TEST_F(SwarmConnect, DialFailuresAreReported) {
  auto& b = make_node({.listen = false});
  // Nothing listens on port 1 of loopback.
  auto refused = b.swarm->dial(*Multiaddr::parse("/ip4/127.0.0.1/tcp/1"));
  // Success here means only that the attempt has begun; the refusal comes later as an event
  // carrying the same id.
  ASSERT_TRUE(refused);
  ASSERT_TRUE(run_until([&] { return b.count<swarm::OutgoingConnectionError>() == 1; }));
  auto err = b.all<swarm::OutgoingConnectionError>()[0];
  EXPECT_EQ(err.connection, *refused);
  EXPECT_EQ(err.error, asio::error::connection_refused);
  // The address had no /p2p part, so there is no peer to report.
  EXPECT_FALSE(err.peer.has_value());

  // Refused at once: not TCP, or our own id.
  EXPECT_EQ(b.swarm->dial(*Multiaddr::parse("/ip4/127.0.0.1/udp/5")).error(), swarm::Error::unsupported_address);
  EXPECT_EQ(b.swarm->dial(*Multiaddr::parse("/ip4/127.0.0.1/tcp/5")->with_p2p(b.id())).error(),
            swarm::Error::dial_self);
  EXPECT_FALSE(b.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0")));
}

TEST_F(SwarmConnect, InboundStreamsReachTheirProtocolAndUnknownOnesAreRefused) {
  auto& a = make_node({.serve = serve_echo});
  auto& b = make_node();
  ASSERT_TRUE(b.swarm->dial(a.address()));
  ASSERT_TRUE(run_until([&] { return b.count<swarm::ConnectionEstablished>() == 1; }));

  const auto echoed = b.streams->request(a.id(), std::string(kEcho), say("hello over yamux"));
  const auto unknown = b.streams->request(a.id(), "/test/nobody/1.0.0", say("anyone?"));
  ASSERT_TRUE(run_until([&] { return b.outcomes().size() == 2; }));
  // The two requests may finish in either order, so each outcome is matched by its request id.
  for (auto& o : b.outcomes()) {
    EXPECT_EQ(o.peer, a.id());
    if (o.request == echoed) {
      ASSERT_TRUE(o.result) << o.result.error().message();
      EXPECT_EQ(std::any_cast<std::string>(*o.result), "hello over yamux");
    } else {
      EXPECT_EQ(o.request, unknown);
      ASSERT_FALSE(o.result);
      EXPECT_EQ(o.result.error(), multistream::Error::refused);  // the listener answered "na"
    }
  }
  // A refused stream leaves the connection as it was.
  EXPECT_TRUE(b.swarm->is_connected(a.id()));
  EXPECT_EQ(a.count<swarm::ConnectionClosed>(), 0u);

  // Not connected: the request fails at once.
  const PeerId stranger = PeerId::from_public_key(Keypair::generate());
  b.streams->request(stranger, std::string(kEcho), say("x"));
  ASSERT_TRUE(run_until([&] { return b.outcomes().size() == 3; }));
  // Index 2 is this request, since the two earlier outcomes were already collected.
  EXPECT_EQ(b.outcomes()[2].result.error(), swarm::Error::connection_closing);
}

// Asks for dials the way a discovery or gossip behaviour does, and notes
// what the hooks report about them.
class Dialer final : public swarm::Behaviour {
 public:
  std::unique_ptr<swarm::ConnectionHandler> new_handler(const swarm::ConnectionInfo&) override {
    return std::make_unique<swarm::DummyHandler>();
  }
  // Queues a dial and returns its id, which exists as soon as the request is built, so the caller
  // can recognise the outcome later. The wake call lets the swarm know that poll has something to
  // give.
  swarm::ConnectionId dial(std::optional<PeerId> peer, std::vector<Multiaddr> addresses = {}) {
    swarm::DialRequest request{std::move(peer), std::move(addresses)};
    // Must be read before the request is moved into the queue.
    const auto id = request.id;
    out_.push_back(std::move(request));
    wake();
    return id;
  }
  void on_connection_established(const swarm::ConnectionInfo& info, std::size_t) override {
    established.push_back(info.id);
  }
  void on_dial_failure(const std::optional<PeerId>&, swarm::ConnectionId id, error_code error) override {
    failed.emplace_back(id, error);
  }
  // Hands out one request per call, oldest first; an empty result means there is nothing to do for
  // now.
  std::optional<swarm::ToSwarm> poll() override {
    if (out_.empty()) return std::nullopt;
    auto next = std::move(out_.front());
    out_.erase(out_.begin());
    return next;
  }

  std::vector<swarm::ConnectionId> established;
  std::vector<std::pair<swarm::ConnectionId, error_code>> failed;

 private:
  std::vector<swarm::ToSwarm> out_;
};

TEST_F(SwarmConnect, BehavioursDialByPeerIdAndRecogniseTheOutcome) {
  auto dialer = std::make_shared<Dialer>();
  auto& a = make_node();
  auto& b = make_node({.extra = {dialer}});
  // The address is given to the swarm, not to Dialer, so the first dial below tests the lookup by
  // peer id.
  b.swarm->add_address(a.id(), a.swarm->listen_addresses()[0]);

  const auto good = dialer->dial(a.id());
  const auto unknown = dialer->dial(PeerId::from_public_key(Keypair::generate()));
  const auto refused = dialer->dial(std::nullopt, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")});
  // The hooks and the collected event reach the test by different ways, so the wait covers both.
  ASSERT_TRUE(run_until([&] {
    return dialer->established.size() == 1 && dialer->failed.size() == 2 && b.count<swarm::ConnectionEstablished>() == 1;
  }));
  EXPECT_EQ(dialer->established[0], good);
  EXPECT_EQ(b.all<swarm::ConnectionEstablished>().at(0).connection, good);
  // The unknown peer comes first: it was queued earlier and fails without a connection attempt,
  // while the refused dial has to try the network.
  EXPECT_EQ(dialer->failed[0], std::pair(unknown, make_error_code(swarm::Error::no_addresses)));
  EXPECT_EQ(dialer->failed[1], std::pair(refused, make_error_code(asio::error::connection_refused)));
}

TEST_F(SwarmConnect, DisconnectClosesOnBothSides) {
  auto& a = make_node();
  auto& b = make_node();
  connect(b, a);
  b.swarm->disconnect(a.id());
  ASSERT_TRUE(run_until([&] {
    return a.count<swarm::ConnectionClosed>() == 1 && b.count<swarm::ConnectionClosed>() == 1;
  }));
  EXPECT_EQ(b.all<swarm::ConnectionClosed>()[0].cause, swarm::Error::closed_locally);
  // The count is what remains after this connection is gone, so closing the sole one gives 0.
  EXPECT_EQ(b.all<swarm::ConnectionClosed>()[0].num_established, 0u);
  EXPECT_FALSE(a.swarm->is_connected(b.id()));
  EXPECT_FALSE(b.swarm->is_connected(a.id()));
}

}  // namespace
}  // namespace p2p::testing
