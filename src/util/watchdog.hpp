#pragma once
// A deadline on the pause between two signs of progress: unless disarmed
// first (by destroying it), `on_expiry` runs once `timeout` has gone by
// without a kick(). Bounds work that may go on for long as long as it moves
// (a body arriving, an answer leaving) but must not stall.
//
// kick() only records the time; the timer checks it when it fires and
// waits again for what is left. The same rules as util::Deadline: the
// executor runs one handler at a time and is the one the guarded work runs
// on; whatever on_expiry refers to must outlive the Watchdog.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace util {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(boost::asio::any_io_executor executor, Clock::duration timeout, std::function<void()> on_expiry)
      : state_(std::make_shared<State>(std::move(executor), timeout, std::move(on_expiry))) {
    state_->last = Clock::now();
    arm(state_, timeout);
  }
  ~Watchdog() {
    state_->on_expiry = nullptr;
    state_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Progress: the pause starts again from now.
  void kick() { state_->last = Clock::now(); }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    State(boost::asio::any_io_executor ex, Clock::duration t, std::function<void()> f)
        : timer(std::move(ex)), timeout(t), on_expiry(std::move(f)) {}
    boost::asio::steady_timer timer;
    Clock::duration timeout;
    Clock::time_point last;
    std::function<void()> on_expiry;
    bool expired = false;
  };

  static void arm(const std::shared_ptr<State>& st, Clock::duration after) {
    st->timer.expires_after(after);
    st->timer.async_wait([st](boost::system::error_code ec) {
      if (ec || !st->on_expiry) return;  // disarmed
      const auto quiet = Clock::now() - st->last;
      if (quiet < st->timeout) return arm(st, st->timeout - quiet);
      st->expired = true;
      auto expire = std::move(st->on_expiry);
      expire();
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace util
