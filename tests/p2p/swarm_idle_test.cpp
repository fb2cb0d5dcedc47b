// A connection that nothing keeps alive closes after the configured idle
// time; an open stream or a handler's vote keeps it, and ping alone does not.
#include "swarm_fixture.hpp"

#include "p2p/swarm/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::testing {
namespace {

using SwarmIdle = SwarmFixture;
using boost::system::result;
using Clock = std::chrono::steady_clock;

constexpr auto kIdle = 400ms;

swarm::Config idle_config() {
  swarm::Config c;
  c.idle_connection_timeout = kIdle;
  return c;
}

// Holds every connection open (keep-alive vote) until told otherwise.
using KeepAlive = std::variant<bool>;
class Holder final : public swarm::TypedBehaviour<KeepAlive, swarm::NoMessages> {
 public:
  class Voter final : public Handler {
   public:
    void start(Context ctx) override {
      ctx_ = ctx;
      ctx.set_keep_alive(true);
    }
    void on_inbound_stream(swarm::Stream) override {}
    void on_behaviour_message(KeepAlive keep) override { ctx_->set_keep_alive(std::get<bool>(keep)); }

   private:
    std::optional<Context> ctx_;
  };

  std::unique_ptr<Handler> make_handler(const swarm::ConnectionInfo&) override { return std::make_unique<Voter>(); }
  void on_handler_event(const PeerId&, swarm::ConnectionId, swarm::NoMessages) override {}
  void release(const PeerId& peer) {
    out_.push_back(notify_handler(peer, std::nullopt, false));
    wake();
  }
  std::optional<swarm::ToSwarm> poll() override {
    if (out_.empty()) return std::nullopt;
    auto next = std::move(out_.front());
    out_.erase(out_.begin());
    return next;
  }

 private:
  std::vector<swarm::ToSwarm> out_;
};

TEST_F(SwarmIdle, IdleConnectionClosesAfterTheTimeOutDespitePings) {
  ping::Config fast_ping;
  fast_ping.interval = 100ms;  // pings keep flowing, yet do not count
  auto& a = make_node({.config = idle_config(), .ping = fast_ping});
  auto& b = make_node({.config = idle_config(), .ping = fast_ping});
  const auto start = Clock::now();
  connect(b, a);
  run_for(kIdle / 2);
  EXPECT_EQ(a.count<swarm::ConnectionClosed>() + b.count<swarm::ConnectionClosed>(), 0u);

  ASSERT_TRUE(run_until([&] { return a.count<swarm::ConnectionClosed>() == 1 && b.count<swarm::ConnectionClosed>() == 1; }));
  EXPECT_GE(Clock::now() - start, kIdle);
  // Whichever side timed out first closed it; the other saw it go.
  auto cause_a = a.all<swarm::ConnectionClosed>()[0].cause;
  auto cause_b = b.all<swarm::ConnectionClosed>()[0].cause;
  EXPECT_TRUE(cause_a == swarm::Error::idle_timeout || cause_b == swarm::Error::idle_timeout)
      << cause_a.message() << " / " << cause_b.message();
  EXPECT_GE(a.pings().size() + b.pings().size(), 2u);  // ping ran meanwhile
}

TEST_F(SwarmIdle, AnOpenStreamKeepsTheConnection) {
  constexpr std::string_view kHold = "/test/hold/1.0.0";
  auto hold = [](swarm::Stream s, PeerId) -> asio::awaitable<void> {
    std::array<std::uint8_t, 64> buf;
    for (;;) {
      auto [ec, n] = co_await s.read_some(buf);
      if (ec) break;
    }
    co_await s.close_write();
  };
  auto& a = make_node({.config = idle_config(), .serve = [&](swarm::StreamProtocol& p) { p.serve(std::string(kHold), hold); }});
  auto& b = make_node({.config = idle_config()});
  connect(b, a);
  // Keep a stream open for three idle periods, then end it.
  b.streams->request(a.id(), std::string(kHold), [](swarm::Stream& s) -> asio::awaitable<result<std::any>> {
    asio::steady_timer t(s.get_executor(), 3 * kIdle);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await s.close_write();
    co_return std::any(true);
  });
  ASSERT_TRUE(run_until([&] { return b.outcomes().size() == 1; }));
  ASSERT_TRUE(b.outcomes()[0].result);
  EXPECT_EQ(a.count<swarm::ConnectionClosed>() + b.count<swarm::ConnectionClosed>(), 0u);
  // Once the stream is gone the connection idles out as usual.
  ASSERT_TRUE(run_until([&] { return b.count<swarm::ConnectionClosed>() == 1; }));
}

TEST_F(SwarmIdle, AHandlerVoteKeepsTheConnectionUntilWithdrawn) {
  auto holder = std::make_shared<Holder>();
  auto& a = make_node({.config = idle_config(), .extra = {holder}});
  auto& b = make_node({.config = idle_config(), .extra = {std::make_shared<Holder>()}});
  connect(b, a);
  run_for(3 * kIdle);
  EXPECT_EQ(a.count<swarm::ConnectionClosed>() + b.count<swarm::ConnectionClosed>(), 0u);

  // Each side applies its own rule: once a's handler lets go, a closes the
  // connection after the idle time, whatever b's handler wants.
  holder->release(b.id());
  const auto released = Clock::now();
  ASSERT_TRUE(run_until([&] { return a.count<swarm::ConnectionClosed>() == 1 && b.count<swarm::ConnectionClosed>() == 1; }));
  EXPECT_GE(Clock::now() - released, kIdle - 50ms);
  EXPECT_EQ(a.all<swarm::ConnectionClosed>()[0].cause, swarm::Error::idle_timeout);
}

}  // namespace
}  // namespace p2p::testing
