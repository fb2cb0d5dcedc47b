#pragma once
// Unbounded many-producer, single-consumer channel.
//
// Senders may live on any thread and never wait. The receiver belongs to one
// executor that runs on a single thread (the engine context); wait() and the
// receive calls must be made from it. Items arrive in the order their sends
// completed. send() fails with "channel closed" once the receiver is gone;
// the receiver sees end-of-stream once every sender is gone and the queue is
// drained. There is deliberately no capacity bound.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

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

  std::mutex mu;
  std::deque<T> queue;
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
    st_->notify_locked();
    return std::nullopt;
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
  }

  // The next item, if one is queued.
  std::optional<T> try_recv() {
    std::lock_guard lk(st_->mu);
    if (st_->queue.empty()) return std::nullopt;
    T item = std::move(st_->queue.front());
    st_->queue.pop_front();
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
