/*
 * Tests a channel that carries items from sender copies, possibly on other threads, to one
 * receiver awaited on an asio executor. send() queues at once and returns an empty optional on
 * success, or an error holding the item when the receiver is gone. The receiver gets items with
 * recv(), or with wait() followed by try_recv(), and sees the end of the stream once the queue is
 * empty and every sender copy has been destroyed. In the other direction, caught_up() lets a
 * sender wait until the backlog has shrunk to a given size.
 */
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
      // A sender's first lookup in next creates 0, so its items must arrive as 0, 1, 2 and so on;
      // a lost, repeated or reordered one breaks the match.
      EXPECT_EQ(item->second, next[item->first]) << "sender " << item->first;
      next[item->first] = item->second + 1;
      ++total;
    }
    ended = true;
  }, asio::detached);
  // Returns when the receiving coroutine has ended, which needs the last thread's copy of tx to be
  // gone.
  io.run();
  senders.clear();
  EXPECT_TRUE(ended);
  EXPECT_EQ(total, kSenders * kItems);
}

TEST(Channel, SendFailsWithClosedTextOnceReceiverIsGone) {
  asio::io_context io;
  auto [tx, rx] = runtime::make_channel<std::vector<int>>(io.get_executor());
  { auto gone = std::move(rx); }
  // No io.run() is needed: send() itself reports the missing receiver.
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
      // The item is queued before the race and the timer is already due, so either side may win.
      // wait() takes nothing, and try_recv() collects the item in both cases.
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
    // The delay lets recv() start waiting on an empty queue, so the send has to wake the
    // io_context from another thread.
    std::this_thread::sleep_for(20ms);
    (void)tx.send(42);
  });
  io.run();
  EXPECT_EQ(got, 42);
}

// A sender pacing itself on the receiver: caught_up() returns at once while
// the backlog is small enough, waits while it is not, wakes as the receiver
// takes items, and gives up (false) at its limit.
TEST(Channel, CaughtUpFollowsTheReceiver) {
  asio::io_context sender_io;
  asio::io_context receiver_io;
  auto [tx, rx] = runtime::make_channel<int>(receiver_io.get_executor());
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(tx.send(i).has_value());

  std::vector<bool> results;
  asio::co_spawn(sender_io, [&, &tx = tx]() -> asio::awaitable<void> {
    results.push_back(co_await tx.caught_up(5, 10s));    // 5 waiting: caught up already
    // Five items less the three taken leaves 2, which meets this bound. The next call still sees
    // 2, not 0, and returns false after 50 ms.
    results.push_back(co_await tx.caught_up(2, 10s));    // until the receiver has taken 3
    results.push_back(co_await tx.caught_up(0, 50ms));   // the receiver stops at 3: limit
  }, asio::detached);
  auto work = asio::make_work_guard(sender_io);
  std::jthread sender_thread([&] { sender_io.run(); });

  std::this_thread::sleep_for(30ms);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(rx.try_recv().has_value());
  }
  work.reset();
  // results is written on the sender thread, so it is read after the join.
  sender_thread.join();
  EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
}

TEST(Channel, CaughtUpReturnsOnceTheReceiverIsGone) {
  asio::io_context sender_io;
  asio::io_context receiver_io;
  auto [tx, rx] = runtime::make_channel<int>(receiver_io.get_executor());
  ASSERT_FALSE(tx.send(1).has_value());
  std::optional<bool> result;
  auto started = std::chrono::steady_clock::now();
  asio::co_spawn(sender_io, [&, &tx = tx]() -> asio::awaitable<void> { result = co_await tx.caught_up(0, 10s); },
                 asio::detached);
  std::jthread dropper([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(rx);
  });
  sender_io.run();
  // Item 1 was never taken, yet the answer is true: with the receiver gone there is nothing left
  // to wait for. Ending within 5 s shows that the drop woke the wait, not the 10 s limit.
  EXPECT_EQ(result, true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
