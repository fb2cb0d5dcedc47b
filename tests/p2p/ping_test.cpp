// Ping: the echo exchange itself over an in-memory pipe, and the behaviour
// between two of our swarms (both directions, refusal, time-out).
#include "swarm_fixture.hpp"

#include "p2p/ping/protocol.hpp"
#include "p2p/transport/memory_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace p2p::testing {
namespace {

// Runs `f` on a fresh single-threaded context until it finishes.
template <class F>
auto run_on_pipe(F f) {
  // Declared before the pipe ends, so that it outlives them when the function returns.
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor());
  auto fut = asio::co_spawn(io, f(*a, *b), asio::use_future);
  // Returns only when no work is left, detached coroutines included, so the future is ready
  // afterwards. get() then also rethrows an exception from f.
  io.run();
  return fut.get();
}

TEST(PingProtocol, EchoesEveryPayloadThenEndsWithThePeer) {
  auto outcome = run_on_pipe([](ByteStream& dialer, ByteStream& listener) -> asio::awaitable<std::pair<int, error_code>> {
    // Starts as an error, so the final check fails if the listener never stores its result.
    error_code served = make_error_code(boost::system::errc::io_error);
    asio::co_spawn(listener.get_executor(),
                   [&]() -> asio::awaitable<void> { served = co_await ping::serve_pings(listener, 5s); },
                   asio::detached);
    int answered = 0;
    for (int i = 0; i < 3; ++i)
      if (co_await ping::send_ping(dialer)) ++answered;
    // Closing after whole payloads is the normal way to finish, so serve_pings must report no
    // error.
    co_await dialer.close_write();
    std::array<std::uint8_t, 1> rest;
    auto [ec, n] = co_await dialer.read_some(rest);  // the listener ends its side too
    EXPECT_EQ(ec, asio::error::eof);
    co_return std::pair{answered, served};
  });
  EXPECT_EQ(outcome.first, 3);
  EXPECT_FALSE(outcome.second);
}

TEST(PingProtocol, ListenerTimesOutASilentStream) {
  // A partial payload followed by silence: the listener gives up after its
  // idle time and resets the stream.
  auto served = run_on_pipe([](ByteStream& dialer, ByteStream& listener) -> asio::awaitable<error_code> {
    // Shorter than a payload, so the listener is left waiting in the middle of one and has nothing
    // to echo.
    std::array<std::uint8_t, 10> part{};
    co_await dialer.write(part);
    co_return co_await ping::serve_pings(listener, 100ms);
  });
  EXPECT_EQ(served, ping::Error::timeout);
}

TEST(PingProtocol, DialerDetectsAWrongEcho) {
  auto result = run_on_pipe([](ByteStream& dialer, ByteStream& listener) -> asio::awaitable<boost::system::result<ping::Rtt>> {
    asio::co_spawn(listener.get_executor(), [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, ping::kPayloadSize> buf{};
      std::size_t got = 0;
      // A read may return only part of the payload, so it is gathered in full before it is sent
      // back.
      while (got < buf.size()) {
        auto [ec, n] = co_await listener.read_some(std::span(buf).subspan(got));
        if (ec) co_return;
        got += n;
      }
      // The echo has the right length and differs in one bit, so only comparing the contents can
      // reveal it.
      buf[7] ^= 1;
      co_await listener.write(buf);
    }, asio::detached);
    co_return co_await ping::send_ping(dialer);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ping::Error::mismatch);
}

using PingSwarm = SwarmFixture;

TEST_F(PingSwarm, BothSidesPingEachOtherRepeatedly) {
  ping::Config fast;
  fast.interval = 100ms;
  auto& a = make_node({.ping = fast});
  auto& b = make_node({.ping = fast});
  connect(b, a);
  // Waiting for three results on each side shows that pings repeat and that both nodes send their
  // own.
  ASSERT_TRUE(run_until([&] { return a.pings().size() >= 3 && b.pings().size() >= 3; }));
  for (auto* n : {&a, &b}) {
    for (auto& e : n->pings()) {
      ASSERT_TRUE(e.result) << e.result.error().message();
      EXPECT_GT(*e.result, ping::Rtt::zero());
      EXPECT_LT(*e.result, 5s);
    }
  }
  EXPECT_EQ(a.pings()[0].peer, b.id());
  EXPECT_EQ(b.pings()[0].peer, a.id());
}

TEST_F(PingSwarm, APeerWithoutPingIsReportedOnceAndLeftAlone) {
  ping::Config fast;
  fast.interval = 50ms;
  auto& a = make_node({.with_ping = false});
  auto& b = make_node({.ping = fast});
  connect(b, a);
  ASSERT_TRUE(run_until([&] { return b.pings().size() == 1; }));
  // Six times the interval, long enough for a second report to show up if the node kept trying.
  run_for(300ms);
  ASSERT_EQ(b.pings().size(), 1u);
  EXPECT_EQ(b.pings()[0].result.error(), ping::Error::unsupported);
  EXPECT_TRUE(b.swarm->is_connected(a.id()));  // refusing ping is no reason to drop the peer
}

TEST_F(PingSwarm, AnUnansweredPingTimesOut) {
  // A peer that takes the ping stream but never echoes.
  auto mute = [](swarm::StreamProtocol& p) {
    p.serve(std::string(ping::kProtocol), [](swarm::Stream s, PeerId) -> asio::awaitable<void> {
      // Reads and discards what arrives, so the stream stays open and only the time limit can end
      // the ping.
      std::array<std::uint8_t, 64> buf;
      for (;;) {
        auto [ec, n] = co_await s.read_some(buf);
        if (ec) co_return;
      }
    });
  };
  ping::Config quick;
  // Short, so that two timeouts fit into the test's wait.
  quick.timeout = 200ms;
  quick.interval = 100ms;
  auto& a = make_node({.with_ping = false, .serve = mute});
  auto& b = make_node({.ping = quick});
  connect(b, a);
  // A second result shows that a timeout does not stop further pings.
  ASSERT_TRUE(run_until([&] { return b.pings().size() >= 2; }));
  for (auto& e : b.pings()) EXPECT_EQ(e.result.error(), ping::Error::timeout);
}

}  // namespace
}  // namespace p2p::testing
