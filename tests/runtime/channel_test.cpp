#include "runtime/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

TEST(Channel, ItemsFromManyThreadsArriveOnceEachInSendOrder) {
  asio::io_context io;
  auto [tx, rx] = runtime::make_channel<std::pair<int, int>>(io.get_executor());
  constexpr int kSenders = 4, kItems = 2000;
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([s, tx = tx] () mutable {
      for (int i = 0; i < kItems; ++i) ASSERT_FALSE(tx.send({s, i}).has_value());
    });
  { auto drop = std::move(tx); }  // only the threads' copies remain

  std::map<int, int> next;  // per sender, the next index expected
  int total = 0;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto item = co_await rx.recv()) {
      EXPECT_EQ(item->second, next[item->first]) << "sender " << item->first;
      next[item->first] = item->second + 1;
      ++total;
    }
    ended = true;
  }, asio::detached);
  io.run();
  senders.clear();
  EXPECT_TRUE(ended);
  EXPECT_EQ(total, kSenders * kItems);
}

TEST(Channel, SendFailsWithClosedTextOnceReceiverIsGone) {
  asio::io_context io;
  auto [tx, rx] = runtime::make_channel<std::vector<int>>(io.get_executor());
  { auto gone = std::move(rx); }
  auto err = tx.send({1, 2, 3});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "channel closed");
  EXPECT_EQ(err->item, (std::vector<int>{1, 2, 3}));  // handed back
}

TEST(Channel, EndOfStreamOnlyAfterQueueDrained) {
  asio::io_context io;
  auto [tx, rx] = runtime::make_channel<int>(io.get_executor());
  ASSERT_FALSE(tx.send(1).has_value());
  ASSERT_FALSE(tx.send(2).has_value());
  { auto gone = std::move(tx); }
  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
    ended = true;
    // Later receives keep answering end-of-stream at once.
    EXPECT_FALSE((co_await rx.recv()).has_value());
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(ended);
}

TEST(Channel, CancelledWaitLosesNothing) {
  // The engine loop races wait() against another source; the loser is
  // cancelled and must not have consumed an item.
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = runtime::make_channel<int>(io.get_executor());
  std::vector<int> got;
  asio::co_spawn(io, [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    for (int round = 0; round < 50; ++round) {
      asio::steady_timer other(io, 0ms);
      EXPECT_FALSE(tx.send(round).has_value());
      co_await (rx.wait() || other.async_wait(asio::use_awaitable));
      while (auto v = rx.try_recv()) got.push_back(*v);
    }
  }, asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, WaitWakesWhenAnotherThreadSends) {
  asio::io_context io;
  auto [tx, rx] = runtime::make_channel<int>(io.get_executor());
  std::optional<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await rx.recv(); }, asio::detached);
  std::jthread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(42);
  });
  io.run();
  EXPECT_EQ(got, 42);
}

}  // namespace
