// A handler that produces events faster than the engine loop takes them is
// held back by the bounded queues instead of filling the node's memory.
#include "swarm_fixture.hpp"

#include <atomic>
#include <variant>

namespace p2p::testing {
namespace {

using SwarmBackpressure = SwarmFixture;

// Each connection's handler emits events as fast as the queues let it.
using Count = std::variant<std::size_t>;
class Flood final : public swarm::TypedBehaviour<swarm::NoMessages, Count> {
 public:
  class Emitter final : public Handler {
   public:
    explicit Emitter(std::shared_ptr<std::atomic<std::size_t>> emitted) : emitted_(std::move(emitted)) {}
    void start(Context ctx) override { ctx.spawn(run(ctx)); }
    void on_inbound_stream(swarm::Stream) override {}
    void on_behaviour_message(swarm::NoMessages) override {}

   private:
    asio::awaitable<void> run(Context ctx) {
      for (std::size_t i = 0;; ++i) {
        Count event(i);
        if (!co_await ctx.emit(std::move(event))) co_return;
        ++*emitted_;
      }
    }
    std::shared_ptr<std::atomic<std::size_t>> emitted_;
  };

  std::unique_ptr<Handler> make_handler(const swarm::ConnectionInfo&) override {
    return std::make_unique<Emitter>(emitted);
  }
  void on_handler_event(const PeerId&, swarm::ConnectionId, Count e) override { queued_.push_back(std::get<0>(e)); }
  std::optional<swarm::ToSwarm> poll() override {
    if (queued_.empty()) return std::nullopt;
    max_queued = std::max(max_queued, queued_.size());
    auto e = std::move(queued_.front());
    queued_.erase(queued_.begin());
    return swarm::GenerateEvent{std::move(e)};
  }

  std::shared_ptr<std::atomic<std::size_t>> emitted = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t max_queued = 0;

 private:
  std::vector<std::size_t> queued_;
};

TEST_F(SwarmBackpressure, ASlowEngineLoopHoldsBackTheConnection) {
  swarm::Config small;
  small.event_buffer = 8;
  small.connection_event_buffer = 4;
  auto flood = std::make_shared<Flood>();
  // a's events are not taken until the test says so.
  auto& a = make_node({.config = small, .with_ping = false, .collect = false, .extra = {flood}});
  auto& b = make_node({.with_ping = false});
  ASSERT_TRUE(b.swarm->dial(a.address()));
  ASSERT_TRUE(run_until([&] { return flood->emitted->load() > 0; }));
  run_for(500ms);

  // Whatever sits in the swarm's event queue, the shared queue from the
  // connections and the behaviour's own queue is all there is.
  const std::size_t bound = small.event_buffer + small.connection_event_buffer + 2;
  const std::size_t stalled = flood->emitted->load();
  EXPECT_LE(stalled, bound);
  EXPECT_LE(flood->max_queued, 2u);

  // Taking the events lets the handler go on.
  start_collecting(a);
  ASSERT_TRUE(run_until([&] { return flood->emitted->load() > 20 * bound; }));
  EXPECT_LE(flood->max_queued, 2u);
}

}  // namespace
}  // namespace p2p::testing
