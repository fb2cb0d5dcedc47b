#pragma once
// Unbounded many-producer, single-consumer channel.
//
// Senders may live on any thread and never wait. The receiver belongs to one
// executor that runs on a single thread (the engine context); wait() and the
// receive calls must be made from it. Items arrive in the order their sends
// completed. send() fails with "channel closed" once the receiver is gone;
// the receiver sees end-of-stream once every sender is gone and the queue is
// drained. There is deliberately no capacity bound: a sender that must not
// run far ahead of the receiver waits for it itself (caught_up).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime {

namespace asio = boost::asio;

inline constexpr std::string_view kChannelClosed = "channel closed";

// A refused send hands the item back.
template <class T>
struct SendError {
  T item;
  std::string_view message() const { return kChannelClosed; }
};

namespace detail {

template <class T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
  explicit ChannelState(asio::any_io_executor ex) : rx_executor(ex), wakeup(ex) {
    wakeup.expires_at(asio::steady_timer::time_point::max());
  }

  // Called with mu held: make sure the receiver re-checks the queue.
  void notify_locked() {
    if (wake_posted) return;
    wake_posted = true;
    asio::post(rx_executor, [self = this->shared_from_this()] {
      {
        std::lock_guard lk(self->mu);
        self->wake_posted = false;
      }
      self->wakeup.cancel();
    });
  }

  // A sender waiting in caught_up(): woken on its own executor once the
  // receiver has taken `until` items (or is gone).
  struct CatchUp {
    std::uint64_t until;
    asio::steady_timer timer;  // cancel() is the wake-up
  };

  // Called with mu held: wakes the waiters the receiver has caught up with.
  void wake_caught_up_locked() {
    auto still = std::remove_if(catch_ups.begin(), catch_ups.end(), [this](const std::shared_ptr<CatchUp>& w) {
      if (receiver_alive && taken < w->until) return false;
      asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
      return true;
    });
    catch_ups.erase(still, catch_ups.end());
  }

  std::mutex mu;
  std::deque<T> queue;
  std::uint64_t sent = 0;   // items ever queued
  std::uint64_t taken = 0;  // items ever handed to the receiver
  std::vector<std::shared_ptr<CatchUp>> catch_ups;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool wake_posted = false;
  asio::any_io_executor rx_executor;
  asio::steady_timer wakeup;  // touched only on rx_executor; cancel() is the wake-up
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { detach(); }

  // Never waits. On success returns nothing; once the receiver is gone
  // returns the item inside a SendError.
  [[nodiscard]] std::optional<SendError<T>> send(T item) {
    std::lock_guard lk(st_->mu);
    if (!st_->receiver_alive) return SendError<T>{std::move(item)};
    st_->queue.push_back(std::move(item));
    ++st_->sent;
    st_->notify_locked();
    return std::nullopt;
  }

  // Completes once at most `backlog` of the items sent so far (by any
  // sender) are still waiting for the receiver, or once it is gone, or when
  // `limit` has gone by first: true unless the limit ran out. Call it from
  // a single-threaded executor (the wake-up is posted to it).
  asio::awaitable<bool> caught_up(std::size_t backlog, std::chrono::steady_clock::duration limit) {
    using CatchUp = typename detail::ChannelState<T>::CatchUp;
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<CatchUp> waiter;
    {
      std::lock_guard lk(st_->mu);
      if (!st_->receiver_alive || st_->sent - st_->taken <= backlog) co_return true;
      waiter = std::make_shared<CatchUp>(CatchUp{st_->sent - backlog, asio::steady_timer(executor)});
      waiter->timer.expires_after(limit);
      st_->catch_ups.push_back(waiter);
    }
    auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    std::lock_guard lk(st_->mu);
    std::erase(st_->catch_ups, waiter);  // still there when the limit ran out
    co_return !st_->receiver_alive || st_->taken >= waiter->until;
  }

 private:
  void attach() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    if (--st_->senders == 0) st_->notify_locked();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->receiver_alive = false;
    st_->queue.clear();
    st_->wake_caught_up_locked();
  }

  // The next item, if one is queued.
  std::optional<T> try_recv() {
    std::lock_guard lk(st_->mu);
    if (st_->queue.empty()) return std::nullopt;
    T item = std::move(st_->queue.front());
    st_->queue.pop_front();
    ++st_->taken;
    if (!st_->catch_ups.empty()) st_->wake_caught_up_locked();
    return item;
  }

  // True once every sender is gone and the queue is empty.
  bool ended() const {
    std::lock_guard lk(st_->mu);
    return st_->senders == 0 && st_->queue.empty();
  }

  // Completes when an item is queued or the stream has ended. Consumes
  // nothing, so it is safe to cancel (e.g. inside an `||` with another wait).
  asio::awaitable<void> wait() {
    for (;;) {
      {
        std::lock_guard lk(st_->mu);
        if (!st_->queue.empty() || st_->senders == 0) co_return;
      }
      auto [ec] = co_await st_->wakeup.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;  // operation_aborted is the wake-up itself
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

  // Waits for the next item; nullopt means end-of-stream.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto item = try_recv()) co_return item;
      if (ended()) co_return std::nullopt;
      co_await wait();
    }
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// The receiver is bound to rx_executor, which must run on a single thread.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(asio::any_io_executor rx_executor) {
  auto st = std::make_shared<detail::ChannelState<T>>(rx_executor);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace runtime
