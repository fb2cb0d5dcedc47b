#pragma once
// One timer for the successive phases of a long-lived connection (waiting
// for a request, reading its head, sending the answer...), each bounded by
// a limit of its own. Starting a phase only records when it must be over;
// the timer wakes at least every `period` (the shortest limit the owner
// uses) and then either runs on_expiry or sleeps again until the recorded
// end. So a keep-alive request costs a clock read per phase, where a timer
// per phase costs an allocation, a timer-queue insertion and a cancelled
// wait each. The timer is set again only when a phase must end before its
// next wake-up (a limit shorter than `period`).
//
// The same rules as util::Deadline: the executor runs one handler at a
// time and is the one the phases run on; whatever on_expiry refers to must
// outlive the clock.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace util {

class PhaseClock {
 public:
  using Clock = std::chrono::steady_clock;

  // on_expiry(abort) runs when a phase outlives its limit, with the
  // `abort` its start() was given; the phase is over then.
  PhaseClock(boost::asio::any_io_executor executor, Clock::duration period, std::function<void(bool)> on_expiry)
      : state_(std::make_shared<State>(std::move(executor), period, std::move(on_expiry))) {}
  ~PhaseClock() {
    state_->on_expiry = nullptr;
    state_->timer.cancel();
  }
  PhaseClock(const PhaseClock&) = delete;
  PhaseClock& operator=(const PhaseClock&) = delete;

  // A phase that must be over within `limit` from now.
  void start(Clock::duration limit, bool abort = false) {
    state_->limit = limit;
    state_->abort = abort;
    state_->end = Clock::now() + limit;
    wake_by(state_, std::min(state_->end, Clock::now() + state_->period));
  }
  // Progress within the phase: its limit counts from now again.
  void kick() {
    if (state_->end != Clock::time_point::max()) state_->end = Clock::now() + state_->limit;
  }
  // No limit until the next start().
  void stop() { state_->end = Clock::time_point::max(); }

 private:
  struct State {
    State(boost::asio::any_io_executor ex, Clock::duration p, std::function<void(bool)> f)
        : timer(std::move(ex)), period(p), on_expiry(std::move(f)) {}
    boost::asio::steady_timer timer;
    Clock::duration period;
    std::function<void(bool)> on_expiry;
    Clock::duration limit{};
    Clock::time_point end = Clock::time_point::max();
    bool abort = false;
    bool waiting = false;
    std::uint64_t generation = 0;  // tells a superseded wait from the current one
  };

  // Makes sure the timer wakes no later than `by`.
  static void wake_by(const std::shared_ptr<State>& st, Clock::time_point by) {
    if (st->waiting && st->timer.expiry() <= by) return;
    st->waiting = true;
    st->timer.expires_at(by);  // cancels a later wait, if any
    st->timer.async_wait([st, gen = ++st->generation](boost::system::error_code) {
      if (gen != st->generation || !st->on_expiry) return;
      st->waiting = false;
      if (st->end == Clock::time_point::max()) return;  // no phase: the next start() sets the timer
      const auto now = Clock::now();
      if (now < st->end) return wake_by(st, std::min(st->end, now + st->period));
      st->end = Clock::time_point::max();
      st->on_expiry(st->abort);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace util
