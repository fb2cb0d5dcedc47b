/*
 * Exercises ReceiveWindow, the receiver's side of a stream's flow control, with chosen clock
 * values and no session. take spends credit as bytes arrive; grant works out how much of that has
 * been read, returns the credit to hand back, and may enlarge the window. The session's budget is
 * passed by reference and shrinks by whatever growth it pays for.
 */
#include "p2p/transport/yamux/flow_control.hpp"

#include <gtest/gtest.h>

namespace {

using namespace p2p::yamux;
using namespace std::chrono_literals;
using Clock = ReceiveWindow::Clock;

constexpr std::uint32_t kWin = kInitialWindow;

TEST(YamuxFlowControl, OverrunIsRefusedAndChangesNothing) {
  ReceiveWindow w;
  EXPECT_TRUE(w.take(kWin - 1));
  // One byte of credit is left, so two are refused whole: nothing is taken in part.
  EXPECT_FALSE(w.take(2));
  EXPECT_EQ(w.credit, 1u);
  EXPECT_TRUE(w.take(1));
  EXPECT_FALSE(w.take(1));
}

TEST(YamuxFlowControl, GrantsWhatWasReadOnceHalfTheWindowIsRead) {
  struct Case {
    const char* name;
    std::uint32_t received;
    std::size_t buffered;  // of the received, still unread
    std::uint32_t grant;
  };
  // With a window of 262144 bytes, 131072 received and 1 unread means 131071 read, one short of
  // half, so nothing is granted yet.
  const Case cases[] = {
      {"nothing read", kWin, kWin, 0},
      {"just under half read", kWin / 2, 1, 0},
      {"half read", kWin / 2, 0, kWin / 2},
      {"all read", kWin, 0, kWin},
      {"three quarters read, a quarter buffered", kWin, kWin / 4, 3 * kWin / 4},
  };
  for (const auto& c : cases) {
    ReceiveWindow w;
    auto t0 = Clock::now();
    w.last_grant = t0 - 10s;  // slow: no growth
    ASSERT_TRUE(w.take(c.received)) << c.name;
    std::size_t budget = 1 << 30;
    EXPECT_EQ(w.grant(c.buffered, t0, 1ms, kMaxStreamWindow, budget), c.grant) << c.name;
    EXPECT_EQ(w.size, kWin) << c.name;
    // Never more in flight or buffered than one window.
    EXPECT_EQ(w.credit + c.buffered + (c.received - c.buffered - c.grant), kWin) << c.name;
  }
}

TEST(YamuxFlowControl, GrowsWhenTheWindowIsTheBottleneck) {
  struct Case {
    const char* name;
    std::optional<Clock::duration> rtt;
    Clock::duration since_last_grant;
    std::uint32_t max_size;
    std::size_t budget;
    std::uint32_t new_size;
  };
  // With a 10 ms round trip, a full drain 15 ms after the last grant doubles the window, while 25
  // ms lies past two round trips and leaves it as it was.
  const Case cases[] = {
      {"drained within two round trips: doubles", 10ms, 15ms, kMaxStreamWindow, 1 << 30, 2 * kWin},
      {"drained slowly: stays", 10ms, 25ms, kMaxStreamWindow, 1 << 30, kWin},
      {"no round trip measured yet: stays", std::nullopt, 0ms, kMaxStreamWindow, 1 << 30, kWin},
      {"capped by the stream maximum", 10ms, 1ms, kWin + 1000, 1 << 30, kWin + 1000},
      {"capped by the session's budget", 10ms, 1ms, kMaxStreamWindow, 5000, kWin + 5000},
      {"no budget left", 10ms, 1ms, kMaxStreamWindow, 0, kWin},
  };
  for (const auto& c : cases) {
    ReceiveWindow w;
    auto now = Clock::now();
    w.last_grant = now - c.since_last_grant;
    ASSERT_TRUE(w.take(kWin));
    std::size_t budget = c.budget;
    std::uint32_t grant = w.grant(0, now, c.rtt, c.max_size, budget);
    EXPECT_EQ(w.size, c.new_size) << c.name;
    // The grant fills the grown window: everything read plus the growth.
    EXPECT_EQ(grant, c.new_size) << c.name;
    EXPECT_EQ(w.credit, c.new_size) << c.name;
    // A budget of 5000 lets the window grow by 5000 and ends at 0.
    EXPECT_EQ(budget, c.budget - (c.new_size - kWin)) << c.name;
    EXPECT_EQ(w.last_grant, now) << c.name;
  }
}

TEST(YamuxFlowControl, RepeatedFastDrainsReachTheCapAndStop) {
  ReceiveWindow w;
  auto now = Clock::now();
  std::size_t budget = std::size_t{1} << 30;
  // Each round spends the whole credit and moves the clock by only 1 ms, so the window keeps
  // growing until the cap; rounds after that just refill it.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(w.take(static_cast<std::uint32_t>(w.credit)));
    now += 1ms;
    w.grant(0, now, 10ms, kMaxStreamWindow, budget);
  }
  EXPECT_EQ(w.size, kMaxStreamWindow);
  EXPECT_EQ(w.credit, kMaxStreamWindow);
}

}  // namespace
