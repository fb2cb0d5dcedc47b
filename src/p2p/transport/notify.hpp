#pragma once
// A wake-up point for coroutines of one single-threaded executor (the
// engine context, or one connection's strand), used like a condition
// variable: a waiter checks its condition, then waits; whoever changes the
// condition calls notify(). notify() wakes everyone waiting now and is not
// remembered, which is enough because nothing runs between a waiter's
// check and its wait on a single executor, so no wake-up is lost.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p {

class Notify {
 public:
  explicit Notify(boost::asio::any_io_executor executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  // Wakes every coroutine waiting now.
  void notify() { timer_.cancel(); }

  // Completes at the next notify(). Safe to cancel: false when the wait
  // itself was cancelled rather than woken.
  boost::asio::awaitable<bool> wait() {
    namespace asio = boost::asio;
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // operation_aborted is the wake-up itself
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace p2p
