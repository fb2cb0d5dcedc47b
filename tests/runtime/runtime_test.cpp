#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

// The thread that runs a handler posted to `ex`.
std::thread::id runs_on(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> where;
  asio::post(ex, [&] { where.set_value(std::this_thread::get_id()); });
  return where.get_future().get();
}

TEST(Runtime, ConnectionsTakeTheWorkerContextsInTurnEachOnItsOwnThread) {
  runtime::Runtime rt(3);
  ASSERT_EQ(rt.worker_count(), 3u);
  std::vector<asio::any_io_executor> given;
  for (int i = 0; i < 6; ++i) given.push_back(rt.next_worker());

  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    // The same context comes round again after every other one had a turn,
    EXPECT_EQ(given[i], given[i + 3]);
    EXPECT_NE(given[i], given[(i + 1) % 3]);
    // and one context's handlers always run on one thread, never the engine's.
    const auto first = runs_on(given[i]);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(runs_on(given[i]), first);
    EXPECT_NE(first, std::this_thread::get_id());
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);
}

TEST(Runtime, ZeroWorkersStillMeansOne) {
  runtime::Runtime rt(0);
  EXPECT_EQ(rt.worker_count(), 1u);
  EXPECT_NE(runs_on(rt.worker_source()()), std::this_thread::get_id());
}

TEST(Runtime, StopsWithWorkStillQueued) {
  // Pending handlers and an engine that never ran must not keep the
  // destructor waiting or touch freed contexts.
  // What the queued handlers own is released with them.
  auto rt = std::make_unique<runtime::Runtime>(2);
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto owned = std::make_shared<int>(0);
  asio::post(rt->next_worker(), [gate] { gate.wait(); });
  for (int i = 0; i < 100; ++i) asio::post(rt->next_worker(), [owned] {});
  asio::post(rt->engine(), [owned] {});
  release.set_value();
  auto stopped = std::async(std::launch::async, [&rt] { rt.reset(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the destructor hung";
  EXPECT_EQ(owned.use_count(), 1) << "queued handlers were neither run nor destroyed";
}

}  // namespace
