/*
 * Tests a coroutine read-write lock, first step by step on one thread and then under load on a
 * pool of four. In the single-threaded tests co_spawn only queues a coroutine; drain then runs it
 * until it ends or is suspended on the lock, so the checks after a drain see a settled state. A
 * guard moved into an optional outlives its coroutine and holds the lock until the test resets it.
 */
#include "runtime/fair_rwlock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using runtime::FairRwLock;

namespace {

// Runs every ready handler until no coroutine can make progress any more
// (suspended coroutines keep the context busy, so run() would not return).
void drain(asio::io_context& io) {
  // A context that ran out of work stays stopped, and poll on a stopped context returns 0 at once,
  // so a second drain would run nothing.
  io.restart();
  while (io.poll() > 0) {
  }
}

TEST(FairRwLock, ReadersShareAndWriterExcludes) {
  asio::io_context io;
  FairRwLock<int> lock(0);
  std::vector<std::string> log;
  std::optional<FairRwLock<int>::ReadGuard> r1, r2;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> { r1.emplace(co_await lock.read()); log.push_back("r1"); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { r2.emplace(co_await lock.read()); log.push_back("r2"); }, asio::detached);
  drain(io);
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2"}));  // both inside at once

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    *w = 7;
    log.push_back("w");
  }, asio::detached);
  drain(io);
  EXPECT_EQ(log.size(), 2u);  // the writer waits for both readers
  r1.reset();
  drain(io);
  EXPECT_EQ(log.size(), 2u);
  r2.reset();
  drain(io);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.back(), "w");
  // The writer's guard ended with its coroutine, so this read is granted and finds the 7.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { EXPECT_EQ(*co_await lock.read(), 7); }, asio::detached);
  drain(io);
}

TEST(FairRwLock, WaitingWriterIsNotOvertakenByLaterReaders) {
  asio::io_context io;
  FairRwLock<int> lock(0);
  std::vector<std::string> order;
  std::optional<FairRwLock<int>::ReadGuard> first;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> { first.emplace(co_await lock.read()); }, asio::detached);
  drain(io);
  // A writer queues behind the held read, then readers arrive after it.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    order.push_back("writer");
  }, asio::detached);
  drain(io);
  // The index is copied because these coroutines first run in the drain below, after the loop
  // variable is gone.
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto r = co_await lock.read();
      order.push_back("reader" + std::to_string(i));
    }, asio::detached);
  drain(io);
  EXPECT_TRUE(order.empty()) << "later readers must queue behind the waiting writer";
  first.reset();
  drain(io);
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader0", "reader1", "reader2"}));
}

TEST(FairRwLock, ManyThreadsNeverSeeATornWrite) {
  // Writers store (n, n) pairs; readers on other threads must never see a mix.
  asio::thread_pool pool(4);
  FairRwLock<std::pair<long, long>> lock({0, 0});
  std::atomic<int> torn{0};
  std::atomic<int> done{0};
  constexpr int kTasks = 8, kRounds = 300;
  for (int t = 0; t < kTasks; ++t)
    asio::co_spawn(pool, [&, t]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        // A quarter of the rounds write, shifted per task: task 0 in rounds 0, 4, 8, task 1 in
        // rounds 3, 7, 11. That makes 75 writes a task, 600 in all.
        if ((i + t) % 4 == 0) {
          auto w = co_await lock.write();
          // Between these two increments the pair differs by one, which a reader let in too early
          // would count as torn.
          w->first += 1;
          w->second += 1;
        } else {
          auto r = co_await lock.read();
          if (r->first != r->second) ++torn;
        }
      }
      ++done;
    }, asio::detached);
  pool.join();
  // A coroutine ended by an exception would skip its increment, as detached discards the
  // exception.
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
