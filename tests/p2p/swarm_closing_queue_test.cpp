// A connection that ends while its command queue is full must not hold the
// swarm back: the command waiting for room is dropped with the connection,
// and the behaviours are polled again. (A send waiting on a channel that
// gets closed is never completed by the channel itself.)
#include "swarm_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <variant>

namespace p2p::testing {
namespace {

using SwarmClosingQueue = SwarmFixture;

using Nudge = std::variant<int>;
using Marker = std::variant<long>;

// Its handler takes the behaviour's messages and does nothing with them;
// when the connection closes, it holds the end back a while, so the
// connection is closing (taking no more commands) but not yet gone.
class Lingering final : public swarm::TypedBehaviour<Nudge, swarm::NoMessages> {
 public:
  class Holder final : public Handler {
   public:
    explicit Holder(std::shared_ptr<std::atomic<bool>> lingering) : lingering_(std::move(lingering)) {}
    void start(Context ctx) override { ctx.spawn(hold(ctx)); }
    void on_inbound_stream(swarm::Stream) override {}
    void on_behaviour_message(Nudge) override {}

   private:
    asio::awaitable<void> hold(Context ctx) {
      namespace asio = boost::asio;
      asio::steady_timer until_closed(ctx.executor(), asio::steady_timer::time_point::max());
      (void)co_await until_closed.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await asio::this_coro::reset_cancellation_state();
      *lingering_ = true;
      asio::steady_timer linger(ctx.executor(), std::chrono::milliseconds(300));
      (void)co_await linger.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::shared_ptr<std::atomic<bool>> lingering_;
  };

  std::unique_ptr<Handler> make_handler(const swarm::ConnectionInfo&) override {
    return std::make_unique<Holder>(lingering);
  }
  void on_handler_event(const PeerId&, swarm::ConnectionId, swarm::NoMessages) override {}

  // `count` messages for the peer's connection, then an event.
  void push(const PeerId& peer, int count) {
    for (int i = 0; i < count; ++i) requests_.push_back(notify_handler(peer, std::nullopt, Nudge(i)));
    requests_.push_back(swarm::GenerateEvent{Marker(count)});
    wake();
  }

  std::optional<swarm::ToSwarm> poll() override {
    if (requests_.empty()) return std::nullopt;
    auto r = std::move(requests_.front());
    requests_.pop_front();
    return r;
  }

  std::shared_ptr<std::atomic<bool>> lingering = std::make_shared<std::atomic<bool>>(false);

 private:
  std::deque<swarm::ToSwarm> requests_;
};

TEST_F(SwarmClosingQueue, AConnectionEndingWithAFullQueueDoesNotStallTheBehaviours) {
  auto lingering = std::make_shared<Lingering>();
  auto& a = make_node({.with_ping = false, .extra = {lingering}});
  auto& b = make_node({.with_ping = false});
  connect(a, b);

  // b hangs up; a's connection starts closing and takes no more commands.
  b.swarm->disconnect(a.id());
  ASSERT_TRUE(run_until([&] { return lingering->lingering->load(); }));
  ASSERT_TRUE(a.swarm->is_connected(b.id())) << "the connection is still counted while it closes";

  // Well past the queue's room: the swarm holds the rest for the connection.
  const int pushed = static_cast<int>(swarm::Config{}.command_buffer) * 3;
  lingering->push(b.id(), pushed);
  auto marked = [&] {
    for (auto& e : a.all<swarm::BehaviourEvent>())
      if (auto* m = e.get<Marker>(); m && std::get<long>(*m) == pushed) return true;
    return false;
  };
  EXPECT_TRUE(run_until([&] { return !a.swarm->is_connected(b.id()); }, 5s)) << "the connection ends";
  EXPECT_TRUE(run_until(marked, 5s)) << "the behaviours are polled again once the connection is gone";
}

}  // namespace
}  // namespace p2p::testing
