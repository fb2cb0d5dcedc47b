/*
 * get() returns current_ while it is younger than fresh_for_. Otherwise the caller queues a
 * channel in waiters_, and the caller that finds refreshing_ false spawns refresh(), which awaits
 * take_, stores the result, clears the flag and wakes the queue. mutex_ guards this shared state
 * and is never held across a co_await.
 */
#include "console/status_cache.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace console {

namespace asio = boost::asio;

asio::awaitable<StatusCache::Snapshot> StatusCache::get(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (current_ && std::chrono::steady_clock::now() - current_->taken < fresh_for_) co_return current_;
    // Room for one message: try_send in refresh() can leave the snapshot here before this
    // coroutine has begun to receive.
    waiter = std::make_shared<Waiter>(executor, 1);
    waiters_.push_back(waiter);
    start = !std::exchange(refreshing_, true);
  }
  if (start) asio::co_spawn(executor, refresh(shared_from_this()), asio::detached);

  asio::steady_timer timer(executor, limit);
  // Named before the co_await (GCC 12 and temporaries inside one).
  auto receive = waiter->async_receive(asio::as_tuple(asio::use_awaitable));
  auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(receive) || std::move(expire));
  if (outcome.index() == 1) {
    waiter->close();  // the snapshot, when it comes, is not kept for us
    co_return nullptr;
  }
  auto [ec, snapshot] = std::get<0>(std::move(outcome));
  co_return ec ? nullptr : snapshot;
}

asio::awaitable<void> StatusCache::refresh(std::shared_ptr<StatusCache> self) {
  Snapshot snapshot;
  try {
    snapshot = co_await self->take_();
  } catch (...) {
    // Nobody gets this one; the next request tries again.
  }
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(self->mutex_);
    if (snapshot) {
      self->current_ = snapshot;
      ++self->taken_;
    }
    self->refreshing_ = false;
    // Emptied under the same lock that clears refreshing_, so no caller can be queued without a
    // refresh that will wake it.
    waiters.swap(self->waiters_);
  }
  // After a failure the snapshot is null, and the waiters return at once instead of sitting out
  // their limit.
  for (const auto& w : waiters) (void)w->try_send(boost::system::error_code{}, snapshot);
}

std::uint64_t StatusCache::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

}  // namespace console
