#pragma once
// A deadline over one phase of work on an executor: unless disarmed first
// (by destroying it), `on_expiry` runs once `timeout` has passed. Used to
// bound phases whose other side may stall (a handshake, a polite close) by
// breaking what they wait on.
//
// Construct it before the phase starts and let it go when the phase ends.
// Whatever `on_expiry` refers to must outlive the Deadline. The executor
// must run one handler at a time (a strand or a single-threaded context)
// and be the one the phase runs on, so expiry never races the phase.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace util {

class Deadline {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // A timeout of Duration::max() means no deadline.
  Deadline(boost::asio::any_io_executor executor, Duration timeout, std::function<void()> on_expiry)
      : state_(std::make_shared<State>(std::move(executor), std::move(on_expiry))) {
    if (timeout == Duration::max()) return;
    state_->timer.expires_after(timeout);
    state_->timer.async_wait([st = state_](boost::system::error_code ec) {
      if (ec || !st->on_expiry) return;  // disarmed
      st->expired = true;
      auto expire = std::move(st->on_expiry);
      expire();
    });
  }
  ~Deadline() {
    state_->on_expiry = nullptr;
    state_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // True once the deadline has run out.
  bool expired() const { return state_->expired; }

 private:
  // Shared with the pending wait, which may complete after we are gone.
  struct State {
    State(boost::asio::any_io_executor ex, std::function<void()> f) : timer(std::move(ex)), on_expiry(std::move(f)) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace util
