// The engine loop with the real node: it reports listen addresses, drains
// the engine channel without output, is not starved by a full channel, and
// keeps serving the node once the channel has ended.
#include "engine/loop.hpp"
#include "engine/node.hpp"
#include "engine/state/state.hpp"
#include "runtime/runtime.hpp"
#include "support/printed_lines.hpp"
#include "support/run_until.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

namespace engine {
namespace {

using namespace std::chrono_literals;

class EngineLoop : public ::testing::Test {
 protected:
  EngineLoop() {
    auto built = build_node(derive_identity(InstanceRole::Second, "loop-test-machine"), rt_.engine().get_executor(),
                            rt_.worker_source());
    EXPECT_TRUE(built);
    node_ = std::move(*built);
    auto [state, rx] = make_engine_state(rt_.engine().get_executor(), printed_.writer);
    state_ = std::move(state);
    desk_ = state_->status;
    rx_.emplace(std::move(rx));
  }
  ~EngineLoop() override {
    stop_.emit(asio::cancellation_type::terminal);
    run_for(20ms);
    node_.reset();
    run_for(20ms);  // let the listener's aborted accept finish
  }

  void start_loop() {
    asio::co_spawn(rt_.engine(), run_engine_loop(*node_, *rx_, *desk_, *printed_.writer),
                   asio::bind_cancellation_slot(stop_.slot(), asio::detached));
  }
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return test_support::run_until(rt_.engine(), done, timeout, 2ms);
  }
  void run_for(std::chrono::milliseconds d) { run_until([] { return false; }, d); }
  // Runs until something is printed and returns it. Empty when nothing
  // comes in time.
  std::string first_output() {
    std::string out;
    run_until([&] {
      out += printed_.out();
      return !out.empty();
    });
    return out;
  }
  std::string listen_line() {
    return "📍 Node is sovereign at: " + node_->swarm().listen_addresses().at(0).to_string() + "\n";
  }

  test_support::PrintedLines printed_;
  runtime::Runtime rt_{2};
  std::unique_ptr<Node> node_;
  std::shared_ptr<EngineState> state_;
  std::shared_ptr<StatusDesk> desk_;  // the loop's, after the state goes
  std::optional<runtime::Receiver<EngineCommand>> rx_;
  asio::cancellation_signal stop_;
};

TEST_F(EngineLoop, ANodeEventIsServedWhileTheChannelIsFull) {
  for (int i = 0; i < 20000; ++i) (void)state_->engine_tx.send(EngineCommand(64, 0x5a));
  start_loop();
  ASSERT_TRUE(node_->listen("/ip4/127.0.0.1/tcp/0"));
  // Each iteration takes one item; the listen event waits at most a few.
  const std::string out = first_output();
  ASSERT_FALSE(out.empty());
  std::size_t left = 0;
  while (rx_->try_recv()) ++left;
  EXPECT_EQ(out, listen_line());
  EXPECT_GT(left, 15000u);  // served long before the channel was drained
}

TEST_F(EngineLoop, ChannelItemsAreTakenWithoutOutputAndItsEndDoesNotStopTheLoop) {
  for (int i = 0; i < 100; ++i) (void)state_->engine_tx.send(EngineCommand(16, 1));
  start_loop();
  // Every sender goes (the console ended): once the loop has taken all 100
  // items the channel is at its end (waited for, not timed: a loaded
  // machine runs the sanitized loop slowly).
  state_.reset();
  EXPECT_TRUE(run_until([&] { return rx_->ended(); }));
  run_for(50ms);
  ASSERT_TRUE(node_->listen("/ip4/127.0.0.1/tcp/0"));
  const std::string out = first_output();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out, listen_line());
}

}  // namespace
}  // namespace engine
