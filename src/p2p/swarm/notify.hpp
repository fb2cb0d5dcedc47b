#pragma once
// A wake-up signal for coroutines of one single-threaded executor (the
// engine context, or one connection's strand). Waiters re-check their own
// condition after every wake-up; notify() wakes everyone waiting now and is
// not remembered, which is enough because a waiter tests its condition and
// starts waiting without yielding in between.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::swarm {

namespace asio = boost::asio;

class Notify {
 public:
  explicit Notify(asio::any_io_executor executor) : timer_(executor, asio::steady_timer::time_point::max()) {}

  void notify() { timer_.cancel(); }

  // Completes at the next notify(). Safe to cancel: false when the wait
  // itself was cancelled rather than woken.
  asio::awaitable<bool> wait() {
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // operation_aborted is the wake-up itself
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace p2p::swarm
